/*
 * Encodes text as a QR symbol through libqrencode and returns its width with one byte per module,
 * 0 or 1, row by row.
 */
#include "store_ffi/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace store_ffi {

namespace {

class LibQrEncoder final : public QrEncoder {
 public:
  std::expected<QrCode, SessionError> encode(std::string_view text) const override {
    // The library reads a C string and would stop at an embedded NUL, encoding only part of the
    // text.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(SessionError::internal("QR: NUL в тексте"));
    const std::string z(text);
    // Cleared so that a failure without a system cause isn't reported with a stale errno.
    errno = 0;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                         &QRcode_free);
    if (!code)
      return std::unexpected(SessionError::internal("QR: " + std::string(errno ? std::strerror(errno) : "не кодируется")));
    QrCode out;
    out.width = static_cast<std::uint32_t>(code->width);
    // Widened before multiplying; a width of 21 gives 441 modules.
    const std::size_t n = std::size_t{out.width} * out.width;
    out.modules.resize(n);
    // Bit 0 of each byte is the module's colour; the others are the encoder's own marks.
    for (std::size_t i = 0; i < n; ++i) out.modules[i] = code->data[i] & 1;
    return out;
  }
};

}  // namespace

const QrEncoder& default_qr_encoder() {
  static const LibQrEncoder encoder;
  return encoder;
}

}  // namespace store_ffi
