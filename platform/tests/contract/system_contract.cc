// Contracts of the registry, the sync-root registrations, files, identity and the clipboard.

#include <map>

#include "contract/contract.h"

namespace veltrane::platform::contract {

namespace fs = std::filesystem;

namespace {

// Each test writes below the back end's base key, and TearDown deletes that tree so the next test
// starts without it. Its result is ignored because deleting a missing tree is an error, and a test
// may stop before it has made any key.
class Reg : public testing::TestWithParam<RegistryBackend> {
 protected:
  void SetUp() override { reg_ = GetParam().make(); }
  void TearDown() override { (void)reg_->delete_tree(GetParam().base); }
  std::string key(const std::string& k) { return GetParam().base + "\\" + k; }
  std::unique_ptr<Registry> reg_;
};

TEST_P(Reg, ValuesKeepTheirTypes) {
  // An empty name is the key's default value. An empty string must come back as a value, not as
  // missing; 0xFFFFFFFE does not fit a signed 32-bit number; the bytes start with 0, so a back end
  // that treats them as text would lose them.
  const std::pair<const char*, RegistryValue> cases[] = {
      {"", RegistryValue::string("URL:Veltrane")},
      {"URL Protocol", RegistryValue::string("")},
      {"Cyrillic", RegistryValue::string("Папка \"Veltrane\"")},
      {"Expand", {ValueType::ExpandString, "%LOCALAPPDATA%\\x", 0, {}}},
      {"Number", RegistryValue::dword(0xFFFFFFFEu)},
      {"Big", {ValueType::Qword, {}, 0x1234567890ABCDEFull, {}}},
      {"Bytes", {ValueType::Binary, {}, 0, {0, 1, 2, 255}}},
  };
  ASSERT_TRUE(reg_->create_key(key("Classes\\veltrane")));
  for (auto& [name, v] : cases) ASSERT_TRUE(reg_->set_value(key("Classes\\veltrane"), name, v)) << name;
  // Reads through a second instance, so values held only in the first one's memory do not pass.
  auto fresh = GetParam().make();
  for (auto& [name, v] : cases) {
    auto got = fresh->value(key("Classes\\veltrane"), name);
    ASSERT_TRUE(got) << name << ": " << got.error().debug();
    EXPECT_EQ(*got, v) << name;
  }
}

TEST_P(Reg, NamesIgnoreCaseAndSubkeysAreSorted) {
  // Three spellings of CLSID must lead to one key. {A} comes into being only as the parent of
  // DefaultIcon, so create_key has to make the levels between.
  ASSERT_TRUE(reg_->create_key(key("CLSID\\{b}")));
  ASSERT_TRUE(reg_->create_key(key("clsid\\{A}\\DefaultIcon")));
  ASSERT_TRUE(reg_->create_key(key("Clsid\\{c}")));
  ASSERT_TRUE(reg_->set_value(key("CLSID\\{a}"), "", RegistryValue::string("Veltrane")));
  auto v = reg_->value(key("clsid\\{A}"), "");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "Veltrane");
  ASSERT_TRUE(reg_->set_value(key("CLSID\\{a}"), "Name", RegistryValue::string("1")));
  ASSERT_TRUE(reg_->set_value(key("CLSID\\{a}"), "NAME", RegistryValue::string("2")));
  EXPECT_EQ(reg_->value(key("CLSID\\{a}"), "name")->text, "2") << "one value, overwritten";
  auto subs = reg_->subkeys(key("CLSID"));
  ASSERT_TRUE(subs);
  // Made in the order b, A, c and listed sorted. {A} keeps the spelling it was created with,
  // although later writes call it {a}.
  EXPECT_EQ(*subs, (std::vector<std::string>{"{A}", "{b}", "{c}"}));
}

TEST_P(Reg, MissingKeysAndValuesAreNotFound) {
  struct Case {
    const char* what;
    Result<RegistryValue> got;
  };
  ASSERT_TRUE(reg_->create_key(key("Run")));
  // A missing key and a missing value give the same code, so a caller cannot tell them apart by
  // it.
  Case cases[] = {
      {"missing key", reg_->value(key("Nope"), "")},
      {"missing value", reg_->value(key("Run"), "Veltrane")},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().code(), win32_error::FILE_NOT_FOUND) << c.what;
  }
  // Writing a value does not create its key: create_key has to come first.
  auto set = reg_->set_value(key("Nope"), "x", RegistryValue::string("y"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code(), win32_error::FILE_NOT_FOUND);
  ASSERT_TRUE(reg_->create_key(key("Run\\Deep\\Er")));
  // Deletes Run together with the two levels below it; a second delete then fails because the key
  // is gone.
  ASSERT_TRUE(reg_->delete_tree(key("Run")));
  EXPECT_FALSE(reg_->subkeys(key("Run")));
  EXPECT_FALSE(reg_->delete_tree(key("Run")));
}

INSTANTIATE_TEST_SUITE_P(Contract, Reg, testing::ValuesIn(registry_backends()), param_name<RegistryBackend>);

// Each test gets a new back end object and an empty folder. The tests mix the back end's calls
// with std::filesystem, so both must see the same files.
class Files_ : public testing::TestWithParam<FilesBackend> {
 protected:
  void SetUp() override {
    files_ = GetParam().make();
    dir_ = fresh_dir("files");
  }
  // Creates the file, or empties an existing one, and fills it with n bytes of 'a'. A failed
  // ASSERT returns from touch only, and the calling test goes on.
  void touch(const fs::path& p, std::size_t n = 0) {
    auto f = files_->open(p, Access::CreateTruncate);
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> data(n, 'a');
    // With n at 0 the open alone leaves an empty file.
    if (n) {
      ASSERT_TRUE((*f)->write(0, data));
    }
  }
  std::unique_ptr<Files> files_;
  fs::path dir_;
};

TEST_P(Files_, AttributeBitsRoundTrip) {
  struct Case {
    const char* what;
    std::uint32_t bits;
    bool pins;
  };
  const Case cases[] = {
      {"readonly", attr::READONLY, false},
      {"hidden system", attr::HIDDEN | attr::SYSTEM, false},
      {"pinned", attr::PINNED, true},
      {"unpinned", attr::UNPINNED, true},
      {"pinned hidden", attr::PINNED | attr::HIDDEN, true},
  };
  auto file = dir_ / "f.txt";
  touch(file, 3);
  for (auto& c : cases) {
    // A back end that drops the pin bits still runs the cases without them.
    if (c.pins && !GetParam().keeps_pins) continue;
    SCOPED_TRACE(c.what);
    // The cases share one file, and each expects exactly its own bits, so setting has to replace
    // the earlier ones: after "readonly", "hidden system" must come back without READONLY. It also
    // has to work on a file that is read-only at the time.
    ASSERT_TRUE(files_->set_attributes(file, c.bits));
    auto a = files_->attributes(file, Follow::Links);
    ASSERT_TRUE(a);
    // Some systems set ARCHIVE on every write; it says nothing here.
    EXPECT_EQ(a->attributes & attr::SETTABLE & ~attr::ARCHIVE, c.bits);
    EXPECT_FALSE(a->is_directory());
    EXPECT_EQ(a->size, 3u);
  }
  // Zero clears what the last case set. NORMAL is masked out because Windows reports it for a file
  // with no other attribute.
  ASSERT_TRUE(files_->set_attributes(file, 0));
  EXPECT_EQ(files_->attributes(file, Follow::Links)->attributes & ~(attr::NORMAL | attr::ARCHIVE), 0u);
}

TEST_P(Files_, ReadonlyFolderStaysWritable) {
  auto sub = dir_ / "root";
  fs::create_directory(sub);
  ASSERT_TRUE(files_->set_attributes(sub, attr::READONLY));
  auto a = files_->attributes(sub, Follow::NoLinks);
  ASSERT_TRUE(a);
  // The exact bits are compared only where folders keep READONLY; the checks after this hold for
  // every back end.
  if (GetParam().keeps_folder_readonly) {
    EXPECT_EQ(a->attributes & ~attr::ARCHIVE, attr::DIRECTORY | attr::READONLY);
  }
  EXPECT_TRUE(a->is_real_directory());
  // On a folder READONLY does not stop new entries, unlike on a file, where it stops writing.
  touch(sub / "inside.txt", 1);
  EXPECT_TRUE(fs::exists(sub / "inside.txt"));
}

TEST_P(Files_, LinksAreNameSurrogates) {
  if (!GetParam().links) GTEST_SKIP() << "this back end cannot make links here";
  fs::create_directory(dir_ / "target");
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  // NoLinks describes the link itself, so it is no real directory even though its target is one;
  // Links below describes the target.
  auto own = files_->attributes(dir_ / "link", Follow::NoLinks);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->attributes & attr::REPARSE_POINT);
  EXPECT_TRUE(own->reparse_tag & reparse::NAME_SURROGATE);
  EXPECT_FALSE(own->is_real_directory());
  auto followed = files_->attributes(dir_ / "link", Follow::Links);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_real_directory());
}

TEST_P(Files_, ListRemoveRename) {
  touch(dir_ / "a", 1);
  touch(dir_ / "b", 2);
  fs::create_directory(dir_ / "c");
  auto list = files_->list(dir_);
  ASSERT_TRUE(list);
  std::map<std::string, FileAttributes> by_name;
  // Keyed by name because the contract sets no order for list. The count of 3 also shows that "."
  // and ".." are left out.
  for (auto& e : *list) by_name[e.name] = e.attributes;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["b"].size, 2u);
  EXPECT_TRUE(by_name["c"].is_directory());

  // rename does not overwrite: a taken target is an error, and "a" is still there for the move
  // into "c" below.
  auto clash = files_->rename(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code(), win32_error::ALREADY_EXISTS);
  ASSERT_TRUE(files_->rename(dir_ / "a", dir_ / "c" / "a"));
  // remove is not recursive, so "c" can go only after the "a" inside it.
  EXPECT_FALSE(files_->remove(dir_ / "c")) << "a folder with entries stays";
  ASSERT_TRUE(files_->remove(dir_ / "c" / "a"));
  ASSERT_TRUE(files_->remove(dir_ / "c"));
  auto gone = files_->attributes(dir_ / "c", Follow::NoLinks);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), win32_error::FILE_NOT_FOUND);
  // Only the failure is checked, so the code is left to the back end.
  auto missing = files_->list(dir_ / "nope");
  ASSERT_FALSE(missing);
}

// The opens for the program's own files: nothing in their place is written through or waited for.
TEST_P(Files_, OwnFilesAreCreatedNewAndReadOnlyWhenRegular) {
  touch(dir_ / "there", 3);
  auto taken = files_->open(dir_ / "there", Access::CreateNew);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), win32_error::ALREADY_EXISTS);
  // A size of 3 shows that the refused CreateNew did not truncate the file.
  EXPECT_EQ(*(*files_->open(dir_ / "there", Access::ReadRegular))->size(), 3u) << "kept as it was";
  auto made = files_->open(dir_ / "new", Access::CreateNew);
  ASSERT_TRUE(made);
  const std::vector<std::uint8_t> bytes = {'o', 'k'};
  ASSERT_TRUE((*made)->write(0, bytes));
  // Closes the new file before it is opened again for reading.
  made->reset();
  auto read = files_->open(dir_ / "new", Access::ReadRegular);
  ASSERT_TRUE(read);
  // The buffer is larger than the file: a read that meets the end gives the count it got, 2, and
  // no error.
  std::vector<std::uint8_t> got(4);
  EXPECT_EQ(*(*read)->read(0, got), 2u);
  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(files_->open(dir_ / "folder", Access::ReadRegular));
  EXPECT_FALSE(files_->open(dir_ / "folder", Access::CreateNew));
  // A folder this process has just made counts as its own, while a missing path is an error and
  // not a plain false.
  auto mine = files_->owned(dir_ / "folder");
  ASSERT_TRUE(mine) << mine.error().debug();
  EXPECT_TRUE(*mine);
  EXPECT_FALSE(files_->owned(dir_ / "missing"));
  if (!GetParam().links) return;
  fs::create_symlink(dir_ / "there", dir_ / "link");
  // The link's own name is taken, so CreateNew answers as it does for a regular file.
  auto through = files_->open(dir_ / "link", Access::CreateNew);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code(), win32_error::ALREADY_EXISTS);
  EXPECT_FALSE(files_->open(dir_ / "link", Access::ReadRegular)) << "never through a link";
  // The target does not exist, so an open that followed the link would create "absent"; the last
  // check shows that it did not.
  fs::create_symlink(dir_ / "absent", dir_ / "dangling");
  EXPECT_FALSE(files_->open(dir_ / "dangling", Access::CreateNew)) << "a dangling link makes no file behind it";
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

INSTANTIATE_TEST_SUITE_P(Contract, Files_, testing::ValuesIn(files_backends()), param_name<FilesBackend>);

class Ident : public testing::TestWithParam<IdentityBackend> {};

// "S-1-5-21-" and four decimal numbers.
bool sid_form(const std::string& s) {
  const std::string head = "S-1-5-21-";
  if (!s.starts_with(head)) return false;
  // Counts the numbers closed by a '-'. The last one has none after it, hence the + 1 at the end:
  // "1-2-3-4" gives 3 + 1 = 4, and "1-2-3" only 3. An empty number, as in "1--2" or after a
  // trailing '-', is refused because digit is false there.
  int numbers = 0;
  bool digit = false;
  for (char c : s.substr(head.size())) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      ++numbers;
      digit = false;
    } else {
      return false;
    }
  }
  return digit && numbers + 1 == 4;
}

TEST_P(Ident, SidPidAndProgram) {
  auto id = GetParam().make();
  auto sid = id->user_sid();
  ASSERT_TRUE(sid) << sid.error().debug();
  EXPECT_TRUE(sid_form(*sid)) << *sid;
  EXPECT_FALSE(sid_form("S-1-5-21-1-2-3")) << "the check itself";
  EXPECT_EQ(id->process_id(), GetParam().own_pid);
  auto exe = id->executable_path();
  ASSERT_TRUE(exe);
  // The path comes as UTF-8, so u8path converts it; a plain path made from a narrow string would
  // use the system's code page on Windows.
  EXPECT_TRUE(fs::exists(fs::u8path(*exe))) << *exe;
  EXPECT_NE(id->ui_language(), 0);
}

INSTANTIATE_TEST_SUITE_P(Contract, Ident, testing::ValuesIn(identity_backends()), param_name<IdentityBackend>);

class Clip : public testing::TestWithParam<ClipboardBackend> {};

TEST_P(Clip, TextRoundTrips) {
  auto clip = GetParam().make();
  // The empty text comes second on purpose of the check: it has to replace the first text and read
  // back as an empty string, not as an error or the old content. The last one goes beyond ASCII.
  for (std::string text : {"store-invite:v3:abc", "", "Приглашение ✓"}) {
    auto set = clip->set_text(text);
    ASSERT_TRUE(set) << set.error().debug();
    auto got = clip->text();
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, text);
  }
}

INSTANTIATE_TEST_SUITE_P(Contract, Clip, testing::ValuesIn(clipboard_backends()), param_name<ClipboardBackend>);

}  // namespace
}  // namespace veltrane::platform::contract
