#pragma once

// The rename bookkeeping of the sync root's callbacks: what a rename asks of the server, the
// renames the server acknowledged until their completion claims them, and the versions this
// device's own moves gave an item.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "veltrane/sync/sync.h"

namespace veltrane::sync::filter {

inline constexpr std::string_view kTarget = "Veltrane::sync::filter";

// What a rename inside the root asks of the server: a new parent only when the folder changed,
// a new name only when the name changed.
struct RenameChange {
  std::optional<std::string> new_parent;
  std::optional<std::string> new_name;
  friend bool operator==(const RenameChange&, const RenameChange&) = default;
};
RenameChange rename_change(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::string_view target_parent_id);

// The server's records of acknowledged renames, by target path, until their completion claims
// them. A second rename onto one target replaces the first record.
class PendingRenames {
 public:
  using Clock = std::chrono::steady_clock;
  // A rename the system has not been answered for yet, or a test's record.
  void put(const std::filesystem::path& target, Item record);
  // The server took the move of `source`: from `at` on, the completion has a bounded time.
  void acknowledge(const std::filesystem::path& target, const std::filesystem::path& source, Item record,
                   Clock::time_point at);
  std::optional<Item> take(const std::filesystem::path& target);
  // A rename of the item `id` onto `target` is on its way: the system moves the file once the
  // callback has answered.
  bool holds(const std::filesystem::path& target, const std::string& id) const;
  std::size_t size() const;

  // An acknowledged rename no completion claimed.
  struct Unclaimed {
    std::filesystem::path target;
    std::filesystem::path source;
    Item record;
  };
  // The acknowledged renames below `root` made before `before`, to be settled. Their entries stay,
  // no longer acknowledged, so that the remote thread still leaves the item alone, until
  // settled() drops them.
  std::vector<Unclaimed> take_unclaimed(const std::filesystem::path& root, Clock::time_point before);
  // The rename of `id` onto `target` is settled: its entry goes, unless a new rename replaced it.
  void settled(const std::filesystem::path& target, const std::string& id);
  // When the oldest acknowledged rename below `root` was made.
  std::optional<Clock::time_point> oldest(const std::filesystem::path& root) const;

 private:
  struct Entry {
    std::filesystem::path target;
    std::filesystem::path source;
    Item record;
    std::optional<Clock::time_point> acknowledged;
    bool settling = false;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> records_;
};

// The versions this device's own moves gave an item, while its placeholder may not show them
// yet: a rename or delete raised before a completion rewrote the identity carries older ones,
// and a feed record read before a move is older than what the device holds. A move stands in
// for the item's versions only until its echo is seen or its keep time has passed: another
// device may restore the very versions it replaced (a rename back gives the old ones again).
class OwnMoves {
 public:
  using Clock = std::chrono::steady_clock;
  // A move sent with the versions `sent` was answered with `record` at `now`; it stands in for
  // the item for `keep` at most. Entries past their keep time go at every look.
  void moved(const PlaceholderIdentity& sent, const Item& record, Clock::time_point now, Clock::duration keep);
  // The versions to try for a placeholder showing `identity`, the likelier first. One this
  // device's moves replaced gives the last move's too: before its echo that one first, after it
  // second (the placeholder may still lag). Anything else gives the identity alone.
  std::vector<PlaceholderIdentity> candidates(const PlaceholderIdentity& identity, Clock::time_point now = Clock::now());
  // The first candidate.
  PlaceholderIdentity newest(const PlaceholderIdentity& identity, Clock::time_point now = Clock::now());
  // The record, read from the server at `read_at`, shows versions this device's moves have
  // replaced, and it was read before the last of them: applying it would undo that move. A record
  // read after the last move, or showing its versions, is its echo: the server's word on the
  // item from then on. Called by the one thread that applies server records.
  bool replaced(const Item& record, Clock::time_point read_at, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    PlaceholderIdentity latest;
    std::vector<PlaceholderIdentity> replaced;
    Clock::time_point at;
    Clock::time_point until;
    bool echoed = false;
  };
  // The item's entry while it is kept; an expired one goes. Under mu_.
  Entry* live(const std::string& id, Clock::time_point now);
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};
// The rename bookkeeping of one engine. Its context holds it, so that two engines in one process
// never take each other's renames for their own.
struct RenameState {
  // The server's records of acknowledged renames.
  PendingRenames pending;
  // The entries a user removes or moves out of the folder, by path, while their server delete
  // runs: the remote thread leaves them to the system.
  PendingRenames leaving;
  OwnMoves own_moves;
};

}  // namespace veltrane::sync::filter
