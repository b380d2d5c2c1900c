/*
 * Checks how a window's page is put together and how window and page exchange messages. The page
 * tests assemble a spec and a few texts into one HTML string and compare it whole or in parts,
 * while placement, navigation and message members are tables fed to plain functions. The Window
 * tests open a PageWindow on simulated views with hooks that only collect, hand it page messages
 * through parse_command, and read back the scripts and sizes the view received. States depend on
 * the ready command: one sent earlier waits in the window until the page reports ready.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "capture.h"
#include "veltrane/platform/sim.h"
#include "veltrane/ui/page.h"

namespace veltrane::ui {
namespace {

namespace sim = platform::sim;
using nlohmann::json;
using store_core::log::Level;
using veltrane::testing::ScopedCapture;

// The a.body text holds a closing script tag on purpose, to exercise the escaping in texts_json.
// Keys are few, so a lookup of another key shows the fallback.
Texts test_texts() {
  Texts t;
  t.lang = "en";
  t.current = {{"b.title", "Title"}, {"a.body", "Ends </script> here"}, {"close", "Close"}};
  return t;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// VELTRANE_UPDATE_GOLDEN=1 writes the file anew; look at the diff before committing it.
TEST(Page, AssembledPageMatchesGoldenFile) {
  const PageSpec spec{"<main>{{logo}}<h1 data-t=\"b.title\"></h1>{{logo-small}}</main>", {"b.title", "a.body", "close"},
                      440, 290, false};
  const auto page = assemble(spec, test_texts());
  const std::string golden = std::string(VELTRANE_GOLDEN) + "/page.html";
  // The temporary stream closes at the end of this statement, so the comparison below already
  // reads the new content and an update run normally passes.
  if (std::getenv("VELTRANE_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << page;
  EXPECT_EQ(page, read_file(golden));
  EXPECT_NE(page.back(), '\n');
}

// Rebuilds the whole page from its literal lines plus the shared style and script, so a change to
// the template must be repeated here. A fixed spec gives the body the class fixed, a growing one
// an empty class.
TEST(Page, LinesOfTheTemplate) {
  const PageSpec fixed{"<main></main>", {"close"}, 460, 400, true};
  const auto page = assemble(fixed, test_texts());
  const std::string head =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
      "style-src 'unsafe-inline'; img-src data:\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n<title>Veltrane</title>\n<style>";
  const std::string tail = "</style>\n</head>\n<body class=\"fixed\">\n"
                           "<script>window.T = {\"close\":\"Close\"}; window.LANG = \"en\";</script>\n<script>" +
                           std::string(page_script()) + "</script>\n<main></main>\n</body>\n</html>";
  EXPECT_EQ(page, head + std::string(style_sheet()) + tail);
  const PageSpec growing{"", {}, 460, 400, false};
  EXPECT_NE(assemble(growing, test_texts()).find("\n<body class=\"\">\n"), std::string::npos);
}

// Output follows key order, not the order asked for, and an unknown key stands in as its own text.
// The slash of the closing tag is written with a backslash: JSON reads the same text, but the HTML
// parser sees no end of the script.
TEST(Page, TextsAreSortedAndCannotEndTheScript) {
  EXPECT_EQ(texts_json({"b.title", "a.body", "missing"}, test_texts()),
            R"({"a.body":"Ends <\/script> here","b.title":"Title","missing":"missing"})");
}

TEST(Page, LogoVariantsReplaceOnlyTheSize) {
  const std::string svg(logo_svg());
  // Pins the start of the drawing. Without the exact size text, the find in the loop would give
  // npos and replace would throw.
  ASSERT_NE(svg.find(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox)"), std::string::npos);
  struct Case {
    bool small;
    std::string_view attributes;
  } cases[] = {{false, R"(class="logo" aria-hidden="true")"}, {true, R"(class="logo small" aria-hidden="true")"}};
  for (const auto& c : cases) {
    auto expected = svg;
    const std::string size = R"(width="1024" height="1024")";
    expected.replace(svg.find(size), size.size(), c.attributes);
    EXPECT_EQ(logo(c.small), expected);
  }
  // The repeated placeholder shows that each occurrence is replaced, and the middle one that the
  // small variant is told apart from the plain one.
  const PageSpec spec{"{{logo}}|{{logo-small}}|{{logo}}", {}, 100, 100, false};
  const auto page = assemble(spec, test_texts());
  EXPECT_NE(page.find(logo(false) + "|" + logo(true) + "|" + logo(false)), std::string::npos);
}

TEST(Page, StubPagesCarryTheirSizesAndKeys) {
  struct Case {
    WindowKind kind;
    double width, height;
    bool fixed;
    // The number of text keys the page asks for; adding or removing a key means changing the count
    // here.
    std::size_t keys;
  } cases[] = {{WindowKind::Setup, 460, 400, true, 19},
               {WindowKind::Invite, 460, 520, false, 6},
               {WindowKind::Link, 420, 170, false, 5},
               {WindowKind::Usage, 440, 290, false, 7}};
  for (const auto& c : cases) {
    const auto& p = stub_page(c.kind);
    SCOPED_TRACE(kind_name(c.kind));
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.fixed, c.fixed);
    EXPECT_EQ(p.keys.size(), c.keys);
    EXPECT_EQ(p.keys.back(), "close");
  }
}

// The window size is scaled by DPI/96 before placing. At 144 DPI, 460 by 400 becomes 690 by 600,
// so x is (1920 - 690) / 2 = 615 and y is (1080 - 600) * 0.4 = 192. The monitor's corner is added:
// -100 + 730 = 630 and 50 + 272 = 322. A window larger than the monitor, an unread monitor and NaN
// give 0, and sums past the 32-bit range stop at its maximum.
TEST(Placement, CentredAcrossAndAtFortyPercentDown) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    platform::DisplayInfo display;
    double width, height;
    std::int32_t x, y;
  } cases[] = {
      {"144 DPI full HD", {0, 0, 1920, 1080, 144, false}, 460, 400, 615, 192},
      {"96 DPI", {0, 0, 1920, 1080, 96, false}, 460, 400, 730, 272},
      {"unread DPI counts as 96", {0, 0, 1920, 1080, 0, false}, 460, 400, 730, 272},
      {"offset by the monitor's corner", {-100, 50, 1920, 1080, 96, false}, 460, 400, 630, 322},
      {"fractions truncated", {0, 0, 1001, 1001, 96, false}, 100, 100, 450, 360},
      {"window larger than the monitor", {0, 0, 800, 600, 192, false}, 460, 400, 0, 0},
      {"unread monitor", {0, 0, 0, 0, 0, false}, 460, 400, 0, 0},
      {"not a number", {0, 0, 1920, 1080, 96, false}, std::nan(""), std::nan(""), 0, 0},
      {"saturated", {kMax - 10, kMax - 10, 1920, 1080, 96, false}, 460, 400, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = place(c.display, c.width, c.height);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

// The whole address must equal about:blank, ignoring case. A fragment, a longer name, another
// about page and the empty string are refused.
TEST(Navigation, OnlyThePagesOwnAddress) {
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {{"about:blank", true},
               {"ABOUT:BLANK", true},
               {"About:Blank", true},
               {"about:blank#x", false},
               {"about:blank2", false},
               {"about:srcdoc", false},
               {"https://veltrane.example/", false},
               {"http://127.0.0.1/", false},
               {"file:///etc/passwd", false},
               {"data:text/html,<script>1</script>", false},
               {"javascript:alert(1)", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri), c.allowed) << c.uri;
}

// Values are never converted: the number 1 is neither text nor true, and the string "true" is not
// a flag. A wrong type, a missing member or a message that is no object gives the empty string or
// false instead of an exception.
TEST(Message, MembersOfTheRightTypeOnly) {
  const auto m = json::parse(R"({"name":"x","flag":true,"off":false,"number":1,"text_true":"true","obj":{}})");
  struct Case {
    json message;
    const char* member;
    std::string str;
    bool flag;
  } cases[] = {{m, "name", "x", false},        {m, "flag", "", true},         {m, "off", "", false},
               {m, "number", "", false},       {m, "text_true", "true", false}, {m, "obj", "", false},
               {m, "missing", "", false},      {json::array({"name"}), "name", "", false},
               {json("name"), "name", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(message_str(c.message, c.member), c.str);
    EXPECT_EQ(message_bool(c.message, c.member), c.flag);
  }
}

// The windows are locals of the tests, so they go before the views, the display and the collected
// messages they refer to.
class Window : public ::testing::Test {
 protected:
  std::unique_ptr<PageWindow> open(WindowKind kind = WindowKind::Usage) {
    auto w = PageWindow::open(views_, display_, "/tmp/webview", kind, 7, stub_page(kind), test_texts(),
                              {[this](std::string t) { messages_.push_back(std::move(t)); }, [this] { ++closes_; }});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one. On failure the caller gets a null pointer.
    EXPECT_TRUE(w);
    return w ? std::move(*w) : nullptr;
  }
  // The window opened last, so a test that opens one per case looks at the current one. At least
  // one must have been opened.
  sim::WebWindow& view() { return *views_.opened().back(); }

  sim::WebViews views_;
  sim::Display display_;
  std::vector<std::string> messages_;
  int closes_ = 0;
  ScopedCapture capture_;
};

TEST_F(Window, OpensPlacedOnTheThemesBackgroundAndFocused) {
  // The same monitor and size as the first placement row, hence the position 615, 192 below.
  display_.info = {0, 0, 1920, 1080, 144, true};
  auto w = open(WindowKind::Setup);
  const auto& spec = view().spec();
  EXPECT_EQ(spec.title, "Veltrane");
  EXPECT_EQ(spec.width, 460);
  EXPECT_EQ(spec.height, 400);
  ASSERT_TRUE(spec.position);
  EXPECT_EQ(spec.position->x, 615);
  EXPECT_EQ(spec.position->y, 192);
  EXPECT_EQ(spec.background, 0x202020FFu);
  EXPECT_EQ(spec.data_dir, "/tmp/webview");
  EXPECT_EQ(spec.html, assemble(stub_page(WindowKind::Setup), test_texts()));
  EXPECT_EQ(view().focus_count(), 1);
  // Opening alone does not make the window ready; only the page's own ready command does.
  EXPECT_FALSE(w->ready());
  EXPECT_EQ(w->id(), 7u);
  // The page and the user only reach the hooks; nothing is handled in there.
  view().page_post(R"({"cmd":"close"})");
  view().user_close();
  EXPECT_EQ(messages_, std::vector<std::string>{R"({"cmd":"close"})"});
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(view().navigate("about:blank"));
  EXPECT_FALSE(view().navigate("data:text/html,x"));
}

// State 2 overwrites state 1 while the page is not ready, so the first ready delivers only 2.
// State 3 then goes out at once, and a second ready, as after a page reload, sends it again: three
// scripts in all. parse_command returns nothing for ready because the window handles it itself.
TEST_F(Window, OnlyTheLatestStateBeforeReadyIsDeliveredAndReadyPushesItAgain) {
  auto w = open();
  w->send_state({{"n", 1}});
  w->send_state({{"n", 2}});
  EXPECT_TRUE(view().scripts().empty());
  EXPECT_FALSE(w->parse_command(R"({"cmd":"ready"})"));
  EXPECT_EQ(view().scripts(), std::vector<std::string>{R"(app.receive({"n":2}))"});
  w->send_state({{"n", 3}});
  EXPECT_EQ(view().scripts().back(), R"(app.receive({"n":3}))");
  EXPECT_FALSE(w->parse_command(R"({"cmd":"ready"})"));
  EXPECT_EQ(view().scripts().size(), 3u);
  EXPECT_EQ(view().scripts().back(), R"(app.receive({"n":3}))");
}

TEST_F(Window, ReadyWithoutStateOnlySetsTheFlag) {
  auto w = open();
  EXPECT_FALSE(w->parse_command(R"({"cmd":"ready"})"));
  EXPECT_TRUE(w->ready());
  EXPECT_TRUE(view().scripts().empty());
}

TEST_F(Window, RefusedPushIsLoggedAndStaysPending) {
  auto w = open(WindowKind::Invite);
  (void)w->parse_command(R"({"cmd":"ready"})");
  // Set after ready, since before that a state is only kept and no script runs that could be
  // refused.
  view().set_script_result(std::unexpected(platform::Error::refused("страница занята")));
  w->send_state({{"n", 1}});
  auto warns = capture_.sink->at(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "окно Invite: состояние не передано: страница занята");
  EXPECT_EQ(warns[0].target, "Veltrane::ui");
  ASSERT_TRUE(w->pending());
  // The view accepts scripts again, so the next ready can deliver the state that stayed pending.
  view().set_script_result(std::string("null"));
  (void)w->parse_command(R"({"cmd":"ready"})");
  // The refused attempt is counted by the view too, so the repeated push makes two.
  EXPECT_EQ(view().scripts().size(), 2u);
  EXPECT_EQ(view().scripts().back(), R"(app.receive({"n":1}))");
}

// 299.2 is rounded up to 300 so that the content is not cut off, and 301 stays as it is. Zero,
// negative, non-numeric and missing values leave the 290 of the Usage page.
TEST_F(Window, HeightTakesTheCeilingOfAPositiveNumberOnly) {
  struct Case {
    const char* message;
    double height;
  } cases[] = {{R"({"cmd":"height","value":299.2})", 300},
               {R"({"cmd":"height","value":301})", 301},
               {R"({"cmd":"height","value":0})", 290},
               {R"({"cmd":"height","value":-12})", 290},
               {R"({"cmd":"height","value":"300"})", 290},
               {R"({"cmd":"height","value":null})", 290},
               {R"({"cmd":"height"})", 290}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new window per case, so that a height set by an earlier row cannot hide one that was
    // ignored.
    auto w = open();
    EXPECT_FALSE(w->parse_command(c.message));
    EXPECT_EQ(view().width(), 440);
    EXPECT_EQ(view().height(), c.height);
  }
}

// Any text that parses as JSON is returned, with an empty cmd when there is no string under that
// name, even for an array or a bare string. Trailing space, tab, CR and LF are accepted; a form
// feed, further text or a second value makes the whole message invalid.
TEST_F(Window, CommandsAreReturnedWithTheWholeMessage) {
  struct Case {
    const char* text;
    bool returned;
    std::string cmd;
  } cases[] = {{R"({"cmd":"copy","x":1})", true, "copy"},
               {"{\"cmd\":\"copy\"} \t\r\n", true, "copy"},
               {R"({"cmd":1})", true, ""},
               {R"(["cmd","copy"])", true, ""},
               {R"("copy")", true, ""},
               {R"({"x":1})", true, ""},
               {R"({"cmd":"copy"}x)", false, ""},
               {R"({"cmd":"copy"} {})", false, ""},
               {"", false, ""},
               {"{\"cmd\":\"copy\"}\f", false, ""}};
  auto w = open(WindowKind::Link);
  // The capture keeps the warnings of all rows, so the expected number grows with each rejected
  // text.
  std::size_t warned = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = w->parse_command(c.text);
    ASSERT_EQ(r.has_value(), c.returned);
    if (r) {
      EXPECT_EQ(r->cmd, c.cmd);
      EXPECT_EQ(r->message, json::parse(c.text));
    } else {
      ++warned;
      auto warns = capture_.sink->at(Level::Warn);
      ASSERT_EQ(warns.size(), warned);
      EXPECT_EQ(warns.back().message, "окно Link: команда не разобрана");
    }
  }
}

}  // namespace
}  // namespace veltrane::ui
