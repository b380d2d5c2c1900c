/*
 * Shows an icon in the notification area with a tooltip and a popup menu, and passes clicks and
 * menu choices to the registered handlers. Creation makes a hidden window, then the menu, then the
 * icon, and last ties the window to its state so that messages reach it. The shell sends mouse
 * events to that window, a button release opens the menu, and the choice returns as a command
 * message. The item list mirrors the native menu position by position, so both must change
 * together. The window belongs to the thread that created it, which must pump messages and also
 * destroy it.
 */
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "veltrane/platform/win32.h"

namespace veltrane::platform::win32 {

namespace {

// Values from WM_APP upwards are left to applications, so this cannot clash with a system message.
constexpr UINT kCallback = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr wchar_t kClass[] = L"VeltraneTray";
constexpr std::size_t kTipUnits = 127;  // szTip holds 128 with the terminator

// Declared early because the class registration needs its address, while its body needs the
// complete Impl.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l);

bool register_class() {
  // Registration runs once per process and its outcome is kept, a failure included. A class that
  // is already registered counts as success.
  static const bool ok = [] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = window_proc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kClass;
    return RegisterClassExW(&c) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return ok;
}

// The shell does not always set a last error; a failure without one carries only its step.
Error failed(std::string_view what) {
  DWORD code = GetLastError();
  if (code == ERROR_SUCCESS) return {Error::Kind::System, 0, std::string(what)};
  return Error::system(static_cast<int>(code), what);
}

Error not_in_menu() { return Error::system(ERROR_MENU_ITEM_NOT_FOUND, "пункта нет в меню"); }

// Menus take "&" as the mark of an access key; the program's texts have none.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : widen(text)) {
    // A doubled mark is drawn as one plain character: "A & B" becomes "A && B".
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

int width_of(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return 0;
  BITMAP bm{};
  int width = 0;
  // A monochrome icon has no colour bitmap, so its mask gives the width.
  if (GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm)) width = bm.bmWidth;
  // GetIconInfo creates copies of both bitmaps, and the caller has to delete them.
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return width;
}

// The last field is true for a release. A left double click normally arrives as down, up, double,
// up, so it yields two single releases as well as the double one. Other messages, such as mouse
// movement, give nothing.
std::optional<TrayClick> click_of(UINT message) {
  using K = TrayClick::Kind;
  using B = TrayClick::Button;
  switch (message) {
    case WM_LBUTTONDOWN: return TrayClick{K::Single, B::Left, false};
    case WM_LBUTTONUP: return TrayClick{K::Single, B::Left, true};
    case WM_LBUTTONDBLCLK: return TrayClick{K::Double, B::Left, false};
    case WM_RBUTTONDOWN: return TrayClick{K::Single, B::Right, false};
    case WM_RBUTTONUP: return TrayClick{K::Single, B::Right, true};
    case WM_RBUTTONDBLCLK: return TrayClick{K::Double, B::Right, false};
    case WM_MBUTTONDOWN: return TrayClick{K::Single, B::Middle, false};
    case WM_MBUTTONUP: return TrayClick{K::Single, B::Middle, true};
    case WM_MBUTTONDBLCLK: return TrayClick{K::Double, B::Middle, false};
    default: return std::nullopt;
  }
}

}  // namespace

// Owns the window, the menu and the picture. The window holds a raw pointer back to this object,
// so its address must stay fixed while the window exists.
struct Tray::Impl {
  HWND window = nullptr;
  HMENU menu = nullptr;
  HICON picture = nullptr;
  int picture_width = 0;
  // Set only once the shell has accepted the icon; until then tooltip changes are just stored.
  bool added = false;
  // True while the menu's modal loop runs, so that the destructor knows to end it.
  bool tracking = false;
  // The number is assigned by the system at run time; 0 means registration failed, and handle()
  // tests for that.
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  std::wstring tip;
  struct Item {
    std::string id;
    UINT command;  // 0 for a separator
  };
  std::vector<Item> items;  // in menu order
  // Starts at 1 because 0 marks separators. Removing an item does not give its number back.
  UINT next_command = 1;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayClick&)> on_click;
  std::function<void(int, const Error&)> on_load_error;

  ~Impl() {
    // The icon goes first, while the window that identifies it still exists.
    if (added) {
      auto d = data(0);
      Shell_NotifyIconW(NIM_DELETE, &d);
    }
    if (tracking) EndMenu();
    if (window) {
      // Cleared before the window is destroyed, so messages sent during destruction get default
      // handling instead of reaching this half-destroyed object.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      DestroyWindow(window);
    }
    if (menu) DestroyMenu(menu);
    if (picture) DestroyIcon(picture);
  }

  // The window and the id together identify the icon to the shell, which reads the other fields
  // only where flags names them.
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = kIconId;
    d.uFlags = flags;
    d.uCallbackMessage = kCallback;
    d.hIcon = picture;
    // Fits because set_tooltip limits the tip to kTipUnits; the zeroed structure supplies the
    // terminator.
    std::copy(tip.begin(), tip.end(), d.szTip);
    return d;
  }

  // The group at the small-icon size, or none after telling the load-error handler.
  HICON load(int group) {
    if (group == 0) return nullptr;
    const int size = GetSystemMetrics(SM_CXSMICON);
    // With LR_DEFAULTSIZE, a size of 0 asks for the system's default icon size.
    const int asked = size >= 1 ? size : 0;
    auto* icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(group), IMAGE_ICON, asked, asked, LR_DEFAULTSIZE));
    if (!icon) {
      // Taken before the handler runs, since the handler may change the last error.
      const auto error = Error::system(static_cast<int>(GetLastError()), "");
      if (on_load_error) on_load_error(group, error);
    }
    return icon;
  }

  // Takes ownership of the new icon and destroys the old one, so for a live tray it is called only
  // after the shell has accepted the change.
  void show(HICON icon) {
    if (picture) DestroyIcon(picture);
    picture = icon;
    picture_width = icon ? width_of(icon) : 0;
  }

  // An empty id makes a separator. The caller checks the position, which may equal the item count
  // to append.
  Result<void> add_item(std::size_t position, const MenuItem& item) {
    const UINT command = item.id.empty() ? 0 : next_command;
    const auto text = menu_text(item.text);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    if (item.id.empty()) {
      info.fMask = MIIM_FTYPE;
      info.fType = MFT_SEPARATOR;
    } else {
      info.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE;
      info.wID = command;
      info.dwTypeData = const_cast<wchar_t*>(text.c_str());
      info.fState = item.enabled ? MFS_ENABLED : MFS_DISABLED;
    }
    if (!InsertMenuItemW(menu, static_cast<UINT>(position), TRUE, &info)) return std::unexpected(failed("пункт не добавлен"));
    // Numbers are spent only on real items that went in: open, separator, quit get 1, 0, 2. The
    // list is updated after the native menu, so a failed insertion leaves both as they were.
    if (command) ++next_command;
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), {item.id, command});
    return {};
  }

  // Separators have empty ids and so cannot be found. The pointer holds only until the list next
  // changes.
  Item* find(const std::string& id) {
    if (id.empty()) return nullptr;
    auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.id == id; });
    return it == items.end() ? nullptr : &*it;
  }

  // Runs the menu's modal loop; the chosen item arrives afterwards as WM_COMMAND.
  void popup() {
    POINT at{};
    GetCursorPos(&at);
    // Kept as a local because this object may no longer exist when the menu closes.
    HWND owner = window;
    // Without the foreground the menu would stay open after a click elsewhere.
    SetForegroundWindow(owner);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    tracking = true;
    TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, owner, nullptr);
    // The tray may have been dropped by a task run inside the menu's loop: only locals from here.
    if (IsWindow(owner) && GetWindowLongPtrW(owner, GWLP_USERDATA)) tracking = false;
    // An empty message makes the owner's queue turn over, the documented way to have the menu
    // close properly the next time it is shown.
    PostMessageW(owner, WM_NULL, 0, 0);
  }

  LRESULT handle(UINT message, WPARAM w, LPARAM l) {
    // In the notification format used here, w carries the icon id and l the mouse message.
    if (message == kCallback && LOWORD(static_cast<DWORD>(w)) == kIconId) {
      const UINT mouse = LOWORD(static_cast<DWORD>(l));
      if (auto c = click_of(mouse); c && on_click) on_click(*c);
      // The click handler runs before the menu opens, and both the left and the right release open
      // it.
      if (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP) popup();
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(w) == 0) {
      const UINT command = LOWORD(w);
      auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.command && i.command == command; });
      if (it != items.end() && on_menu) {
        // Copied because the handler may add or remove items, which would invalidate a reference
        // into the list.
        const auto id = it->id;
        on_menu(id);
      }
      return 0;
    }
    if (message == taskbar_created && taskbar_created && added) {
      // Explorer restarted: its new notification area knows no icons.
      auto d = data(NIF_MESSAGE | NIF_TIP | (picture ? NIF_ICON : 0));
      Shell_NotifyIconW(NIM_ADD, &d);
      return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }
};

namespace {

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  // Null until creation has finished and again during teardown; messages in those periods get
  // default handling.
  auto* impl = reinterpret_cast<Tray::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (impl) return impl->handle(message, w, l);
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

Result<void> Tray::create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) {
  auto& m = *impl_;
  if (m.window) return std::unexpected(Error::system(ERROR_ALREADY_EXISTS, "значок уже создан"));
  if (!register_class()) return std::unexpected(failed("класс окна значка не зарегистрирован"));
  // A hidden top-level window, not a message-only one: the menu needs an owner that can take
  // the foreground, and only top-level windows hear that Explorer restarted.
  m.window = CreateWindowExW(0, kClass, L"Veltrane", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  if (!m.window) return std::unexpected(failed("окно значка не создано"));
  // Returns the object to its state before creation, so create() can be tried again. The error is
  // built before this runs, so the cleanup cannot disturb its code.
  auto undo = [&](Error e) -> Result<void> {
    DestroyWindow(m.window);
    m.window = nullptr;
    if (m.menu) DestroyMenu(m.menu);
    m.menu = nullptr;
    m.items.clear();
    m.show(nullptr);
    return std::unexpected(std::move(e));
  };
  m.menu = CreatePopupMenu();
  if (!m.menu) return undo(failed("меню не создано"));
  for (const auto& item : menu)
    if (auto r = m.add_item(m.items.size(), item); !r) return undo(r.error());
  // Needs the window to exist, but with no icon added yet it only trims and stores the text for
  // data() below.
  if (auto r = set_tooltip(tooltip); !r) return undo(r.error());
  // A picture that fails to load does not stop creation: the handler is told and the icon is added
  // without one.
  m.show(m.load(icon));
  auto d = m.data(NIF_MESSAGE | NIF_TIP | (m.picture ? NIF_ICON : 0));
  if (!Shell_NotifyIconW(NIM_ADD, &d)) return undo(failed("значок не добавлен в область уведомлений"));
  m.added = true;
  // Done last, so handle() does not see a partly built tray.
  SetWindowLongPtrW(m.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl_.get()));
  return {};
}

Result<void> Tray::set_icon(int icon) {
  auto& m = *impl_;
  if (!m.added) return std::unexpected(Error::closed("значка нет"));
  HICON next = m.load(icon);
  auto d = m.data(NIF_ICON);
  // The current picture stays alive until the shell accepts the new one; on refusal only the new
  // one is destroyed. Group 0 or a failed load passes null here, which leaves no picture.
  d.hIcon = next;
  if (!Shell_NotifyIconW(NIM_MODIFY, &d)) {
    auto e = failed("область уведомлений не сменила значок");
    if (next) DestroyIcon(next);
    return std::unexpected(std::move(e));
  }
  m.show(next);
  return {};
}

Result<void> Tray::set_tooltip(const std::string& tooltip) {
  auto& m = *impl_;
  if (!m.window) return std::unexpected(Error::closed("значка нет"));
  auto tip = widen(tooltip);
  if (tip.size() > kTipUnits) {
    tip.resize(kTipUnits);
    // The limit counts UTF-16 units, so the cut can split a surrogate pair. If unit 127 is the
    // first half of one, it is dropped too and 126 remain.
    if (IS_HIGH_SURROGATE(tip.back())) tip.pop_back();
  }
  if (m.added) {
    // data() reads the stored tip, so the new text goes in before the shell is asked and the old
    // one returns if it refuses.
    auto previous = std::exchange(m.tip, tip);
    auto d = m.data(NIF_TIP);
    if (!Shell_NotifyIconW(NIM_MODIFY, &d)) {
      auto e = failed("область уведомлений не сменила подсказку");
      m.tip = std::move(previous);
      return std::unexpected(std::move(e));
    }
    return {};
  }
  m.tip = std::move(tip);
  return {};
}

Result<void> Tray::insert_item(std::size_t position, const MenuItem& item) {
  auto& m = *impl_;
  if (!m.menu) return std::unexpected(Error::closed("значка нет"));
  if (position > m.items.size()) return std::unexpected(Error::system(ERROR_INVALID_PARAMETER, "позиция вне меню"));
  return m.add_item(position, item);
}

Result<void> Tray::remove_item(const std::string& id) {
  auto& m = *impl_;
  if (!m.menu) return std::unexpected(Error::closed("значка нет"));
  auto* item = m.find(id);
  if (!item) return std::unexpected(not_in_menu());
  // The index in the list is also the position in the native menu.
  const auto at = static_cast<std::size_t>(item - m.items.data());
  if (!DeleteMenu(m.menu, static_cast<UINT>(at), MF_BYPOSITION)) return std::unexpected(failed("пункт не убран"));
  m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

Result<void> Tray::set_item(const std::string& id, const std::string& text, bool enabled) {
  auto& m = *impl_;
  if (!m.menu) return std::unexpected(Error::closed("значка нет"));
  auto* item = m.find(id);
  if (!item) return std::unexpected(not_in_menu());
  const auto wide = menu_text(text);
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STRING | MIIM_STATE;
  info.dwTypeData = const_cast<wchar_t*>(wide.c_str());
  info.fState = enabled ? MFS_ENABLED : MFS_DISABLED;
  // FALSE looks the item up by command number rather than by position.
  if (!SetMenuItemInfoW(m.menu, item->command, FALSE, &info)) return std::unexpected(failed("пункт не изменён"));
  return {};
}

void Tray::on_menu(std::function<void(const std::string&)> handler) { impl_->on_menu = std::move(handler); }
void Tray::on_click(std::function<void(const TrayClick&)> handler) { impl_->on_click = std::move(handler); }
void Tray::on_load_error(std::function<void(int, const Error&)> handler) { impl_->on_load_error = std::move(handler); }

void* Tray::window() const { return impl_->window; }
unsigned Tray::callback_message() const { return kCallback; }
int Tray::picture_width() const { return impl_->picture_width; }
void* Tray::menu() const { return impl_->menu; }

}  // namespace veltrane::platform::win32
