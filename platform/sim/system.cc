/*
 * Provides the system services around the engine on Linux: state folder, settings, process
 * identity, environment, shell and clipboard. Identity and ProcessEnvironment answer from the
 * running process and its host, while Environment holds its own map of variables that set and
 * unset change. Shell carries nothing out and only records calls in the Journal, which callers
 * read back through entries. Journal, Environment and Clipboard each guard their data with a
 * mutex.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "posix.h"
#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

namespace fs = std::filesystem;

// An empty variable counts as unset. VELTRANE_SIM_STATE is used as it is, the other two get a
// subfolder: HOME=/home/u gives /home/u/.local/state/veltrane-sim.
fs::path default_state_dir() {
  if (const char* s = std::getenv("VELTRANE_SIM_STATE"); s && *s) return s;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return fs::path(s) / "veltrane-sim";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local" / "state" / "veltrane-sim";
}

CloudSettings default_cloud_settings() {
  CloudSettings settings;
  const char* pin = std::getenv("VELTRANE_SIM_PIN_ROOTS");
  // Only exactly 1 turns it on; the null test comes first because a string_view must not be built
  // from null.
  settings.pin_roots = pin && std::string_view(pin) == "1";
  return settings;
}

void Journal::add(JournalEntry e) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it while other threads add entries.
  return entries_;
}

std::vector<JournalEntry> Journal::entries(const std::string& call) const {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> out;
  for (auto& e : entries_)
    if (e.call == call) out.push_back(e);
  return out;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

Result<std::string> Identity::user_sid() { return "S-1-5-21-0-0-0-" + std::to_string(::getuid()); }

std::uint32_t Identity::process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> Identity::computer_name() {
  char buf[256] = {};
  // gethostname need not end a cut-off name with a null; the zeroed buffer and the byte held back
  // see to that.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return std::nullopt;
  return std::string(buf);
}

std::uint16_t Identity::ui_language() {
  // The first of the usual locale variables that is set decides, as the user's UI language does.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string_view s(v);
    // Only the start is compared: fr_CA.UTF-8 gives 0x040C, and a LANGUAGE list such as en:ru
    // gives 0x0409, as its later entries are not looked at.
    if (s.starts_with("ru")) return 0x0419;
    if (s.starts_with("es")) return 0x0C0A;
    if (s.starts_with("fr")) return 0x040C;
    if (s.starts_with("de")) return 0x0407;
    return 0x0409;
  }
  return 0x0409;
}

Result<std::string> Identity::executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(errno_error(ec.value(), "путь программы не прочитан"));
  return p.string();
}

namespace {

// COMPUTERNAME as Windows sets it for every process: the host's name without its domain, in
// capitals. Without it every Linux device of an account would be "PC".
std::optional<std::string> host_computer_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  // Without a dot, find gives npos and the whole name stays; host.example becomes host, then HOST.
  name = name.substr(0, name.find('.'));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (name.empty() || !valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> ProcessEnvironment::get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable that is set wins, even when empty; the host's name only fills in for a missing one.
  if (!v && name == "COMPUTERNAME") return host_computer_name();
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string ProcessEnvironment::windows_folder() { return std::string(kDriveRoot) + "Windows"; }

std::string Environment::windows_folder() { return std::string(kDriveRoot) + "Windows"; }

std::optional<std::string> Environment::get(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end() || !valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

void Environment::set(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  values_[name] = std::move(value);
}

void Environment::unset(const std::string& name) {
  std::lock_guard lock(mutex_);
  values_.erase(name);
}

Result<void> Shell::launch(const std::string& file, const std::optional<std::string>& parameters) {
  // The 1 or 0 tells empty parameters from none, as both leave an empty text at the end.
  journal_.add({"launch", file, parameters ? 1u : 0u, 0, 0, 0, 0, parameters.value_or("")});
  return {};
}

void Shell::notify_change(std::int32_t event, std::uint32_t flags, const std::string& path) {
  journal_.add({"notify", path, flags, event});
}

Result<void> Clipboard::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  return {};
}

Result<std::string> Clipboard::text() {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace veltrane::platform::sim
