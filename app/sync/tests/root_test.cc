/*
 * Runs register_root and unregister_all against simulated registry, identity, disk and sync-root
 * services, then checks the stored registrations, the navigation icon and the log. Tests plant and
 * read state through the sim_ objects, while the objects the host calls go through count calls and
 * inject failures. Setup places two CLSID entries, so an icon update can be seen to hit one and
 * spare the other. A registration must exist before its icon can be aged, and most icon cases
 * follow that order: register, age, register again.
 */
#include "fixture.h"
#include "veltrane/sync/icon.h"
#include "veltrane/sync/root.h"

namespace veltrane::sync::root {
namespace {

namespace fs = std::filesystem;
using Level = store_core::log::Level;
using veltrane::testing::ScopedCapture;

constexpr const char* kClsid = "Software\\Classes\\CLSID";
constexpr const char* kOurs = "Software\\Classes\\CLSID\\{B0000000-0000-0000-0000-000000000000}";
constexpr const char* kOther = "Software\\Classes\\CLSID\\{A0000000-0000-0000-0000-000000000000}";

class Root : public sync::testing::HostFixture {
 public:
  void SetUp() override {
    // Explorer's entry of the product, and another program's before it in registry order.
    for (auto key : {kOther, kOurs}) ASSERT_TRUE(sim_registry_.create_key(std::string(key) + "\\DefaultIcon"));
    // This entry sorts first, so a search that took the first CLSID subkey without checking its
    // name would overwrite "a,0" and be noticed.
    ASSERT_TRUE(sim_registry_.set_value(kOther, "", platform::RegistryValue::string("Other")));
    ASSERT_TRUE(sim_registry_.set_value(std::string(kOther) + "\\DefaultIcon", "", platform::RegistryValue::string("a,0")));
    ASSERT_TRUE(sim_registry_.set_value(kOurs, "", platform::RegistryValue::string("Veltrane")));
    ASSERT_TRUE(sim_registry_.set_value(std::string(kOurs) + "\\DefaultIcon", "", platform::RegistryValue::string("old,0")));
    // Tests count only the writes made after this point, so the setup cannot add to their totals.
    registry_.writes = 0;
  }

  // Asks sim_identity_ directly, so the id can still be built while identity_.fail is set, as the
  // failure cases need.
  std::string id(const std::string& account) { return sync_root_id(*sim_identity_.user_sid(), account); }
  std::string icon_resource() { return (app_data() / icon::file_name(icon::bytes())).string() + ",0"; }
  std::string default_icon(const std::string& key) { return sim_registry_.value(key + "\\DefaultIcon", "")->text; }

  // As if the registration had been made by a build with another icon.
  void age_registration(const std::string& account, std::string icon) {
    auto info = *sim_roots_.info(id(account));
    info.icon_resource = std::move(icon);
    ASSERT_TRUE(sim_roots_.register_root(info));
  }

  fs::path folder_ = base_ / "home" / "Veltrane";
};

TEST_F(Root, FirstStartRegistersAndASecondFindsIt) {
  ScopedCapture capture;
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  EXPECT_TRUE(fs::is_directory(folder_));
  auto info = sim_roots_.info(id("acc1"));
  ASSERT_TRUE(info) << info.error().debug();
  platform::SyncRootInfo want;
  // The id joins name, user SID and account with "!". Both separators matter: unregister_all has
  // to tell one user's registrations from another's by this text.
  want.id = "Veltrane!" + *sim_identity_.user_sid() + "!acc1";
  want.path = folder_;
  want.display_name = "Veltrane";
  want.icon_resource = icon_resource();
  want.version = "0.1.0";
  want.context = {'V', 'e', 'l', 't', 'r', 'a', 'n', 'e'};
  EXPECT_EQ(*info, want);
  // `want` leaves both policies at their defaults, so comparing with it alone could not reveal a
  // changed default. The literals pin the values.
  EXPECT_EQ(info->hydration_policy, 2u);
  EXPECT_EQ(info->in_sync_policy, 0x11u);
  auto infos = capture.sink->at(Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].target, "Veltrane::sync::root");
  EXPECT_EQ(infos[0].message, "папка зарегистрирована в Проводнике");

  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  // The icon resource is compared without regard to ASCII case.
  age_registration("acc1", [&] {
    auto s = icon_resource();
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }());
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  EXPECT_EQ(roots_.registers, 1);
  EXPECT_EQ(registry_.writes, 0) << "no registry value is written";
  EXPECT_EQ(capture.sink->at(Level::Info).size(), 1u);
  EXPECT_EQ(default_icon(kOurs), "old,0");
}

// A differing icon costs one registry write and no new registration. The stored icon stays old, so
// a later start finds the same difference again.
TEST_F(Root, ChangedIconRewritesOnlyTheProductsNavigationEntry) {
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  age_registration("acc1", "C:\\old\\folder-00000000.ico,0");
  ScopedCapture capture;
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  EXPECT_EQ(default_icon(kOurs), icon_resource());
  EXPECT_EQ(default_icon(kOther), "a,0");
  EXPECT_EQ(registry_.writes, 1);
  EXPECT_EQ(sim_roots_.info(id("acc1"))->icon_resource, "C:\\old\\folder-00000000.ico,0")
      << "the registration itself is left as it was";
  EXPECT_EQ(roots_.registers, 1);
  auto infos = capture.sink->at(Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "значок в панели навигации обновлён");
}

TEST_F(Root, NavigationEntryIsNeverCreated) {
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  // Aging once is enough for all the starts below, since refreshing the navigation entry does not
  // alter the stored icon.
  age_registration("acc1", "old,0");

  // The product's entry without its DefaultIcon key: the write fails and the start goes on.
  ASSERT_TRUE(sim_registry_.delete_tree(std::string(kOurs) + "\\DefaultIcon"));
  {
    ScopedCapture capture;
    registry_.writes = 0;
    ASSERT_TRUE(register_root(host_, folder_, "acc1"));
    auto warns = capture.sink->at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].message.starts_with("значок в панели навигации не обновлён: ")) << warns[0].message;
    EXPECT_TRUE(sim_registry_.subkeys(kOurs)->empty()) << "DefaultIcon was not created";
  }
  // No entry of the product at all (a name differing in case is not it): nothing is written.
  ASSERT_TRUE(sim_registry_.set_value(kOurs, "", platform::RegistryValue::string("veltrane")));
  ScopedCapture capture;
  registry_.writes = 0;
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  EXPECT_EQ(registry_.writes, 0);
  EXPECT_TRUE(capture.sink->events().empty());
  ASSERT_TRUE(sim_registry_.delete_tree(kClsid));
  ASSERT_TRUE(register_root(host_, folder_, "acc1")) << "no CLSID key";
  EXPECT_EQ(registry_.writes, 0);
}

// Each case turns on one failure. The error shows the context alone in display(), adds the system
// cause after ": " in full_text(), and leaves no registration behind.
TEST_F(Root, FailuresCarryTheirContextAndCause) {
  struct Case {
    const char* context;
    std::function<void(Root&)> arrange;
  };
  const Case cases[] = {
      {"папка не создана", [](Root& t) { t.disk_.fail_folders = true; }},
      {"нет SID пользователя", [](Root& t) { t.identity_.fail = true; }},
      {"значок не записан", [](Root& t) { t.disk_.fail_write = icon::file_name(icon::bytes()); }},
      {"путь папки не принят", [](Root& t) { t.roots_.refuse_path = true; }},
      {"папка не зарегистрирована", [](Root& t) { t.roots_.fail_register = true; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.context);
    // All rounds share one fixture, so a switch left on would let an earlier failure hide the one
    // under test.
    disk_.fail_folders = identity_.fail = roots_.fail_register = roots_.refuse_path = false;
    disk_.fail_write.clear();
    // Removes any icon file from an earlier round, so each round starts without one.
    fs::remove_all(app_data());
    c.arrange(*this);
    auto r = register_root(host_, folder_, "acc1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.context);
    ASSERT_TRUE(r.error().system());
    EXPECT_EQ(r.error().full_text(), std::string(c.context) + ": " + r.error().system()->display());
    EXPECT_FALSE(sim_roots_.info(id("acc1")));
  }
}

TEST_F(Root, DifferentAccountRegistersAfreshAndUnregisterAllTakesOnlyThisUsers) {
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  ASSERT_TRUE(register_root(host_, folder_, "acc2"));
  EXPECT_EQ(roots_.registers, 2);
  auto sid = *sim_identity_.user_sid();
  // The ids differ by SID, by leading name, and by a "0" appended to the SID. The last still
  // begins with "Veltrane!" plus this user's SID, so a prefix test lacking the closing "!" would
  // wrongly remove it.
  const std::string others[] = {"Veltrane!S-1-5-21-9-9-9-9!acc1", "Other!x", "Veltrane!" + sid + "0!acc1"};
  for (auto& other : others) {
    platform::SyncRootInfo info;
    info.id = other;
    info.path = folder_;
    ASSERT_TRUE(sim_roots_.register_root(info));
  }
  ScopedCapture capture;
  unregister_all(host_);
  std::vector<std::string> left;
  auto listed = sim_roots_.list();
  ASSERT_TRUE(listed);
  for (auto& i : *listed) left.push_back(i.id);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{"Other!x", "Veltrane!" + sid + "0!acc1", "Veltrane!S-1-5-21-9-9-9-9!acc1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(capture.sink->events().empty());
}

TEST_F(Root, UnregisterAllLogsFailuresAndGoesOn) {
  ASSERT_TRUE(register_root(host_, folder_, "acc1"));
  ASSERT_TRUE(register_root(host_, folder_, "acc2"));
  // Only acc1 refuses removal. That acc2 is gone afterwards shows the failure did not end the
  // loop.
  roots_.fail_unregister = id("acc1");
  {
    ScopedCapture capture;
    unregister_all(host_);
    auto warns = capture.sink->at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "регистрация не снята: снятие: HRESULT 0x80070005");
    EXPECT_TRUE(sim_roots_.info(id("acc1")));
    EXPECT_FALSE(sim_roots_.info(id("acc2")));
  }
  // acc1 is still registered and still refuses removal, so a single warning also proves that no
  // removal is tried once listing fails.
  roots_.fail_list = true;
  ScopedCapture capture;
  unregister_all(host_);
  auto warns = capture.sink->at(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "список папок не прочитан: список: HRESULT 0x80004003");
}

}  // namespace
}  // namespace veltrane::sync::root
