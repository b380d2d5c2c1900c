// Edwards-curve arithmetic the libraries do not offer in the lenient form we need: whether a
// compressed point decompresses at all, and its Montgomery u-coordinate.
#include <gmp.h>

#include <optional>

#include "store_core/crypto.h"
#include "store_core/format.h"

namespace store_core {

namespace {

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

struct Field {
  Mpz p, d;
  Field() {
    mpz_ui_pow_ui(p.v, 2, 255);
    mpz_sub_ui(p.v, p.v, 19);
    Mpz t;
    mpz_set_ui(t.v, 121666);
    mpz_invert(d.v, t.v, p.v);
    mpz_mul_si(d.v, d.v, -121665);
    mpz_mod(d.v, d.v, p.v);
  }
};

const Field& field() {
  static const Field f;
  return f;
}

// y: the low 255 bits, reduced mod p (non-canonical encodings are accepted).
void load_y(const std::array<std::uint8_t, 32>& key, mpz_t y) {
  std::array<std::uint8_t, 32> b = key;
  b[31] &= 0x7f;
  mpz_import(y, 32, -1, 1, 0, 0, b.data());
  mpz_mod(y, y, field().p.v);
}

}  // namespace

// x² = (y² − 1) / (d·y² + 1) must have a root: the ratio is zero or a quadratic residue.
bool is_ed25519_point(const std::array<std::uint8_t, 32>& key) {
  const auto& f = field();
  Mpz y, u, v, t, e;
  load_y(key, y.v);
  mpz_mul(t.v, y.v, y.v);
  mpz_mod(t.v, t.v, f.p.v);
  mpz_sub_ui(u.v, t.v, 1);
  mpz_mod(u.v, u.v, f.p.v);
  mpz_mul(v.v, f.d.v, t.v);
  mpz_add_ui(v.v, v.v, 1);
  mpz_mod(v.v, v.v, f.p.v);
  if (mpz_sgn(u.v) == 0) return true;
  if (mpz_sgn(v.v) == 0) return false;
  mpz_invert(t.v, v.v, f.p.v);
  mpz_mul(t.v, t.v, u.v);
  mpz_mod(t.v, t.v, f.p.v);
  mpz_sub_ui(e.v, f.p.v, 1);
  mpz_fdiv_q_2exp(e.v, e.v, 1);
  mpz_powm(t.v, t.v, e.v, f.p.v);
  return mpz_cmp_ui(t.v, 1) == 0;
}

namespace crypto {

// u = (1 + y) / (1 − y); the identity (y = 1) maps to u = 0.
std::optional<PublicKey> ed25519_to_x25519(const PublicKey& key) {
  if (!is_ed25519_point(key)) return std::nullopt;
  const auto& f = field();
  Mpz y, num, den, u;
  load_y(key, y.v);
  mpz_add_ui(num.v, y.v, 1);
  mpz_ui_sub(den.v, 1, y.v);
  mpz_mod(den.v, den.v, f.p.v);
  if (mpz_sgn(den.v) == 0) {
    mpz_set_ui(u.v, 0);
  } else {
    mpz_invert(den.v, den.v, f.p.v);
    mpz_mul(u.v, num.v, den.v);
    mpz_mod(u.v, u.v, f.p.v);
  }
  PublicKey out{};
  std::size_t count = 0;
  mpz_export(out.data(), &count, -1, 1, 0, 0, u.v);
  return out;
}

}  // namespace crypto
}  // namespace store_core
