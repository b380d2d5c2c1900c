#pragma once

// The App driven on its loop by steps, and the setup page's own steps: shared by the setup
// window's tests, the sign-in end to end and the windows over the loopback cluster.

#include <chrono>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"

namespace veltrane::app::testing {

// A step answers whether it is done; one that is not is run again after what is queued, until
// the deadline.
using Step = std::function<bool()>;

class SetupSteps : public AppFixture {
 protected:
  // Runs the loop with the App the test made: on_start, then the steps in order. The loop ends
  // after the last one, or at the deadline with a failure that names the step not finished.
  void run_steps(std::vector<Step> steps, std::chrono::seconds limit) {
    run_steps_ = std::move(steps);
    deadline_ = std::chrono::steady_clock::now() + limit;
    loop_->run(
        [this] {
          app_->on_start();
          go(0);
        },
        [this] { app_->on_wake(); });
  }

  static Step act(std::function<void()> f) {
    return [f] {
      f();
      return true;
    };
  }
  // A message from the setup page.
  Step cmd(nlohmann::json message) {
    return act([this, message] { page(WindowKind::Setup, message.dump()); });
  }
  // Until the setup window runs no worker.
  Step idle() {
    return [this] { return app_->setup() && !app_->setup()->working(); };
  }
  // The state the setup page was last given.
  nlohmann::json state() { return nlohmann::json::parse(*app_->window(WindowKind::Setup)->pending()); }

 private:
  void go(std::size_t i) {
    loop_->proxy()->post([this, i] {
      if (i == run_steps_.size()) return loop_->quit();
      if (run_steps_[i]()) return go(i + 1);
      if (std::chrono::steady_clock::now() > deadline_) {
        ADD_FAILURE() << "step " << i << " never finished";
        return loop_->quit();
      }
      go(i);
    });
  }

  std::vector<Step> run_steps_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace veltrane::app::testing
