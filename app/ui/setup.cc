/*
 * Leads the user from the welcome screen through a sign-in on the website to an account opened
 * with a password. sign_in runs prepare on a worker, prepared opens the site, on_site_response
 * picks the New or Existing screen from the answer, submit runs join on a worker, and joined
 * either finishes or returns to the screen before. working_ holds off a second job while one is
 * running. A requested reset is part of prepare and counts as done once prepare has succeeded.
 */
#include "veltrane/ui/setup.h"

#include "store_core/crypto.h"
#include "store_core/log.h"
#include "unicode.h"
#include "veltrane/app/args.h"
#include "veltrane/platform/constants.h"
#include "veltrane/store.h"

namespace veltrane::ui::setup {

namespace log = store_core::log;
using store_ffi::SessionError;

namespace {

// Merges the call operators of several lambdas so that std::visit picks one by type; a screen type
// without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool missing(const platform::Error& e) {
  return e.code() == platform::win32_error::FILE_NOT_FOUND || e.code() == platform::win32_error::PATH_NOT_FOUND;
}

// Two digits per byte, high half first: 0xa7 gives "a7" and 0x05 gives "05".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

std::string_view screen_name(const Screen& screen) {
  return std::visit(Overloaded{[](const Welcome&) { return "welcome"; }, [](const New&) { return "new"; },
                               [](const Existing&) { return "existing"; },
                               [](const Connecting&) { return "connecting"; }, [](const Broken&) { return "broken"; }},
                    screen);
}

Secret::~Secret() {
  // Writing through a volatile pointer keeps the compiler from dropping the loop as writes to
  // memory that is about to be freed.
  volatile char* p = text_.data();
  for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
}

std::optional<std::string> query_param(const url::Url& address, std::string_view name) {
  if (!address.query) return std::nullopt;
  for (auto& [n, v] : url::form_pairs(*address.query)) {
    if (n != name) continue;
    auto value = unicode::trim(v);
    // The first pair with the name decides. If it is blank, the parameter counts as absent even
    // when a later pair of the same name has a value.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// In a reset, signing out comes before the file steps, so a failed sign-out leaves the sync state
// and the folder as they were. Problems with the files are only logged and do not stop the new
// account from being prepared.
store_ffi::Result<std::string> prepare(const store_ffi::Session& session, bool reset_now, const Account& account,
                                       const ResetDeps& deps, const WorkerSettings& workers) {
  if (reset_now) {
    if (deps.unregister_roots) deps.unregister_roots();
    auto out = retry_while_busy([&] { return account.sign_out(session); }, workers);
    if (!out) return std::unexpected(out.error());
    const auto& host = *deps.host;
    // A state file that is already gone is as good as removed, so it causes no warning.
    if (auto r = host.files.remove(system::sync_state_path(host)); !r && !missing(r.error()))
      log::warn(kTarget, "состояние синхронизации не удалено: " + r.error().display());
    const auto root = system::sync_root_dir(host);
    if (host.files.attributes(root, platform::Follow::NoLinks)) {
      // Files that never reached the server stay on disk beside the new folder.
      if (auto r = host.files.rename(root, system::old_folder_name(root, host)); r)
        log::info(kTarget, "прежняя папка сохранена рядом");
      else
        log::warn(kTarget, "прежняя папка не переименована: " + r.error().display());
    }
    log::info(kTarget, "устройство сброшено");
  }
  return account.prepare(session);
}

// request.screen must be New or Existing: the last std::get throws for any other screen, and
// submit lets only these two through. The string from a successful call is dropped, as the caller
// needs just success or failure.
store_ffi::Result<void> join(const AccountRequest& request, const Account& account, const WorkerSettings& workers) {
  auto attempt = [&]() -> store_ffi::Result<void> {
    const AccountRequest copy = request;
    store_ffi::Result<std::string> r;
    if (auto* n = std::get_if<New>(&copy.screen)) r = account.create(copy.session, n->grant, copy.password.text());
    else r = account.sign_in(copy.session, std::get<Existing>(copy.screen).user, copy.password.text());
    if (!r) return std::unexpected(r.error());
    return {};
  };
  return retry_while_busy(attempt, workers);
}

// A failure text selects the Broken screen. Without a session, sign_in, back and submit do
// nothing. The constructor sends nothing to the page; that takes a call to render().
SetupWindow::SetupWindow(PageWindow& page, Deps deps, std::optional<store_ffi::Session> session,
                         std::optional<std::string> failure, bool reset)
    : page_(page),
      deps_(std::move(deps)),
      screen_(failure ? Screen(Broken{*failure}) : Screen(Welcome{})),
      session_(std::move(session)),
      reset_(reset) {}

nlohmann::json SetupWindow::state() const {
  nlohmann::json s = nlohmann::json::object();
  s["screen"] = screen_name(screen_);
  s["reset"] = reset_ && !reset_done_;
  s["working"] = working_;
  s["message"] = message_ ? nlohmann::json(*message_) : nlohmann::json(nullptr);
  s["browser"] = browser_;
  auto* broken = std::get_if<Broken>(&screen_);
  s["failure"] = broken ? broken->failure : "";
  s["min"] = kMinPassword;
  s["clearPassword"] = clear_password_;
  return s;
}

void SetupWindow::render() {
  page_.send_state(state());
  // The request to empty the password field holds for one state only; left set, it would wipe what
  // the user types at the next render.
  clear_password_ = false;
}

After SetupWindow::command(const Command& c) {
  const bool broken = std::holds_alternative<Broken>(screen_);
  if (c.cmd == "close") return After::Close;
  if (c.cmd == "signin") {
    sign_in();
  } else if (c.cmd == "back") {
    // Not while a job runs, since its result sets the screen itself.
    if (working_ || broken || !session_) return After::Nothing;
    if (!std::holds_alternative<New>(screen_) && !std::holds_alternative<Existing>(screen_)) return After::Nothing;
    screen_ = Welcome{};
    message_.reset();
    clear_password_ = true;
    render();
  } else if (c.cmd == "submit") {
    submit(c.message);
  } else {
    log::warn(kTarget, "настройка: неизвестная команда " + c.cmd);
  }
  return After::Nothing;
}

void SetupWindow::sign_in() {
  if (!session_ || working_ || !std::holds_alternative<Welcome>(screen_)) return;
  const bool reset_now = reset_ && !reset_done_;
  // Sync stops before the worker starts, because prepare deletes the sync state and renames the
  // folder.
  if (reset_now) deps_.stop_sync();
  working_ = true;
  message_.reset();
  render();
  auto job = [session = *session_, reset_now, account = deps_.account, reset = deps_.reset,
              workers = deps_.workers] { return prepare(session, reset_now, account, reset, workers); };
  // The flag travels with the outcome so that prepared() knows whether this run included the
  // reset.
  auto wrap = [reset_now](store_ffi::Result<std::string> outcome) {
    return Result(Prepared{std::move(outcome), reset_now});
  };
  spawn_worker(deps_.post, std::string(worker::kSetupPrepare), std::move(wrap), std::move(job), deps_.workers);
}

void SetupWindow::submit(const nlohmann::json& message) {
  // Built before the checks so that both strings are wiped on each way out.
  const Secret password(message_str(message, "password"));
  const Secret again(message_str(message, "again"));
  const bool understood = message_bool(message, "understood");
  if (!session_ || working_) return;
  if (std::holds_alternative<Existing>(screen_)) {
    if (password.text().empty()) return;
  } else if (std::holds_alternative<New>(screen_)) {
    // The length is taken after decoding, not in bytes: six Cyrillic letters are 12 bytes in UTF-8
    // and would otherwise count double.
    if (!understood || unicode::decode(password.text()).size() < kMinPassword || again.text() != password.text())
      return;
  } else {
    return;
  }
  // Must copy screen_ before it becomes Connecting, as it holds the grant or user that join needs.
  AccountRequest request{screen_, password, *session_};
  screen_ = Connecting{};
  working_ = true;
  message_.reset();
  render();
  // Copied before request is moved into the job; joined() returns to it on failure, so the user
  // can try again without visiting the site.
  auto back_to = request.screen;
  auto job = [request = std::move(request), account = deps_.account, workers = deps_.workers] {
    return join(request, account, workers);
  };
  auto wrap = [back_to = std::move(back_to)](store_ffi::Result<void> outcome) {
    return Result(Joined{std::move(outcome), back_to});
  };
  spawn_worker(deps_.post, std::string(worker::kSetupAccount), std::move(wrap), std::move(job), deps_.workers);
}

void SetupWindow::prepared(Prepared p) {
  working_ = false;
  if (!p.outcome) {
    log::error(kTarget, "вход: " + store::kind_name(p.outcome.error()));
    message_ = deps_.texts.text(error_key(p.outcome.error().kind()));
    return render();
  }
  // Set only after success, so a failed attempt repeats the reset next time.
  if (p.reset_run) reset_done_ = true;
  // 16 random bytes become 32 hex digits. The site's answer must carry the same value, and a newer
  // sign-in replaces it, which makes answers to the earlier one invalid.
  const auto state = hex(store_core::crypto::random_array<16>());
  auto address = url::parse(system::site_url(deps_.host) + "/" + std::string(system::site_lang()) + "/connect");
  if (!address) {
    log::error(kTarget, "вход на сайте не начат");
    message_ = deps_.texts.text("error.invalid");
    return render();
  }
  url::append_query(*address, "user", *p.outcome);
  url::append_query(*address, "state", state);
  url::append_query(*address, "device", system::device_name(deps_.host));
  expected_state_ = state;
  browser_ = true;
  system::open_url(address->href(), deps_.host);
  render();
}

void SetupWindow::on_site_response(const url::Url& address) {
  if (!expected_state_) return log::warn(kTarget, "ответ сайта без начатого входа");
  if (!std::holds_alternative<Welcome>(screen_) || working_) return log::warn(kTarget, "ответ сайта не ко времени");
  // A missing state parameter yields nullopt, which cannot equal the value known to be set here.
  const bool accepted = address.scheme == app::kScheme && address.host == app::kAuthHost &&
                        query_param(address, "state") == expected_state_;
  // A refused answer leaves the expected state in place, so the right one can still arrive.
  if (!accepted) {
    log::warn(kTarget, "ответ сайта отвергнут");
    message_ = deps_.texts.text("error.site_failed");
  } else {
    // An accepted answer uses up the state; the same address opened twice is then ignored. With
    // both parameters present, grant wins over user. With neither, the user has to start the
    // sign-in again.
    expected_state_.reset();
    browser_ = false;
    if (auto grant = query_param(address, "grant")) {
      message_.reset();
      screen_ = New{*grant};
    } else if (auto user = query_param(address, "user")) {
      message_.reset();
      screen_ = Existing{*user};
    } else {
      message_ = deps_.texts.text("error.site_failed");
    }
  }
  render();
  page_.focus();
}

After SetupWindow::joined(Joined j) {
  working_ = false;
  if (!j.outcome) {
    log::error(kTarget, "настройка: " + store::kind_name(j.outcome.error()));
    message_ = deps_.texts.text(error_key(j.outcome.error().kind()));
    // Read before the move below empties back_to. Only the Existing screen asks for a cleared
    // password field.
    clear_password_ = std::holds_alternative<Existing>(j.back_to);
    screen_ = std::move(j.back_to);
    render();
    return After::Nothing;
  }
  log::info(kTarget, "настройка завершена");
  return After::Joined;
}

After SetupWindow::on_result(Result result) {
  if (auto* p = std::get_if<Prepared>(&result)) {
    prepared(std::move(*p));
    return After::Nothing;
  }
  return joined(std::move(std::get<Joined>(result)));
}

}  // namespace veltrane::ui::setup
