#include "veltrane/app/app.h"

#include "veltrane/app/args.h"

#include "store_core/log.h"
#include "unicode.h"
#include "veltrane/platform/environment.h"
#include "veltrane/threads.h"

namespace veltrane::app {

namespace log = store_core::log;
using Clock = std::chrono::steady_clock;
using ui::WindowKind;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

App::App(Services& services, std::string argument)
    : services_(services),
      argument_(std::move(argument)),
      proxy_(services.loop.proxy()),
      next_tick_(Clock::now() + services.settings.tick) {}

void App::guarded(const std::function<void()>& body) {
  if (panicked_) return;
  if (threads::run("main", body)) return;
  // Nothing of the App can be trusted after this; the caller of run() ends the process.
  panicked_ = true;
  services_.loop.quit();
}

void App::on_start() {
  guarded([this] {
    start();
    if (!quitting_) services_.loop.wake_at(next_tick_);
  });
}

void App::on_wake() {
  guarded([this] {
    tick_if_due();
    if (!quitting_) services_.loop.wake_at(next_tick_);
  });
}

bool App::post(UserEvent event) {
  return proxy_->post([this, event = std::move(event)]() mutable {
    guarded([&] {
      handle(std::move(event));
      tick_if_due();
    });
  });
}

std::function<bool(UserEvent)> App::poster() {
  return [this](UserEvent e) { return post(std::move(e)); };
}

std::function<bool(UserEvent)> App::worker_poster() {
  return [proxy = proxy_, this](UserEvent event) {
    return proxy->post([this, event = std::move(event)]() mutable {
      guarded([&] {
        handle(std::move(event));
        tick_if_due();
      });
    });
  };
}

void App::tick_if_due() {
  if (quitting_ || Clock::now() < next_tick_) return;
  refresh_tray();
  ++ticks_;
  next_tick_ = Clock::now() + services_.settings.tick;
}

void App::start() {
  const auto& host = services_.host;
  if (auto r = system::register_url_scheme(host); !r)
    log::warn(kTarget, "схема адресов не зарегистрирована: " + r.error().display());

  if (services_.make_tray) {
    auto icon = services_.make_tray();
    // The handlers only post: the shell calls them inside its own event.
    icon->on_menu([this](const std::string& id) { guarded([&] { post(MenuEvent{id}); }); });
    icon->on_click([this](const platform::TrayClick& c) { guarded([&] { post(TrayEvent{c}); }); });
    tray_ = create_tray(std::move(icon), services_.texts);
  }

  const auto& opened = services_.open_store();
  if (opened) {
    session_ = *opened;
    if (has_account()) {
      services_.start_sync(*session_, slot_);
      if (unicode::trim(argument_).empty()) open_folder();
    } else {
      open_setup(false);
    }
  } else {
    log::error(kTarget, "настройки подключения не приняты");
    const auto& e = opened.error();
    switch (e.kind()) {
      case store::StoreError::Kind::NoBundle: store_error_text_ = services_.texts.text("error.no_bundle"); break;
      case store::StoreError::Kind::BadBundle: store_error_text_ = services_.texts.text("error.bad_bundle"); break;
      case store::StoreError::Kind::Failed:
        store_error_text_ = services_.texts.text(ui::error_key(e.session_error()->kind()));
        break;
    }
    open_setup(false);
  }

  const auto trimmed = unicode::trim(argument_);
  if (!trimmed.empty() && trimmed != "--background") handle_argument(argument_);
  refresh_tray();
  check_exit();
}

bool App::has_account() const { return session_ && services_.has_account(*session_); }

void App::open_folder() { system::open_folder(system::sync_root_dir(services_.host), services_.host); }

void App::handle_argument(const std::string& argument) {
  using Kind = Argument::Kind;
  const auto trimmed = unicode::trim(argument);
  auto read = read_argument(trimmed);
  switch (read.kind) {
    case Kind::Show: return show();
    case Kind::Background: return;
    case Kind::NotAddress: return log::warn(kTarget, "аргумент запуска не адрес");
    case Kind::ForeignScheme: return log::warn(kTarget, "адрес чужой схемы");
    case Kind::NotParsed: return log::warn(kTarget, "адрес не разобран");
    case Kind::Link: return open_link(trimmed);
    case Kind::Auth:
      if (!setup_) return log::warn(kTarget, "ответ сайта без окна настройки");
      return setup_->on_site_response(*read.address);
  }
}

void App::open_link(const std::string& argument) {
  auto share = share_text_from_arg(argument);
  if (!share) return log::warn(kTarget, "ссылка без store-share");
  if (window(WindowKind::Setup) || !has_account()) return;
  // A save under way keeps its window; a finished one makes way for the new link.
  if (link_ && link_->working()) return window(WindowKind::Link)->focus();
  close_window(WindowKind::Link);
  auto opened = open_page(WindowKind::Link);
  if (!opened) return log::error(kTarget, "окно ссылки не открылось: " + opened.error().display());
  const auto id = (*opened)->id();
  auto poster = worker_poster();
  ui::link::LinkWindow::Deps deps{services_.texts, services_.host, services_.link_calls, services_.settings.workers,
                                  [poster, id](ui::link::Outcome o) { return poster(LinkResult{id, std::move(o)}); }};
  link_ = std::make_unique<ui::link::LinkWindow>(**opened, std::move(deps), *session_, std::move(*share));
}

void App::handle(UserEvent event) {
  std::visit(Overloaded{
                 [this](InstanceEvent& e) { handle_argument(e.text); },
                 [this](IpcEvent& e) { on_ipc(e); },
                 [this](MenuEvent& e) {
                   if (tray_) on_menu(e.id);
                 },
                 [this](TrayEvent& e) {
                   const auto& c = e.click;
                   if (c.kind == platform::TrayClick::Kind::Single && c.button == platform::TrayClick::Button::Left &&
                       c.up)
                     show();
                 },
                 [this](CloseEvent& e) {
                   if (target(e.kind, e.window)) on_window_closed(e.kind);
                 },
                 [this](SetupResult& e) {
                   if (!target(WindowKind::Setup, e.window) || !setup_) return;
                   if (setup_->on_result(std::move(e.result)) == ui::setup::After::Joined) finish_setup();
                 },
                 [this](UsageResult& e) {
                   if (target(WindowKind::Usage, e.window) && usage_) usage_->on_result(std::move(e.result));
                 },
                 [this](InviteResult& e) {
                   if (target(WindowKind::Invite, e.window) && invite_) invite_->on_result(std::move(e.result));
                 },
                 [this](LinkResult& e) {
                   if (target(WindowKind::Link, e.window) && link_) link_->on_result(std::move(e.result));
                 },
             },
             event);
}

ui::PageWindow* App::target(WindowKind kind, ui::WindowId id) {
  auto* w = window(kind);
  return w && w->id() == id ? w : nullptr;
}

void App::on_ipc(const IpcEvent& e) {
  auto* w = target(e.kind, e.window);
  if (!w) return;
  auto command = w->parse_command(e.text);
  if (!command) return;
  if (e.kind == WindowKind::Setup && setup_) {
    if (setup_->command(*command) == ui::setup::After::Close) on_window_closed(e.kind);
  } else if (e.kind == WindowKind::Usage && usage_) {
    if (usage_->on_command(*command)) on_window_closed(e.kind);
  } else if (e.kind == WindowKind::Invite && invite_) {
    if (invite_->on_command(*command)) on_window_closed(e.kind);
  } else if (e.kind == WindowKind::Link && link_) {
    if (link_->on_command(*command)) on_window_closed(e.kind);
  } else if (command->cmd == "close") {
    on_window_closed(e.kind);
  }
  if (!quitting_) refresh_tray();
}

void App::on_menu(const std::string& id) {
  if (id == item::kOpen) return show();
  if (id == item::kQuit) return quit();
  if (id == item::kSignIn) {
    const bool signed_out = slot_.engine && slot_.engine->context()->status() == sync::engine_status::SIGNED_OUT;
    return open_setup(signed_out);
  }
  if (id == item::kUsage) {
    if (window(WindowKind::Setup)) return;
    if (usage_) return usage_->show();
    if (has_account()) open_usage();
    return;
  }
  if (id == item::kInvite) {
    if (window(WindowKind::Setup)) return;
    if (auto* open = window(WindowKind::Invite)) return open->focus();
    if (has_account()) open_invite();
  }
}

platform::Result<ui::PageWindow*> App::open_page(WindowKind kind) {
  const auto id = next_window_++;
  ui::PageWindow::Hooks hooks{
      [this, kind, id](std::string text) { guarded([&] { post(IpcEvent{kind, id, std::move(text)}); }); },
      [this, kind, id] { guarded([&] { post(CloseEvent{kind, id}); }); }};
  auto opened = ui::PageWindow::open(services_.views, services_.display, system::webview_dir(services_.host), kind, id,
                                     ui::stub_page(kind), services_.texts, std::move(hooks));
  if (!opened) return std::unexpected(opened.error());
  windows_[index(kind)] = std::move(*opened);
  return window(kind);
}

void App::open_usage() {
  auto opened = open_page(WindowKind::Usage);
  if (!opened) return log::error(kTarget, "окно места не открылось: " + opened.error().display());
  const auto id = (*opened)->id();
  auto poster = worker_poster();
  ui::usage::UsageWindow::Deps deps{services_.texts, services_.host, services_.usage_calls, services_.settings.workers,
                                    [poster, id](ui::usage::Event e) { return poster(UsageResult{id, std::move(e)}); }};
  usage_ = std::make_unique<ui::usage::UsageWindow>(**opened, std::move(deps), *session_);
}

void App::open_invite() {
  auto opened = open_page(WindowKind::Invite);
  if (!opened) return log::error(kTarget, "окно приглашения не открылось: " + opened.error().display());
  const auto id = (*opened)->id();
  auto poster = worker_poster();
  ui::invite::InviteWindow::Deps deps{
      services_.texts, services_.host, services_.invite_calls, services_.settings.workers,
      [poster, id](ui::invite::Outcome o) { return poster(InviteResult{id, std::move(o)}); }};
  invite_ = std::make_unique<ui::invite::InviteWindow>(**opened, std::move(deps), *session_);
}

void App::open_setup(bool reset) {
  if (auto* open = window(WindowKind::Setup)) return open->focus();
  for (auto kind : {WindowKind::Usage, WindowKind::Invite, WindowKind::Link}) close_window(kind);
  setup_reset_ = reset;
  auto opened = open_page(WindowKind::Setup);
  if (!opened) return log::error(kTarget, "окно настройки не открылось: " + opened.error().display());
  const auto id = (*opened)->id();
  auto poster = worker_poster();
  ui::setup::SetupWindow::Deps deps{services_.texts,
                                    services_.host,
                                    services_.account,
                                    services_.settings.workers,
                                    {&services_.host, services_.unregister_roots},
                                    [poster, id](ui::setup::Result r) { return poster(SetupResult{id, std::move(r)}); },
                                    [this] { stop_sync(); }};
  setup_ = std::make_unique<ui::setup::SetupWindow>(**opened, std::move(deps), session_, store_error_text_, reset);
  setup_->render();
}

void App::close_window(WindowKind kind) {
  if (kind == WindowKind::Setup) setup_.reset();
  if (kind == WindowKind::Usage) usage_.reset();
  if (kind == WindowKind::Invite) invite_.reset();
  if (kind == WindowKind::Link) link_.reset();
  windows_[index(kind)].reset();
}

void App::finish_setup() {
  close_window(WindowKind::Setup);
  store_error_text_.reset();
  signed_out_notice_ = false;
  if (session_) services_.start_sync(*session_, slot_);
  open_folder();
  refresh_tray();
}

void App::show() {
  if (auto* setup = window(WindowKind::Setup)) return setup->focus();
  if (!slot_.engine && !slot_.failed) return open_setup(false);
  open_folder();
}

void App::refresh_tray() {
  std::optional<std::uint8_t> status;
  std::size_t refused = 0;
  if (slot_.engine) {
    const auto& context = *slot_.engine->context();
    status = context.status();
    refused = context.refused_count();
  }
  const auto state = tray_state(status, slot_.failed, refused);
  // Also without a tray: the desktop demo's smoke test reads it from the log.
  if (state != logged_tray_state_) log::debug(kTarget, "трей: состояние " + std::to_string(state));
  logged_tray_state_ = state;
  if (tray_) apply_state(*tray_, state, services_.texts);
  if (state == 4 && !signed_out_notice_ && !window(WindowKind::Setup)) {
    signed_out_notice_ = true;
    log::warn(kTarget, "нужен вход: устройство снято с аккаунта");
    open_setup(true);
  }
}

void App::on_window_closed(WindowKind kind) {
  close_window(kind);
  check_exit();
}

void App::check_exit() {
  if (quitting_ || slot_.engine || slot_.failed) return;
  for (auto& w : windows_)
    if (w) return;
  log::info(kTarget, "настройка не закончена: выход");
  quit();
}

void App::stop_sync() {
  if (!slot_.engine) return;
  slot_.engine.reset();
  log::info(kTarget, "синхронизация остановлена для сброса");
}

void App::quit() {
  if (quitting_) return;
  log::info(kTarget, "выход");
  for (auto kind : {WindowKind::Setup, WindowKind::Usage, WindowKind::Invite, WindowKind::Link}) close_window(kind);
  // The engine lets go of its context, disconnects the root and stops its local side; its
  // threads are not waited for.
  slot_.engine.reset();
  tray_.reset();
  if (session_) {
    auto session = std::move(*session_);
    session_.reset();
    services_.shutdown_session(session);
  }
  quitting_ = true;
  services_.loop.quit();
}

std::expected<void, RunError> run(std::string argument, Services& services) {
  // Forwarded arguments reach the App through the loop: one that comes before the App exists
  // waits in the queue, and the App is gone only once the loop has ended.
  auto live = std::make_shared<App*>(nullptr);
  if (services.instance) {
    auto proxy = services.loop.proxy();
    auto post = [proxy, live](std::string text) {
      return proxy->post([live, text = std::move(text)]() mutable {
        if (*live) (*live)->post(InstanceEvent{std::move(text)});
      });
    };
    auto acquired = instance::acquire(*services.instance, argument, std::move(post), services.settings.instance);
    if (!acquired) return std::unexpected(RunError{acquired.error()});
    if (acquired->outcome == instance::Outcome::AlreadyRunning) {
      log::info(kTarget, "уже запущено: аргумент передан");
      return {};
    }
  }
  log::info(kTarget, "запуск", {{"version", kVersion}});
  App app(services, std::move(argument));
  *live = &app;
  services.loop.run([&] { app.on_start(); }, [&] { app.on_wake(); });
  *live = nullptr;
  if (app.panicked()) return std::unexpected(RunError{"сбой главного потока", true});
  return {};
}

}  // namespace veltrane::app
