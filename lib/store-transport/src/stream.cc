/*
 * Turns transport errors into text, one form for display and one for debugging, and holds default
 * bodies for the composite operations of Stream. Each composite is built on a simpler call:
 * read_parts on read_exact, write_copy on write_all, write_held_runs on write_held, so a transport
 * that implements those calls gets the composites with them. read_parts and write_held_runs work
 * strictly in order and stop at the first error.
 */
#include "store_transport/stream.h"

#include <fmt/format.h>

#include "store_core/debug.h"

namespace store_transport {

namespace {

std::string_view kind_name(TransportError::Kind k) {
  switch (k) {
    case TransportError::Kind::Timeout:
      return "Timeout";
    case TransportError::Kind::Cancelled:
      return "Cancelled";
    case TransportError::Kind::Closed:
      return "Closed";
    case TransportError::Kind::Reset:
      return "Reset";
    case TransportError::Kind::EarlyEnd:
      return "EarlyEnd";
    case TransportError::Kind::Refused:
      return "Refused";
    case TransportError::Kind::Unreachable:
      return "Unreachable";
    case TransportError::Kind::Protocol:
      return "Protocol";
    case TransportError::Kind::Internal:
      return "Internal";
  }
  // Reached only by a value outside the enumerators, which then reads as Internal, just as in
  // display().
  return "Internal";
}

std::string with_text(std::string_view head, const std::string& text) {
  if (text.empty()) return std::string(head);
  return fmt::format("{}: {}", head, text);
}

}  // namespace

// The kind decides which field is shown: Reset prints value_ as a code, EarlyEnd prints it as a
// byte count, Cancelled shows neither field, and the rest append text_ when it is not empty.
std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Timeout:
      return with_text("таймаут", text_);
    case Kind::Cancelled:
      return "операция отменена";
    case Kind::Closed:
      return with_text("соединение закрыто", text_);
    case Kind::Reset:
      return fmt::format("поток сброшен, код {}", value_);
    case Kind::EarlyEnd:
      return fmt::format("поток кончился раньше времени: получено {} байт", value_);
    case Kind::Refused:
      return with_text("соединение отклонено", text_);
    case Kind::Unreachable:
      return with_text("узел недоступен", text_);
    case Kind::Protocol:
      return with_text("нарушение протокола", text_);
    case Kind::Internal:
      return with_text("внутренняя ошибка транспорта", text_);
  }
  return with_text("внутренняя ошибка транспорта", text_);
}

std::string TransportError::debug() const {
  store_core::DebugOut out;
  out.record(fmt::format("TransportError::{}", kind_name(kind_))).field("text", text_).field("value", value_);
  return std::move(out).take();
}

asio::awaitable<Result<void>> Stream::read_parts(std::span<const std::span<std::uint8_t>> parts) {
  std::uint64_t before = 0;
  for (const auto part : parts) {
    auto read = co_await read_exact(part);
    if (!read) {
      const TransportError& e = read.error();
      // read_exact counts only the bytes of its own part, so the full parts before it are added.
      // With parts of 4 and 8 bytes and an end 3 bytes into the second, the error carries 4 + 3 =
      // 7.
      if (e.kind() == TransportError::Kind::EarlyEnd) {
        co_return std::unexpected(TransportError(e.kind(), e.text(), before + e.value()));
      }
      co_return std::unexpected(e);
    }
    before += part.size();
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::write_copy(std::shared_ptr<const void> owner, ByteSpan data) {
  auto writing = write_all(data);
  auto wrote = co_await std::move(writing);
  // The coroutine holds owner across the wait, so the memory behind data outlives the write; it is
  // let go once the result is known, on failure too.
  owner.reset();
  co_return wrote;
}

asio::awaitable<Result<std::size_t>> Stream::reserve_send(std::size_t want, std::size_t least) {
  (void)least;
  // Grants the whole request at once without suspending, so least has no effect here.
  co_return want;
}

asio::awaitable<Result<void>> Stream::write_held_runs(std::shared_ptr<const void> owner,
                                                     std::span<const ByteSpan> runs) {
  for (const ByteSpan run : runs) {
    // Every run shares the same owner. The runs array itself is only viewed, so the caller must
    // keep it alive until this coroutine ends.
    auto writing = write_held(owner, run);
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return std::unexpected(wrote.error());
  }
  co_return Result<void>{};
}

}  // namespace store_transport
