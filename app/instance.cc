/*
 * Lets one running program receive the arguments of later launches. Whoever can listen on the
 * channel becomes the first instance and reads messages on a detached thread; whoever cannot sends
 * its argument there instead. Received text goes on only through the post callback, which runs on
 * that thread.
 */
#include "veltrane/app/instance.h"

#include <system_error>

#include "store_core/log.h"
#include "veltrane/platform/environment.h"
#include "veltrane/threads.h"

namespace veltrane::instance {

namespace log = store_core::log;
using Kind = platform::Error::Kind;

// Returns only once accept reports Closed; other failures are logged and the loop goes on.
// Connections are read one after another, so a silent sender delays the next by up to the read
// limit.
void serve(platform::InstanceListener& listener, const Post& post, const Settings& settings) {
  for (;;) {
    auto connection = listener.accept();
    if (!connection) {
      const auto& e = connection.error();
      if (e.kind() == Kind::Closed) return;
      if (e.kind() == Kind::Recreate) {
        log::error(kTarget, "канал не пересоздан: " + e.display());
        // Without a pause, an accept that keeps failing at once would spin this thread.
        settings.sleep(settings.recreate_pause);
      } else {
        log::warn(kTarget, "канал: соединение не принято: " + e.display());
        settings.sleep(settings.accept_pause);
      }
      continue;
    }
    auto bytes = (*connection)->read_all(settings.max_message, settings.read_limit);
    connection->reset();
    if (!bytes) {
      if (bytes.error().kind() == Kind::Timeout) log::warn(kTarget, "канал: сообщение не пришло вовремя");
      else log::warn(kTarget, "канал: чтение: " + bytes.error().display());
      continue;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!platform::valid_utf8(text)) {
      log::warn(kTarget, "канал: сообщение не UTF-8");
      continue;
    }
    // A loop that has ended takes nothing; the argument is dropped without a word.
    post(std::move(text));
  }
}

std::expected<Acquired, std::string> acquire(platform::InstanceChannel& channel, std::string_view argument, Post post,
                                             const Settings& settings) {
  auto listener = channel.listen();
  if (listener) {
    // Shared by the thread and the caller, so the listener lives until both have let go.
    std::shared_ptr<platform::InstanceListener> held = std::move(*listener);
    try {
      threads::spawn("instance", [held, post = std::move(post), settings] { serve(*held, post, settings); }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return Acquired{Outcome::First, std::move(held)};
  }
  log::debug(kTarget, "канал занят: " + listener.error().display());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(argument.data()), argument.size());
  std::string last;
  // The pause falls only between tries: with 3 attempts there are three sends and two pauses.
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    if (attempt > 0) settings.sleep(settings.attempt_pause);
    auto sent = channel.send(bytes);
    if (sent) return Acquired{Outcome::AlreadyRunning, nullptr};
    // Connected, then the write failed: that error is the outcome, not a reason to connect again.
    if (sent.error().kind() == Kind::Closed) return std::unexpected(sent.error().display());
    last = sent.error().display();
  }
  return std::unexpected("первый экземпляр не ответил: " + last);
}

}  // namespace veltrane::instance
