#pragma once

// The tray icon: its picture and tooltip follow the sync state, and its menu offers the folder,
// storage usage, another device, quitting and, when the device must sign in, a sign-in item.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/platform/desktop.h"
#include "veltrane/ui/text.h"

namespace veltrane::app {

inline constexpr std::string_view kTarget = "Veltrane::app";

// Menu item ids.
namespace item {
inline constexpr std::string_view kSignIn = "sign_in";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kInvite = "invite";
inline constexpr std::string_view kQuit = "quit";
}  // namespace item

// 0 needs setup, 1 up to date, 2 offline, 3 storage full, 4 signed out, 5 not connected,
// 6 working but some names are held back (the other devices cannot hold them).
using TrayState = std::uint8_t;
inline constexpr TrayState kNamesRefused = 6;
inline constexpr TrayState kNoState = 255;

// With an engine its status plus one, or names refused when it works and holds any back;
// without, needs setup or (after a failed start) not connected.
TrayState tray_state(std::optional<std::uint8_t> engine_status, bool sync_failed, std::size_t refused_names);
int icon_group(TrayState state);
std::string_view tooltip_key(TrayState state);

// Cut to the notification area's 127 UTF-16 units at a character boundary, ending in "…".
std::string fit_tooltip(std::string_view text);

struct AppTray {
  std::unique_ptr<platform::Tray> icon;
  bool sign_in_shown = false;
  TrayState last_state = kNoState;
};

// Builds the menu and the icon; a failure is logged and gives none.
std::optional<AppTray> create_tray(std::unique_ptr<platform::Tray> icon, const ui::Texts& texts);

// Applies `state` when it differs from the last one; failures are logged and the state is kept.
void apply_state(AppTray& tray, TrayState state, const ui::Texts& texts);

}  // namespace veltrane::app
