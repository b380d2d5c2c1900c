/*
 * Checks the functions that tie the program to the operating system: folders and names taken from
 * the environment, the site address, registry entries, and the launching of folders, files and web
 * addresses. A Host bundles simulated platform parts; the tests change those parts, call a
 * function with the host and then look at the registry, the clipboard or the shell's journal. For
 * opening things the rule under test is that refused or failed requests end in a warning in the
 * log and no error for the caller. Some expectations depend on whether overrides are allowed and
 * are written for both answers.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "capture.h"
#include "veltrane/platform/sim.h"
#include "veltrane/system.h"

namespace veltrane::system {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using store_core::log::Level;
using veltrane::testing::fresh_dir;
using veltrane::testing::ScopedCapture;

// The program path as a test chooses it.
class FixedIdentity final : public platform::IdentityWrapper {
 public:
  explicit FixedIdentity(platform::Identity& target) : IdentityWrapper(target) {}
  platform::Result<std::string> executable_path() override {
    // An empty path plays the part of a program path that cannot be read. Other identity calls go
    // through the wrapper to the target.
    if (path.empty()) return std::unexpected(platform::Error::system(5, "путь программы не прочитан"));
    return path;
  }
  std::string path = "C:\\Program Files\\Veltrane\\veltrane.exe";
};

class System : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("sys"); }
  // Reads the journal afresh on each call, so it returns the launches made up to that moment in
  // their order.
  std::vector<sim::JournalEntry> launches() { return shell_.journal().entries("launch"); }

  fs::path dir_;
  sim::Environment env_;
  sim::Identity real_identity_;
  // Wraps real_identity_ and therefore has to be declared after it, and before host_, which uses
  // it.
  FixedIdentity identity_{real_identity_};
  // Kept apart from the registry object so that a test can open a second one on the same folder.
  fs::path registry_dir_ = fresh_dir("registry");
  sim::Registry registry_{registry_dir_};
  sim::Shell shell_;
  sim::Files files_;
  sim::Clipboard clipboard_;
  Host host_{env_, identity_, registry_, shell_, files_, clipboard_};
};

TEST_F(System, FolderFallBacks) {
  struct Case {
    const char* what;
    std::optional<std::string> local, profile;
    const char *app_data, *sync_root;
  };
  // The profile folder stands in for a missing LOCALAPPDATA, and "/" for a missing profile. Set
  // but empty is not the same as unset: an empty profile gives the relative "Veltrane", an unset
  // one "/Veltrane".
  const Case cases[] = {
      {"both set", "/home/u/AppData/Local", "/home/u", "/home/u/AppData/Local/Veltrane", "/home/u/Veltrane"},
      {"LOCALAPPDATA unset", std::nullopt, "/home/u", "/home/u/AppData/Local/Veltrane", "/home/u/Veltrane"},
      {"both unset", std::nullopt, std::nullopt, "/AppData/Local/Veltrane", "/Veltrane"},
      {"USERPROFILE unset", "/l", std::nullopt, "/l/Veltrane", "/Veltrane"},
      {"used as they are", "rel/Пётр", "", "rel/Пётр/Veltrane", "Veltrane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The environment lives through the whole loop, so values from the previous case are cleared
    // first.
    env_.unset("LOCALAPPDATA");
    env_.unset("USERPROFILE");
    if (c.local) env_.set("LOCALAPPDATA", *c.local);
    if (c.profile) env_.set("USERPROFILE", *c.profile);
    EXPECT_EQ(text_of(app_data_dir(host_)), c.app_data);
    EXPECT_EQ(text_of(data_dir(host_)), std::string(c.app_data) + "/data");
    EXPECT_EQ(text_of(webview_dir(host_)), std::string(c.app_data) + "/webview");
    EXPECT_EQ(text_of(sync_state_path(host_)), std::string(c.app_data) + "/sync.json");
    EXPECT_EQ(text_of(sync_root_dir(host_)), c.sync_root);
  }
}

TEST_F(System, DeviceNames) {
  const std::string fifty(50, 'x');
  std::string cyrillic;
  // The letter takes two bytes in UTF-8, so 45 of them are 90 bytes. The expected 40 letters are
  // 80 bytes; a cut after 40 bytes would keep only 20.
  for (int i = 0; i < 45; ++i) cyrillic += "Ж";
  std::string forty_cyrillic;
  for (int i = 0; i < 40; ++i) forty_cyrillic += "Ж";
  // Forbidden and control characters become spaces, then the ends are trimmed, then the name is
  // cut to 40 characters; if nothing is left the name is "PC". The last row depends on that order:
  // 39 letters, two spaces and "z" make 42 characters, and the cut leaves one space at the end
  // that is not trimmed again.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {" PC/01:", "PC 01"},
      {"\x01\x02\t\x7F", "PC"},
      {"   ", "PC"},
      {"", "PC"},
      {std::nullopt, "PC"},
      {"WORK\\DESK", "WORK DESK"},
      {"a<b>c\"d|e?f*g", "a b c d e f g"},
      {"<>\"|?*", "PC"},
      {"Рабочий\xC2\x85ПК", "Рабочий ПК"},            // U+0085 is a control
      {"\xE2\x80\x83Офис\xC2\xA0", "Офис"},           // Unicode white space at both ends
      {fifty, std::string(40, 'x')},
      {cyrillic, forty_cyrillic},                     // characters, not bytes
      {std::string(39, 'y') + "  z", std::string(39, 'y') + " "},  // cut after trimming
  };
  for (const auto& [given, want] : cases) {
    if (given) env_.set("COMPUTERNAME", *given);
    else env_.unset("COMPUTERNAME");
    EXPECT_EQ(device_name(host_), want) << ::testing::PrintToString(given);
  }
  env_.set("COMPUTERNAME", "PC\xFF");  // not valid Unicode: as if unset
  EXPECT_EQ(device_name(host_), "PC");
}

TEST_F(System, SiteAddress) {
  // White space around the setting and any number of closing slashes are removed, but a path
  // inside the address stays.
  const std::pair<const char*, const char*> cases[] = {
      {"https://veltrane.example//", "https://veltrane.example"},
      {" \thttps://veltrane.example/app/\n", "https://veltrane.example/app"},
      {"https://veltrane.example", "https://veltrane.example"},
      {"", ""},
      {"///", ""},
  };
  for (auto [setting, want] : cases) EXPECT_EQ(site_url_from(setting), want) << setting;
  EXPECT_EQ(site_host("https://veltrane.example/app"), "veltrane.example");
  EXPECT_EQ(site_host("http://127.0.0.1:8080"), "127.0.0.1");
  // User name, port, path and query are all left out of the host.
  EXPECT_EQ(site_host("https://user@host.example:443/x?y"), "host.example");

  env_.set("VELTRANE_SITE", "https://demo.example/");
  env_.set("VELTRANE_JOIN", "store-join:v1:demo");
  if (overrides_allowed()) {
    EXPECT_EQ(site_url(host_), "https://demo.example");
    EXPECT_EQ(join_setting(host_), "store-join:v1:demo");
  } else {
    // The built-in address goes through the same cleaning as a configured one, so the expected
    // value is cleaned as well.
    EXPECT_EQ(site_url(host_), site_url_from(built_in_site()));
    EXPECT_EQ(join_setting(host_), built_in_join());
  }
  env_.unset("VELTRANE_SITE");
  env_.unset("VELTRANE_JOIN");
  EXPECT_EQ(site_url(host_), site_url_from(built_in_site()));
  EXPECT_EQ(join_setting(host_), built_in_join());
  EXPECT_TRUE(built_in_site().starts_with("https://")) << built_in_site();
}

TEST_F(System, SchemeRegisteredTwiceKeepsOneSetWithTheCurrentPath) {
  ASSERT_TRUE(register_url_scheme(host_));
  // Moves the program between the two registrations, to a path with a space and Cyrillic letters.
  // The second call must overwrite the first one's values.
  identity_.path = "D:\\Новая папка\\veltrane.exe";
  ASSERT_TRUE(register_url_scheme(host_));

  // A second registry object on the same folder reads what was really stored, not what registry_
  // may hold in memory.
  sim::Registry fresh(registry_dir_);
  const std::string key = "Software\\Classes\\veltrane";
  // The program path is quoted because it may contain spaces, and "%1" is quoted so that the
  // address arrives as a single argument.
  const std::tuple<std::string, std::string, std::string> values[] = {
      {key, "", "URL:Veltrane"},
      {key, "URL Protocol", ""},
      {key + "\\DefaultIcon", "", "\"D:\\Новая папка\\veltrane.exe\",0"},
      {key + "\\shell\\open\\command", "", "\"D:\\Новая папка\\veltrane.exe\" \"%1\""},
  };
  for (const auto& [k, name, data] : values) {
    auto v = fresh.value(k, name);
    ASSERT_TRUE(v) << k << " " << name;
    EXPECT_EQ(*v, platform::RegistryValue::string(data)) << k << " " << name;
  }
  // Listing the subkeys catches leftovers that a check of the known values would miss.
  EXPECT_EQ(fresh.subkeys(key).value(), (std::vector<std::string>{"DefaultIcon", "shell"}));
  EXPECT_EQ(fresh.subkeys(key + "\\shell").value(), (std::vector<std::string>{"open"}));
  EXPECT_EQ(fresh.subkeys(key + "\\shell\\open").value(), (std::vector<std::string>{"command"}));
}

TEST_F(System, AutostartValue) {
  ASSERT_TRUE(enable_autostart(host_));
  auto v = registry_.value("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Veltrane");
  ASSERT_TRUE(v);
  // The quotes enclose the path alone; the switch stands outside them, or it would be taken as
  // part of the file name.
  EXPECT_EQ(*v, platform::RegistryValue::string("\"C:\\Program Files\\Veltrane\\veltrane.exe\" --background"));

  identity_.path.clear();  // the program path cannot be read: nothing is written
  // This registry starts out empty, so a "Software" key in it could come only from the two failed
  // calls below.
  sim::Registry other(fresh_dir("other-registry"));
  Host h{env_, identity_, other, shell_, files_, clipboard_};
  EXPECT_FALSE(register_url_scheme(h));
  EXPECT_FALSE(enable_autostart(h));
  EXPECT_FALSE(other.subkeys("Software"));
}

TEST_F(System, OldFolderNameTakesTheFirstFreeCounter) {
  auto root = dir_ / "Veltrane";
  fs::create_directories(root);
  // The first candidate has no number and counting goes on with 2, so there is no "(old 1)".
  EXPECT_EQ(old_folder_name(root, host_), dir_ / "Veltrane (old)");
  fs::create_directories(dir_ / "Veltrane (old)");
  std::ofstream(dir_ / "Veltrane (old 2)") << "a file counts too";
  EXPECT_EQ(old_folder_name(root, host_), dir_ / "Veltrane (old 3)");
  // fs::exists() follows links and answers false for one that leads nowhere, so a check built on
  // it alone would offer a name that is already taken.
  fs::create_symlink(dir_ / "nowhere", dir_ / "Veltrane (old 3)");  // a dangling link too
  EXPECT_EQ(old_folder_name(root, host_), dir_ / "Veltrane (old 4)");
}

TEST_F(System, OpenFolderLaunchesOnlyARealFolder) {
  ScopedCapture capture;
  fs::create_directories(dir_ / "folder");
  std::ofstream(dir_ / "run.exe") << "MZ";
  fs::create_directory_symlink(dir_ / "folder", dir_ / "link");
  // A program, a missing path, a link to a real folder and a path below a file. The link is
  // refused even though its target would be accepted.
  const fs::path refused[] = {dir_ / "run.exe", dir_ / "missing", dir_ / "link", dir_ / "run.exe" / "y"};
  for (const auto& p : refused) open_folder(p, host_);
  EXPECT_TRUE(launches().empty());
  auto warnings = capture.sink->at(Level::Warn);
  // One warning for each refused path, none missing and none doubled.
  ASSERT_EQ(warnings.size(), std::size(refused));
  for (const auto& w : warnings) {
    EXPECT_EQ(w.target, "Veltrane::system");
    EXPECT_TRUE(w.message.starts_with("папка не открылась: ")) << w.message;
  }

  open_folder(dir_ / "folder", host_);
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].path, text_of(dir_ / "folder"));
  EXPECT_EQ(l[0].flags, 0u) << "no parameters";
}

TEST_F(System, RevealInExplorer) {
  ScopedCapture capture;
  fs::create_directories(dir_ / "docs");
  std::ofstream(dir_ / "docs" / "a.txt") << "a";
  // The quote in this name would end the quoted argument for Explorer, and the next name holds a
  // line break. Both lie in an existing folder, so they must be refused before the fallback that
  // opens the parent of a missing file.
  reveal_in_explorer(dir_ / "docs" / "x\" & calc.exe", host_);
  reveal_in_explorer(dir_ / "docs" / "line\nbreak", host_);
  EXPECT_TRUE(launches().empty());
  auto warnings = capture.sink->at(Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].message.starts_with("Проводник не открылся: ")) << warnings[0].message;

  reveal_in_explorer(dir_ / "docs" / "a.txt", host_);
  reveal_in_explorer(dir_ / "docs" / "deleted.txt", host_);  // its folder opens instead
  auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].path, "/Windows/explorer.exe");
  // The path follows "/select," in quotes, so spaces or commas in it do not split the argument.
  EXPECT_EQ(l[0].text, "/select,\"" + text_of(dir_ / "docs" / "a.txt") + "\"");
  EXPECT_EQ(l[1].path, text_of(dir_ / "docs"));
  EXPECT_EQ(l[1].flags, 0u);
}

TEST_F(System, OpenUrlLaunchesOnlySecureAndLocalAddresses) {
  ScopedCapture capture;
  // https passes with the scheme in any case, plain http only for the loopback address. The host
  // must match as a whole: "127.0.0.1.evil.example" merely begins like it. An empty host and an
  // address with a quote in it are refused too.
  const std::pair<const char*, bool> cases[] = {
      {"https://veltrane.example/ru/account", true},
      {"HTTPS://veltrane.example", true},
      {"http://127.0.0.1:8080/en/connect?user=u", true},
      {"http://127.0.0.1/", true},
      {"javascript:alert(1)", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"http://veltrane.example", false},
      {"http://127.0.0.1.evil.example/", false},
      {"https://", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"https://x.example/\" calc", false},
  };
  std::vector<std::string> launched;
  for (auto [url, allowed] : cases) {
    open_url(url, host_);
    // The accepted addresses are collected in order and must reach the shell unchanged, including
    // the capital letters of "HTTPS".
    if (allowed) launched.push_back(url);
  }
  std::vector<std::string> got;
  for (const auto& e : launches()) got.push_back(e.path);
  EXPECT_EQ(got, launched);
  auto warnings = capture.sink->at(Level::Warn);
  // Eleven cases less four launches leave seven warnings.
  ASSERT_EQ(warnings.size(), std::size(cases) - launched.size());
  for (const auto& w : warnings) {
    EXPECT_TRUE(w.message.starts_with("браузер не открылся: ")) << w.message;
    EXPECT_EQ(w.message.find("alert"), std::string::npos) << "the address itself is not logged";
  }
}

TEST_F(System, ShellFailuresAreLoggedAndSwallowed) {
  ScopedCapture capture;
  struct Refusing final : platform::ShellWrapper {
    using ShellWrapper::ShellWrapper;
    // Replaces launch() alone, so checks made before the launch still pass and the failure comes
    // from the shell itself.
    platform::Result<void> launch(const std::string&, const std::optional<std::string>&) override {
      return std::unexpected(platform::Error(platform::Error::Kind::System, 2, "ShellExecuteW: 2"));
    }
  } refusing(shell_);
  Host h{env_, identity_, registry_, refusing, files_, clipboard_};
  fs::create_directories(dir_ / "f");
  std::ofstream(dir_ / "f" / "a") << "a";
  // The folder and the file exist and the address is allowed, so all three calls get as far as the
  // launch. They return nothing, which leaves the log as the one place where the failure shows.
  open_folder(dir_ / "f", h);
  reveal_in_explorer(dir_ / "f" / "a", h);
  open_url("https://veltrane.example", h);
  std::vector<std::string> messages;
  for (const auto& w : capture.sink->at(Level::Warn)) messages.push_back(w.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"папка не открылась: ShellExecuteW: 2",
                                                "Проводник не открылся: ShellExecuteW: 2",
                                                "браузер не открылся: ShellExecuteW: 2"}));
  // The call beneath them does hand the error back to its caller.
  auto r = shell_execute("x", std::nullopt, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ShellExecuteW: 2");
}

TEST_F(System, ClipboardAndProgramPath) {
  ASSERT_TRUE(copy_to_clipboard("store-invite:v3:abc", host_));
  EXPECT_EQ(clipboard_.text().value(), "store-invite:v3:abc");
  EXPECT_EQ(exe_path(host_).value(), "C:\\Program Files\\Veltrane\\veltrane.exe");
}

}  // namespace
}  // namespace veltrane::system
