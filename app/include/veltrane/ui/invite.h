#pragma once

// The invitation window: a one-time invitation for another device, shown as a QR code and as
// text that can be copied. Its state lives on the main thread; the session call runs on the
// "invite" worker. A new invitation needs a new window: there is no retry.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "store_ffi/session.h"
#include "veltrane/system.h"
#include "veltrane/ui/page.h"
#include "veltrane/ui/text.h"
#include "veltrane/ui/workers.h"

namespace veltrane::ui::invite {

inline constexpr std::string_view kTarget = "Veltrane::ui::invite";

const PageSpec& page();

// The session's call; tests put their own in.
struct Calls {
  // 0: the session's default lifetime.
  std::function<store_ffi::Result<store_ffi::Invitation>(const store_ffi::Session&)> create =
      [](const store_ffi::Session& s) { return s.create_invite(0); };
};

using Outcome = store_ffi::Result<store_ffi::Invitation>;

// The "invite" job, retried while Busy.
Outcome create(const store_ffi::Session& session, const Calls& calls, const WorkerSettings& workers);

// The code drawn with a quiet zone of four modules, one unit per module; none (and an ERROR line)
// unless there are width × width modules.
std::optional<std::string> qr_svg(std::span<const std::uint8_t> modules, std::uint32_t width);

class InviteWindow {
 public:
  struct Deps {
    const Texts& texts;
    const system::Host& host;
    const Calls& calls;
    const WorkerSettings& workers;
    std::function<bool(Outcome)> post;  // carries this window's id
  };

  // Renders the loading state and starts the worker.
  InviteWindow(PageWindow& page, Deps deps, store_ffi::Session session);

  void render();
  // True when the window is to close.
  bool on_command(const Command& command);
  void on_result(Outcome outcome);

  nlohmann::json state() const;
  bool copied() const { return copied_; }

 private:
  void copy();

  PageWindow& page_;
  Deps deps_;
  std::optional<std::string> code_;
  std::vector<std::uint8_t> modules_;
  std::uint32_t width_ = 0;
  std::optional<std::string> svg_;  // drawn once, when the code arrives
  std::optional<std::string> error_;
  bool copied_ = false;
};

}  // namespace veltrane::ui::invite
