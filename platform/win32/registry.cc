/*
 * Stores typed values under HKEY_CURRENT_USER, taking and returning UTF-8 text while talking to
 * Windows in UTF-16. An operation that needs an open key opens it afresh and leaves closing to a
 * local guard, so no handle is shared between calls. Writing opens an existing key without making
 * one, so a new key has to be created before its first value is set. Values become raw bytes plus
 * a type number on the way in and are rebuilt from both on the way out. Failures carry the status
 * code that Windows returned together with the key or value concerned.
 */
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "veltrane/platform/win32.h"

namespace veltrane::platform::win32 {

namespace {

// Registry functions return their status instead of setting the last error, so the code is passed
// in here.
Error reg_error(LSTATUS code, const std::string& what) { return Error::system(static_cast<int>(code), what); }

// Owns one opened key for a scope, so the early error returns close it too.
class Key {
 public:
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // The opening call overwrites the handle without closing an earlier one, so use this once for
  // each guard.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

Result<void> Registry::create_key(const std::string& key) {
  Key k;
  // An existing key is opened rather than refused, so calling this twice for the same key succeeds
  // both times.
  auto rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "ключ не создан: " + key));
  return {};
}

Result<void> Registry::set_value(const std::string& key, const std::string& name, const RegistryValue& v) {
  Key k;
  auto rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_SET_VALUE, k.out());
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "ключ не открыт: " + key));
  std::wstring text;
  std::vector<BYTE> data;
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString: {
      text = widen(v.text);
      auto* p = reinterpret_cast<const BYTE*>(text.c_str());
      // The terminator is stored with the text: "ab" takes (2 + 1) * 2 = 6 bytes, and an empty
      // string still takes 2.
      data.assign(p, p + (text.size() + 1) * sizeof(wchar_t));
      break;
    }
    case ValueType::Dword: {
      DWORD d = static_cast<DWORD>(v.number);
      data.assign(reinterpret_cast<BYTE*>(&d), reinterpret_cast<BYTE*>(&d) + 4);
      break;
    }
    case ValueType::Qword: {
      std::uint64_t q = v.number;
      data.assign(reinterpret_cast<BYTE*>(&q), reinterpret_cast<BYTE*>(&q) + 8);
      break;
    }
    case ValueType::Binary: data.assign(v.bytes.begin(), v.bytes.end()); break;
    case ValueType::None: break;
  }
  // The enum is cast straight to the registry's type number, so its values must equal the REG_
  // constants; value() relies on the same match in reverse.
  rc = RegSetValueExW(k.get(), widen(name).c_str(), 0, static_cast<DWORD>(v.type), data.data(),
                      static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "значение не записано: " + name));
  return {};
}

Result<RegistryValue> Registry::value(const std::string& key, const std::string& name) {
  Key k;
  auto rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_READ, k.out());
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "ключ не открыт: " + key));
  auto wname = widen(name);
  std::vector<BYTE> buf(2048);
  DWORD type = 0, size = static_cast<DWORD>(buf.size());
  rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, buf.data(), &size);
  // When the first buffer is too small, the call has put the needed byte count in size. A
  // 5000-byte value fails at 2048, then is read into a buffer of exactly 5000. There is one retry,
  // so a value that grows in between comes back as an error.
  if (rc == ERROR_MORE_DATA) {
    buf.resize(size);
    rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, buf.data(), &size);
  }
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "значение не прочитано: " + name));
  buf.resize(size);
  RegistryValue out;
  out.type = static_cast<ValueType>(type);
  switch (out.type) {
    case ValueType::String:
    case ValueType::ExpandString: {
      // Stored strings may have no terminator or several, so the length comes from the byte count
      // and trailing NULs are stripped afterwards. An odd last byte is dropped: 7 bytes give 3
      // units.
      std::wstring w(reinterpret_cast<const wchar_t*>(buf.data()), buf.size() / sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.pop_back();
      out.text = narrow(w);
      break;
    }
    case ValueType::Dword: {
      DWORD d = 0;
      // Short data fills the low bytes and leaves the rest zero: the two bytes 34 12 read as
      // 0x1234. Longer data is cut at four.
      std::copy_n(buf.begin(), std::min<std::size_t>(4, buf.size()), reinterpret_cast<BYTE*>(&d));
      out.number = d;
      break;
    }
    case ValueType::Qword: {
      std::uint64_t q = 0;
      std::copy_n(buf.begin(), std::min<std::size_t>(8, buf.size()), reinterpret_cast<BYTE*>(&q));
      out.number = q;
      break;
    }
    // Types without a case of their own keep their type number and raw bytes.
    default: out.bytes.assign(buf.begin(), buf.end()); break;
  }
  return out;
}

Result<std::vector<std::string>> Registry::subkeys(const std::string& key) {
  Key k;
  auto rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_READ, k.out());
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "ключ не открыт: " + key));
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, which leaves room for the terminator.
    wchar_t name[256];
    // The call replaces the capacity with the length of the name, so it is set again on each
    // round.
    DWORD len = 256;
    rc = RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "подключи не перечислены: " + key));
    names.emplace_back(name, len);
  }
  // Enumeration promises no order; this one ignores case and does not depend on the user's locale.
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::vector<std::string> out;
  for (auto& n : names) out.push_back(narrow(n));
  return out;
}

Result<void> Registry::delete_tree(const std::string& key) {
  auto rc = RegDeleteTreeW(HKEY_CURRENT_USER, widen(key).c_str());
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error(rc, "ключ не удалён: " + key));
  // Some systems leave the emptied key itself behind.
  rc = RegDeleteKeyW(HKEY_CURRENT_USER, widen(key).c_str());
  // Not found is the usual outcome here, since the tree deletion has normally removed the key
  // already. A key missing from the start fails at the first call instead.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(reg_error(rc, "ключ не удалён: " + key));
  return {};
}

}  // namespace veltrane::platform::win32
