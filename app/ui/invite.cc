/*
 * Creates an invitation on a worker and shows it as a QR picture with its text, which the user can
 * copy. The constructor renders a loading state and starts the worker; on_result takes the
 * outcome, fills in either the code or the error, and renders again. state() rebuilds the whole
 * JSON from the fields each time, so the page needs no memory of earlier states.
 */
#include "veltrane/ui/invite.h"

#include "store_core/log.h"
#include "veltrane/store.h"

namespace veltrane::ui::invite {

namespace log = store_core::log;
using nlohmann::json;

namespace {

// The script redraws everything from one state object. The picture is set as a data URL because
// the policy in page.cc admits images from data: alone, and src is compared first so that a render
// after a copy does not reload the same picture.
constexpr std::string_view kPage = R"(<style>
#invite{align-items:center;text-align:center}
#invite h2{font-size:20px;line-height:28px}
#invite-loading{height:220px;justify-content:center}
#qr{display:block;padding:0;border-radius:4px}
#payload{align-self:stretch;text-align:center}
#invite-buttons{align-self:stretch;justify-content:center}
</style>
<main id="invite">
{{logo}}
<h2 data-t="invite.title"></h2>
<p class="muted" data-t="invite.body"></p>
<div id="invite-loading" class="row hidden"><div class="spinner"></div></div>
<p id="error" class="error hidden"></p>
<img id="qr" class="qr hidden" alt="">
<p id="payload" class="payload selectable hidden"></p>
<div id="invite-buttons" class="row"><button id="copy" class="hidden"></button><button id="close" class="primary" data-default data-t="close"></button></div>
</main>
<script>
(function () {
  app.fillTexts();
  $("qr").alt = window.T["invite.qr"] || "";
  $("copy").addEventListener("click", function () { app.post("copy"); });
  $("close").addEventListener("click", function () { app.post("close"); });
  app.render = function (s) {
    s = s || {};
    show($("invite-loading"), s.loading === true);
    setText("error", s.error);
    var qr = $("qr");
    if (typeof s.svg === "string") {
      var src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(s.svg);
      if (qr.getAttribute("src") !== src) qr.setAttribute("src", src);
      show(qr, true);
    } else {
      qr.removeAttribute("src");
      show(qr, false);
    }
    var payload = typeof s.payload === "string" ? s.payload : null;
    $("payload").textContent = payload === null ? "" : payload;
    show($("payload"), payload !== null);
    $("copy").textContent = window.T[s.copied === true ? "invite.copied" : "invite.copy"] || "";
    show($("copy"), payload !== null);
  };
})();
</script>)";

json text_or_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

}  // namespace

// The list has to name each text the page looks up in window.T; one left out would show as empty.
// invite.failed is absent because on_result resolves it in C++.
const PageSpec& page() {
  static const PageSpec spec{
      kPage, {"invite.title", "invite.body", "invite.qr", "invite.copy", "invite.copied", "close"}, 460, 520, false};
  return spec;
}

Outcome create(const store_ffi::Session& session, const Calls& calls, const WorkerSettings& workers) {
  return retry_while_busy([&] { return calls.create(session); }, workers);
}

// Expects one byte per module, row by row, nonzero meaning dark. Width 21 needs 441 bytes and
// gives a 29 by 29 view box, where the module at 0,0 becomes "M4 4h1v1h-1z".
std::optional<std::string> qr_svg(std::span<const std::uint8_t> modules, std::uint32_t width) {
  // Widened before multiplying: in 32 bits 65536 * 65536 wraps to 0 and would match an empty span.
  const auto w = static_cast<std::uint64_t>(width);
  if (w == 0 || modules.size() != w * w) {
    log::error(kTarget, "QR приглашения неверного размера");
    return std::nullopt;
  }
  // Four light modules on each side, the quiet zone a QR reader needs; the +4 offsets below must
  // stay half of this 8.
  const auto n = std::to_string(w + 8);
  std::string path;
  for (std::uint64_t y = 0; y < w; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      if (modules[y * w + x] != 0) path += "M" + std::to_string(x + 4) + " " + std::to_string(y + 4) + "h1v1h-1z";
  return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + n + " " + n + R"("><rect width=")" + n +
         R"(" height=")" + n + R"(" fill="#fff"/><path d=")" + path + R"(" fill="#000"/></svg>)";
}

InviteWindow::InviteWindow(PageWindow& page, Deps deps, store_ffi::Session session)
    : page_(page), deps_(std::move(deps)) {
  render();
  // Copies: the worker may outlive the window and the App.
  auto job = [session = std::move(session), calls = deps_.calls, workers = deps_.workers] {
    return invite::create(session, calls, workers);
  };
  spawn_worker(deps_.post, std::string(worker::kInvite), [](Outcome o) { return o; }, std::move(job), deps_.workers);
}

json InviteWindow::state() const {
  json s = json::object();
  s["loading"] = !code_ && !error_;
  s["error"] = text_or_null(error_);
  // Null also when qr_svg refused the modules; the text is still shown and can be copied.
  s["svg"] = code_ ? text_or_null(svg_) : json(nullptr);
  s["payload"] = text_or_null(code_);
  s["copied"] = copied_;
  return s;
}

void InviteWindow::render() { page_.send_state(state()); }

bool InviteWindow::on_command(const Command& command) {
  if (command.cmd == "close") return true;
  if (command.cmd == "copy") {
    copy();
    return false;
  }
  log::warn(kTarget, "приглашение: неизвестная команда " + command.cmd);
  return false;
}

void InviteWindow::copy() {
  // A copy command can arrive before the code exists, since hiding the button is the page's doing.
  if (!code_) return;
  if (auto r = system::copy_to_clipboard(*code_, deps_.host); !r)
    log::warn(kTarget, "строка приглашения не скопирована: " + r.error().display());
  else
    copied_ = true;
  render();
}

// A failure shows two texts joined by a space: the general one, then the reason for the error
// kind.
void InviteWindow::on_result(Outcome outcome) {
  if (!outcome) {
    log::error(kTarget, "приглашение: " + store::kind_name(outcome.error()));
    error_ = deps_.texts.text("invite.failed") + " " + deps_.texts.text(op_key(outcome.error().kind()));
  } else {
    // The text itself is never logged.
    log::info(kTarget, "приглашение создано");
    code_ = std::move(outcome->text);
    modules_ = std::move(outcome->modules);
    width_ = outcome->width;
    svg_ = qr_svg(modules_, width_);
  }
  render();
}

}  // namespace veltrane::ui::invite
