/*
 * Shows the program's tray icon with its menu through an app indicator. The indicator takes
 * pictures by name from a folder, so the built-in icon files are first unpacked into PNG files
 * there, and changing the icon means naming another file. The menu is made of GTK widgets kept in
 * step with a list of ids, through which later calls find an item to change, remove or activate. A
 * chosen item reports its id to the menu handler. The icon and tooltip setters need a successful
 * create first.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "tray_icons.h"
#include "veltrane/platform/gtk.h"

namespace veltrane::platform::gtk {

namespace fs = std::filesystem;

namespace {

// Reads four bytes, lowest first: 00 01 00 00 gives 256. The top byte is widened before its shift
// so that it cannot run into an int's sign bit. The caller checks that at + 3 is inside the span.
std::uint32_t ico_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string picture_name(int group) { return "veltrane-tray-" + std::to_string(group); }

// The pictures go where the panel, another process, can read them while the program runs: the
// user's runtime folder (GLib falls back to the cache folder).
fs::path picture_folder() { return fs::path(g_get_user_runtime_dir()) / "veltrane-tray"; }

// Writes the group's picture into the folder, whole or not at all: copies started together
// write the same bytes.
Result<void> write_picture(const fs::path& folder, int group) {
  const auto png = largest_png(icon_group_bytes(group));
  if (png.empty()) return std::unexpected(Error(Error::Kind::System, 1813, "картинки нет в значке"));
  std::error_code ec;
  // The error is not examined here: without the folder, the write below fails and reports it.
  fs::create_directories(folder, ec);
  const auto file = folder / (picture_name(group) + ".png");
  // The process id gives each running copy its own partial file, so two copies never write into
  // the same one.
  const auto part = folder / (picture_name(group) + "." + std::to_string(::getpid()) + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // Flushing brings out errors still hidden in the stream's buffer, such as a full disk, before
    // the file gets its final name.
    if (!out.flush()) {
      fs::remove(part, ec);
      return std::unexpected(Error(Error::Kind::System, 29, "картинка не записана: " + file.string()));
    }
  }
  // Both names are in one folder, so the rename replaces the old picture in a single step and a
  // reader sees either file complete.
  fs::rename(part, file, ec);
  if (ec) {
    fs::remove(part, ec);
    return std::unexpected(Error(Error::Kind::System, 29, "картинка не записана: " + file.string()));
  }
  return {};
}

}  // namespace

// Walks the ICO directory, a 6-byte header followed by 16-byte entries, each giving an image's
// size at byte 8 and its offset at byte 12. The result is a view into the argument's bytes, so it
// lives no longer than they do.
std::span<const std::uint8_t> largest_png(std::span<const std::uint8_t> ico) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) return {};
  const std::size_t count = ico[4] | (ico[5] << 8);
  std::span<const std::uint8_t> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // Entry 1 starts at 22 and needs a file of at least 38 bytes. A directory cut short voids the
    // whole file, even if an earlier entry held a picture.
    if (entry + 16 > ico.size()) return {};
    const std::size_t size = ico_u32(ico, entry + 8), offset = ico_u32(ico, entry + 12);
    // The size is compared with what remains after the offset, because a sum of the two could
    // overflow where size_t has 32 bits. The minimum size also keeps the signature comparison
    // inside the image.
    if (offset > ico.size() || size > ico.size() - offset || size < sizeof kSignature) continue;
    const auto image = ico.subspan(offset, size);
    // An icon may also hold bitmaps without a PNG signature; those are passed over.
    if (!std::equal(std::begin(kSignature), std::end(kSignature), image.begin())) continue;
    // Largest means most bytes, not most pixels; of two equal sizes the first stays.
    if (image.size() > best.size()) best = image;
  }
  return best;
}

// The widgets, pictures and handlers behind a Tray. Menu signals carry a plain pointer to this
// object, so it must stay at one address and outlive the menu; the Tray holds it by unique_ptr and
// destroys the menu first.
struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The indicator has no tooltip, and the XEmbed fallback shows not even its title: the status
  // text is the menu's first item, disabled, above a separator.
  GtkWidget* status = nullptr;
  // Widgets that precede the caller's items, so item 0 of the list below is child 2 of the menu.
  static constexpr std::size_t kStatusItems = 2;
  fs::path folder = picture_folder();
  std::string picture;  // the file shown; empty for none
  struct Item {
    std::string id;
    GtkWidget* widget;
  };
  // The caller's items in menu order, separators included, without the status text and its
  // separator.
  std::vector<Item> items;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayClick&)> on_click;
  std::function<void(int, const Error&)> on_load_error;

  GtkWidget* make(const MenuItem& m) {
    // An empty id makes a separator, whatever the text says.
    GtkWidget* w = m.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.text.c_str());
    gtk_widget_set_sensitive(w, m.enabled);
    if (!m.id.empty()) {
      // The widget owns this copy of the id and frees it when it goes, so the signal handler does
      // not depend on the item list, whose elements move.
      g_object_set_data_full(G_OBJECT(w), "veltrane-id", g_strdup(m.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veltrane-id"));
                         if (impl->on_menu && id) impl->on_menu(id);
                       }),
                       this);
    }
    gtk_widget_show(w);
    return w;
  }

  GtkWidget* find(const std::string& id) {
    for (auto& i : items)
      if (i.id == id) return i.widget;
    return nullptr;
  }

  // Every picture is written before the icon exists, so the icon theme, which reads a folder
  // once, finds them all; the XEmbed fallback looks them up there, a panel by the theme path.
  void write_pictures() {
    for (int group = 1; group <= kGroups; ++group) {
      // A failure is only noted here, group 1 at index 0, and is reported when that picture is
      // asked for.
      if (auto w = write_picture(folder, group); !w) unwritten[group - 1] = w.error();
    }
    static bool searched = false;  // main thread only
    // The icon theme is shared by the process, so a second Tray must not add the folder again.
    if (!searched) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
    searched = true;
  }

  // The icon name of a group's picture; empty (no picture) when it could not be written.
  std::string picture_of(int group) {
    // Cleared first, so that every early return leaves no picture recorded as shown.
    picture.clear();
    if (group < 1 || group > kGroups) return "";
    if (const auto& e = unwritten[group - 1]) {
      if (on_load_error) on_load_error(group, *e);
      return "";
    }
    picture = (folder / (picture_name(group) + ".png")).string();
    return picture_name(group);
  }

  static constexpr int kGroups = 3;
  std::optional<Error> unwritten[kGroups];
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

Tray::~Tray() {
  // The indicator is hidden and released before the menu it displays is destroyed.
  if (impl_->indicator) {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
}

Result<void> Tray::create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) {
  // GTK must be running before any widget is made; without a display the call ends here with
  // nothing built.
  if (auto r = init(); !r) return r;
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  impl_->status = gtk_menu_item_new_with_label(tooltip.c_str());
  gtk_widget_set_sensitive(impl_->status, FALSE);
  gtk_widget_show(impl_->status);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), impl_->status);
  // An empty MenuItem has no id, so this is the separator under the status text.
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), impl_->make({}));
  for (auto& m : menu) {
    auto* w = impl_->make(m);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), w);
    impl_->items.push_back({m.id, w});
  }
  impl_->write_pictures();
  // This may call the load-error handler, so a handler meant to hear of the first icon must be set
  // before create.
  const auto name = impl_->picture_of(icon);
  impl_->indicator = app_indicator_new_with_path("veltrane", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 impl_->folder.c_str());
  if (!impl_->indicator) return std::unexpected(Error::unsupported("значок в трее не создан"));
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// A picture that is out of range or was not written clears the icon's name and still counts as
// success; for an unwritten one the load-error handler hears the reason.
Result<void> Tray::set_icon(int icon) {
  if (!impl_->indicator) return std::unexpected(Error::closed("значка нет"));
  const auto name = impl_->picture_of(icon);
  app_indicator_set_icon_full(impl_->indicator, name.c_str(), "Veltrane");
  return {};
}

Result<void> Tray::set_tooltip(const std::string& tooltip) {
  if (!impl_->indicator) return std::unexpected(Error::closed("значка нет"));
  // The title is what some panels show on hover.
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->status), tooltip.c_str());
  return {};
}

Result<void> Tray::insert_item(std::size_t position, const MenuItem& item) {
  // A position equal to the number of items is allowed and appends.
  if (!impl_->menu || position > impl_->items.size())
    return std::unexpected(Error(Error::Kind::System, 87, "позиция вне меню"));
  auto* w = impl_->make(item);
  // Position 1 becomes child 3, past the status text and its separator. The list takes the item at
  // position 1 itself, which keeps both in the same order.
  gtk_menu_shell_insert(GTK_MENU_SHELL(impl_->menu), w, static_cast<gint>(position + Impl::kStatusItems));
  impl_->items.insert(impl_->items.begin() + static_cast<std::ptrdiff_t>(position), {item.id, w});
  return {};
}

Result<void> Tray::remove_item(const std::string& id) {
  auto it = std::find_if(impl_->items.begin(), impl_->items.end(), [&](auto& i) { return i.id == id; });
  if (it == impl_->items.end()) return std::unexpected(Error(Error::Kind::System, 1456, "пункта нет в меню"));
  // Destroying the widget also takes it out of the menu; the list entry goes afterwards, as it
  // holds the pointer.
  gtk_widget_destroy(it->widget);
  impl_->items.erase(it);
  return {};
}

Result<void> Tray::set_item(const std::string& id, const std::string& text, bool enabled) {
  auto* w = impl_->find(id);
  if (!w) return std::unexpected(Error(Error::Kind::System, 1456, "пункта нет в меню"));
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
  gtk_widget_set_sensitive(w, enabled);
  return {};
}

void Tray::on_menu(std::function<void(const std::string&)> handler) { impl_->on_menu = std::move(handler); }

void Tray::on_load_error(std::function<void(int, const Error&)> handler) { impl_->on_load_error = std::move(handler); }

void Tray::on_click(std::function<void(const TrayClick&)> handler) {
  // An indicator reports no clicks on the icon; a left click opens the menu.
  impl_->on_click = std::move(handler);
}

std::string Tray::picture() const { return impl_->picture; }

// Reads the live widgets and not the list, so the result begins with the status text and its
// separator: two items of the caller's give four entries. Before create it is empty.
std::vector<MenuItem> Tray::menu() const {
  std::vector<MenuItem> shown;
  GList* children = impl_->menu ? gtk_container_get_children(GTK_CONTAINER(impl_->menu)) : nullptr;
  for (GList* c = children; c; c = c->next) {
    auto* w = GTK_WIDGET(c->data);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "veltrane-id"));
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(w) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    shown.push_back({id ? id : "", label ? label : "", gtk_widget_get_sensitive(w) != FALSE});
  }
  // Only the list nodes belong to the caller; the widgets remain the menu's.
  g_list_free(children);
  return shown;
}

bool Tray::activate(const std::string& id) {
  auto* w = impl_->find(id);
  // Checked here so that a disabled item does not reach the handler this way. An enabled one emits
  // the same signal as a user's choice.
  if (!w || !gtk_widget_get_sensitive(w)) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(w));
  return true;
}

}  // namespace veltrane::platform::gtk
