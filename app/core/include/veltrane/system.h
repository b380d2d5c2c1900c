#pragma once

// Where the program touches the user's system: its folders, the computer's name, the web site,
// shell launches, the per-user registry and the clipboard. Nothing is cached: every call reads
// the environment afresh through the host's back ends. Any thread, except the clipboard (the
// thread that owns the window).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/platform/environment.h"
#include "veltrane/platform/error.h"
#include "veltrane/platform/files.h"
#include "veltrane/platform/identity.h"
#include "veltrane/platform/registry.h"
#include "veltrane/platform/shell.h"

namespace veltrane::system {

inline constexpr std::string_view kTarget = "Veltrane::system";
inline constexpr std::string_view kDisplayName = "Veltrane";
inline constexpr std::string_view kScheme = "veltrane";
inline constexpr std::string_view kDataFolder = "data";
inline constexpr std::string_view kWebviewFolder = "webview";
inline constexpr std::string_view kSyncState = "sync.json";
inline constexpr std::string_view kDeviceFallback = "PC";
inline constexpr std::size_t kDeviceNameLimit = 40;  // characters
inline constexpr std::string_view kExplorer = "explorer.exe";
inline constexpr std::string_view kSchemeKey = "Software\\Classes\\veltrane";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Read only by builds that allow overrides (demo and test builds).
inline constexpr std::string_view kJoinVariable = "VELTRANE_JOIN";
inline constexpr std::string_view kSiteVariable = "VELTRANE_SITE";

// The back ends every call goes through.
struct Host {
  platform::Environment& environment;
  platform::Identity& identity;
  platform::Registry& registry;
  platform::Shell& shell;
  platform::Files& files;
  platform::Clipboard& clipboard;
};

// This process's own back ends.
const Host& host();
// From now on the host's shell calls go to `shell` (the desktop's, on the GTK back ends). Set
// before any other thread uses the host; `shell` lives as long as the process.
void use_shell(platform::Shell& shell);

// Build settings, and whether VELTRANE_JOIN and VELTRANE_SITE may override them.
bool overrides_allowed();
std::string_view built_in_join();
std::string_view built_in_site();
// The connection-set text and the web site's address as this build takes them, untrimmed.
std::string join_setting(const Host& h = host());
std::string site_setting(const Host& h = host());

// Folders; none is created.
std::filesystem::path app_data_dir(const Host& h = host());
std::filesystem::path data_dir(const Host& h = host());
std::filesystem::path webview_dir(const Host& h = host());
std::filesystem::path sync_state_path(const Host& h = host());
std::filesystem::path sync_root_dir(const Host& h = host());

// COMPUTERNAME made fit for the account and for file names: at most 40 characters, never empty.
std::string device_name(const Host& h = host());
std::string device_name_from(const std::optional<std::string>& computer_name);

// The web site's base address without surrounding white space and trailing "/".
std::string site_url(const Host& h = host());
std::string site_url_from(std::string_view setting);
// The host part of a base address ("veltrane.example" of "https://veltrane.example/x").
std::string site_host(std::string_view url);
// "ru" for a Russian UI, else "en".
std::string_view site_lang();

// A launch with the verb "open"; the shell's refusal comes back.
platform::Result<void> shell_execute(const std::string& file, const std::optional<std::string>& parameters,
                                     const Host& h = host());
// Launches only an existing folder that is not a link; refusals and failures are logged.
void open_folder(const std::filesystem::path& folder, const Host& h = host());
// Selects the file in Explorer (started by its full path); a file that is gone opens its folder.
// A path holding '"' or a control character is refused. Failures are logged.
void reveal_in_explorer(const std::filesystem::path& file, const Host& h = host());
// Launches only "https:" addresses, and "http:" ones of 127.0.0.1 (a local demo site).
// Refusals and failures are logged.
void open_url(std::string_view url, const Host& h = host());

platform::Result<std::string> exe_path(const Host& h = host());
// The URL scheme's keys and values under HKEY_CURRENT_USER, overwritten on every start.
platform::Result<void> register_url_scheme(const Host& h = host());
// The Run value that starts the program at logon with "--background".
platform::Result<void> enable_autostart(const Host& h = host());
// "Veltrane (old)", else "Veltrane (old 2)", … beside the given folder: the first that is free.
std::filesystem::path old_folder_name(const std::filesystem::path& current, const Host& h = host());
platform::Result<void> copy_to_clipboard(const std::string& text, const Host& h = host());

// A path from UTF-8 text, and back.
std::filesystem::path path_of(std::string_view utf8);
std::string text_of(const std::filesystem::path& path);

}  // namespace veltrane::system
