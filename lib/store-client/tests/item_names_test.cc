// Item ids from text, name rules, trash names and days, conflict-copy names, and how a listed
// entry is compared with the known one.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "store_client/tree/conflict.h"
#include "store_client/tree/items.h"
#include "store_client/tree/names.h"
#include "store_client/tree/trash.h"

namespace store_client {
namespace {

// The reserved words must match exactly, while hex digits are taken in either case and written
// back in lower case.
TEST(ItemIdText, ParsesReservedAndHexAndRefusesTheRest) {
  auto root = parse_item_id("root");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_root());
  auto trash = parse_item_id("trash");
  ASSERT_TRUE(trash);
  EXPECT_TRUE(trash->is_trash());
  EXPECT_EQ(trash->to_string(), "trash");
  auto upper = parse_item_id("000102030405060708090A0B0C0D0E0F");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->to_string(), "000102030405060708090a0b0c0d0e0f");
  ItemId one_byte;
  // The bytes are printed in array order, so the last of the sixteen gives the last two digits.
  one_byte.bytes[15] = 1;
  EXPECT_EQ(one_byte.to_string(), "00000000000000000000000000000001");

  // The near misses: wrong case, a trailing blank, 31 and 33 digits, a 'g' in the last of 32
  // places, and a character outside ASCII. The error repeats the text as it was given.
  for (const std::string text : {"ROOT", "Root", "trash ", "0001020304050607080900a0b0c0d0e", "000102030405060708090a0b0c0d0e0f0",
                                 "000102030405060708090a0b0c0d0e0g", "000102030405060708090a0b0c0d0\xc3\xa9", ""}) {
    auto r = parse_item_id(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::NotFound);
    EXPECT_EQ(r.error().display(), "нет такого пути: идентификатор " + text);
  }
}

TEST(NameCheck, RefusesWhatCannotBeOneComponent) {
  struct Case {
    std::string name;
    bool at_root;
    bool ok;
  };
  // The limit is 255 bytes, so 256 fails. The name with a zero byte is built with its length,
  // since a plain literal would end at the "a" and pass. ".trash" and ".shares" are reserved at
  // the root alone and compared exactly, so ".Trash" and ".trashx" are free there.
  const Case cases[] = {
      {"", false, false},           {".", false, false},          {"..", false, false},
      {"a/b", false, false},        {"/", false, false},          {std::string("a\0b", 3), false, false},
      {std::string(256, 'x'), false, false}, {std::string(255, 'x'), false, true}, {"...", false, true},
      {"a\\b", false, true},        {" lead", false, true},       {".trash", false, true},
      {".shares", false, true},     {".trash", true, false},      {".shares", true, false},
      {".Trash", true, true},       {".trashx", true, true},
  };
  for (const auto& c : cases) {
    auto r = names::check_name(c.name, c.at_root);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << " " << c.at_root;
    if (!r) {
      EXPECT_EQ(r.error().display(), "недопустимое имя: " + c.name);
    }
  }
  // Listed names: the same rules, without the length limit.
  EXPECT_TRUE(names::is_component(std::string(300, 'x')));
  EXPECT_FALSE(names::is_component(".."));
}

TEST(TrashNames, StripPrefix) {
  // The prefix is digits, a dash, optional digits and a dash, and it is cut off when a name
  // remains after it. So "12--x" becomes "x", "12-0-" stays whole because nothing would be left,
  // and "7-0-a-b" loses just its first two parts.
  const std::pair<std::string, std::string> cases[] = {
      {"17-0-report.pdf", "report.pdf"}, {"12--x", "x"}, {"12-x", "12-x"},   {"-0-x", "-0-x"},
      {"a1-0-x", "a1-0-x"},             {"12-3a-x", "12-3a-x"}, {"12-0-", "12-0-"}, {"7-0-a-b", "a-b"},
      {"1714521600123-2-a.txt", "a.txt"}, {"plain", "plain"},
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(trash::strip_prefix(stored), shown) << stored;
  EXPECT_EQ(trash::stored_name(1714521600123, 0, "a-b.txt"), "1714521600123-0-a-b.txt");
}

TEST(TrashNames, DaysAndStamps) {
  // The second and third values are the first and the last millisecond of the same day. The others
  // cover the epoch, a leap day in a century year and the last day with a four-digit year.
  const std::pair<std::uint64_t, std::string> days[] = {
      {0, "1970-01-01"},
      {1'714'521'600'000, "2024-05-01"},
      {1'714'607'999'999, "2024-05-01"},
      {951'782'400'000, "2000-02-29"},
      {253'402'300'799'999, "9999-12-31"},
  };
  for (const auto& [ms, day] : days) {
    EXPECT_EQ(format_day(ms), day) << ms;
    // Parsing gives the midnight that starts the day, so the time of day is lost: 1714607999999
    // comes back as 1714521600000.
    EXPECT_EQ(trash::parse_stamp(day), ms - ms % trash::kDayMs) << day;
  }
  // The day is checked against 1 to 31 but not against the month. 31 February 2024 therefore runs
  // on past the 29th and comes out as 2 March.
  EXPECT_EQ(trash::parse_stamp("2024-02-31"), 1'709'337'600'000u);
  for (const char* bad : {"1969-12-31", "2024-5-01", "2024-13-01", "2024-05-01-x", "abcd-05-01", "2024-00-10",
                          "2024-05-32", "2024-05-0x", ""}) {
    EXPECT_EQ(trash::parse_stamp(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(trash::parse_stamp("+024-05-01").has_value(), false);  // year 24 lies before 1970
}

TEST(ConflictName, StemStampCounterAndExtension) {
  // The stamp is in UTC and the milliseconds are cut off, not rounded, so 33.999 gives 33. Counter
  // 1 is left out of the name; from 2 on it follows the stamp.
  const store_proto::FixedClock clock(1'714'558'953'999);  // 2024-05-01 10:22:33.999 UTC
  EXPECT_EQ(sync::conflict_name("report.txt", "HOME-PC", 1, clock), "report (конфликт, HOME-PC, 2024-05-01 10-22-33).txt");
  EXPECT_EQ(sync::conflict_name("report.txt", "HOME-PC", 2, clock),
            "report (конфликт, HOME-PC, 2024-05-01 10-22-33, 2).txt");
  EXPECT_EQ(sync::conflict_name("archive.tar.gz", "D", 1, clock), "archive.tar (конфликт, D, 2024-05-01 10-22-33).gz");
  // A leading dot does not start an extension, so the addition goes at the end. With "notes." the
  // last dot does split the name and the empty extension keeps its dot.
  EXPECT_EQ(sync::conflict_name(".profile", "D", 1, clock), ".profile (конфликт, D, 2024-05-01 10-22-33)");
  EXPECT_EQ(sync::conflict_name("notes.", "D", 1, clock), "notes (конфликт, D, 2024-05-01 10-22-33).");
  // This literal ends at its zero byte when it becomes a string, so the device is just "X/Y". The
  // next check passes the length 5, and there the zero byte is replaced by '_' like the slash.
  EXPECT_EQ(sync::conflict_name("a", "X/Y\0Z", 1, clock), "a (конфликт, X_Y, 2024-05-01 10-22-33)");
  EXPECT_EQ(sync::conflict_name("a", std::string("X/Y\0Z", 5), 1, clock), "a (конфликт, X_Y_Z, 2024-05-01 10-22-33)");
}

TEST(ConflictName, LongNamesStillPassTheNameCheck) {
  const store_proto::FixedClock clock(1'714'558'953'000);
  std::string cyrillic;
  while (cyrillic.size() < 250) cyrillic += "ж";  // two bytes each
  struct Case {
    std::string name;
    std::string device;
  };
  // Each row leaves too little room in another place: a long stem, a long name without an
  // extension, a long extension, and a long device name.
  const Case cases[] = {
      {cyrillic + ".txt", "PC"},
      {std::string(255, 'a'), "PC"},
      {"a." + std::string(253, 'e'), "PC"},
      {"r.txt", std::string(300, 'd')},
  };
  for (const auto& c : cases) {
    // The last value has ten digits, as many as a 32-bit counter can have, so it takes the most
    // room. The stamp and the counter must survive the cutting, since they keep the copies apart.
    for (std::uint32_t n : {1u, 2u, 4'000'000'000u}) {
      const std::string out = sync::conflict_name(c.name, c.device, n, clock);
      EXPECT_TRUE(names::check_name(out, true)) << out;
      EXPECT_NE(out.find("2024-05-01 10-22-33"), std::string::npos) << out;
      if (n > 1) {
        EXPECT_NE(out.find(", " + std::to_string(n) + ")"), std::string::npos) << out;
      }
    }
  }
  // The stem is cut at a character boundary and the extension kept.
  const std::string cut = sync::conflict_name(cyrillic + ".txt", "PC", 1, clock);
  // Everything before the addition is two-byte letters, so an even position means that no letter
  // was cut in half.
  EXPECT_EQ(cut.find(" (конфликт") % 2, 0u);
  // At least 254 of the 255 bytes are used: the cut takes no more than needed, and one byte may go
  // unused because half a letter cannot be kept.
  EXPECT_GE(cut.size(), 254u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
  EXPECT_EQ(cut.substr(0, 2), "ж");
}

TEST(MergeChanged, QueuesListingsAndReportsPlaceOrContent) {
  const auto id = [](std::uint8_t b) {
    ItemId i;
    i.bytes.fill(b);
    return i;
  };
  const auto h = [](std::uint8_t b) {
    Hash x;
    x.bytes.fill(b);
    return x;
  };
  struct Case {
    const char* what;
    LocatedEntry fresh, known;
    std::size_t queued, changed;
  };
  // A new blob means different things by kind. For a folder it means that its listing has to be
  // read, so it is queued but not reported; for a file it is a change to report. A new name or
  // parent is reported for both, so a folder that was renamed and changed lands in both lists.
  const Case cases[] = {
      {"dir unchanged", {{"d", id(1), h(1), true}, id(9)}, {{"d", id(1), h(1), true}, id(9)}, 0, 0},
      {"dir listing only", {{"d", id(1), h(2), true}, id(9)}, {{"d", id(1), h(1), true}, id(9)}, 1, 0},
      {"dir renamed and changed", {{"e", id(1), h(2), true}, id(9)}, {{"d", id(1), h(1), true}, id(9)}, 1, 1},
      {"dir moved", {{"d", id(1), h(1), true}, id(8)}, {{"d", id(1), h(1), true}, id(9)}, 0, 1},
      {"file renamed", {{"b", id(2), h(3), false}, id(9)}, {{"a", id(2), h(3), false}, id(9)}, 0, 1},
      {"file content", {{"a", id(2), h(4), false}, id(9)}, {{"a", id(2), h(3), false}, id(9)}, 0, 1},
      {"file unchanged", {{"a", id(2), h(3), false}, id(9)}, {{"a", id(2), h(3), false}, id(9)}, 0, 0},
  };
  for (const auto& c : cases) {
    std::deque<DirChange> queue;
    std::vector<LocatedEntry> changed;
    LocatedEntry::merge_changed(c.fresh, c.known, queue, changed);
    EXPECT_EQ(queue.size(), c.queued) << c.what;
    EXPECT_EQ(changed.size(), c.changed) << c.what;
    if (!queue.empty()) {
      // The queued step goes from the known blob to the fresh one under the folder's id, which is
      // what comparing the two listings needs.
      EXPECT_EQ(queue[0], (DirChange{c.known.entry.blob, c.fresh.entry.id, c.fresh.entry.blob}));
    }
    if (!changed.empty()) {
      // The report carries the fresh entry, so the receiver sees the new name and parent.
      EXPECT_EQ(changed[0], c.fresh) << c.what;
    }
  }
}

}  // namespace
}  // namespace store_client
