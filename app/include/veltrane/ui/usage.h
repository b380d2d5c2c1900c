#pragma once

// The usage window: the account's storage against its limit, offline with the time the kept
// figures were current, "Revoke Links" and "Change Plan". Its state lives on the main thread;
// the session calls run on the "usage" and "unshare" workers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "store_ffi/session.h"
#include "veltrane/system.h"
#include "veltrane/ui/page.h"
#include "veltrane/ui/text.h"
#include "veltrane/ui/workers.h"

namespace veltrane::ui::usage {

inline constexpr std::string_view kTarget = "Veltrane::ui::usage";
// In the application-data folder: milliseconds since 1970 of the last live answer.
inline constexpr std::string_view kUsageAt = "usage-at";

const PageSpec& page();

// The session's calls; tests put their own in.
struct Calls {
  std::function<store_ffi::Result<store_ffi::Usage>(const store_ffi::Session&)> usage =
      [](const store_ffi::Session& s) { return s.usage(); };
  std::function<store_ffi::Result<std::uint64_t>(const store_ffi::Session&)> revoke =
      [](const store_ffi::Session& s) { return s.revoke_links(); };
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct Fetched {
  store_ffi::Result<store_ffi::Usage> outcome;
};
struct Revoked {
  store_ffi::Result<std::uint64_t> outcome;
};
using Event = std::variant<Fetched, Revoked>;

// The "usage" job: the figures, retried while Busy; "usage-at" is written after every live answer.
Event fetch(const store_ffi::Session& session, const Calls& calls, const WorkerSettings& workers,
            const system::Host& host);
// The "unshare" job.
Event revoke(const store_ffi::Session& session, const Calls& calls, const WorkerSettings& workers);

// "usage-at" as written: decimal digits, surrounding white space and one leading "+" allowed.
std::optional<std::uint64_t> parse_usage_at(std::string_view text);
// The page's figures of a snapshot: every key after the first four of the state.
void figures(nlohmann::json& state, const store_ffi::UsageSnapshot& u, const Texts& texts);

class UsageWindow {
 public:
  struct Deps {
    const Texts& texts;
    const system::Host& host;
    const Calls& calls;
    const WorkerSettings& workers;
    std::function<bool(Event)> post;  // carries this window's id
  };

  // Renders and starts the first fetch.
  UsageWindow(PageWindow& page, Deps deps, store_ffi::Session session);

  // Brought to the front; fetches again unless a fetch runs.
  void show();
  void fetch();
  void render();
  // True when the window is to close.
  bool on_command(const Command& command);
  void on_result(Event event);

  nlohmann::json state() const;
  bool loading() const { return loading_; }
  bool revoking() const { return revoking_; }
  const std::optional<store_ffi::Usage>& usage() const { return usage_; }
  std::optional<std::uint64_t> usage_at() const { return usage_at_; }

 private:
  void fetched(store_ffi::Result<store_ffi::Usage> outcome);
  void revoked(store_ffi::Result<std::uint64_t> outcome);

  PageWindow& page_;
  Deps deps_;
  store_ffi::Session session_;
  std::optional<std::uint64_t> usage_at_;
  std::optional<store_ffi::Usage> usage_;
  std::optional<std::string> error_;
  std::optional<std::string> revoke_error_;
  bool loading_ = false;
  bool revoking_ = false;
};

}  // namespace veltrane::ui::usage
