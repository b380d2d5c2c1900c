/*
 * Turns the sync engine's status into what the tray icon shows. tray_state folds the status, a
 * failed start and refused names into one state, from which icon_group and tooltip_key pick the
 * picture and the text. create_tray has to come first, since apply_state works on the AppTray it
 * returns. That object remembers the last state and whether the sign-in entry is shown, so a
 * repeated state changes nothing.
 */
#include "veltrane/app/tray.h"

#include <string>
#include <vector>

#include "store_core/log.h"

namespace veltrane::app {

namespace log = store_core::log;

namespace {

constexpr std::size_t kTooltipUnits = 127;

platform::MenuItem menu_item(std::string_view id, std::string_view key, const ui::Texts& texts) {
  return {std::string(id), texts.text(key), true};
}

// Reads the length from the lead byte's top bits: 0xD0 >> 5 is 6, so 2 bytes. A stray continuation
// byte counts as 1, so a walk over the text still moves on.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

TrayState tray_state(std::optional<std::uint8_t> engine_status, bool sync_failed, std::size_t refused_names) {
  if (engine_status) {
    // Offline, quota and signed out say more than a held-back name does.
    if (*engine_status == 0 && refused_names > 0) return kNamesRefused;
    // Status 0 becomes state 1, because state 0 means no engine and no failure.
    return static_cast<TrayState>(*engine_status + 1);
  }
  return sync_failed ? 5 : 0;
}

int icon_group(TrayState state) {
  switch (state) {
    case 1: return 1;
    case 2: return 2;
    default: return 3;
  }
}

std::string_view tooltip_key(TrayState state) {
  switch (state) {
    case 0: return "tray.needs_setup";
    case 1: return "tray.ok";
    case 2: return "tray.offline";
    case 3: return "tray.quota";
    case 4: return "tray.signed_out";
    case kNamesRefused: return "tray.names_refused";
    default: return "tray.not_connected";
  }
}

// Counts UTF-16 units, of which a 4-byte sequence takes two. 127 units pass whole; of 128 ASCII
// characters the first 126 stay and the ellipsis is the 127th.
std::string fit_tooltip(std::string_view text) {
  std::size_t units = 0, at = 0, keep = 0;  // keep: bytes that leave room for the ellipsis
  while (at < text.size()) {
    const auto n = std::min(utf8_length(static_cast<unsigned char>(text[at])), text.size() - at);
    units += n == 4 ? 2 : 1;
    at += n;
    if (units <= kTooltipUnits - 1) keep = at;
  }
  if (units <= kTooltipUnits) return std::string(text);
  return std::string(text.substr(0, keep)) + "…";
}

std::optional<AppTray> create_tray(std::unique_ptr<platform::Tray> icon, const ui::Texts& texts) {
  const std::vector<platform::MenuItem> menu{
      menu_item(item::kOpen, "tray.open", texts), menu_item(item::kUsage, "tray.usage", texts),
      menu_item(item::kInvite, "tray.invite", texts), platform::MenuItem{}, menu_item(item::kQuit, "tray.quit", texts)};
  // Created without a picture, or changed to none, when a group does not load.
  icon->on_load_error([](int group, const platform::Error& e) {
    log::error(kTarget, "значок " + std::to_string(group) + " не загружен: " + e.display());
  });
  if (auto made = icon->create(1, "Veltrane", menu); !made) {
    log::error(kTarget, "значок в трее не создан: " + made.error().display());
    return std::nullopt;
  }
  return AppTray{std::move(icon), false, kNoState};
}

void apply_state(AppTray& tray, TrayState state, const ui::Texts& texts) {
  if (state == tray.last_state) return;
  // Set before the calls below, so one that fails is logged once and not repeated until the state
  // changes.
  tray.last_state = state;
  auto& icon = *tray.icon;
  if (auto r = icon.set_icon(icon_group(state)); !r) log::warn(kTarget, "значок не сменился: " + r.error().display());
  if (auto r = icon.set_tooltip(fit_tooltip(texts.text(tooltip_key(state)))); !r)
    log::warn(kTarget, "подсказка не сменилась: " + r.error().display());
  const bool account = (state >= 1 && state <= 4) || state == kNamesRefused;
  const std::string usage(item::kUsage), invite(item::kInvite), sign_in(item::kSignIn);
  (void)icon.set_item(usage, texts.text("tray.usage"), account);
  (void)icon.set_item(invite, texts.text("tray.invite"), account);
  const auto sign_in_text = texts.text(state == 0 ? "tray.setup" : "tray.sign_in");
  if (state == 0 || state == 4) {
    // An entry already shown only gets its text renewed, as it differs between states 0 and 4. The
    // flag changes only when an insert or removal succeeds.
    if (tray.sign_in_shown) {
      (void)icon.set_item(sign_in, sign_in_text, true);
    } else if (auto r = icon.insert_item(0, {sign_in, sign_in_text, true}); r) {
      tray.sign_in_shown = true;
    } else {
      log::warn(kTarget, "пункт входа не добавлен: " + r.error().display());
    }
  } else if (tray.sign_in_shown) {
    if (auto r = icon.remove_item(sign_in); r)
      tray.sign_in_shown = false;
    else
      log::warn(kTarget, "пункт входа не убран: " + r.error().display());
  }
}

}  // namespace veltrane::app
