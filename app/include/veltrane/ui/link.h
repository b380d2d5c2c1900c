#pragma once

// The link window: saves the files of a share link another user sent into the top folder of
// this user's storage, shows the outcome, and shows the saved file in the folder. Its state
// lives on the main thread; the save runs on the "save-link" worker.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "store_ffi/session.h"
#include "veltrane/system.h"
#include "veltrane/ui/page.h"
#include "veltrane/ui/text.h"
#include "veltrane/ui/workers.h"

namespace veltrane::ui::link {

inline constexpr std::string_view kTarget = "Veltrane::ui::link";
inline constexpr std::string_view kParent = "root";

const PageSpec& page();

// The session's call; tests put their own in.
struct Calls {
  std::function<store_ffi::Result<std::vector<std::string>>(const store_ffi::Session&, std::string link)> save =
      [](const store_ffi::Session& s, std::string link) { return s.save_link(std::move(link), std::string(kParent)); };
};

// The names the files were saved under, in saving order.
using Outcome = store_ffi::Result<std::vector<std::string>>;

// The "save-link" job, retried while Busy.
Outcome save(const store_ffi::Session& session, const std::string& link, const Calls& calls,
             const WorkerSettings& workers);

struct Working {};
struct Saved {
  std::vector<std::string> names;
};
struct Failed {
  std::string message;
};
using LinkState = std::variant<Working, Saved, Failed>;

class LinkWindow {
 public:
  struct Deps {
    const Texts& texts;
    const system::Host& host;
    const Calls& calls;
    const WorkerSettings& workers;
    std::function<bool(Outcome)> post;  // carries this window's id
  };

  // Starts the save.
  LinkWindow(PageWindow& page, Deps deps, store_ffi::Session session, std::string link);

  void start_save();
  void render();
  // True when the window is to close.
  bool on_command(const Command& command);
  void on_result(Outcome outcome);

  nlohmann::json state() const;
  const LinkState& link_state() const { return state_; }
  bool working() const { return std::holds_alternative<Working>(state_); }

 private:
  void reveal();

  PageWindow& page_;
  Deps deps_;
  store_ffi::Session session_;
  std::string link_;
  LinkState state_;
};

}  // namespace veltrane::ui::link
