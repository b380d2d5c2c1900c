/*
 * Gives the rest of the program its settings, folders, device name and site address, and carries
 * out shell, registry and clipboard actions. Operating system access goes through the Host passed
 * in. Paths cross between UTF-8 text and fs::path through path_of and text_of. Functions that open
 * a folder, file or address log a failure and return nothing, while the registry, executable path
 * and clipboard functions return a Result for the caller to handle.
 */
#include "veltrane/system.h"

#include <cctype>
#include <cstdint>

#include "store_core/log.h"
#include "veltrane/build_settings.h"
#include "veltrane/ui/text.h"
#include "unicode.h"

namespace veltrane::system {

namespace fs = std::filesystem;
namespace log = store_core::log;
using platform::Result;

bool overrides_allowed() { return build::kOverrides; }
std::string_view built_in_join() { return build::kJoin; }
std::string_view built_in_site() { return build::kSite; }

// The environment is consulted only when the build allows overrides; otherwise the built-in value
// is final.
std::string join_setting(const Host& h) {
  if (overrides_allowed())
    if (auto v = h.environment.get(std::string(kJoinVariable))) return *v;
  return std::string(built_in_join());
}

std::string site_setting(const Host& h) {
  if (overrides_allowed())
    if (auto v = h.environment.get(std::string(kSiteVariable))) return *v;
  return std::string(built_in_site());
}

// Goes through u8string because a path built from plain char is read in the platform's narrow
// encoding, which on Windows need not be UTF-8.
fs::path path_of(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string text_of(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

namespace {

fs::path profile_or_drive_root(const Host& h) {
  if (auto profile = h.environment.get("USERPROFILE")) return path_of(*profile);
  return path_of(platform::kDriveRoot);
}

}  // namespace

// Tries LOCALAPPDATA, then AppData\Local under USERPROFILE, then the same folders under the drive
// root, so a path comes back even with neither variable set.
fs::path app_data_dir(const Host& h) {
  if (auto local = h.environment.get("LOCALAPPDATA")) return path_of(*local) / path_of(kDisplayName);
  return profile_or_drive_root(h) / "AppData" / "Local" / path_of(kDisplayName);
}

fs::path data_dir(const Host& h) { return app_data_dir(h) / path_of(kDataFolder); }
fs::path webview_dir(const Host& h) { return app_data_dir(h) / path_of(kWebviewFolder); }
fs::path sync_state_path(const Host& h) { return app_data_dir(h) / path_of(kSyncState); }
fs::path sync_root_dir(const Host& h) { return profile_or_drive_root(h) / path_of(kDisplayName); }

// Cleans the computer name, trims it, then cuts it to the limit; a missing name or one with
// nothing left gives the fallback.
std::string device_name_from(const std::optional<std::string>& computer_name) {
  auto chars = unicode::decode(computer_name.value_or(""));
  for (auto& c : chars) {
    // Controls, path separators and what Windows refuses in file names: the name becomes part of
    // the names of conflict copies.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
    switch (c) {
      case U'/': case U':': case U'\\': case U'<': case U'>': case U'"': case U'|': case U'?': case U'*':
        c = U' ';
        break;
      default: break;
    }
  }
  // Trimming follows the replacement because a forbidden character at either end has just become a
  // space: ":pc:" turns into " pc " and then "pc".
  std::size_t begin = 0, end = chars.size();
  while (begin < end && unicode::is_white_space(chars[begin])) ++begin;
  while (end > begin && unicode::is_white_space(chars[end - 1])) --end;
  if (begin == end) return std::string(kDeviceFallback);
  // The limit counts code points, so the cut can't fall inside a UTF-8 sequence.
  if (end - begin > kDeviceNameLimit) end = begin + kDeviceNameLimit;
  return unicode::encode(std::u32string_view(chars).substr(begin, end - begin));
}

std::string device_name(const Host& h) { return device_name_from(h.environment.get("COMPUTERNAME")); }

std::string site_url_from(std::string_view setting) {
  // White space goes first, since a trailing space would hide the slashes from the loop below.
  std::string url = unicode::trim(setting);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string site_url(const Host& h) { return site_url_from(site_setting(h)); }

std::string site_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path, query and fragment are cut before '@' and ':' are looked for, since both characters
  // may appear there too.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so cutting at the first one would break it.
  if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
  return std::string(url);
}

std::string_view site_lang() { return ui::lang() == "ru" ? "ru" : "en"; }

Result<void> shell_execute(const std::string& file, const std::optional<std::string>& parameters, const Host& h) {
  return h.shell.launch(file, parameters);
}

void open_folder(const fs::path& folder, const Host& h) {
  auto text = text_of(folder);
  // "open" on a file runs it: only a real folder is handed to the shell.
  auto a = h.files.attributes(folder, platform::Follow::NoLinks);
  std::string refusal;
  if (!a) refusal = a.error().display();
  else if (!a->is_directory()) refusal = "не папка: " + text;
  else if (!a->is_real_directory()) refusal = "ссылка, а не папка: " + text;
  if (!refusal.empty()) {
    log::warn(kTarget, "папка не открылась: " + refusal);
    return;
  }
  if (auto r = shell_execute(text, std::nullopt, h); !r) log::warn(kTarget, "папка не открылась: " + r.error().display());
}

void reveal_in_explorer(const fs::path& file, const Host& h) {
  auto text = text_of(file);
  // The path goes into Explorer's command line inside quotes.
  for (char32_t c : unicode::decode(text)) {
    // A quote would end the quoted argument early and let the rest of the path be read as further
    // arguments.
    if (c == U'"' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      log::warn(kTarget, "Проводник не открылся: недопустимый символ в пути");
      return;
    }
  }
  // If the file can't be found, its parent folder is opened instead, under the checks of
  // open_folder.
  if (h.files.attributes(file, platform::Follow::Links)) {
    auto explorer = path_of(h.environment.windows_folder()) / path_of(kExplorer);
    if (auto r = shell_execute(text_of(explorer), "/select,\"" + text + "\"", h); !r)
      log::warn(kTarget, "Проводник не открылся: " + r.error().display());
    return;
  }
  // A root path is its own parent, so the comparison leaves it out.
  if (file.has_parent_path() && file.parent_path() != file) open_folder(file.parent_path(), h);
}

namespace {

// Folds only ASCII letters, and only in s; head must already be in lower case.
bool starts_with_no_case(std::string_view s, std::string_view head) {
  if (s.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != head[i]) return false;
  }
  return true;
}

// The scheme for the log line: never the address itself, which can carry a sign-in state.
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  // Without a colon the scheme is empty. One with characters that don't belong in a scheme is
  // logged as "?".
  auto scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (scheme.size() > 16) scheme = scheme.substr(0, 16);
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "?";
  return std::string(scheme);
}

bool allowed_url(std::string_view url) {
  // Spaces, control characters and quotes are refused anywhere in the address, before its scheme
  // is looked at.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '"') return false;
  if (starts_with_no_case(url, "https://")) return url.size() > 8;
  if (starts_with_no_case(url, "http://127.0.0.1")) {
    auto rest = url.substr(16);
    return rest.empty() || rest.front() == ':' || rest.front() == '/';
  }
  return false;
}

}  // namespace

void open_url(std::string_view url, const Host& h) {
  if (!allowed_url(url)) {
    log::warn(kTarget, "браузер не открылся: адрес не разрешён (схема " + scheme_of(url) + ")");
    return;
  }
  if (auto r = shell_execute(std::string(url), std::nullopt, h); !r)
    log::warn(kTarget, "браузер не открылся: " + r.error().display());
}

Result<std::string> exe_path(const Host& h) { return h.identity.executable_path(); }

// Each key is created before its values are set. The first failure is returned at once, and what
// was written before it stays.
Result<void> register_url_scheme(const Host& h) {
  auto exe = exe_path(h);
  if (!exe) return std::unexpected(exe.error());
  const std::string key(kSchemeKey);
  const std::string quoted = "\"" + *exe + "\"";
  const std::string icon = key + "\\DefaultIcon", command = key + "\\shell\\open\\command";
  using platform::RegistryValue;
  if (auto r = h.registry.create_key(key); !r) return r;
  if (auto r = h.registry.set_value(key, "", RegistryValue::string("URL:" + std::string(kDisplayName))); !r) return r;
  // Windows recognises a URL scheme by the presence of a value with this name.
  if (auto r = h.registry.set_value(key, "URL Protocol", RegistryValue::string("")); !r) return r;
  if (auto r = h.registry.create_key(icon); !r) return r;
  if (auto r = h.registry.set_value(icon, "", RegistryValue::string(quoted + ",0")); !r) return r;
  if (auto r = h.registry.create_key(command); !r) return r;
  // The shell puts the clicked address in place of %1; the quotes around it and the executable
  // path keep each a single argument.
  return h.registry.set_value(command, "", RegistryValue::string(quoted + " \"%1\""));
}

Result<void> enable_autostart(const Host& h) {
  auto exe = exe_path(h);
  if (!exe) return std::unexpected(exe.error());
  const std::string key(kRunKey);
  if (auto r = h.registry.create_key(key); !r) return r;
  return h.registry.set_value(key, std::string(kDisplayName),
                              platform::RegistryValue::string("\"" + *exe + "\" --background"));
}

// Tries "(old)", then "(old 2)", "(old 3)" and so on, until attributes finds nothing under the
// name. The folder is not created here, so the name is not reserved.
fs::path old_folder_name(const fs::path& current, const Host& h) {
  const fs::path parent = current.has_parent_path() ? current.parent_path() : current;
  auto candidate = parent / path_of(std::string(kDisplayName) + " (old)");
  // A link counts as taken, whatever it points at.
  for (std::uint64_t n = 2; h.files.attributes(candidate, platform::Follow::NoLinks); ++n)
    candidate = parent / path_of(std::string(kDisplayName) + " (old " + std::to_string(n) + ")");
  return candidate;
}

Result<void> copy_to_clipboard(const std::string& text, const Host& h) { return h.clipboard.set_text(text); }

}  // namespace veltrane::system
