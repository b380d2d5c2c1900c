#pragma once

// The setup window: Sign In opens the web site in the browser, the site answers through the
// program's scheme with a grant (a new account) or an account's identity (an existing one), and
// the password then creates the account or signs the device in. Its state lives on the main
// thread; the session calls run on the "setup-prepare" and "setup-account" workers.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "store_ffi/session.h"
#include "veltrane/app/url.h"
#include "veltrane/system.h"
#include "veltrane/ui/page.h"
#include "veltrane/ui/text.h"
#include "veltrane/ui/workers.h"

namespace veltrane::ui::setup {

inline constexpr std::string_view kTarget = "Veltrane::ui::setup";
inline constexpr std::size_t kMinPassword = 12;

const PageSpec& page();

// The session's account calls; tests put their own in.
struct Account {
  std::function<store_ffi::Result<std::string>(const store_ffi::Session&)> prepare =
      [](const store_ffi::Session& s) { return s.prepare_account(); };
  std::function<store_ffi::Result<std::string>(const store_ffi::Session&, std::string grant, std::string password)>
      create = [](const store_ffi::Session& s, std::string g, std::string p) {
        return s.create_account(std::move(g), std::move(p));
      };
  std::function<store_ffi::Result<std::string>(const store_ffi::Session&, std::string user, std::string password)>
      sign_in = [](const store_ffi::Session& s, std::string u, std::string p) {
        return s.sign_in(store_ffi::PasswordSignIn{std::move(p), std::move(u)});
      };
  std::function<store_ffi::Result<bool>(const store_ffi::Session&)> sign_out = [](const store_ffi::Session& s) {
    return s.sign_out();
  };
};

struct Welcome {};
struct New {
  std::string grant;
};
struct Existing {
  std::string user;
};
struct Connecting {};
struct Broken {
  std::string failure;
};
using Screen = std::variant<Welcome, New, Existing, Connecting, Broken>;
std::string_view screen_name(const Screen& screen);

// A password that is wiped when dropped.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret();
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What the "setup-account" worker is given; each attempt gets a fresh copy.
struct AccountRequest {
  Screen screen;  // New or Existing
  Secret password;
  store_ffi::Session session;
};

struct Prepared {
  store_ffi::Result<std::string> outcome;
  bool reset_run = false;
};
struct Joined {
  store_ffi::Result<void> outcome;
  Screen back_to;
};
using Result = std::variant<Prepared, Joined>;

// Everything the reset touches besides the session.
struct ResetDeps {
  const system::Host* host = nullptr;
  std::function<void()> unregister_roots;
};

// The "setup-prepare" job: the reset when asked, then the pending account.
store_ffi::Result<std::string> prepare(const store_ffi::Session& session, bool reset_now, const Account& account,
                                       const ResetDeps& deps, const WorkerSettings& workers);
// The "setup-account" job.
store_ffi::Result<void> join(const AccountRequest& request, const Account& account, const WorkerSettings& workers);

// One decoded query parameter of the site's answer: the first of that name, trimmed; an empty
// value is none.
std::optional<std::string> query_param(const url::Url& address, std::string_view name);

// What the App must do after the window handled something.
enum class After { Nothing, Close, Joined };

class SetupWindow {
 public:
  struct Deps {
    const Texts& texts;
    const system::Host& host;
    const Account& account;
    const WorkerSettings& workers;
    ResetDeps reset;
    std::function<bool(Result)> post;  // carries this window's id
    std::function<void()> stop_sync;   // the App's engine, stopped before a reset
  };

  SetupWindow(PageWindow& page, Deps deps, std::optional<store_ffi::Session> session,
              std::optional<std::string> failure, bool reset);

  void render();
  After command(const Command& command);
  void on_site_response(const url::Url& address);
  After on_result(Result result);

  const Screen& screen() const { return screen_; }
  bool working() const { return working_; }
  bool browser() const { return browser_; }
  bool reset_done() const { return reset_done_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& expected_state() const { return expected_state_; }
  nlohmann::json state() const;

 private:
  void sign_in();
  void submit(const nlohmann::json& message);
  void prepared(Prepared p);
  After joined(Joined j);

  PageWindow& page_;
  Deps deps_;
  Screen screen_;
  std::optional<std::string> message_;
  std::optional<std::string> expected_state_;
  std::optional<store_ffi::Session> session_;
  bool working_ = false;
  bool reset_ = false;
  bool reset_done_ = false;
  bool browser_ = false;
  bool clear_password_ = false;
};

}  // namespace veltrane::ui::setup
