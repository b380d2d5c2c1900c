#include <gtest/gtest.h>

#include <string>

#include "veltrane/platform/environment.h"
#include "veltrane/sync/names.h"
#include "veltrane/sync/yield.h"

namespace veltrane::sync::names::yield_test {

std::string times(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NameYield, Candidates) {
  struct Case {
    std::string name;
    bool folder;
    std::uint32_t n;
    std::string want;
  };
  const Case cases[] = {
      {"report.txt", false, 1, "report (PC).txt"},
      {"report.txt", false, 2, "report (PC 2).txt"},
      {"report.txt", false, 11, "report (PC 11).txt"},
      {"Photos", true, 1, "Photos (PC)"},
      {".profile", false, 1, ".profile (PC)"},
      {"archive.tar.gz", false, 1, "archive.tar (PC).gz"},
      {"x.y", true, 1, "x.y (PC)"},
      {"a.", false, 1, "a. (PC)"},
      {"..", false, 1, ".. (PC)"},
      {"..x", false, 1, ". (PC).x"},
      {"noext", false, 1, "noext (PC)"},
      {"отчёт.docx", false, 2, "отчёт (PC 2).docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(yielded(split(c.name, c.folder), "PC", c.n), c.want) << c.name;
  EXPECT_EQ(yielded(split("a.txt", false), "Ноутбук Ани", 1), "a (Ноутбук Ани).txt");
}

TEST(NameYield, ALongNameIsCutAtACharacterToFit) {
  struct Case {
    std::string piece;  // one character
    std::size_t count;
    std::string ext;
  };
  const Case cases[] = {
      {"s", 250, "txt"},
      {"\xC3\xA9", 200, "txt"},         // é: two bytes
      {"\xE6\x96\x87", 100, "md"},      // 文: three bytes, one unit
      {"\xF0\x9F\x98\x80", 70, "png"},  // an emoji: four bytes, two units
      {"a", 10, times("e", 250)},       // the extension itself too long
  };
  for (const auto& c : cases) {
    const auto stem = times(c.piece, c.count);
    const auto name = yielded({stem, c.ext}, "PC", 12);
    EXPECT_LE(name.size(), kMaxBytes) << stem;
    EXPECT_LE(utf16_units(name), kMaxUnits);
    EXPECT_TRUE(platform::valid_utf8(name)) << name;
    if (c.ext.size() < 200) {
      EXPECT_TRUE(name.ends_with(" (PC 12)." + c.ext)) << name;
      const auto kept = name.substr(0, name.size() - (" (PC 12)." + c.ext).size());
      EXPECT_TRUE(stem.starts_with(kept));
      EXPECT_EQ(kept.size() % c.piece.size(), 0u) << "cut between characters";
      // As long as it may be: one more character would not fit.
      EXPECT_GT(name.size() + c.piece.size(), kMaxBytes) << name;
    } else {
      EXPECT_TRUE(name.starts_with(" (PC 12).e")) << name;
    }
  }
  // A name that fits is not touched, however close to the limit.
  const std::string edge = times("s", 255 - std::string(" (PC).txt").size());
  EXPECT_EQ(yielded({edge, "txt"}, "PC", 1), edge + " (PC).txt");
}

TEST(NameYield, LowerCaseIsFullUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"A (PC).TXT", "a (pc).txt"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ОТЧЁТ", "отчёт"},
      {"ΟΔΟΣ", "οδος"},  // a final sigma becomes ς
      {"\xC4\xB0", "i\xCC\x87"},  // İ lower-cases to two characters
      {"already lower", "already lower"},
      {"", ""},
      {"bad \xFF", "bad \xFF"},  // not text: as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lower(in), want) << in;
}

}  // namespace veltrane::sync::names::yield_test
