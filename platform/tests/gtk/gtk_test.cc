// The GTK back ends under a real (virtual) display.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <tuple>

#include "contract/contract.h"
#include "veltrane/platform/gtk.h"

namespace veltrane::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace contract {
// The factory expects gtk::init() to succeed before it builds the loop. As an EXPECT it only
// records a failure: the loop is still built and the suite goes on.
std::vector<EventLoopBackend> event_loop_backends() {
  return {{"Gtk", [] {
             EXPECT_TRUE(gtk::init());
             return std::make_unique<gtk::EventLoop>();
           }}};
}
}  // namespace contract

namespace {

// Runs the GLib loop until `pred` holds or the deadline passes.
bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  // The deadline is fixed once on the steady clock, so a change of the wall clock cannot stretch
  // or cut the wait. The condition is tested before the time, so one that already holds returns
  // true without turning the loop.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A tick bounds each wait, so the deadline is checked even when nothing happens.
    bool fired = false;
    guint tick = g_timeout_add(50, [](gpointer p) -> gboolean {
      *static_cast<bool*>(p) = true;
      return G_SOURCE_REMOVE;
    }, &fired);
    g_main_context_iteration(nullptr, TRUE);
    // A tick that fired has removed its own source, and GLib complains about removing an unknown
    // id. One that has not fired must go now: it holds the address of `fired`, which ends with
    // this turn.
    if (!fired) g_source_remove(tick);
  }
  return true;
}

// Runs a script and waits for its JSON result.
Result<std::string> eval(WebWindow& w, const std::string& script) {
  // Two layers: the optional is empty until the callback has run, and the Result inside tells
  // whether the script itself failed.
  std::optional<Result<std::string>> out;
  w.run_script(script, [&](Result<std::string> r) { out = std::move(r); });
  if (!spin_until([&] { return out.has_value(); })) return std::unexpected(Error::timeout("скрипт не ответил"));
  return *out;
}

// On load the page posts {"cmd":"ready"}, and receive() posts its argument back as JSON after
// "echo:". Together they let a test see both directions of the bridge as plain strings.
constexpr const char* PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><main>hi</main>
<script>
window.receive = function (x) { window.ipc.postMessage("echo:" + JSON.stringify(x)); };
window.addEventListener("load", function () { window.ipc.postMessage(JSON.stringify({cmd: "ready"})); });
</script></body></html>)HTML";

class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    // This runs again before each test of the fixture. An ASSERT in SetUp keeps the test body from
    // running, so no test touches GTK without a display.
    auto r = gtk::init();
    ASSERT_TRUE(r) << r.error().debug();
  }
};

TEST_F(Desktop, WebViewLoadsTalksAndRefusesToLeave) {
  std::vector<std::string> asked, messages;
  WebViewSpec spec;
  spec.title = "Veltrane";
  spec.width = 460;
  spec.height = 400;
  spec.data_dir = contract::fresh_dir("webview");
  spec.html = PAGE;
  spec.on_message = [&](const std::string& m) { messages.push_back(m); };
  // The handler both records and decides. Web and file addresses are refused, while about:blank
  // passes, which the page needs because its own address is asked about too.
  spec.navigation_allowed = [&](const std::string& uri) {
    asked.push_back(uri);
    return !(uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("file:"));
  };
  gtk::WebViews views;
  auto w = views.open(spec);
  ASSERT_TRUE(w) << w.error().debug();

  // Waiting for "ready" also means the page's script has run, so receive() exists when it is
  // called below.
  ASSERT_TRUE(spin_until([&] { return !messages.empty(); })) << "the page never said ready";
  EXPECT_EQ(messages.front(), R"({"cmd":"ready"})");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "about:blank") << "the page's own address is asked about first";

  (*w)->run_script("receive({a: [1, \"</x>\"]})");
  // The argument carries quotes and a closing tag to show that neither is changed on the way.
  // JSON.stringify quotes the key and drops the space, so {a: [1, "</x>"]} comes back as
  // {"a":[1,"</x>"]}.
  ASSERT_TRUE(spin_until([&] { return messages.size() >= 2; }));
  EXPECT_EQ(messages[1], R"(echo:{"a":[1,"</x>"]})");

  // Results are JSON text: the number 3 arrives as 3, while a string keeps its quotes, as
  // location.href does further down.
  EXPECT_EQ(eval(**w, "1 + 2").value_or("?"), "3");
  // Outside strict mode a refused assignment or delete is silent, so the script reaches its last
  // expression, whose value is the result.
  EXPECT_EQ(eval(**w, "window.ipc.postMessage = null; delete window.ipc; Object.isFrozen(window.ipc)").value_or("?"),
            "true");
  EXPECT_FALSE(eval(**w, "throw new Error('x')")) << "a failing script reports its failure";

  // The count is taken before the script runs, so the wait ends on a new question and not on one
  // already recorded.
  std::size_t before = asked.size();
  (*w)->run_script("location.href = 'https://example.invalid/';");
  ASSERT_TRUE(spin_until([&] { return asked.size() > before; }));
  EXPECT_EQ(asked.back(), "https://example.invalid/");
  EXPECT_EQ(eval(**w, "location.href").value_or("?"), "\"about:blank\"") << "navigation away was refused";

  EXPECT_EQ(eval(**w, "window.open('about:blank#x') === null").value_or("?"), "true");
  (*w)->run_script(
      "var a = document.createElement('a'); a.href = 'about:blank#y'; a.target = '_blank';"
      "document.body.appendChild(a); a.click();");
  // Two routes to a new window are tried, window.open and a click on a link with target _blank.
  // Each must be counted as refused, hence two.
  ASSERT_TRUE(spin_until([&] { return views.refused_windows() >= 2; })) << views.refused_windows();
  GList* tops = gtk_window_list_toplevels();
  int windows = 0;
  for (GList* l = tops; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL)
      ++windows;
  // The list belongs to the caller but the windows in it do not, so only the list is freed.
  g_list_free(tops);
  EXPECT_EQ(windows, 1);
}

// The visible top-level windows and the web view each one holds.
std::vector<std::pair<GtkWindow*, WebKitWebView*>> shown_windows() {
  std::vector<std::pair<GtkWindow*, WebKitWebView*>> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    // An empty window has a null child. Such a window, or one holding another widget, is still
    // listed, with a null view.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    out.emplace_back(w, child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr);
  }
  g_list_free(tops);
  return out;
}

TEST_F(Desktop, DisplayAnswersAndWindowsArePlacedAndShareOneContextPerFolder) {
  gtk::Display display;
  auto info = display.primary();
  EXPECT_EQ(info.left, 0);
  EXPECT_EQ(info.top, 0);
  EXPECT_GT(info.width, 0);
  EXPECT_GT(info.height, 0);
  EXPECT_EQ(info.dpi, 96);

  gtk::WebViews views;
  auto open = [&](const fs::path& dir, std::int32_t x, std::int32_t y) {
    WebViewSpec spec;
    spec.title = "Veltrane";
    spec.width = 200;
    spec.height = 100;
    spec.position = WindowPosition{x, y};
    spec.data_dir = dir;
    spec.html = "<!doctype html><p>x</p>";
    spec.navigation_allowed = [](const std::string&) { return true; };
    auto w = views.open(spec);
    // ASSERT cannot be used here because it returns void and this lambda returns a window. A
    // failed open is recorded and gives null instead.
    EXPECT_TRUE(w);
    return w ? std::move(*w) : nullptr;
  };
  const auto shared = contract::fresh_dir("shared");
  auto a = open(shared, 30, 40);
  auto b = open(shared, 300, 200);
  auto c = open(contract::fresh_dir("other"), 0, 0);
  std::map<std::pair<int, int>, WebKitWebContext*> at;
  // Placement may take some turns of the loop, so the map is rebuilt on each check. Its key is the
  // position: two windows still at the same spot make one entry, and size 3 means three different
  // places.
  ASSERT_TRUE(spin_until([&] {
    at.clear();
    for (auto [w, view] : shown_windows()) {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      at[{x, y}] = view ? webkit_web_view_get_context(view) : nullptr;
    }
    return at.size() == 3 && at.count({30, 40}) && at.count({300, 200});
  })) << at.size();
  const auto first = at[{30, 40}], second = at[{300, 200}], other = at[{0, 0}];
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
}

TEST_F(Desktop, TrayMenuReachesTheHandler) {
  gtk::Tray tray;
  std::vector<std::string> clicked;
  tray.on_menu([&](const std::string& id) { clicked.push_back(id); });
  // The entry with an empty id and text is the separating line.
  ASSERT_TRUE(tray.create(1, "Veltrane", {{"open", "Open", true}, {"", "", true}, {"quit", "Quit", true}}));
  ASSERT_TRUE(tray.insert_item(0, {"setup", "Set Up Veltrane…", true}));
  ASSERT_TRUE(tray.set_item("open", "Open Veltrane Folder", false));
  ASSERT_TRUE(tray.set_icon(3));
  EXPECT_FALSE(tray.activate("open")) << "a disabled item does nothing";
  EXPECT_TRUE(tray.activate("setup"));
  ASSERT_TRUE(tray.remove_item("setup"));
  EXPECT_FALSE(tray.activate("setup"));
  EXPECT_TRUE(tray.activate("quit"));
  // Just the two successful activations reached the handler; the disabled "open" and the removed
  // "setup" returned false and left no trace here.
  EXPECT_EQ(clicked, (std::vector<std::string>{"setup", "quit"}));
}

// The program's own pictures, whole: the coloured one, the grey one, the red-dotted one.
TEST_F(Desktop, TrayShowsTheProgramsPicturesAndItsStatusAsTheMenusFirstItem) {
  gtk::Tray tray;
  std::vector<int> unloaded;
  // The handler is set before create(), so a failure to load the very first picture would be noted
  // as well.
  tray.on_load_error([&](int group, const Error&) { unloaded.push_back(group); });
  ASSERT_TRUE(tray.create(1, "Veltrane", {{"open", "Open", true}, {"", "", true}, {"quit", "Quit", true}}));
  struct Rgb {
    int r, g, b;
  };
  const auto rgb = [](GdkPixbuf* p, int x, int y) {
    // Rows may be padded, so a row is found by the rowstride and not by width times channels.
    // Three samples are read, and an alpha channel, if present, is ignored.
    const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    return Rgb{px[0], px[1], px[2]};
  };
  const auto violet = [](Rgb c) { return c.b > 200 && c.r < 150 && c.g < 100; };
  const auto grey = [](Rgb c) { return c.r == c.g && c.g == c.b; };
  const auto red = [](Rgb c) { return c.r > 200 && c.g < 80 && c.b < 80; };
  // Groups 1 and 3 share the violet edge and differ in the corner, where 3 has its red dot. The
  // last row goes back to 1 to show that a picture can be replaced by an earlier one.
  struct Case {
    int group;
    std::function<bool(Rgb)> edge, corner;  // the square's left edge, its lower right corner
  } cases[] = {{1, violet, violet}, {2, grey, grey}, {3, violet, red}, {1, violet, violet}};
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    // The first row checks the picture that create(1, ...) chose, so set_icon is not called for
    // it.
    if (!first) {
      ASSERT_TRUE(tray.set_icon(c.group));
    }
    first = false;
    const auto file = tray.picture();
    ASSERT_TRUE(fs::path(file).filename() == "veltrane-tray-" + std::to_string(c.group) + ".png") << file;
    GError* e = nullptr;
    GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), &e);
    ASSERT_TRUE(p) << (e ? e->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(p), 256);
    EXPECT_EQ(gdk_pixbuf_get_height(p), 256);
    EXPECT_TRUE(c.edge(rgb(p, 30, 128)));
    EXPECT_TRUE(c.corner(rgb(p, 215, 215)));
    g_object_unref(p);
  }
  ASSERT_TRUE(tray.set_icon(0));
  EXPECT_EQ(tray.picture(), "");
  EXPECT_TRUE(unloaded.empty());

  // No tooltip shows on either kind of tray: the status is the first item, greyed, above a line.
  const std::string status = "Veltrane: no connection, changes will upload later";
  ASSERT_TRUE(tray.set_tooltip(status));
  // Index 0 counts the program's own items, not the status and its line: "setup" is inserted at 0
  // and stands third in the menu, just above "open".
  ASSERT_TRUE(tray.insert_item(0, {"setup", "Set Up Veltrane…", true}));
  const auto menu = tray.menu();
  const std::vector<std::tuple<std::string, std::string, bool>> want{
      {"", status, false}, {"", "", true}, {"setup", "Set Up Veltrane…", true},
      {"open", "Open", true}, {"", "", true}, {"quit", "Quit", true}};
  ASSERT_EQ(menu.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::tie(menu[i].id, menu[i].text, menu[i].enabled), want[i]) << i;
}

TEST_F(Desktop, ClipboardTakesTextOtherProgramsRead) {
  gtk::Clipboard clipboard;
  const std::string text = "store-invite:v3:Zm9v-_ приглашение";
  ASSERT_TRUE(clipboard.set_text(text));
  auto back = clipboard.text();
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, text);
  // What another program gets: the selection as GTK itself reads it.
  gchar* raw = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // The text is null when there is none, and a std::string may not be built from null, so the test
  // stops here. GTK allocated the text, and g_free below releases it.
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::string(raw), text);
  g_free(raw);
  ASSERT_TRUE(clipboard.set_text("second"));
  EXPECT_EQ(clipboard.text().value_or(""), "second");
}

}  // namespace
}  // namespace veltrane::platform
