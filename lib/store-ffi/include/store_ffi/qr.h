#pragma once

// The QR symbol of a text, behind an interface so tests can fail the encoder.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store_ffi/error.h"

namespace store_ffi {

struct QrCode {
  std::uint32_t width = 0;
  // width × width modules, row by row: 1 dark, 0 light.
  std::vector<std::uint8_t> modules;
};

class QrEncoder {
 public:
  virtual ~QrEncoder() = default;
  // The smallest symbol at error-correction level M, modes chosen by the encoder; a text that
  // does not fit is Internal with the encoder's message. Any thread.
  virtual std::expected<QrCode, SessionError> encode(std::string_view text) const = 0;
};

// libqrencode.
const QrEncoder& default_qr_encoder();

}  // namespace store_ffi
