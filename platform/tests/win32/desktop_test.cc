// The Win32 message loop and tray icon. Under wine these need a display (xvfb-run): without one
// wine makes no window and the notification area refuses every icon.

#include <windows.h>
#include <shellapi.h>

#include <thread>

#include "contract/contract.h"
#include "veltrane/platform/win32.h"

namespace veltrane::platform {

using namespace std::chrono_literals;

namespace contract {
std::vector<EventLoopBackend> event_loop_backends() {
  return {{"Win32", [] { return std::make_unique<win32::EventLoop>(); }}};
}
}  // namespace contract

namespace win32_desktop_test {

// Whether the shell still shows our icon: a change of nothing is refused once it is gone.
bool shown(HWND window) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &d);
}

struct MenuRow {
  std::string text;
  bool separator;
  bool enabled;
};

std::vector<MenuRow> menu_of(void* menu) {
  std::vector<MenuRow> rows;
  auto* m = static_cast<HMENU>(menu);
  for (int i = 0; i < GetMenuItemCount(m); ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    EXPECT_TRUE(GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &info));
    rows.push_back({win32::narrow(text), (info.fType & MFT_SEPARATOR) != 0, !(info.fState & MFS_DISABLED)});
  }
  return rows;
}

std::vector<MenuItem> program_menu() {
  return {{"open", "Открыть папку", true}, {"usage", "Место & файлы", false}, {}, {"quit", "Выход", true}};
}

class Win32Tray : public testing::Test {
 protected:
  void SetUp() override {
    tray->on_load_error([this](int group, const Error& e) { load_errors.push_back({group, e}); });
    auto made = tray->create(1, "Veltrane", program_menu());
    ASSERT_TRUE(made) << made.error().debug();
    window = static_cast<HWND>(tray->window());
  }

  std::unique_ptr<win32::Tray> tray = std::make_unique<win32::Tray>();
  HWND window = nullptr;
  std::vector<std::pair<int, Error>> load_errors;
};

TEST_F(Win32Tray, CreateShowsTheIconWithItsMenuUntilDropped) {
  EXPECT_TRUE(shown(window));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(load_errors.empty());
  EXPECT_EQ(tray->picture_width(), GetSystemMetrics(SM_CXSMICON)) << "group 1 at the small-icon size";
  const auto rows = menu_of(tray->menu());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].text, "Открыть папку");
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_EQ(rows[1].text, "Место && файлы") << "an ampersand is text, not an access key";
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_TRUE(rows[2].separator);
  EXPECT_EQ(rows[3].text, "Выход");

  auto second = win32::Tray().create(0, std::string(300, 'x'), {});
  EXPECT_TRUE(second) << "no picture, and a tooltip too long for the shell is cut";

  {
    win32::Tray gone;
    ASSERT_TRUE(gone.create(2, "Veltrane", {}));
    HWND w = static_cast<HWND>(gone.window());
    EXPECT_TRUE(shown(w));
  }
  tray.reset();
  EXPECT_FALSE(shown(window)) << "a dropped tray leaves the notification area";
}

TEST_F(Win32Tray, IconGroupsLoadAtTheSmallSizeAndAMissingOneIsReportedApart) {
  const int small = GetSystemMetrics(SM_CXSMICON);
  struct Case {
    int group;
    int width;
    bool load_error;
  };
  const Case cases[] = {{2, small, false}, {3, small, false}, {7, 0, true}, {0, 0, false}, {1, small, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    load_errors.clear();
    auto r = tray->set_icon(c.group);
    ASSERT_TRUE(r) << "a picture that cannot load is no failed change: " << r.error().debug();
    EXPECT_EQ(tray->picture_width(), c.width);
    ASSERT_EQ(load_errors.size(), c.load_error ? 1u : 0u);
    if (c.load_error) {
      EXPECT_EQ(load_errors[0].first, 7);
      EXPECT_EQ(load_errors[0].second.kind(), Error::Kind::System);
      EXPECT_TRUE(load_errors[0].second.code() == ERROR_RESOURCE_NAME_NOT_FOUND ||
                  load_errors[0].second.code() == ERROR_RESOURCE_TYPE_NOT_FOUND)
          << load_errors[0].second.debug();
    }
    EXPECT_TRUE(shown(window));
  }
  EXPECT_TRUE(tray->set_tooltip("Veltrane: нет связи"));

  // Made with a group that is missing: the icon is there without a picture.
  win32::Tray bare;
  std::vector<int> missing;
  bare.on_load_error([&](int group, const Error&) { missing.push_back(group); });
  ASSERT_TRUE(bare.create(9, "Veltrane", {}));
  EXPECT_EQ(missing, std::vector<int>{9});
  EXPECT_EQ(bare.picture_width(), 0);
  EXPECT_TRUE(shown(static_cast<HWND>(bare.window())));

  // Before create nothing can change, and the shell refusing a change is a failure.
  win32::Tray none;
  for (auto r : {none.set_icon(1), none.set_tooltip("x"), none.insert_item(0, {"a", "a", true}), none.remove_item("a"),
                 none.set_item("a", "a", true)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Closed);
  }
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
  EXPECT_FALSE(tray->set_icon(2));
  EXPECT_EQ(tray->picture_width(), small) << "on failure the icon stays as it was";
  EXPECT_FALSE(tray->set_tooltip("Veltrane"));

  // Explorer restarting announces itself; the icon is added again.
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(shown(window));
}

TEST_F(Win32Tray, MenuEditsKeepItemsByIdAndRefuseWhatIsNotThere) {
  ASSERT_TRUE(tray->insert_item(0, {"sign_in", "Войти снова…", true}));
  ASSERT_TRUE(tray->set_item("usage", "Место в Veltrane…", true));
  ASSERT_TRUE(tray->set_item("quit", "Выйти", false));
  auto rows = menu_of(tray->menu());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].text, "Войти снова…");
  EXPECT_EQ(rows[2].text, "Место в Veltrane…");
  EXPECT_TRUE(rows[2].enabled);
  EXPECT_EQ(rows[4].text, "Выйти");
  EXPECT_FALSE(rows[4].enabled);

  ASSERT_TRUE(tray->remove_item("sign_in"));
  rows = menu_of(tray->menu());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].text, "Открыть папку");
  ASSERT_TRUE(tray->insert_item(4, {"last", "В конце", true})) << "the end is a position";

  struct Case {
    const char* what;
    Result<void> r;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"remove a removed item", (tray->remove_item("sign_in")), ERROR_MENU_ITEM_NOT_FOUND},
      {"set unknown", (tray->set_item("nothing", "x", true)), ERROR_MENU_ITEM_NOT_FOUND},
      {"set the separator's empty id", (tray->set_item("", "x", true)), ERROR_MENU_ITEM_NOT_FOUND},
      {"insert past the end", (tray->insert_item(7, {"x", "x", true})), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().code(), c.code);
  }
  EXPECT_EQ(menu_of(tray->menu()).size(), 5u);
}

// The menu's modal loop runs on this thread, so the test acts inside it from a thread timer: it
// waits for the popup, then chooses with the keys; after enough ticks it closes the menu, so a
// failure never hangs the program.
struct MenuDriver {
  static inline std::vector<WPARAM> keys;
  static inline int ticks = 0;
  static inline bool seen = false;

  static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
    ++ticks;
    HWND popup = FindWindowW(L"#32768", nullptr);
    if (popup && IsWindowVisible(popup)) {
      seen = true;
      for (auto k : keys) {
        PostMessageW(popup, WM_KEYDOWN, k, 0);
        PostMessageW(popup, WM_KEYUP, k, 0xC0000000);
      }
      keys.clear();
    }
    if (ticks > 300) EndMenu();
  }
};

TEST_F(Win32Tray, ClicksAreAllReportedAndAReleaseOfLeftOrRightOpensTheMenu) {
  std::vector<TrayClick> clicks;
  std::vector<std::string> chosen;
  tray->on_click([&](const TrayClick& c) { clicks.push_back(c); });
  tray->on_menu([&](const std::string& id) { chosen.push_back(id); });
  using K = TrayClick::Kind;
  using B = TrayClick::Button;
  struct Case {
    UINT message;
    TrayClick click;
    bool menu;
  };
  const Case cases[] = {
      {WM_LBUTTONDOWN, {K::Single, B::Left, false}, false},  {WM_LBUTTONUP, {K::Single, B::Left, true}, true},
      {WM_LBUTTONDBLCLK, {K::Double, B::Left, false}, false}, {WM_RBUTTONDOWN, {K::Single, B::Right, false}, false},
      {WM_RBUTTONUP, {K::Single, B::Right, true}, true},     {WM_RBUTTONDBLCLK, {K::Double, B::Right, false}, false},
      {WM_MBUTTONDOWN, {K::Single, B::Middle, false}, false}, {WM_MBUTTONUP, {K::Single, B::Middle, true}, false},
      {WM_MBUTTONDBLCLK, {K::Double, B::Middle, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    clicks.clear();
    chosen.clear();
    // The first key marks the first item ("open"), the second chooses it.
    MenuDriver::keys = {VK_DOWN, VK_RETURN};
    MenuDriver::ticks = 0;
    MenuDriver::seen = false;
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, &MenuDriver::tick);
    SendMessageW(window, tray->callback_message(), 1, c.message);
    KillTimer(nullptr, timer);
    // The choice arrives as a posted command once the menu has closed.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].kind, c.click.kind);
    EXPECT_EQ(clicks[0].button, c.click.button);
    EXPECT_EQ(clicks[0].up, c.click.up);
    EXPECT_EQ(MenuDriver::seen, c.menu);
    EXPECT_EQ(chosen, c.menu ? std::vector<std::string>{"open"} : std::vector<std::string>{});
  }

  // Another icon's messages, and a command no item has, reach no handler.
  clicks.clear();
  SendMessageW(window, tray->callback_message(), 2, WM_LBUTTONDOWN);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(999, 0), 0);
  EXPECT_TRUE(clicks.empty());
  EXPECT_TRUE(chosen.empty());
}

// The loop's own rows beyond the contract: tasks run inside a modal loop a task entered, and a
// quit before the loop ran leaves nothing behind for the thread's next loop.
TEST(Win32EventLoop, TasksRunInsideAModalLoopAndAnEarlyQuitLeavesNoQuitMessage) {
  {
    win32::EventLoop loop;
    bool ran_inside = false;
    auto proxy = loop.proxy();
    loop.run(
        [&] {
          ASSERT_TRUE(proxy->post([&] {
            // A modal loop of the system's: a menu the task opens itself.
            HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
            HMENU menu = CreatePopupMenu();
            AppendMenuW(menu, MF_STRING, 1, L"x");
            std::thread([proxy, &ran_inside] {
              proxy->post([&ran_inside] {
                ran_inside = true;
                EndMenu();
              });
            }).join();
            SetForegroundWindow(owner);
            TrackPopupMenuEx(menu, 0, 10, 10, owner, nullptr);
            DestroyMenu(menu);
            DestroyWindow(owner);
            loop.quit();
          }));
        },
        {});
    EXPECT_TRUE(ran_inside);
  }
  {
    win32::EventLoop early;
    early.run([&] { early.quit(); }, {});
    EXPECT_FALSE(early.proxy()->post([] {}));
  }
  win32::EventLoop next;
  int ran = 0;
  next.run([&] { next.proxy()->post([&] { ++ran; next.quit(); }); }, {});
  EXPECT_EQ(ran, 1);
}

}  // namespace win32_desktop_test
}  // namespace veltrane::platform
