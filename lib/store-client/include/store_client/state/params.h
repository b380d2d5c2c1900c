#pragma once

// The cluster parameters as the control plane sends them (text keys and values) over built-in
// defaults, and the six typed values the client works with.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace store_client {

// The store-record format version every file record this client writes carries.
inline constexpr std::uint8_t kStoreFormat = 5;

// An optional "+" and decimal digits only, without overflow; nullopt otherwise.
std::optional<std::uint64_t> parse_u64(std::string_view text);

class ClusterParams {
 public:
  ClusterParams() = default;
  explicit ClusterParams(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  // The sent value when it parses, else the built-in default, else 0. Never fails.
  std::uint64_t get(std::string_view key) const;
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

struct StoreParams {
  // Never zero: a sent 0 is taken as 1 ms.
  std::chrono::nanoseconds hedge = std::chrono::milliseconds(200);
  bool clay = false;
  // The low 8 bits of the sent values.
  std::uint8_t k = 8;
  std::uint8_t m = 6;
  std::uint8_t t = 2;
  std::uint8_t format = kStoreFormat;

  static StoreParams from(const ClusterParams& params);
  // Distinct failure domains a stripe's write quorum needs: k + t + 1.
  std::uint64_t quorum_domains() const { return std::uint64_t{k} + t + 1; }

  friend bool operator==(const StoreParams&, const StoreParams&) = default;
};

}  // namespace store_client
