// The entries of a listing a reader believes: names that are path components, one entry of a
// name and one of an id.

#include "store_client/listing.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "store_client/names.h"
#include "store_core/debug.h"
#include "store_core/log.h"
#include "log_target.h"

namespace store_client::names {

namespace {

using detail::kTarget;
constexpr std::size_t kWarnedMax = 4096;

// Entries already warned about: a listing is read again by every walk through it, and one
// fault would otherwise fill the log.
std::mutex warned_mu;
std::set<std::pair<store_core::Hash, std::size_t>> warned;

// True the first time an entry of a folder is seen. A full set is emptied, which bounds memory at
// the price of repeating some warnings.
bool first_warning(const store_core::Hash& hash, std::size_t index) {
  std::lock_guard lock(warned_mu);
  if (warned.size() >= kWarnedMax) warned.clear();
  return warned.emplace(hash, index).second;
}

}  // namespace

// Gives one result for each stored entry at the same index. A failure is kept in its own entry and
// does not stop the others.
CheckedListing check_listing(const EpochKeys& keys, const store_core::Dir& dir) {
  CheckedListing out(dir.entries.size());
  for (std::size_t i = 0; i < dir.entries.size(); ++i) {
    CheckedEntry& c = out[i];
    auto name = check_entry(keys, dir.entries[i]);
    if (!name) {
      c.error = std::make_shared<const ClientError>(std::move(name).error());
      continue;
    }
    c.name = std::move(*name);
    c.name_ok = true;
    auto id = keys::open_dir_id(keys, dir.entries[i].extra);
    if (!id) {
      // The name stays usable without the id, so the entry still takes part in the choice below.
      c.error = std::make_shared<const ClientError>(std::move(id).error());
      continue;
    }
    c.id = *id;
    c.id_ok = true;
  }
  choose(out, dir);
  return out;
}

void choose(CheckedListing& checked, const store_core::Dir& dir) {
  const auto& es = dir.entries;
  std::vector<std::size_t> order;
  order.reserve(checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    CheckedEntry& c = checked[i];
    // Old verdicts are cleared first, so the choice can be run again on the same listing.
    c.skip = Skip::None;
    c.winner = 0;
    if (!c.name_ok) continue;
    // Bad names never enter `order`, so they cannot take a name or an id from a sound entry.
    if (!is_component(c.name)) {
      c.skip = Skip::BadName;
      continue;
    }
    order.push_back(i);
  }
  // An id that opens before one that does not, so a damaged duplicate never hides a sound one.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const CheckedEntry& x = checked[a];
    const CheckedEntry& y = checked[b];
    if (x.name != y.name) return x.name < y.name;
    if (x.id_ok != y.id_ok) return x.id_ok;
    if (x.id_ok && x.id != y.id) return x.id < y.id;
    if (es[a].kind != es[b].kind) return es[a].kind < es[b].kind;
    if (es[a].value != es[b].value) return es[a].value < es[b].value;
    // The index settles full ties, which keeps the order strict. Everything before it depends on
    // contents, so the choice does not follow the stored order.
    return a < b;
  });
  // The keys are views into the names in `checked`, which must not change or move while this map
  // lives.
  std::map<std::string_view, std::size_t> by_name;
  std::map<store_core::ItemId, std::size_t> by_id;
  // With 0 = (b, id 1), 1 = (a, id 1) and 2 = (a, id 2) the order is 1, 2, 0. Entry 1 wins, 2 is
  // SameName and 0 is SameId, both with winner 1.
  for (const std::size_t i : order) {
    CheckedEntry& c = checked[i];
    if (auto it = by_name.find(c.name); it != by_name.end()) {
      c.skip = Skip::SameName;
      c.winner = it->second;
      // Leaves before its id is recorded, so a loser by name does not block another entry with
      // that id.
      continue;
    }
    // An entry whose id did not open claims only its name.
    if (c.id_ok) {
      if (auto it = by_id.find(c.id); it != by_id.end()) {
        c.skip = Skip::SameId;
        c.winner = it->second;
        continue;
      }
      by_id.emplace(c.id, i);
    }
    by_name.emplace(c.name, i);
  }
}

std::string skip_reason(const CheckedListing& checked, std::size_t index) {
  const CheckedEntry& c = checked[index];
  switch (c.skip) {
    case Skip::BadName: return fmt::format("недопустимое имя: {}", store_core::debug_quote(c.name));
    case Skip::SameName: return fmt::format("имя {} уже у записи {}", store_core::debug_quote(c.name), c.winner);
    case Skip::SameId: return fmt::format("идентификатор {} уже у записи {}", c.id.to_string(), c.winner);
    case Skip::None: break;
  }
  return {};
}

void warn_skipped(const store_core::Hash& hash, std::size_t index, std::string_view reason) {
  if (!first_warning(hash, index)) return;
  store_core::log::warn(kTarget, "запись каталога пропущена",
                        {{"folder", hash.hex()}, {"entry", index}, {"reason", reason}});
}

void warn_skipped(const store_core::Hash& hash, const CheckedListing& checked) {
  for (std::size_t i = 0; i < checked.size(); ++i) {
    // Entries whose name did not open carry an error and no skip reason, so they are left out
    // here.
    if (checked[i].name_ok && checked[i].skip != Skip::None) warn_skipped(hash, i, skip_reason(checked, i));
  }
}

}  // namespace store_client::names
