#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <vector>

#include "veltrane/platform/gtk.h"

namespace veltrane::platform::gtk {

namespace {

// Icon groups of the program by the theme's names: normal, offline, needs attention.
const char* icon_name(int group) {
  switch (group) {
    case 1: return "folder-remote";
    case 2: return "network-offline";
    case 3: return "dialog-warning";
    default: return "";
  }
}

}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  struct Item {
    std::string id;
    GtkWidget* widget;
  };
  std::vector<Item> items;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayClick&)> on_click;

  GtkWidget* make(const MenuItem& m) {
    GtkWidget* w = m.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.text.c_str());
    gtk_widget_set_sensitive(w, m.enabled);
    if (!m.id.empty()) {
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
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

Tray::~Tray() {
  if (impl_->indicator) {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
}

Result<void> Tray::create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) {
  if (auto r = init(); !r) return r;
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  for (auto& m : menu) {
    auto* w = impl_->make(m);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), w);
    impl_->items.push_back({m.id, w});
  }
  impl_->indicator = app_indicator_new("veltrane", icon_name(icon), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->indicator) return std::unexpected(Error::unsupported("значок в трее не создан"));
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result<void> Tray::set_icon(int icon) {
  if (!impl_->indicator) return std::unexpected(Error::closed("значка нет"));
  app_indicator_set_icon_full(impl_->indicator, icon_name(icon), "Veltrane");
  return {};
}

Result<void> Tray::set_tooltip(const std::string& tooltip) {
  // Indicators have no tooltip; the title is what the panel shows on hover.
  if (!impl_->indicator) return std::unexpected(Error::closed("значка нет"));
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  return {};
}

Result<void> Tray::insert_item(std::size_t position, const MenuItem& item) {
  if (!impl_->menu || position > impl_->items.size())
    return std::unexpected(Error(Error::Kind::System, 87, "позиция вне меню"));
  auto* w = impl_->make(item);
  gtk_menu_shell_insert(GTK_MENU_SHELL(impl_->menu), w, static_cast<gint>(position));
  impl_->items.insert(impl_->items.begin() + static_cast<std::ptrdiff_t>(position), {item.id, w});
  return {};
}

Result<void> Tray::remove_item(const std::string& id) {
  auto it = std::find_if(impl_->items.begin(), impl_->items.end(), [&](auto& i) { return i.id == id; });
  if (it == impl_->items.end()) return std::unexpected(Error(Error::Kind::System, 1456, "пункта нет в меню"));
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

void Tray::on_click(std::function<void(const TrayClick&)> handler) {
  // An indicator reports no clicks on the icon; a left click opens the menu.
  impl_->on_click = std::move(handler);
}

bool Tray::activate(const std::string& id) {
  auto* w = impl_->find(id);
  if (!w || !gtk_widget_get_sensitive(w)) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(w));
  return true;
}

}  // namespace veltrane::platform::gtk
