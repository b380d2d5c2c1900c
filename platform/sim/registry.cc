/*
 * Keeps a simulated registry as a tree of keys in one JSON file, registry.json under the state
 * directory. The operations hold the mutex for their whole run and work inside an edit_json
 * callback, where find walks from the root to the node of a backslash-separated path. The
 * callbacks return true when they changed the document, false when they only read it or had
 * nothing to change, and an error when a key or value is missing. Only create_key makes keys;
 * set_value needs its key to be there already.
 */
#include <algorithm>
#include <cctype>

#include "json_store.h"
#include "posix.h"
#include "veltrane/platform/constants.h"
#include "veltrane/platform/sim.h"

// Each key is {"name", "values": {folded name: {"name", "type", ...}}, "keys": {folded name: key}};
// folded names make lookups case-insensitive and keep subkeys sorted.

namespace veltrane::platform::sim {

using nlohmann::json;

namespace {

// Works byte by byte. The cast to unsigned char matters: a UTF-8 byte above 0x7F could otherwise
// reach tolower as a negative number, which is undefined.
std::string fold(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

Error not_found(const std::string& what) {
  return {Error::Kind::System, win32_error::FILE_NOT_FOUND, "не найдено в реестре: " + what};
}

// The node of `key`, created on the way when `create` is set; null when missing.
json* find(json& doc, const std::string& key, bool create) {
  json* node = &doc;
  // A null document has nothing stored yet: a lookup reports the key as missing, and even the root
  // node is made only by a creating call.
  if (node->is_null()) {
    if (!create) return nullptr;
    *node = json{{"name", ""}, {"values", json::object()}, {"keys", json::object()}};
  }
  for (auto& part : split_key(key)) {
    auto& keys = (*node)["keys"];
    auto f = fold(part);
    auto it = keys.find(f);
    if (it == keys.end()) {
      if (!create) return nullptr;
      // Keeps the spelling of the first creation; a later Software or SOFTWARE folds to the same
      // entry and leaves the name alone.
      keys[f] = json{{"name", part}, {"values", json::object()}, {"keys", json::object()}};
      it = keys.find(f);
    }
    node = &*it;
  }
  return node;
}

}  // namespace

Registry::Registry(std::filesystem::path state_dir) : file_(std::move(state_dir) / "registry.json") {}

Result<void> Registry::create_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  return edit_json(file_, [&](json& doc) -> Result<bool> {
    // Asked before the creating call, after which the key would be found every time.
    bool existed = find(doc, key, false) != nullptr;
    find(doc, key, true);
    return !existed;
  });
}

Result<void> Registry::set_value(const std::string& key, const std::string& name, const RegistryValue& v) {
  std::lock_guard lock(mutex_);
  return edit_json(file_, [&](json& doc) -> Result<bool> {
    json* node = find(doc, key, false);
    if (!node) return std::unexpected(not_found(key));
    json entry{{"name", name}, {"type", static_cast<std::uint32_t>(v.type)}};
    switch (v.type) {
      case ValueType::String:
      case ValueType::ExpandString: entry["text"] = v.text; break;
      // Keeps the low 32 bits: 0x100000005 is stored as 5.
      case ValueType::Dword: entry["number"] = v.number & 0xFFFFFFFFu; break;
      case ValueType::Qword: entry["number"] = v.number; break;
      case ValueType::Binary: entry["bytes"] = v.bytes; break;
      case ValueType::None: break;
    }
    (*node)["values"][fold(name)] = std::move(entry);
    return true;
  });
}

Result<RegistryValue> Registry::value(const std::string& key, const std::string& name) {
  std::lock_guard lock(mutex_);
  RegistryValue out;
  auto r = edit_json(file_, [&](json& doc) -> Result<bool> {
    json* node = find(doc, key, false);
    if (!node) return std::unexpected(not_found(key));
    auto& values = (*node)["values"];
    auto it = values.find(fold(name));
    if (it == values.end()) return std::unexpected(not_found(key + "\\" + name));
    out.type = static_cast<ValueType>(it->value("type", 0u));
    // set_value writes at most one of these three fields, chosen by type; the others keep their
    // defaults.
    if (it->contains("text")) out.text = (*it)["text"].get<std::string>();
    if (it->contains("number")) out.number = (*it)["number"].get<std::uint64_t>();
    if (it->contains("bytes")) out.bytes = (*it)["bytes"].get<std::vector<std::uint8_t>>();
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<std::string>> Registry::subkeys(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto r = edit_json(file_, [&](json& doc) -> Result<bool> {
    json* node = find(doc, key, false);
    if (!node) return std::unexpected(not_found(key));
    for (auto& [folded, child] : (*node)["keys"].items()) out.push_back(child["name"].get<std::string>());
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<void> Registry::delete_tree(const std::string& key) {
  std::lock_guard lock(mutex_);
  return edit_json(file_, [&](json& doc) -> Result<bool> {
    auto parts = split_key(key);
    if (parts.empty()) return std::unexpected(Error(Error::Kind::System, win32_error::ACCESS_DENIED, "корень реестра не удаляется"));
    auto last = parts.back();
    parts.pop_back();
    std::string parent;
    for (auto& p : parts) parent += p + "\\";
    json* node = find(doc, parent, false);
    if (!node || !(*node)["keys"].contains(fold(last))) return std::unexpected(not_found(key));
    (*node)["keys"].erase(fold(last));
    return true;
  });
}

}  // namespace veltrane::platform::sim
