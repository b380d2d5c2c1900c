/*
 * Opens fixed-size windows that show the program's own HTML in WebKitGTK, and describes the
 * display they appear on. A page talks to the program through an injected ipc object whose
 * messages reach the spec's handler, and the program answers by running scripts in the page.
 * Navigation passes through the spec's predicate, while requests for new windows are refused and
 * counted. GTK signals hold plain pointers to the window object, so its lifetime and the order of
 * its teardown matter throughout.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <string>

#include "veltrane/platform/gtk.h"

namespace veltrane::platform::gtk {

namespace {

// The page's only way to the program: a frozen object that cannot be replaced or extended.
constexpr const char* IPC_SCRIPT = R"JS((function () {
  const handler = window.webkit.messageHandlers.ipc;
  const ipc = Object.freeze({ postMessage: function (text) { handler.postMessage(String(text)); } });
  Object.defineProperty(window, "ipc", { value: ipc, writable: false, configurable: false, enumerable: false });
})();)JS";

// One open window. It holds its own reference to the content manager, while the view belongs to
// the GTK window that contains it. Signal handlers receive this object's address, so it must not
// move once they are connected.
struct Window final : platform::WebWindow {
  WebViewSpec spec;
  // Shared with the WebViews that opened the window, so refusals in all its windows add up in one
  // counter.
  std::shared_ptr<std::atomic<int>> refused;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  Task on_close;

  ~Window() override {
    if (content) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
    // The view is still alive here only because its window is, so its handlers must go before
    // gtk_widget_destroy. Disconnecting first also keeps signals raised during destruction from
    // reaching this half-destroyed object.
    if (view) g_signal_handlers_disconnect_by_data(view, this);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
  }

  void run_script(const std::string& script, std::function<void(Result<std::string>)> done) override {
    // The callback moves to the heap because WebKit finishes later and carries just one pointer.
    // The completion function deletes it after the call; with no callback the pointer is null and
    // the result is dropped.
    auto* cb = done ? new std::function<void(Result<std::string>)>(std::move(done)) : nullptr;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* obj, GAsyncResult* res, gpointer p) {
          // Works from the view and the callback alone, never from the Window, which may be gone
          // by the time the script ends.
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          auto* cb = static_cast<std::function<void(Result<std::string>)>*>(p);
          // Stays "null" when the script succeeds but its value has no JSON form, as with
          // undefined.
          Result<std::string> r = std::string("null");
          if (!v) {
            r = std::unexpected(Error::refused(std::string("скрипт не выполнен: ") + (err ? err->message : "?")));
          } else if (char* json = jsc_value_to_json(v, 0)) {
            r = std::string(json);
            g_free(json);
          }
          if (err) g_error_free(err);
          if (v) g_object_unref(v);
          if (cb) (*cb)(std::move(r));
          delete cb;
        },
        cb);
  }

  void set_size(double width, double height) override {
    gtk_window_resize(GTK_WINDOW(window), static_cast<gint>(width), static_cast<gint>(height));
  }

  void focus() override {
    // The window is raised first, then the view takes the keyboard, so typing goes straight to the
    // page.
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  void on_close_request(Task handler) override { on_close = std::move(handler); }
};

// One context per data folder for the process's life, as a browser profile: cookies and caches
// stay in the program's folder and every window shares one web process set.
WebKitWebContext* shared_context(const std::filesystem::path& dir) {
  // The map keeps each context's reference and gives none up; callers get a borrowed pointer.
  static std::map<std::string, WebKitWebContext*> contexts;
  auto key = dir.string();
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  // A folder /d keeps its caches in /d/cache. An empty path passes null for both folders, which
  // leaves the choice to WebKit.
  auto cache = dir.empty() ? std::string() : (dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", key.empty() ? nullptr : key.c_str(), "base-cache-directory",
      cache.empty() ? nullptr : cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so ours can go.
  g_object_unref(manager);
  contexts.emplace(key, context);
  return context;
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
// default, as happens for responses.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
  auto* w = static_cast<Window*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    ++*w->refused;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Without a predicate every navigation that gets here is refused. A missing address is passed on
  // as an empty string.
  bool ok = w->spec.navigation_allowed && w->spec.navigation_allowed(uri ? uri : "");
  ok ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

DisplayInfo Display::primary() {
  DisplayInfo info;
  // Without a display the caller gets the structure's default values, not an error.
  if (!init()) return info;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return info;
  // The monitor at the origin is taken first; the one marked primary serves only when GDK finds
  // none there.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (monitor) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    // GDK measures in logical pixels, while this structure holds physical ones: 1920 by 1080 at
    // scale 2 becomes 3840 by 2160, with a dpi of 192.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    info.left = r.x * scale;
    info.top = r.y * scale;
    info.width = r.width * scale;
    info.height = r.height * scale;
    info.dpi = 96.0 * scale;
  }
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    // Lower case lets one search match both "Adwaita-dark" and "Yaru-Dark".
    for (auto& c : name) c = static_cast<char>(g_ascii_tolower(c));
    info.dark = prefer_dark || name.find("dark") != std::string::npos;
  }
  return info;
}

Result<std::unique_ptr<platform::WebWindow>> WebViews::open(const WebViewSpec& spec) {
  if (auto r = init(); !r) return std::unexpected(r.error());
  auto w = std::make_unique<Window>();
  w->spec = spec;
  w->refused = refused_;

  WebKitWebContext* context = shared_context(spec.data_dir);
  w->content = webkit_user_content_manager_new();
  // This name creates window.webkit.messageHandlers.ipc, which the injected script looks up, and
  // it is also the detail of the signal below; all three must agree.
  webkit_user_content_manager_register_script_message_handler(w->content, "ipc");
  g_signal_connect(w->content, "script-message-received::ipc",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
                     auto* self = static_cast<Window*>(p);
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                     if (self->spec.on_message && text) self->spec.on_message(text);
                     g_free(text);
                   }),
                   w.get());
  // Injected at document start, the object is in place before the page's own scripts run. Only the
  // top frame gets it, so embedded frames have no ipc.
  WebKitUserScript* script = webkit_user_script_new(IPC_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // WebKitGTK binds no zoom or reload keys of its own; the zoom level is pinned all the same.
  webkit_settings_set_zoom_text_only(settings, FALSE);
  webkit_web_view_set_zoom_level(w->view, 1.0);
  // The colour is packed as red, green, blue, alpha from the top byte down: 0x336699FF gives 0.2,
  // 0.4, 0.6 and 1.0.
  GdkRGBA bg{((spec.background >> 24) & 0xFF) / 255.0, ((spec.background >> 16) & 0xFF) / 255.0,
             ((spec.background >> 8) & 0xFF) / 255.0, (spec.background & 0xFF) / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), w.get());
  // window.open: no view is ever handed out.
  g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer p) -> GtkWidget* {
                     ++*static_cast<Window*>(p)->refused;
                     return nullptr;
                   }),
                   w.get());
  // TRUE suppresses the page's context menu. The handler uses no Window, so it is connected
  // without one.
  g_signal_connect(w->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<gint>(spec.width), static_cast<gint>(spec.height));
  gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
  // A dialog's frame has neither a minimise nor a maximise button.
  gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (spec.position) {
    // GTK places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    // The position comes in physical pixels: x = 300 at scale 2 moves the window to 150.
    gtk_window_move(GTK_WINDOW(w->window), spec.position->x / scale, spec.position->y / scale);
  }
  // The container takes over the new view's floating reference, so from here on the window owns
  // it.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<Window*>(p);
                     if (self->on_close) self->on_close();
                     // TRUE also stops GTK from destroying the window, which would leave this
                     // object with dead pointers.
                     return TRUE;  // the program closes its windows itself
                   }),
                   w.get());
  // Loaded last, when the bridge, the policy handlers and the close handler are all connected, so
  // nothing the page does goes unseen.
  webkit_web_view_load_html(w->view, spec.html.c_str(), nullptr);
  gtk_widget_show_all(w->window);
  w->focus();
  return std::unique_ptr<platform::WebWindow>(std::move(w));
}

}  // namespace veltrane::platform::gtk
