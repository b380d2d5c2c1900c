#pragma once

// The current user's registry hive. Key paths use backslashes ("Software\\Classes\\veltrane");
// the empty value name is the key's default value.

#include <cstdint>
#include <string>
#include <vector>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

enum class ValueType : std::uint32_t { None = 0, String = 1, ExpandString = 2, Binary = 3, Dword = 4, Qword = 11 };

struct RegistryValue {
  ValueType type = ValueType::None;
  std::string text;                // String, ExpandString (UTF-8)
  std::uint64_t number = 0;        // Dword, Qword
  std::vector<std::uint8_t> bytes; // Binary
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;

  static RegistryValue string(std::string s) { return {ValueType::String, std::move(s), 0, {}}; }
  static RegistryValue dword(std::uint32_t v) { return {ValueType::Dword, {}, v, {}}; }
};

// Any thread. Failures are Win32 error codes: a missing key or value gives FILE_NOT_FOUND.
// Names compare without regard to ASCII case.
class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and its missing parents.
  virtual Result<void> create_key(const std::string& key) = 0;
  virtual Result<void> set_value(const std::string& key, const std::string& name, const RegistryValue& value) = 0;
  virtual Result<RegistryValue> value(const std::string& key, const std::string& name) = 0;
  // Direct subkey names, sorted without regard to case.
  virtual Result<std::vector<std::string>> subkeys(const std::string& key) = 0;
  // The key with everything below it.
  virtual Result<void> delete_tree(const std::string& key) = 0;
};

class RegistryWrapper : public Registry {
 public:
  explicit RegistryWrapper(Registry& target) : target_(target) {}
  Result<void> create_key(const std::string& key) override { return target_.create_key(key); }
  Result<void> set_value(const std::string& key, const std::string& name, const RegistryValue& v) override {
    return target_.set_value(key, name, v);
  }
  Result<RegistryValue> value(const std::string& key, const std::string& name) override {
    return target_.value(key, name);
  }
  Result<std::vector<std::string>> subkeys(const std::string& key) override { return target_.subkeys(key); }
  Result<void> delete_tree(const std::string& key) override { return target_.delete_tree(key); }

 private:
  Registry& target_;
};

}  // namespace veltrane::platform
