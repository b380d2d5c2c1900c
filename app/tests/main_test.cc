// The veltrane program itself, run on the stand-ins (VELTRANE_UI=sim) and driven through its
// standard input, and once without any display.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "capture.h"

namespace {

namespace fs = std::filesystem;

// The code stays -1 unless the shell exited normally; the log is the joined text of the log files.
struct Outcome {
  int code = -1;
  std::string log;
};

// Makes one shell word. A quote inside closes the string, adds an escaped quote and opens it
// again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `argument` is given to the shell as it stands (it may be a $(printf …)).
Outcome run_program(const fs::path& home, bool sim, const std::string& input, const std::string& argument) {
  const auto local = home / "Local";
  // The instance socket's folder: its path must be short, and no two runs may share it.
  char runtime_template[] = "/tmp/veltrane-run-XXXXXX";
  // mkdtemp writes the unique suffix into its argument, so the template must be a writable array
  // and not a literal.
  const fs::path runtime = ::mkdtemp(runtime_template);
  // env -i drops the caller's environment, so a display or data folder of the machine running the
  // tests does not leak in. printf '%s' passes the input on unchanged, and the program's standard
  // input ends after it.
  std::string cmd = "printf '%s' " + quoted(input) + " | env -i PATH=/usr/bin:/bin HOME=" + quoted(home.string()) +
                    " LOCALAPPDATA=" + quoted(local.string()) + " USERPROFILE=" + quoted((home / "profile").string()) +
                    " VELTRANE_SIM_STATE=" + quoted((home / "state").string()) +
                    " XDG_RUNTIME_DIR=" + quoted(runtime.string()) + (sim ? " VELTRANE_UI=sim" : "") +
                    " " + quoted(VELTRANE_EXE) + " " + argument;
  // The status of a pipeline is that of its last command, here the program and not printf.
  const int status = std::system(cmd.c_str());
  fs::remove_all(runtime);
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::error_code ec;
  // With the error code a missing log folder gives an empty log instead of an exception.
  for (auto& e : fs::directory_iterator(local / "Veltrane" / "logs", ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    o.log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return o;
}

// The messages in order, each found after the one before.
void expect_in_order(const std::string& log, std::initializer_list<std::string> messages) {
  // The search goes on behind each match, so a message listed twice must occur twice. A failed
  // ASSERT leaves only this function, not the calling test.
  std::size_t at = 0;
  for (const auto& m : messages) {
    auto found = log.find(m, at);
    ASSERT_NE(found, std::string::npos) << m << "\n--- log ---\n" << log;
    at = found + m.size();
  }
}

TEST(Program, ClosingTheSetupWindowEndsWithExitZeroAndTheLogWritten) {
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"the user closes the window", "page Setup {\"cmd\":\"ready\"}\nclose Setup\n"},
      {"the page's Close button", "page Setup {\"cmd\":\"close\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = veltrane::testing::fresh_dir("home");
    auto o = run_program(home, true, c.input, "");
    EXPECT_EQ(o.code, 0);
    expect_in_order(o.log, {" INFO запуск version=\"0.1.0\"", "ERROR настройки подключения не приняты",
                            " INFO настройка не закончена: выход", " INFO выход"});
  }
}

// The double quotes let the shell expand the printf, which yields an a followed by the byte 0377,
// never valid in UTF-8. The program warns and carries on to a normal exit.
TEST(Program, OnlyTheFirstArgumentCountsAndOneThatIsNotUnicodeIsNoAddress) {
  const auto home = veltrane::testing::fresh_dir("home");
  auto o = run_program(home, true, "close Setup\n", "\"$(printf 'a\\377')\" --background");
  EXPECT_EQ(o.code, 0);
  expect_in_order(o.log, {" WARN аргумент запуска не адрес", " INFO выход"});
}

TEST(Program, WithoutADisplayItLogsWhyAndExitsOne) {
  const auto home = veltrane::testing::fresh_dir("home");
  auto o = run_program(home, false, "", "");
  EXPECT_EQ(o.code, 1);
  expect_in_order(o.log, {"ERROR программа не запустилась: нет дисплея"});
  // The start message is absent, so the failure comes before it would be logged.
  EXPECT_EQ(o.log.find("запуск"), std::string::npos);
}

}  // namespace
