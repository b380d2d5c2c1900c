// Contract of the environment: values as UTF-8, absent when unset or not text.

#include "contract/contract.h"

namespace veltrane::platform::contract {

namespace {

// TearDown unsets var_ even when a test stops part way, because the variables belong to the whole
// process and would leak into the next test.
class Env : public testing::TestWithParam<EnvironmentBackend> {
 protected:
  const std::string var_ = "VELTRANE_CONTRACT_VAR";
  void TearDown() override { GetParam().set(var_, std::nullopt); }
};

TEST_P(Env, ValuesAreReadAfreshAsUtf8) {
  auto env = GetParam().make();
  // env is made before the values change, so a back end that copies the variables when it is made
  // fails here.
  const std::string values[] = {"C:\\Users\\Пётр\\AppData\\Local", "a b=c", "x"};
  for (const auto& v : values) {
    GetParam().set(var_, v);
    EXPECT_EQ(env->get(var_), v);
  }
  GetParam().set(var_, std::nullopt);
  EXPECT_EQ(env->get(var_), std::nullopt);
}

TEST_P(Env, ValueThatIsNotTextIsAbsent) {
  auto env = GetParam().make();
  GetParam().set_invalid(var_);
  EXPECT_EQ(env->get(var_), std::nullopt);
}

TEST_P(Env, WindowsFolderIsNotAVariable) {
  auto env = GetParam().make();
  // Both are saved first, as none when unset, and put back before the checks, since the rest of
  // the process shares them. A folder taken from either one would be D:\Elsewhere and fail the
  // check of its ending.
  const auto root = env->get("SystemRoot"), windir = env->get("windir");
  GetParam().set("SystemRoot", "D:\\Elsewhere");
  GetParam().set("windir", "D:\\Elsewhere");
  auto folder = env->windows_folder();
  GetParam().set("SystemRoot", root);
  GetParam().set("windir", windir);
  EXPECT_TRUE(folder.starts_with(kDriveRoot)) << folder;
  EXPECT_TRUE(folder.ends_with("Windows") || folder.ends_with("WINDOWS") || folder.ends_with("windows")) << folder;
}

TEST(Utf8, WellFormedOnly) {
  // C0 AF carries the bits of 2F, which fits in one byte, so the longer form is refused. ED A0 80
  // works out as U+D800, and F4 90 80 80 as U+110000, one past the last code point.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"PC-01", true},
      {"Пётр", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"a\x80", false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(valid_utf8(s), ok) << testing::PrintToString(s);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Contract, Env, testing::ValuesIn(environment_backends()), param_name<EnvironmentBackend>);

}  // namespace veltrane::platform::contract
