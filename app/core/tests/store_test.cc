/*
 * Checks how a store session is opened from a connection set: what is refused and with which error
 * kind, what is logged, and how the session and its data folder come out. Most tests call
 * open_with() with settings made by at() and a host built from simulated platform parts, while a
 * capture collects the log events. The last test calls open() instead, which takes no host and
 * works on the real process environment. It keeps one result for the whole process, so that test
 * depends on being the first to call it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "capture.h"
#include "store_core/crypto.h"
#include "store_ffi/testing.h"
#include "store_proto/bundle.h"
#include "store_proto/util.h"
#include "veltrane/platform/sim.h"
#include "veltrane/store.h"
#include "veltrane/ui/text.h"

namespace veltrane::store {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using K = SessionError::Kind;
using store_core::log::Level;
using veltrane::testing::Event;
using veltrane::testing::fresh_dir;
using veltrane::testing::ScopedCapture;

// A connection set of the loopback form: a cluster key and one control-plane node on 127.0.0.1.
std::string join_text() {
  // The keys are generated anew on every call, so two calls give two different sets. The private
  // halves are dropped on return; the set carries public keys only.
  store_proto::JoinBundle b;
  b.cluster_key = store_core::crypto::SigningKey::generate().public_key();
  b.nodes = {store_proto::ControlNode{store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key()),
                                      {"127.0.0.1:9"}}};
  return std::string(store_proto::kJoinPrefix) + store_proto::base64url_encode(store_proto::encode_versioned(b));
}

std::string device_of(const store_ffi::Session& s) {
  return store_ffi::testing::device_name(s);
}

// host_ is built from the simulated parts above it and sees later changes to them, so a test may
// set variables in env_ after the fixture is made. The parts must stay declared before host_,
// since members are initialized in that order.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("store"); }
  // An empty data path selects "data" below the test's own folder; the folder itself is not
  // created here.
  Settings at(std::string join, fs::path data = {}) {
    return {std::move(join), data.empty() ? dir_ / "data" : data, {}};
  }

  fs::path dir_;
  sim::Environment env_;
  sim::Identity identity_;
  // Has a folder of its own because members are built before SetUp() runs, when dir_ is still
  // empty.
  sim::Registry registry_{fresh_dir("registry")};
  sim::Shell shell_;
  sim::Files files_;
  sim::Clipboard clipboard_;
  system::Host host_{env_, identity_, registry_, shell_, files_, clipboard_};
  ScopedCapture capture_;
};

TEST_F(Store, EmptyOrBlankSetIsNoBundle) {
  // Blank covers Unicode white space as well: U+3000 and U+00A0 count like spaces and tabs.
  for (const char* join : {"", " \t\r\n", "\u3000\u00A0"}) {
    auto r = open_with(at(join), host_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::NoBundle);
  }
  // A missing set is found before the disk is touched, so no data folder is left behind.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  auto errors = capture_.sink->at(Level::Error);
  // The fixture's capture spans the loop, so there is one error for each of the three blank sets.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message, "в сборке нет набора подключения");
  EXPECT_EQ(errors[0].target, "Veltrane::store");
}

TEST_F(Store, DamagedSetIsBadBundleWithOneErrorAndOneDebugLine) {
  const auto good = join_text();
  // In order: a body that is not base64, an unknown version, a set cut in half, and the prefix of
  // another kind of text. "store-join:v1:" has 14 characters, so substr(14) leaves just the body
  // to put behind the v2 prefix.
  const std::string damaged[] = {
      "store-join:v1:!!not-base64!!",
      "store-join:v2:" + good.substr(14),
      good.substr(0, good.size() / 2),
      "store-grant:v1:AAAA",
  };
  for (const auto& join : damaged) {
    SCOPED_TRACE(join);
    // A fresh capture in each round lets the event count start from zero.
    ScopedCapture capture;
    // The added spaces and line break show that the set is trimmed before it is judged.
    auto r = open_with(at("  " + join + "\n"), host_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::BadBundle);
    auto events = capture.sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Error);
    EXPECT_EQ(events[0].message, "набор подключения не принят");
    EXPECT_EQ(events[1].level, Level::Debug);
    EXPECT_TRUE(events[1].message.starts_with("набор: набор кластера: ")) << events[1].message;
    // Searching from index 12 skips the first colon, at 10 for "store-join" and at 11 for
    // "store-grant", and finds the one after the version. The body starts behind it, at 14 or 15.
    const auto body = join.substr(join.find(':', 12) + 1);
    for (const auto& e : events) {
      EXPECT_EQ(e.message.find(join), std::string::npos) << "the set itself is never logged";
      // A body as short as "AAAA" could turn up in a message by chance, so only longer ones are
      // searched for there. The fields are checked for any length.
      if (body.size() >= 8) {
        EXPECT_EQ(e.message.find(body), std::string::npos) << e.message;
      }
      for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(body), std::string::npos);
    }
  }
}

TEST_F(Store, FileWhereTheDataFolderShouldBeIsFailedInternal) {
  std::ofstream(dir_ / "data") << "x";
  auto r = open_with(at(join_text()), host_);
  ASSERT_FALSE(r);
  // ASSERT rather than EXPECT, because the lines below dereference the session error.
  ASSERT_EQ(r.error().kind(), StoreError::Kind::Failed);
  ASSERT_TRUE(r.error().session_error());
  EXPECT_EQ(r.error().session_error()->kind(), K::Internal);
  EXPECT_EQ(ui::error_key(r.error().session_error()->kind()), "error.unknown");
  EXPECT_EQ(error_text(*r.error().session_error()), ui::text("error.unknown"));
  auto errors = capture_.sink->at(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with("каталог данных не создан: ")) << errors[0].message;
  EXPECT_EQ(errors[0].message.find("(os error"), std::string::npos) << "the kind's description only";
}

TEST_F(Store, OpenedSessionIsNamedAfterTheComputer) {
  // Without a computer name the session is called "PC". In the second row the slash and the colon
  // turn into spaces and the ends are trimmed, which leaves the inner space alone.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "PC"},
      {" Рабочий/ПК:", "Рабочий ПК"},
  };
  int row = 0;
  for (const auto& [computer, want] : cases) {
    if (computer) env_.set("COMPUTERNAME", *computer);
    else env_.unset("COMPUTERNAME");
    // The row number gives each session a data folder of its own. row is already incremented here,
    // so the check below uses row - 1.
    auto r = open_with(at(join_text(), dir_ / std::to_string(row++) / "data"), host_);
    ASSERT_TRUE(r) << (r.error().session_error() ? r.error().session_error()->debug() : "");
    EXPECT_EQ(device_of(*r), want);
    EXPECT_TRUE(fs::is_directory(dir_ / std::to_string(row - 1) / "data"));
    EXPECT_FALSE(r->has_account());
  }
  EXPECT_TRUE(capture_.sink->at(Level::Error).empty());
}

TEST_F(Store, SettingsComeFromTheBuildAndTheUsersFolder) {
  env_.set("LOCALAPPDATA", (dir_ / "local").string());
  env_.set("VELTRANE_JOIN", "store-join:v1:override");
  auto s = settings(host_);
  EXPECT_EQ(s.data_dir, dir_ / "local" / "Veltrane" / "data");
  // The variable counts only where overrides are allowed; otherwise the built-in set must win
  // although the variable is set. The test holds in both cases.
  EXPECT_EQ(s.join, system::overrides_allowed() ? "store-join:v1:override" : std::string(system::built_in_join()));
}

TEST(StoreNames, KindNames) {
  const std::pair<K, const char*> cases[] = {
      {K::NoNetwork, "NoNetwork"},       {K::NoSpace, "NoSpace"},
      {K::QuotaExceeded, "QuotaExceeded"}, {K::NotFound, "NotFound"},
      {K::VersionConflict, "VersionConflict"}, {K::NameTaken, "NameTaken"},
      {K::DirNotEmpty, "DirNotEmpty"},   {K::NotSignedIn, "NotSignedIn"},
      {K::AlreadySignedIn, "AlreadySignedIn"}, {K::WrongPassword, "WrongPassword"},
      {K::RateLimited, "RateLimited"},   {K::AnchorExpired, "AnchorExpired"},
      {K::Cancelled, "Cancelled"},       {K::Busy, "Busy"},
      {K::Closed, "Closed"},             {K::InvalidArgument, "InvalidArgument"},
      {K::Internal, "Internal"},
  };
  for (auto [kind, name] : cases) EXPECT_EQ(kind_name(kind, false), name);
  // The suffix appears only for a quota error that carries the delete-only flag.
  EXPECT_EQ(kind_name(SessionError::quota_exceeded(true)), "QuotaExceeded(deleteOnly)");
  EXPECT_EQ(kind_name(SessionError::quota_exceeded(false)), "QuotaExceeded");
  EXPECT_EQ(kind_name(K::Busy, true), "Busy") << "the flag belongs to the quota kind only";
  // The inner detail "x" is meant for the log; the user gets the general text.
  EXPECT_EQ(error_text(SessionError::internal("x")), ui::text("error.unknown"));
  EXPECT_EQ(error_text(SessionError::wrong_password()), ui::text("error.wrong_password"));
}

// The process's cell: the first result stays, whatever changes afterwards.
TEST(StoreOnce, SecondRequestReturnsTheFirstResultWithoutTryingAgain) {
  auto dir = fresh_dir("once");
  ::setenv("LOCALAPPDATA", (dir / "first").c_str(), 1);
  const bool overrides = system::overrides_allowed();
  if (overrides) ::setenv("VELTRANE_JOIN", "", 1);
  ScopedCapture capture;
  // The variables must be set before this call, because the result is fixed from here on. A call
  // to open() earlier in the same process would make the setup above useless.
  const auto& first = open();
  const auto tries = capture.sink->events().size();
  ::setenv("LOCALAPPDATA", (dir / "second").c_str(), 1);
  // This time a valid set and another folder are offered, so a second attempt would be noticed by
  // its log events or by the new folder.
  if (overrides) ::setenv("VELTRANE_JOIN", join_text().c_str(), 1);
  const auto& second = open();
  // Comparing addresses proves that it is the same object and not an equal result made again.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(capture.sink->events().size(), tries) << "nothing ran again";
  EXPECT_FALSE(fs::exists(dir / "second"));
  if (system::built_in_join().empty()) {
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), StoreError::Kind::NoBundle);
  }
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("VELTRANE_JOIN");
}

}  // namespace
}  // namespace veltrane::store
