/*
 * Builds a one-line text for a value by appending to a single string buffer held in a DebugOut.
 * debug_text creates the buffer and passes the value to a compile-time dispatch, which either
 * writes the text itself or calls the type's own debug method with the same buffer. Nested values
 * recurse through that dispatch, so the output comes out in strict depth-first order.
 */
#pragma once

// The one single-line debug rendering used in log lines and error texts. A record lists its
// fields once, in declaration order:
//
//   void debug(DebugOut& out) const { out.record("Entry").field("k", k).field("name", name); }
//
// and `debug_text(x)` renders it. Variants use `out.unit("CasOk")`, `out.tuple("Snapshot", v)`.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store_core/bytes.h"

namespace store_core {

// Declared early because the concept below names it before its definition.
class DebugOut;

template <class T>
concept HasDebugMethod = requires(const T& v, DebugOut& o) { v.debug(o); };

template <class T>
concept HasDebugString = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

// A text between double quotes with the escapes of the debug form.
std::string debug_quote(std::string_view text);

class DebugOut {
 public:
  // Holds a reference to the DebugOut, so it must not outlive it. ShardPiece with shard 2, offset
  // 0 and length 64 gives `ShardPiece { shard: 2, offset: 0, length: 64 }`.
  class Record {
   public:
    template <class T>
    Record& field(std::string_view name, const T& value) {
      out_.s_ += first_ ? " { " : ", ";
      first_ = false;
      out_.s_ += name;
      out_.s_ += ": ";
      out_.value(value);
      return *this;
    }
    // In a chained call the temporary dies at the end of the statement, which places the closing
    // brace after the last field. A record without fields stays a bare name.
    ~Record() {
      if (!first_) out_.s_ += " }";
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

   private:
    friend class DebugOut;
    explicit Record(DebugOut& o) : out_(o) {}
    DebugOut& out_;
    bool first_ = true;
  };

  Record record(std::string_view name) {
    s_ += name;
    return Record(*this);
  }
  void unit(std::string_view name) { s_ += name; }
  template <class T>
  void tuple(std::string_view name, const T& v) {
    s_ += name;
    s_ += '(';
    value(v);
    s_ += ')';
  }
  void raw(std::string_view text) { s_ += text; }

  template <class T>
  void value(const T& v) {
    using U = std::remove_cvref_t<T>;
    // Branch order matters: a type's own rendering wins, bool precedes the integers it also counts
    // as, and strings precede the list fallback, which would print them character by character.
    if constexpr (HasDebugMethod<U>) {
      v.debug(*this);
    } else if constexpr (HasDebugString<U>) {
      s_ += v.debug();
    } else if constexpr (std::is_same_v<U, bool>) {
      s_ += v ? "true" : "false";
    } else if constexpr (std::is_same_v<U, uint128> || std::is_same_v<U, int128>) {
      s_ += int128_text(v);
    } else if constexpr (std::is_integral_v<U>) {
      // Byte-sized integers print as numbers, not characters.
      s_ += std::to_string(v);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      s_ += debug_quote(std::string_view(v));
    } else if constexpr (is_optional<U>::value) {
      if (!v) {
        s_ += "None";
      } else {
        s_ += "Some(";
        value(*v);
        s_ += ')';
      }
    } else if constexpr (is_pair<U>::value) {
      s_ += '(';
      value(v.first);
      s_ += ", ";
      value(v.second);
      s_ += ')';
    } else if constexpr (is_map<U>::value) {
      s_ += '{';
      bool first = true;
      for (const auto& [k, x] : v) {
        if (!first) s_ += ", ";
        first = false;
        value(k);
        s_ += ": ";
        value(x);
      }
      s_ += '}';
    } else if constexpr (requires { U::size; v.bytes; }) {
      // FixedBytes lands here and prints as decimal bytes, e.g. `[1, 255]`, not hex.
      list(v.bytes);
    } else {
      // Anything left must be iterable; a double or a plain enum fails to compile here.
      list(v);
    }
  }

  // Callable only on an rvalue, since it empties the buffer.
  std::string take() && { return std::move(s_); }
  const std::string& str() const { return s_; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};
  template <class T>
  struct is_pair : std::false_type {};
  template <class A, class B>
  struct is_pair<std::pair<A, B>> : std::true_type {};
  template <class T>
  struct is_map : std::false_type {};
  template <class K, class V, class C, class A>
  struct is_map<std::map<K, V, C, A>> : std::true_type {};

  template <class L>
  void list(const L& l) {
    s_ += '[';
    bool first = true;
    for (const auto& x : l) {
      if (!first) s_ += ", ";
      first = false;
      value(x);
    }
    s_ += ']';
  }

  static std::string int128_text(uint128 v);
  static std::string int128_text(int128 v);

  std::string s_;
};

template <class T>
std::string debug_text(const T& v) {
  DebugOut out;
  out.value(v);
  return std::move(out).take();
}

}  // namespace store_core
