#pragma once

// Helpers for the protocol's enums held as std::variant: each alternative is a struct with
// `encode(Writer&)`, `static decode(Reader&)` and `debug(DebugOut&)`; the variant index on the
// wire is the alternative's position. `Box<T>` keeps a large payload out of line while staying
// a value (deep copy, equality of the pointee).

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "store_core/debug.h"
#include "store_core/format.h"

namespace store_proto {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  void encode(store_core::Writer& w) const { p_->encode(w); }
  static store_core::Decoded<Box> decode(store_core::Reader& r) {
    STORE_TRY(T v, T::decode(r));
    return Box(std::move(v));
  }
  void debug(store_core::DebugOut& out) const { out.value(*p_); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  // Empty only when moved from; such a Box may be copied, compared, assigned or destroyed.
  std::unique_ptr<T> p_;
};

// Writes the variant index, then the alternative's fields.
template <class V>
void encode_variant(store_core::Writer& w, const V& v) {
  w.index(static_cast<std::uint32_t>(v.index()));
  std::visit([&w](const auto& a) { a.encode(w); }, v);
}

namespace detail {
template <class V, std::size_t I>
store_core::Decoded<V> decode_alternative(store_core::Reader& r) {
  using A = std::variant_alternative_t<I, V>;
  auto a = A::decode(r);
  if (!a) return std::unexpected(a.error());
  return store_core::Decoded<V>(std::in_place, std::in_place_index<I>, std::move(*a));
}

template <class V, std::size_t... I>
store_core::Decoded<V> decode_at(store_core::Reader& r, std::uint32_t index, std::index_sequence<I...>) {
  using Fn = store_core::Decoded<V> (*)(store_core::Reader&);
  static constexpr Fn table[] = {&decode_alternative<V, I>...};
  return table[index](r);
}
}  // namespace detail

// Reads the variant index (an index the type lacks is Rejected), then that alternative.
template <class V>
store_core::Decoded<V> decode_variant(store_core::Reader& r) {
  constexpr std::size_t n = std::variant_size_v<V>;
  STORE_TRY(std::uint32_t index, r.index(static_cast<std::uint32_t>(n)));
  return detail::decode_at<V>(r, index, std::make_index_sequence<n>{});
}

template <class V>
void debug_variant(store_core::DebugOut& out, const V& v) {
  std::visit([&out](const auto& a) { a.debug(out); }, v);
}

// A literal usable as a template argument, for the names of unit alternatives.
template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// An alternative without fields: nothing on the wire beyond its index, its name as debug text.
template <Name N>
struct Unit {
  void encode(store_core::Writer&) const {}
  static store_core::Decoded<Unit> decode(store_core::Reader&) { return Unit{}; }
  void debug(store_core::DebugOut& out) const { out.unit(N.text); }
  friend constexpr bool operator==(const Unit&, const Unit&) = default;
  friend constexpr auto operator<=>(const Unit&, const Unit&) = default;
};

// A protocol enum wrapper: `struct X : VariantOf<X, A, B, C> { using VariantOf::VariantOf; };`
// gives construction from any alternative, encode/decode/debug and equality.
template <class Self, class... Alts>
struct VariantOf {
  using Value = std::variant<Alts...>;
  Value value;

  VariantOf() = default;
  template <class A>
    requires(std::is_constructible_v<Value, A &&> && !std::is_base_of_v<VariantOf, std::remove_cvref_t<A>>)
  VariantOf(A&& a) : value(std::forward<A>(a)) {}  // NOLINT: implicit by design

  template <class A>
  bool is() const { return std::holds_alternative<A>(value); }
  template <class A>
  const A* get_if() const { return std::get_if<A>(&value); }
  template <class A>
  A* get_if() { return std::get_if<A>(&value); }
  std::size_t index() const { return value.index(); }

  void encode(store_core::Writer& w) const { encode_variant(w, value); }
  static store_core::Decoded<Self> decode(store_core::Reader& r) {
    STORE_TRY(Value v, decode_variant<Value>(r));
    Self s;
    s.value = std::move(v);
    return s;
  }
  void debug(store_core::DebugOut& out) const { debug_variant(out, value); }

  friend bool operator==(const VariantOf& a, const VariantOf& b) { return a.value == b.value; }
  friend auto operator<=>(const VariantOf& a, const VariantOf& b)
    requires(std::three_way_comparable<Alts> && ...)
  {
    return a.value <=> b.value;
  }
};

}  // namespace store_proto
