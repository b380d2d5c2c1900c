#pragma once

// Which entries of a listing a reader believes. A faulty or hostile device can write entries
// that pass every cryptographic check and still make no sense: a name that is no path component
// ("", ".", "..", one with "/" or NUL), or a second entry of a name or of an item id. Such an
// entry is passed over with one warning, and the rest of the listing stands. Listing, path walk
// and tree edit all take the same entry for a name, so what is read is what gets edited; the
// passed-over entries stay in the listing when it is rewritten.
//
// Of entries that share a name or an id the kept one is found by going through the entries in
// the order of (name, id, kind, value) and keeping each whose name and id no kept entry has yet.
// That order survives the re-sealing under a new key epoch and a content change of the kept
// entry, which both reorder the sealed listing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store_client/error.h"
#include "store_client/account/keys.h"
#include "store_client/tree/names.h"
#include "store_core/dir.h"
#include "store_core/dir_view.h"
#include "store_core/hash.h"
#include "store_core/ids.h"

namespace store_client::names {

enum class Skip : std::uint8_t {
  None,      // kept
  BadName,   // its name is no path component
  SameName,  // another entry of its name is kept
  SameId,    // another entry of its item id is kept
};

struct CheckedEntry {
  std::string name;       // the opened name, when name_ok
  store_core::ItemId id;  // the opened id, when id_ok
  bool name_ok = false;   // false: the entry fails its checks and takes no part in the choice
  bool id_ok = false;     // false: the id does not open and claims nothing
  Skip skip = Skip::None;
  std::size_t winner = 0;  // SameName, SameId: the index of the kept entry
  // The refusal of the name, else of the id; none for an entry that opens.
  std::shared_ptr<const ClientError> error;

  bool kept() const { return name_ok && skip == Skip::None; }
};

// One per entry of the listing, in its stored order.
using CheckedListing = std::vector<CheckedEntry>;

// Opens every entry's name and id under the listing's keys and decides which are kept. An entry
// that does not open carries its refusal; the caller decides what that means for it.
CheckedListing check_listing(const EpochKeys& keys, const store_core::Dir& dir);
CheckedListing check_listing(const EpochKeys& keys, const store_core::DirView& dir);
// The choice alone, over names and ids already opened (of a listing an edit just wrote).
void choose(CheckedListing& checked, const store_core::Dir& dir);
void choose(CheckedListing& checked, const store_core::DirView& dir);

// One warning for each entry passed over (folder: the listing's hash, the entry's index, why),
// logged the first time in this process: every walk through a listing checks it again.
void warn_skipped(const store_core::Hash& hash, const CheckedListing& checked);
void warn_skipped(const store_core::Hash& hash, std::size_t index, std::string_view reason);

// Why an entry is passed over, as the warning says it.
std::string skip_reason(const CheckedListing& checked, std::size_t index);

// A stored listing as the tree code works with it: read in place and checked, kept by the
// client under its hash so that neither is done twice.
struct ReadListing {
  store_core::DirView view;
  std::shared_ptr<const CheckedListing> checked;
  // Entries in the canonical order of their sealed names, so a name not found where the search
  // ends is not in the listing.
  bool sorted = false;
  // Every entry opens and is kept. A change that brings in no second entry of a name or an id
  // then leaves every choice as it was; `ids` holds the entries' ids in ascending order.
  bool all_kept = false;
  std::vector<store_core::ItemId> ids;

  // Sets `sorted`, `all_kept` and `ids` from the view and the checked entries.
  void summarise();
};

// The index of the first kept one of `n` entries whose name starts with the nonce `key` (the first
// min(24, length) bytes; a shorter prefix that matches sorts lower), or `npos`. Sorted entries
// stand together where the search ends; out of order, a miss there looks at every entry.
template <class NameAt, class KeptAt>
std::size_t find_kept(std::size_t n, const NameAt& name_at, const KeptAt& kept_at, bool sorted,
                      const NameNonce& key, std::size_t npos) {
  const auto cmp = [&](std::size_t i) {
    const auto& name = name_at(i);
    const std::size_t len = std::min<std::size_t>(name.size(), key.size());
    const int c = std::memcmp(name.data(), key.data(), len);
    if (c != 0) return c;
    return len < key.size() ? -1 : 0;
  };
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (cmp(mid) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (std::size_t i = lo; i < n && cmp(i) == 0; ++i) {
    if (kept_at(i)) return i;
  }
  if (sorted) return npos;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept_at(i) && cmp(i) == 0) return i;
  }
  return npos;
}

}  // namespace store_client::names
