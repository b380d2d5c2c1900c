#pragma once

// The page every window shares: assembled from one template, the shared style sheet and
// script and the logo; the page host with its placement on the primary monitor; and the protocol
// (page to program: JSON objects with "cmd"; program to page: the whole state through
// app.receive). Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrane/platform/desktop.h"
#include "veltrane/ui/text.h"

namespace veltrane::ui {

inline constexpr std::string_view kTarget = "Veltrane::ui";

enum class WindowKind : std::uint8_t { Setup = 0, Usage = 1, Invite = 2, Link = 3 };
// "Setup", "Usage", "Invite", "Link".
std::string_view kind_name(WindowKind kind);

// Every window the program opens gets a new one; a result or page message names the window
// that produced it, so one meant for a closed window never reaches its successor.
using WindowId = std::uint64_t;

struct PageSpec {
  std::string_view html;  // the body; "{{logo}}" and "{{logo-small}}" become the logo
  std::vector<std::string_view> keys;
  double width = 0;   // logical pixels
  double height = 0;  // the first height
  bool fixed = false;  // the page never reports its height
};

// The page of each of the four windows.
const PageSpec& stub_page(WindowKind kind);

std::string_view style_sheet();
std::string_view page_script();
std::string_view logo_svg();
// The logo with class "logo" (or "logo small") and aria-hidden in place of its size.
std::string logo(bool small);
// The keys' texts as one JSON object in key order, with every "</" written "<\/".
std::string texts_json(const std::vector<std::string_view>& keys, const Texts& texts);
// The whole page, lines joined by line feeds.
std::string assemble(const PageSpec& spec, const Texts& texts);

// Top left corner in device pixels: centred across, at 40 % of the free height down.
platform::WindowPosition place(const platform::DisplayInfo& display, double width, double height);
// RGBA, the style sheet's --bg of the theme.
std::uint32_t background(bool dark);

// Only the page's own address: the one a back end reports for the HTML it loads.
bool navigation_allowed(std::string_view uri);

// The member's text when `message` is an object whose member is a string, else "".
std::string message_str(const nlohmann::json& message, std::string_view name);
// The member's value when it is a boolean, else false.
bool message_bool(const nlohmann::json& message, std::string_view name);

struct Command {
  std::string cmd;  // "" when the message has no string "cmd"
  nlohmann::json message;
};

class PageWindow {
 public:
  struct Hooks {
    // Both only post: the web view calls them inside its own signal, where the window must
    // not be destroyed.
    std::function<void(std::string text)> on_message;
    std::function<void()> on_close;
  };

  static platform::Result<std::unique_ptr<PageWindow>> open(platform::WebViews& views, platform::Display& display,
                                                            const std::filesystem::path& data_dir, WindowKind kind,
                                                            WindowId id, const PageSpec& spec, const Texts& texts,
                                                            Hooks hooks);

  WindowKind kind() const { return kind_; }
  WindowId id() const { return id_; }
  bool ready() const { return ready_; }
  const std::optional<std::string>& pending() const { return pending_; }
  platform::WebWindow& view() { return *view_; }

  // Keeps the state as the pending one and pushes it when the page is ready.
  void send_state(const nlohmann::json& state);
  // app.receive(text) in the page; a refusal is logged and the state stays pending.
  void push_state(const std::string& text);
  // Handles "ready" and "height" itself; every other command, the empty one included, is the
  // caller's. A message that is not JSON is logged and gives none.
  std::optional<Command> parse_command(const std::string& text);
  void focus();

 private:
  PageWindow(WindowKind kind, WindowId id, double width, std::unique_ptr<platform::WebWindow> view)
      : kind_(kind), id_(id), width_(width), view_(std::move(view)) {}

  WindowKind kind_;
  WindowId id_;
  double width_;
  bool ready_ = false;
  std::optional<std::string> pending_;
  std::unique_ptr<platform::WebWindow> view_;
};

}  // namespace veltrane::ui
