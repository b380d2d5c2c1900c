/*
 * Turns a page description into a full HTML document, opens it in a web view and carries messages
 * both ways. PageWindow::open assembles the page, places it on the primary display and hands over
 * the hooks. The page reports ready when loaded; until then send_state only stores the state, and
 * from then on it also pushes it to app.receive. parse_command handles ready and height itself and
 * returns other messages as commands.
 */
#include "veltrane/ui/page.h"

#include "veltrane/ui/invite.h"
#include "veltrane/ui/link.h"
#include "veltrane/ui/setup.h"
#include "veltrane/ui/usage.h"

#include <cmath>
#include <limits>

#include "store_core/log.h"

namespace veltrane::ui {

namespace log = store_core::log;
using nlohmann::json;

namespace {

// Must match the attributes in the SVG of page_assets.cc character for character, or logo()
// inserts no class.
constexpr std::string_view kLogoSize = R"(width="1024" height="1024")";
// Styles and scripts are inline in the assembled page, hence unsafe-inline; data: images are
// needed for the QR picture. All else, network requests included, falls under 'none'.
constexpr std::string_view kCsp =
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">)";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. An empty `from` would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Casting a double outside the int32 range is undefined, so NaN becomes 0 and large values stop at
// the limits. Fractions are cut toward zero: 120.9 gives 120.
std::int32_t offset(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Adding in 64 bits cannot overflow for two int32 values; the sum is then held at the int32
// limits.
std::int32_t saturated_sum(std::int32_t a, std::int32_t b) {
  const auto s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

}  // namespace

std::string_view kind_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::Setup: return "Setup";
    case WindowKind::Usage: return "Usage";
    case WindowKind::Invite: return "Invite";
    case WindowKind::Link: return "Link";
  }
  return "?";
}

const PageSpec& stub_page(WindowKind kind) {
  switch (kind) {
    case WindowKind::Setup: return setup::page();
    case WindowKind::Usage: return usage::page();
    case WindowKind::Invite: return invite::page();
    case WindowKind::Link: return link::page();
  }
  return setup::page();
}

// Swapping the fixed size for a class lets the style sheet size the drawing: 72 pixels, or 40 for
// the small one.
std::string logo(bool small) {
  std::string svg(logo_svg());
  const auto at = svg.find(kLogoSize);
  if (at != std::string::npos)
    svg.replace(at, kLogoSize.size(), small ? R"(class="logo small" aria-hidden="true")" : R"(class="logo" aria-hidden="true")");
  return svg;
}

std::string texts_json(const std::vector<std::string_view>& keys, const Texts& texts) {
  json t = json::object();
  for (auto key : keys) t[std::string(key)] = texts.text(key);
  // Invalid UTF-8 in a text becomes a replacement character; the default handler would throw.
  auto out = t.dump(-1, ' ', false, json::error_handler_t::replace);
  // A text holding a closing script tag would otherwise end the script element early. The escaped
  // slash reads back as a plain slash, so the text itself is unchanged.
  replace_all(out, "</", "<\\/");
  return out;
}

std::string assemble(const PageSpec& spec, const Texts& texts) {
  std::string body(spec.html);
  replace_all(body, "{{logo}}", logo(false));
  replace_all(body, "{{logo-small}}", logo(true));
  const std::string lang = texts.lang;
  std::string page;
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
                  std::string_view e = {}) {
    if (!page.empty()) page += '\n';
    page.append(a).append(b).append(c).append(d).append(e);
  };
  line("<!doctype html>");
  line("<html lang=\"", lang, "\">");
  line("<head>");
  line("<meta charset=\"utf-8\">");
  line(kCsp);
  line("<meta name=\"color-scheme\" content=\"light dark\">");
  line("<title>Veltrane</title>");
  line("<style>", style_sheet(), "</style>");
  line("</head>");
  line("<body class=\"", spec.fixed ? "fixed" : "", "\">");
  // The order from here on matters: window.T first, then the shared script, then the body, whose
  // inline script calls app.fillTexts at once.
  line("<script>window.T = ", texts_json(spec.keys, texts), "; window.LANG = \"", lang, "\";</script>");
  line("<script>", page_script(), "</script>");
  line(body);
  line("</body>");
  line("</html>");
  return page;
}

// Sizes are in units of 1/96 inch. For 460 by 520 on a 1920 by 1080 display at 144 dpi the scale
// is 1.5 and the window 690 by 780, so dx is 615 and dy is 300 / 2.5 = 120, a little above the
// middle. A window larger than the display starts at its left or top edge.
platform::WindowPosition place(const platform::DisplayInfo& d, double width, double height) {
  const double scale = d.dpi > 0 ? d.dpi / 96.0 : 1.0;
  const double dx = std::max(0.0, (d.width - width * scale) * 0.5);
  const double dy = std::max(0.0, (d.height - height * scale) / 2.5);
  return {saturated_sum(d.left, offset(dx)), saturated_sum(d.top, offset(dy))};
}

// RGBA with full opacity. The colours equal --bg in the style sheet and have to change together
// with it.
std::uint32_t background(bool dark) { return dark ? 0x202020FF : 0xF3F3F3FF; }

// Only the exact address passes, in any ASCII case; the length test already refuses
// "about:blank#x".
bool navigation_allowed(std::string_view uri) {
  constexpr std::string_view own = "about:blank";
  if (uri.size() != own.size()) return false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != own[i]) return false;
  }
  return true;
}

// A non-object, a missing field and a field of another type all give an empty string, so callers
// cannot tell them from a field sent empty.
std::string message_str(const json& message, std::string_view name) {
  if (!message.is_object()) return {};
  auto it = message.find(std::string(name));
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool message_bool(const json& message, std::string_view name) {
  if (!message.is_object()) return false;
  auto it = message.find(std::string(name));
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

platform::Result<std::unique_ptr<PageWindow>> PageWindow::open(platform::WebViews& views, platform::Display& display,
                                                               const std::filesystem::path& data_dir, WindowKind kind,
                                                               WindowId id, const PageSpec& spec, const Texts& texts,
                                                               Hooks hooks) {
  const auto screen = display.primary();
  platform::WebViewSpec v;
  v.title = "Veltrane";
  v.width = spec.width;
  v.height = spec.height;
  v.position = place(screen, spec.width, spec.height);
  v.background = background(screen.dark);
  v.data_dir = data_dir;
  v.html = assemble(spec, texts);
  v.on_message = std::move(hooks.on_message);
  v.navigation_allowed = [](const std::string& uri) { return navigation_allowed(uri); };
  auto view = views.open(v);
  if (!view) return std::unexpected(view.error());
  if (hooks.on_close) (*view)->on_close_request(std::move(hooks.on_close));
  // The width is kept because height messages from the page carry no width.
  auto w = std::unique_ptr<PageWindow>(new PageWindow(kind, id, spec.width, std::move(*view)));
  w->focus();
  return w;
}

void PageWindow::send_state(const json& state) {
  auto text = state.dump(-1, ' ', false, json::error_handler_t::replace);
  if (ready_) push_state(text);
  // Stored even after a push, so a page that reports ready again gets the latest state. The move
  // comes last because push_state still reads the text.
  pending_ = std::move(text);
}

void PageWindow::push_state(const std::string& text) {
  const std::string name(kind_name(kind_));
  // JSON text is a valid script expression, so it goes in as the argument unquoted. The callback
  // captures the name by value and does not depend on this object.
  view_->run_script("app.receive(" + text + ")", [name](platform::Result<std::string> r) {
    if (!r) log::warn(kTarget, "окно " + name + ": состояние не передано: " + r.error().display());
  });
}

std::optional<Command> PageWindow::parse_command(const std::string& text) {
  auto message = json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    log::warn(kTarget, "окно " + std::string(kind_name(kind_)) + ": команда не разобрана");
    return std::nullopt;
  }
  auto cmd = message_str(message, "cmd");
  if (cmd == "ready") {
    ready_ = true;
    // Of several states sent before ready, just the last one is delivered.
    if (pending_) push_state(*pending_);
    return std::nullopt;
  }
  if (cmd == "height") {
    auto it = message.find("value");
    if (it != message.end() && it->is_number()) {
      const double value = it->get<double>();
      // Rounded up so that a fractional height does not cut off the last pixel row; zero and
      // negative heights are ignored.
      if (value > 0) view_->set_size(width_, std::ceil(value));
    }
    return std::nullopt;
  }
  // Valid JSON that is no object, or has no cmd string, gets here with an empty cmd and is left to
  // the receiver to reject.
  return Command{std::move(cmd), std::move(message)};
}

void PageWindow::focus() { view_->focus(); }

}  // namespace veltrane::ui
