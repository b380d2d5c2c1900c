/*
 * Builds Error values whose text joins the caller's words with the failing code, and prints them
 * for debugging. system adds the platform's message for the code, while hresult and status add the
 * code in hex. An empty what leaves out the separator too.
 */
#include "veltrane/platform/error.h"

#include <cstdio>
#include <cstring>

namespace veltrane::platform {

namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

#ifdef _WIN32
std::string system_message(int code);  // win32/text.cc
#else
static std::string system_message(int code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  // Copied into the returned string before buf goes away, as s may point into it.
  return s;
}
#endif

Error Error::system(int code, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += system_message(code);
  return {Kind::System, static_cast<std::uint32_t>(code), std::move(text)};
}

Error Error::hresult(std::uint32_t hr, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  // For example, hr 0x80070002 with what "x" gives "x: HRESULT 0x80070002".
  text += "HRESULT " + hex(hr);
  return {Kind::HResult, hr, std::move(text)};
}

Error Error::status(std::uint32_t nt, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += "NTSTATUS " + hex(nt);
  return {Kind::Status, nt, std::move(text)};
}

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::System: return "System";
    case Error::Kind::HResult: return "HResult";
    case Error::Kind::Status: return "Status";
    case Error::Kind::Busy: return "Busy";
    case Error::Kind::Refused: return "Refused";
    case Error::Kind::Timeout: return "Timeout";
    case Error::Kind::Closed: return "Closed";
    case Error::Kind::Unsupported: return "Unsupported";
    case Error::Kind::Recreate: return "Recreate";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

// A Busy error with code 11 and text "x" prints as Busy(0x0000000B, "x"); quotes inside the text
// are not escaped.
std::string Error::debug() const {
  return std::string(kind_name(kind_)) + "(" + hex(code_) + ", \"" + text_ + "\")";
}

}  // namespace veltrane::platform
