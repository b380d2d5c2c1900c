#pragma once

// Field-level encoding by C++ type, and records generated from one list of their fields.
//
// By type (`Field<T>`): text, bytes, bool, u8 (one raw byte), u16/u32/u64 (varints), Hash and
// byte arrays (raw, no length), records with encode/decode, and options, lists, sets, maps and
// pairs of those. A public key is a 32-byte array too but goes length-prefixed, so its fields
// say so with `key` (`Key<T>`: the key, an option of one, or a pair whose first is one).
//
// A record lists its fields once, in wire order:
//
//   struct Device {
//     PeerId device;
//     PublicKey user{};
//
//     static constexpr auto fields = wire::fields(wire::field("device", &Device::device),
//                                               wire::key("user", &Device::user));
//     STORE_PROTO_RECORD(Device);
//   };
//
// and its source file defines the bodies with STORE_PROTO_RECORD_BODIES(Device): the fields in
// order on the wire, and "Device { device: …, user: … }" as debug text. STORE_PROTO_TUPLE_BODIES
// gives "Name(a, b)" instead; STORE_PROTO_CODEC / STORE_PROTO_CODEC_BODIES give encode and
// decode only, for records with a debug form of their own or none.
//
// `Tuple<"Name", T>` is an enum alternative with one unnamed field: Name(value).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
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
template <std::size_t N>
struct Field<std::array<std::uint8_t, N>> {
  static void put(store_core::Writer& w, const std::array<std::uint8_t, N>& v) { w.fixed(v); }
  static store_core::Decoded<std::array<std::uint8_t, N>> get(store_core::Reader& r) { return r.fixed<N>(); }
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
// A count, then the elements; a repeated element collapses.
template <class T>
struct Field<std::set<T>> {
  static void put(store_core::Writer& w, const std::set<T>& v) {
    w.size(v.size());
    for (const auto& x : v) Field<T>::put(w, x);
  }
  static store_core::Decoded<std::set<T>> get(store_core::Reader& r) {
    STORE_TRY(std::uint64_t count, r.size());
    std::set<T> out;
    for (std::uint64_t i = 0; i < count; ++i) {
      STORE_TRY(T x, Field<T>::get(r));
      out.insert(std::move(x));
    }
    return out;
  }
};
// A count, then key and value of each entry in key order; a repeated key keeps the later value.
template <class K, class V>
struct Field<std::map<K, V>> {
  static void put(store_core::Writer& w, const std::map<K, V>& v) {
    w.size(v.size());
    for (const auto& [k, x] : v) {
      Field<K>::put(w, k);
      Field<V>::put(w, x);
    }
  }
  static store_core::Decoded<std::map<K, V>> get(store_core::Reader& r) {
    STORE_TRY(std::uint64_t count, r.size());
    std::map<K, V> out;
    for (std::uint64_t i = 0; i < count; ++i) {
      STORE_TRY(K k, Field<K>::get(r));
      STORE_TRY(V x, Field<V>::get(r));
      out.insert_or_assign(std::move(k), std::move(x));
    }
    return out;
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

using KeyBytes = std::array<std::uint8_t, 32>;

// Public-key fields: length-prefixed 32 bytes, point-checked on reading.
template <class T>
struct Key;
template <>
struct Key<KeyBytes> {
  static void put(store_core::Writer& w, const KeyBytes& v) { w.public_key(v); }
  static store_core::Decoded<KeyBytes> get(store_core::Reader& r) { return r.public_key(); }
};
template <class T>
struct Key<std::optional<T>> {
  static void put(store_core::Writer& w, const std::optional<T>& v) {
    w.option(v, [](store_core::Writer& ww, const T& x) { Key<T>::put(ww, x); });
  }
  static store_core::Decoded<std::optional<T>> get(store_core::Reader& r) {
    return r.option([](store_core::Reader& rr) { return Key<T>::get(rr); });
  }
};
// A key, then a value by its type (a share cursor: owner, id).
template <class B>
struct Key<std::pair<KeyBytes, B>> {
  using Value = std::pair<KeyBytes, B>;
  static void put(store_core::Writer& w, const Value& v) {
    Key<KeyBytes>::put(w, v.first);
    Field<B>::put(w, v.second);
  }
  static store_core::Decoded<Value> get(store_core::Reader& r) {
    STORE_TRY(KeyBytes k, Key<KeyBytes>::get(r));
    STORE_TRY(B b, Field<B>::get(r));
    return Value(k, std::move(b));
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

// ---- records from a field list ----

// One field of record C: its debug name, the member, and the codec that writes it.
template <class C, class T, class Codec>
struct Member {
  std::string_view name;
  T C::*ptr;
};

template <class C, class T>
constexpr Member<C, T, Field<T>> field(std::string_view name, T C::*ptr) {
  return {name, ptr};
}
template <class C, class T>
constexpr Member<C, T, Key<T>> key(std::string_view name, T C::*ptr) {
  return {name, ptr};
}

// The field list of a record: a light tuple, cheap to instantiate in every file that includes
// the record.
template <std::size_t I, class M>
struct Slot {
  M m;
};
template <class Seq, class... M>
struct FieldList;
template <std::size_t... I, class... M>
struct FieldList<std::index_sequence<I...>, M...> : Slot<I, M>... {
  static constexpr std::size_t size = sizeof...(M);
};
template <class... M>
constexpr FieldList<std::index_sequence_for<M...>, M...> fields(M... m) {
  return {{m}...};
}
template <std::size_t I, class M>
constexpr const M& get(const Slot<I, M>& s) {
  return s.m;
}

namespace detail {
template <class M>
struct CodecOf;
template <class C, class T, class Codec>
struct CodecOf<Member<C, T, Codec>> {
  using type = Codec;
};
template <class M>
using codec_of = typename CodecOf<std::remove_cvref_t<M>>::type;

template <class T, std::size_t... I>
void encode_at(store_core::Writer& w, const T& x, std::index_sequence<I...>) {
  (codec_of<decltype(wire::get<I>(T::fields))>::put(w, x.*wire::get<I>(T::fields).ptr), ...);
}

template <class T, std::size_t I>
bool decode_one(store_core::Reader& r, T& x, store_core::EncodingError& error) {
  constexpr auto& m = wire::get<I>(T::fields);
  auto v = codec_of<decltype(m)>::get(r);
  if (!v) {
    error = v.error();
    return false;
  }
  x.*m.ptr = std::move(*v);
  return true;
}

template <class T, std::size_t... I>
bool decode_at(store_core::Reader& r, T& x, store_core::EncodingError& error, std::index_sequence<I...>) {
  return (decode_one<T, I>(r, x, error) && ...);
}

template <class T, std::size_t... I>
void debug_at(store_core::DebugOut::Record& record, const T& x, std::index_sequence<I...>) {
  (record.field(wire::get<I>(T::fields).name, x.*wire::get<I>(T::fields).ptr), ...);
}

template <class T, std::size_t... I>
void tuple_at(store_core::DebugOut& out, const T& x, std::index_sequence<I...>) {
  ((out.raw(I == 0 ? "" : ", "), out.value(x.*wire::get<I>(T::fields).ptr)), ...);
}

template <class T>
using indices = std::make_index_sequence<std::remove_cvref_t<decltype(T::fields)>::size>;
}  // namespace detail

// The first `Count` fields of `x`, in order (the fields a signature covers, for one).
template <std::size_t Count, class T>
void encode_first(store_core::Writer& w, const T& x) {
  detail::encode_at(w, x, std::make_index_sequence<Count>{});
}

template <class T>
void encode_fields(store_core::Writer& w, const T& x) {
  detail::encode_at(w, x, detail::indices<T>{});
}

// Reads the fields in order; the first that fails ends the record with its error.
template <class T>
store_core::Decoded<T> decode_fields(store_core::Reader& r) {
  T x;
  store_core::EncodingError error = store_core::EncodingError::Kind::InputTooShort;
  if (!detail::decode_at(r, x, error, detail::indices<T>{})) return std::unexpected(error);
  return x;
}

// Name { a: …, b: … }
template <class T>
void debug_record(store_core::DebugOut& out, std::string_view name, const T& x) {
  auto record = out.record(name);
  detail::debug_at(record, x, detail::indices<T>{});
}

// Name(a, b)
template <class T>
void debug_tuple(store_core::DebugOut& out, std::string_view name, const T& x) {
  out.raw(name);
  out.raw("(");
  detail::tuple_at(out, x, detail::indices<T>{});
  out.raw(")");
}

}  // namespace store_proto::wire

// Declares a record's encode, decode, debug and equality; the bodies come from its `fields`.
#define STORE_PROTO_RECORD(T)                                         \
  void encode(::store_core::Writer& w) const;                         \
  static ::store_core::Decoded<T> decode(::store_core::Reader& r);    \
  void debug(::store_core::DebugOut& out) const;                      \
  friend bool operator==(const T&, const T&) = default

// Declares encode and decode only.
#define STORE_PROTO_CODEC(T)                  \
  void encode(::store_core::Writer& w) const; \
  static ::store_core::Decoded<T> decode(::store_core::Reader& r)

// In the record's namespace in its source file: the bodies from `fields`.
#define STORE_PROTO_CODEC_BODIES(T)                                                                          \
  void T::encode(::store_core::Writer& w) const { ::store_proto::wire::encode_fields(w, *this); }           \
  ::store_core::Decoded<T> T::decode(::store_core::Reader& r) { return ::store_proto::wire::decode_fields<T>(r); }
#define STORE_PROTO_RECORD_BODIES(T) \
  STORE_PROTO_CODEC_BODIES(T)        \
  void T::debug(::store_core::DebugOut& out) const { ::store_proto::wire::debug_record(out, #T, *this); }
#define STORE_PROTO_TUPLE_BODIES(T) \
  STORE_PROTO_CODEC_BODIES(T)       \
  void T::debug(::store_core::DebugOut& out) const { ::store_proto::wire::debug_tuple(out, #T, *this); }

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
