/*
 * Checks the user-visible texts: choosing the language, looking up a key, filling in placeholders,
 * formatting sizes and mapping error kinds to keys. build_texts() takes the JSON bundle, a Windows
 * language identifier and the site's host name, and returns the table that the other calls work
 * on. Some tests use the real bundle, others a tiny one written in place to isolate a single rule.
 * The real bundle is also checked as data: same keys in every language, placeholders where they
 * belong, and equality with the file it was built from.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "veltrane/ui/text.h"

namespace veltrane::ui {
namespace {

using K = ErrorKind;
// Stands between a number and its unit so that a line break cannot separate them.
constexpr std::string_view kNbsp = "\u00A0";

// Built on first use and then shared, so the bundle is parsed once for these texts and not again
// in each test.
const Texts& english() {
  static const Texts t = build_texts(bundle(), 0x0409, "veltrane.example");
  return t;
}
const Texts& russian() {
  static const Texts t = build_texts(bundle(), 0x0419, "veltrane.example");
  return t;
}

TEST(Texts, FormatSize) {
  struct Case {
    std::uint64_t bytes;
    const char *en, *ru;
  };
  // Units step by 1000. Kilobytes are rounded to whole numbers, half upwards: 1499 gives 1 and
  // 1500 gives 2. Larger units show one decimal while the number is small and drop a zero:
  // 1'050'000'000 becomes 1.1, but 999'950 becomes "1 MB" and not "1.0 MB". One byte less still
  // reads "1000 KB". There is no unit above TB, so the largest 64-bit value stays in it, and
  // rounding must not overflow there.
  const Case cases[] = {
      {0, "0 bytes", "0 байт"},
      {999, "999 bytes", "999 байт"},
      {1'000, "1 KB", "1 КБ"},
      {1'499, "1 KB", "1 КБ"},
      {1'500, "2 KB", "2 КБ"},
      {999'949, "1000 KB", "1000 КБ"},
      {999'950, "1 MB", "1 МБ"},
      {1'234'567, "1.2 MB", "1,2 МБ"},
      {100'000'000, "100 MB", "100 МБ"},
      {123'456'789, "123 MB", "123 МБ"},
      {5'000'000'000'000'000, "5000 TB", "5000 ТБ"},
      {1'050'000'000, "1.1 GB", "1,1 ГБ"},
      {~0ull, "18446744 TB", "18446744 ТБ"},
  };
  // Lets the table be written with plain spaces. It changes the first space only and needs one to
  // be present, since replace() throws when find() reports none.
  auto nbsp = [](std::string s) {
    s.replace(s.find(' '), 1, kNbsp);
    return s;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(english().format_size(c.bytes), nbsp(c.en)) << c.bytes;
    EXPECT_EQ(russian().format_size(c.bytes), nbsp(c.ru)) << c.bytes;
  }
  // French brings its own unit name and, like Russian, a decimal comma.
  EXPECT_EQ(build_texts(bundle(), 0x040C, "").format_size(1'234'567), std::string("1,2") + std::string(kNbsp) + "Mo");
}

TEST(Texts, LookupFallsBackToEnglishThenToTheKey) {
  const auto t = build_texts(R"({"en": {"a": "A", "b": "B", "e": ""}, "ru": {"a": "А"}})", 0x0419, "");
  EXPECT_EQ(t.lang, "ru");
  EXPECT_EQ(t.text("a"), "А");
  EXPECT_EQ(t.text("b"), "B") << "missing in Russian";
  // An empty text counts as found; falling back here would show the key to the user instead.
  EXPECT_EQ(t.text("e"), "") << "an empty text stays empty";
  EXPECT_EQ(t.text("nope"), "nope");
  EXPECT_EQ(english().text("no.such.key"), "no.such.key");
  // A language the bundle lacks, and a bundle that does not parse.
  EXPECT_EQ(build_texts(R"({"en": {"a": "A"}})", 0x040C, "").text("a"), "A");
  // A bundle that does not parse acts like an empty one and does not throw. Sizes still work, with
  // the key "unit.kb" in place of the unit's name.
  const auto broken = build_texts("{\"en\": {", 0x0409, "");
  EXPECT_EQ(broken.text("close"), "close");
  EXPECT_EQ(broken.format_size(2'000), std::string("2") + std::string(kNbsp) + "unit.kb");
}

TEST(Texts, UiLanguage) {
  // The low ten bits of the identifier hold the language and the rest the region. 0x0C0A, 0x080A
  // and 0x040A all leave 0x00A, which is Spanish. Languages without texts, such as 0x0407, and the
  // value 0 end up as English.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x0409, "en"}, {0x0809, "en"}, {0x0422, "en"}, {0x0407, "en"}, {0x0000, "en"}, {0x0419, "ru"},
      {0x0819, "ru"}, {0x0C0A, "es"}, {0x080A, "es"}, {0x040A, "es"}, {0x040C, "fr"}, {0x0C0C, "fr"},
  };
  for (auto [langid, code] : cases) {
    EXPECT_EQ(lang_code(langid), code) << std::hex << langid;
    EXPECT_EQ(build_texts(bundle(), langid, "").lang, code) << std::hex << langid;
  }
  EXPECT_EQ(build_texts(bundle(), 0x0C0A, "").text("close"), "Cerrar");
  EXPECT_EQ(build_texts(bundle(), 0x0422, "").text("close"), "Close");
}

TEST(Texts, BundleHoldsTheSameKeysInAllFourLanguages) {
  // Keep this list in byte order, since it is compared with the bundle in sequence. A new text
  // needs an entry here and in all four languages.
  const std::vector<std::string> keys = {
      "close", "error.already_signed_in", "error.bad_bundle", "error.busy", "error.generic", "error.invalid",
      "error.no_bundle", "error.no_network", "error.no_space", "error.not_signed_in", "error.rate_limited",
      "error.site_failed", "error.unknown", "error.wrong_password", "invite.body", "invite.copied", "invite.copy",
      "invite.failed", "invite.qr", "invite.title", "link.failed", "link.retry", "link.saved", "link.saved.n",
      "link.saving", "link.saving.body", "link.show", "loading", "op.cancelled", "op.failed", "op.invalid_link",
      "op.no_network", "op.no_space", "op.not_found", "op.not_signed_in", "setup.back", "setup.broken.title",
      "setup.browser", "setup.connecting", "setup.done", "setup.existing.body", "setup.existing.title",
      "setup.hint.mismatch", "setup.hint.short", "setup.new.body", "setup.new.title", "setup.password",
      "setup.password_again", "setup.sign_in", "setup.subtitle", "setup.subtitle.reset", "setup.title",
      "setup.understood", "tray.invite", "tray.names_refused", "tray.needs_setup", "tray.not_connected", "tray.offline",
      "tray.ok", "tray.open", "tray.quit", "tray.quota", "tray.quota.body", "tray.setup", "tray.sign_in",
      "tray.signed_out", "tray.usage", "unit.bytes", "unit.gb", "unit.kb", "unit.mb", "unit.tb", "usage.change_plan",
      "usage.delete_only", "usage.files", "usage.files_total", "usage.free", "usage.freeing", "usage.frozen",
      "usage.not_counted", "usage.offline", "usage.offline_at", "usage.pending", "usage.revoke", "usage.shared",
      "usage.stale", "usage.title", "usage.unknown_limit", "usage.unlimited", "usage.used_of",
  };
  // Guards the list itself against an entry lost or doubled while editing.
  ASSERT_EQ(keys.size(), 90u);
  // Keys whose text takes exactly one argument; "usage.used_of" takes two and is handled
  // separately below.
  const std::set<std::string> one_arg = {"link.saved.n",  "setup.hint.short", "usage.files",        "usage.files_total",
                                         "usage.free",    "usage.freeing",    "usage.offline_at",   "usage.pending",
                                         "usage.shared",  "usage.unknown_limit", "usage.unlimited"};
  // Texts that name the site; build_texts() puts the host in.
  const std::set<std::string> with_host = {"error.no_bundle", "error.bad_bundle", "tray.quota.body"};

  // The ordered variant keeps the sequence of the file. Plain nlohmann::json would sort the keys,
  // and the two order checks would lose their meaning.
  auto doc = nlohmann::ordered_json::parse(bundle());
  std::vector<std::string> langs;
  for (const auto& [lang, table] : doc.items()) {
    langs.push_back(lang);
    std::vector<std::string> got;
    for (const auto& [key, text] : table.items()) {
      got.push_back(key);
      auto s = text.get<std::string>();
      SCOPED_TRACE(lang + " " + key);
      EXPECT_FALSE(s.empty());
      // Both sides are compared as booleans, so a placeholder that is missing and one that is not
      // expected fail alike.
      EXPECT_EQ(s.find("{0}") != std::string::npos, one_arg.contains(key) || key == "usage.used_of");
      EXPECT_EQ(s.find("{1}") != std::string::npos, key == "usage.used_of");
      EXPECT_EQ(s.find("{host}") != std::string::npos, with_host.contains(key));
    }
    EXPECT_EQ(got, keys) << lang << ": the same keys, in sorted order";
  }
  // The languages stand in this fixed sequence, unlike the keys, which are sorted.
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "ru", "es", "fr"}));
  EXPECT_TRUE(bundle().ends_with("}\n"));

  // The built-in copy is the file in the repository.
  std::ifstream in(VELTRANE_BUNDLE_JSON, std::ios::binary);
  std::stringstream file;
  // If the file cannot be opened the stream stays empty, and the comparison fails instead of
  // passing unnoticed.
  file << in.rdbuf();
  EXPECT_EQ(file.str(), bundle());
}

TEST(Texts, EnglishTextsOfTheErrorAndOperationKeys) {
  // Written out in full so that a changed wording has to be confirmed here. The host is already
  // filled in by text(), while numbered placeholders, as in "usage.used_of", stay until text_fmt()
  // gets the arguments.
  const std::pair<const char*, const char*> cases[] = {
      {"error.no_network", "No connection. Check your internet and try again."},
      {"error.no_space", "This computer is out of disk space."},
      {"error.not_signed_in", "This device was denied access. Try signing in again."},
      {"error.already_signed_in", "This computer is already signed in."},
      {"error.wrong_password", "Incorrect password."},
      {"error.rate_limited", "Too many attempts. Wait a moment and try again."},
      {"error.busy", "Veltrane is still shutting down. Wait a minute and try again."},
      {"error.invalid", "Sign-in failed. Start over."},
      {"error.unknown", "Something went wrong. Try again."},
      {"error.generic", "Couldn't connect the Veltrane folder. Close the window and try again."},
      {"error.site_failed", "Couldn't sign in through the website. Try again."},
      {"error.no_bundle",
       "This build has no connection settings and can't be used. Download the app from veltrane.example."},
      {"error.bad_bundle",
       "The connection settings in this build are invalid. Download the app from veltrane.example."},
      {"op.no_network", "Can't reach storage. Check your internet and try again."},
      {"op.no_space", "Not enough space in Veltrane."},
      {"op.not_found", "File not found: the link has expired or the file was deleted."},
      {"op.not_signed_in", "This computer isn't connected to an account. Open Veltrane and sign in."},
      {"op.cancelled", "Canceled."},
      {"op.invalid_link", "The link is invalid or has expired."},
      {"op.failed", "Couldn't complete. Try again."},
      {"tray.ok", "Veltrane: files are up to date"},
      {"tray.open", "Open Veltrane Folder"},
      {"link.saving", "Saving the file to Veltrane…"},
      {"usage.used_of", "{0} used of {1}"},
  };
  for (auto [key, text] : cases) EXPECT_EQ(english().text(key), text) << key;
  // Two checks, because a text that had simply lost its placeholder would pass the first one.
  EXPECT_EQ(russian().text("error.no_bundle").find("{host}"), std::string::npos);
  EXPECT_NE(russian().text("error.no_bundle").find("veltrane.example"), std::string::npos);
}

TEST(Texts, Placeholders) {
  std::vector<std::string> sizes = {english().format_size(1'234'567), english().format_size(1'000'000'000)};
  // The no-break spaces come from the formatted sizes, the plain ones from the text itself.
  EXPECT_EQ(english().text_fmt("usage.used_of", sizes),
            "1.2" + std::string(kNbsp) + "MB used of 1" + std::string(kNbsp) + "GB");
  const auto t = build_texts(R"({"en": {"k": "{1}/{0}/{0}/{2}", "n": "{0}"}})", 0x0409, "");
  // In "{1}/{0}/{0}/{2}" both {0} become "a" and {1} becomes the literal text "{1}". {2} has no
  // argument and is left as it is.
  std::vector<std::string> two = {"a", "{1}"};
  EXPECT_EQ(t.text_fmt("k", two), "{1}/a/a/{2}") << "in argument order; an argument's own braces stay";
  EXPECT_EQ(t.text_fmt("n", std::vector<std::string>{}), "{0}");
}

TEST(Texts, ErrorAndOperationKeys) {
  // One kind can lead to different texts for signing in and for file operations. QuotaExceeded is
  // an unknown error in the first column but "no space" in the second, and Busy reads as a lost
  // connection for an operation. The loop cannot notice a kind that has no row, so a new kind has
  // to be added by hand.
  const std::tuple<K, const char*, const char*> cases[] = {
      {K::NoNetwork, "error.no_network", "op.no_network"},
      {K::NoSpace, "error.no_space", "op.no_space"},
      {K::QuotaExceeded, "error.unknown", "op.no_space"},
      {K::NotFound, "error.unknown", "op.not_found"},
      {K::VersionConflict, "error.unknown", "op.failed"},
      {K::NameTaken, "error.unknown", "op.failed"},
      {K::DirNotEmpty, "error.unknown", "op.failed"},
      {K::NotSignedIn, "error.not_signed_in", "op.not_signed_in"},
      {K::AlreadySignedIn, "error.already_signed_in", "op.failed"},
      {K::WrongPassword, "error.wrong_password", "op.failed"},
      {K::RateLimited, "error.rate_limited", "op.failed"},
      {K::AnchorExpired, "error.unknown", "op.failed"},
      {K::Cancelled, "error.unknown", "op.cancelled"},
      {K::Busy, "error.busy", "op.no_network"},
      {K::Closed, "error.unknown", "op.failed"},
      {K::InvalidArgument, "error.invalid", "op.invalid_link"},
      {K::Internal, "error.unknown", "op.failed"},
  };
  for (auto [kind, error, op] : cases) {
    EXPECT_EQ(error_key(kind), error) << static_cast<int>(kind);
    EXPECT_EQ(op_key(kind), op) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace veltrane::ui
