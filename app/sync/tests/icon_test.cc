/*
 * Follows the folder icon from its bytes to its effect on a folder: the layout of the built-in
 * icon, the file name made from a hash of it, the desktop.ini that points to that file, and the
 * attributes and shell notices that go with them. The tests call the engine through HostFixture's
 * host and then read the files on disk, the write counts and the notify journal. Calls are
 * repeated on purpose, because matching content has to be left alone while damaged content and
 * lost attributes have to be restored.
 */
#include <cstring>

#include "fixture.h"
#include "veltrane/sync/icon.h"

namespace veltrane::sync::icon {
namespace {

namespace fs = std::filesystem;
using Level = store_core::log::Level;
using veltrane::testing::ScopedCapture;
namespace attr = platform::attr;

// Reads byte by byte, so the offset needs no alignment. The top byte is widened to unsigned before
// the shift, since a value of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

TEST(Icon, BuiltInIconHoldsTheTenSizes) {
  auto ico = bytes();
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(&ico[0]), 0);
  EXPECT_EQ(le16(&ico[2]), 1) << "an icon, not a cursor";
  // Fatal on a mismatch, because the loop below indexes ten directory entries.
  ASSERT_EQ(le16(&ico[4]), 10);
  const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(sizes[i]);
    // Entries of 16 bytes follow the 6-byte header, so the one for size 32, at i = 3, starts at
    // byte 54.
    const auto* e = &ico[6 + 16 * i];
    // The width and height take one byte each, and the format writes 256 as 0, which the remainder
    // gives; 16 stays 16.
    EXPECT_EQ(e[0], sizes[i] % 256);
    EXPECT_EQ(e[1], sizes[i] % 256);
    EXPECT_EQ(le16(e + 6), 32) << "32 bits per pixel";
    auto size = le32(e + 8), offset = le32(e + 12);
    // Checked before the image is read, and added as size_t so that two large 32-bit values do not
    // wrap round to a small sum.
    ASSERT_LE(std::size_t{offset} + size, ico.size());
    const auto* img = &ico[offset];
    if (sizes[i] == 256) {
      EXPECT_EQ(std::memcmp(img, "\x89PNG\r\n\x1a\n", 8), 0);
    } else {
      EXPECT_EQ(le32(img), 40u) << "BITMAPINFOHEADER";
      EXPECT_EQ(le32(img + 4), static_cast<std::uint32_t>(sizes[i]));
      // A bitmap inside an icon gives the height of the colour rows and the mask rows together, so
      // the 16-pixel image says 32.
      EXPECT_EQ(le32(img + 8), static_cast<std::uint32_t>(2 * sizes[i])) << "colour and mask";
      EXPECT_EQ(le16(img + 14), 32);
    }
  }
}

TEST(Icon, FileNameFollowsTheBytes) {
  // With no input the hash is its starting value.
  EXPECT_EQ(fnv1a({}), 0x811C9DC5u);
  const std::uint8_t a[] = {'a'};
  // One round: 0x811C9DC5 xor 0x61, times the prime 0x01000193, cut to 32 bits. The file name
  // below carries the same value in lower case.
  EXPECT_EQ(fnv1a(a), 0xE40C292Cu);
  const std::uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(fnv1a(foobar), 0xBF9CF968u);
  EXPECT_EQ(file_name(a), "folder-e40c292c.ico");
  const std::uint8_t zero_padded[] = {0x3A};  // a hash below 0x10000000 keeps its leading zeros
  EXPECT_EQ(file_name(zero_padded).size(), std::string("folder-00000000.ico").size());
}

class IconFile : public sync::testing::HostFixture {};

TEST_F(IconFile, WrittenOnceAndStaleIconsGo) {
  fs::create_directories(app_data());
  // Just the first two names count as stale icons. The others differ in one point each: the
  // ending, the capital letter, the missing dot or the opening word.
  for (auto name : {"folder-old.ico", "folder.ico", "folder.txt", "Folder-x.ico", "folderico", "other.ico"})
    sync::testing::write_bytes(app_data() / name, "x");
  auto path = icon_file(host_);
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_EQ(*path, app_data() / file_name(bytes()));
  auto written = sync::testing::read_bytes(*path);
  // Given both ends of both ranges, std::equal also fails on a difference in length.
  EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes().begin(), bytes().end()));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(app_data())) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{"Folder-x.ico", file_name(bytes()), "folder.txt", "folderico", "other.ico"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  auto notes = shell_.journal().entries("notify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].a, platform::shcne::ASSOCCHANGED);
  EXPECT_EQ(notes[0].flags, platform::shcne::F_IDLIST);

  ASSERT_TRUE(icon_file(host_));
  EXPECT_EQ(disk_.writes[file_name(bytes())], 1) << "the same bytes are not written again";
  EXPECT_EQ(shell_.journal().entries("notify").size(), 1u);

  // The name is still right and the content is not, so the second write shows that the bytes are
  // compared and not just the name.
  sync::testing::write_bytes(*path, "damaged");
  ASSERT_TRUE(icon_file(host_));
  EXPECT_EQ(disk_.writes[file_name(bytes())], 2);
  EXPECT_EQ(sync::testing::read_bytes(*path).size(), bytes().size());
}

TEST_F(IconFile, DesktopIniIsUtf16WithAByteOrderMark) {
  auto ini = desktop_ini(system::path_of("C:\\Users\\\xC3\x9C\\f.ico"));
  std::u16string text = u"[.ShellClassInfo]\r\nIconResource=C:\\Users\\\u00DC\\f.ico,0\r\n";
  // The byte order mark U+FEFF in little-endian order. The units after it also go low byte first,
  // so U+00DC, given above as the UTF-8 bytes C3 9C, becomes DC 00.
  std::vector<std::uint8_t> want{0xFF, 0xFE};
  for (char16_t u : text) {
    want.push_back(static_cast<std::uint8_t>(u));
    want.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  EXPECT_EQ(ini, want);
}

TEST_F(IconFile, FolderIconSetsAttributesAndRewritesOnlyWhatDiffers) {
  auto folder = base_ / "home" / "Veltrane";
  fs::create_directories(folder);
  auto ini = folder / "desktop.ini";
  set_folder_icon(host_, folder);
  EXPECT_EQ(sync::testing::read_bytes(ini), desktop_ini(app_data() / file_name(bytes())));
  EXPECT_EQ(files_.attributes(ini, platform::Follow::NoLinks)->attributes & attr::SETTABLE, attr::HIDDEN | attr::SYSTEM);
  // Windows reads a folder's desktop.ini when the folder is marked read-only or system, so without
  // this bit the icon would not show.
  EXPECT_EQ(files_.attributes(folder, platform::Follow::NoLinks)->attributes & attr::SETTABLE, attr::READONLY);
  auto notes = shell_.journal().entries("notify");
  // The first notice comes from writing the icon file, the second is about the folder itself.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].a, platform::shcne::UPDATEITEM);
  EXPECT_EQ(notes[1].flags, platform::shcne::F_PATHW);
  EXPECT_EQ(notes[1].path, folder.string());

  // Identical bytes are not written again, but lost attributes come back.
  ASSERT_TRUE(files_.set_attributes(ini, attr::ARCHIVE));
  ASSERT_TRUE(files_.set_attributes(folder, 0));
  set_folder_icon(host_, folder);
  EXPECT_EQ(disk_.writes["desktop.ini"], 1);
  EXPECT_EQ(files_.attributes(ini, platform::Follow::NoLinks)->attributes & attr::SETTABLE,
            attr::HIDDEN | attr::SYSTEM | attr::ARCHIVE);
  EXPECT_EQ(files_.attributes(folder, platform::Follow::NoLinks)->attributes & attr::SETTABLE, attr::READONLY);

  sync::testing::write_bytes(ini, "[.ShellClassInfo]");
  set_folder_icon(host_, folder);
  EXPECT_EQ(disk_.writes["desktop.ini"], 2);
  EXPECT_EQ(sync::testing::read_bytes(ini), desktop_ini(app_data() / file_name(bytes())));
}

TEST_F(IconFile, FolderIconFailuresAreLogged) {
  auto folder = base_ / "home" / "Veltrane";
  fs::create_directories(folder);
  {
    ScopedCapture capture;
    // Fails before the icon file exists, so the desktop.ini that would point to it is not written
    // either.
    disk_.fail_folders = true;
    set_folder_icon(host_, folder);
    auto warns = capture.sink->at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "Veltrane::sync::icon");
    EXPECT_TRUE(warns[0].message.starts_with("значок папки не задан: папка не создана")) << warns[0].message;
    EXPECT_FALSE(fs::exists(folder / "desktop.ini"));
  }
  disk_.fail_folders = false;
  disk_.fail_write = "desktop.ini";
  // The earlier capture ended with its block, so this one holds the warnings of the second call
  // alone.
  ScopedCapture capture;
  set_folder_icon(host_, folder);
  auto warns = capture.sink->at(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].message.starts_with("значок папки не задан: файл не записан")) << warns[0].message;
  EXPECT_EQ(files_.attributes(folder, platform::Follow::NoLinks)->attributes & attr::SETTABLE, 0u)
      << "attributes are left alone after a failed write";
}

struct CountingFiles : platform::FilesWrapper {
  using FilesWrapper::FilesWrapper;
  int sets = 0;
  platform::Result<void> set_attributes(const fs::path& p, std::uint32_t a) override {
    ++sets;
    return FilesWrapper::set_attributes(p, a);
  }
};

TEST_F(IconFile, SetAttributesWritesOnlyAChange) {
  CountingFiles files(files_);
  auto f = base_ / "f";
  sync::testing::write_bytes(f, "x");
  // A missing file is passed over without a write.
  set_attributes(files, base_ / "missing", attr::HIDDEN, 0);
  EXPECT_EQ(files.sets, 0);
  set_attributes(files, f, attr::HIDDEN | attr::READONLY, 0);
  EXPECT_EQ(files.sets, 1);
  // Hidden is already set and archive is not there to clear, so the result equals the current
  // value and the write is skipped.
  set_attributes(files, f, attr::HIDDEN, attr::ARCHIVE);
  EXPECT_EQ(files.sets, 1) << "nothing changes";
  // Hidden and read-only, plus system, minus read-only, leaves hidden and system.
  set_attributes(files, f, attr::SYSTEM, attr::READONLY);
  EXPECT_EQ(files.sets, 2);
  EXPECT_EQ(files_.attributes(f, platform::Follow::NoLinks)->attributes, attr::HIDDEN | attr::SYSTEM);
}

}  // namespace
}  // namespace veltrane::sync::icon
