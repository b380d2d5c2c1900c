#pragma once

// Field-level encoding by C++ type, for the protocol's common field kinds: text, bytes, bool,
// u8 (one raw byte), u16/u32/u64 (varints), Hash (raw 32), records with encode/decode, and
// options, lists and pairs of those. Key fields are not covered: a 32-byte array is a public key
// (length-prefixed) in one field and a raw value in another, so records write those by hand.
//
// `Tuple<"Name", T>` is an enum alternative with one unnamed field: Name(value).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store_core/debug.h"
#include "store_core/format.h"
#include "store_core/hash.h"
#include "store_proto/variant.h"

namespace store_proto::wire {

template <class T>
struct Field;

template <>
struct Field<std::string> {
  static void put(store_core::Writer& w, const std::string& v) { w.text(v); }
  static store_core::Decoded<std::string> get(store_core::Reader& r) { return r.text(); }
};
template <>
struct Field<store_core::Bytes> {
  static void put(store_core::Writer& w, const store_core::Bytes& v) { w.bytes(v); }
  static store_core::Decoded<store_core::Bytes> get(store_core::Reader& r) { return r.bytes(); }
};
template <>
struct Field<bool> {
  static void put(store_core::Writer& w, bool v) { w.boolean(v); }
  static store_core::Decoded<bool> get(store_core::Reader& r) { return r.boolean(); }
};
template <>
struct Field<std::uint8_t> {
  static void put(store_core::Writer& w, std::uint8_t v) { w.u8(v); }
  static store_core::Decoded<std::uint8_t> get(store_core::Reader& r) { return r.u8(); }
};
template <>
struct Field<std::uint16_t> {
  static void put(store_core::Writer& w, std::uint16_t v) { w.varint(v); }
  static store_core::Decoded<std::uint16_t> get(store_core::Reader& r) { return r.u16(); }
};
template <>
struct Field<std::uint32_t> {
  static void put(store_core::Writer& w, std::uint32_t v) { w.varint(v); }
  static store_core::Decoded<std::uint32_t> get(store_core::Reader& r) { return r.u32(); }
};
template <>
struct Field<std::uint64_t> {
  static void put(store_core::Writer& w, std::uint64_t v) { w.varint(v); }
  static store_core::Decoded<std::uint64_t> get(store_core::Reader& r) { return r.u64(); }
};
template <>
struct Field<store_core::Hash> {
  static void put(store_core::Writer& w, const store_core::Hash& v) { w.fixed(v); }
  static store_core::Decoded<store_core::Hash> get(store_core::Reader& r) { return r.fixed_id<store_core::Hash>(); }
};
template <class T>
  requires requires(const T& v, store_core::Writer& w, store_core::Reader& r) {
    v.encode(w);
    T::decode(r);
  }
struct Field<T> {
  static void put(store_core::Writer& w, const T& v) { v.encode(w); }
  static store_core::Decoded<T> get(store_core::Reader& r) { return T::decode(r); }
};
template <class T>
struct Field<std::optional<T>> {
  static void put(store_core::Writer& w, const std::optional<T>& v) {
    w.option(v, [](store_core::Writer& ww, const T& x) { Field<T>::put(ww, x); });
  }
  static store_core::Decoded<std::optional<T>> get(store_core::Reader& r) {
    return r.option([](store_core::Reader& rr) { return Field<T>::get(rr); });
  }
};
template <class T>
struct Field<std::vector<T>> {
  static void put(store_core::Writer& w, const std::vector<T>& v) {
    w.list(v, [](store_core::Writer& ww, const T& x) { Field<T>::put(ww, x); });
  }
  static store_core::Decoded<std::vector<T>> get(store_core::Reader& r) {
    return r.list([](store_core::Reader& rr) { return Field<T>::get(rr); });
  }
};
template <class A, class B>
struct Field<std::pair<A, B>> {
  static void put(store_core::Writer& w, const std::pair<A, B>& v) {
    Field<A>::put(w, v.first);
    Field<B>::put(w, v.second);
  }
  static store_core::Decoded<std::pair<A, B>> get(store_core::Reader& r) {
    STORE_TRY(A a, Field<A>::get(r));
    STORE_TRY(B b, Field<B>::get(r));
    return std::pair<A, B>(std::move(a), std::move(b));
  }
};

template <class T>
void put(store_core::Writer& w, const T& v) {
  Field<T>::put(w, v);
}
template <class T>
store_core::Decoded<T> get(store_core::Reader& r) {
  return Field<T>::get(r);
}

}  // namespace store_proto::wire

namespace store_proto {

// An enum alternative with one unnamed field, shown as Name(value).
template <Name N, class T>
struct Tuple {
  T value{};

  void encode(store_core::Writer& w) const { wire::put(w, value); }
  static store_core::Decoded<Tuple> decode(store_core::Reader& r) {
    STORE_TRY(T v, wire::get<T>(r));
    return Tuple{std::move(v)};
  }
  void debug(store_core::DebugOut& out) const { out.tuple(N.text, value); }
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

}  // namespace store_proto
