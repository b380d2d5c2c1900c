#pragma once

// The sync root's registration with the system as this user's storage-provider folder for one
// account, and the navigation-pane icon of a registration made earlier.

#include <filesystem>
#include <string>
#include <string_view>

#include "veltrane/sync/error.h"
#include "veltrane/sync/host.h"

namespace veltrane::sync::root {

inline constexpr std::string_view kTarget = "Veltrane::sync::root";
inline constexpr std::string_view kProduct = "Veltrane";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kClsidKey = "Software\\Classes\\CLSID";
inline constexpr std::string_view kDefaultIcon = "DefaultIcon";

// "Veltrane!{sid}!{account}".
std::string sync_root_id(std::string_view sid, std::string_view account);

// Creates the folder and registers it unless this user, account and folder are registered
// already; an existing registration is never changed, but a changed icon is carried into the
// navigation pane's entry (whose keys are never created).
Result<void> register_root(const Host& h, const std::filesystem::path& root, std::string_view account);

// Removes this user's registrations, of every account; other users' stay. Failures are logged.
void unregister_all(const Host& h);

}  // namespace veltrane::sync::root
