// The entries of a listing a reader believes: names that are path components, one entry of a
// name and one of an id.

#include "store_client/tree/listing.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "store_client/tree/names.h"
#include "store_core/debug.h"
#include "store_core/log.h"
#include "log_target.h"

namespace store_client::names {

namespace {

using detail::kTarget;
// Bounds the memory of the set below. On reaching it the whole set is dropped, so an old fault may
// be logged once more.
constexpr std::size_t kWarnedMax = 4096;

// Entries already warned about: a listing is read again by every walk through it, and one
// fault would otherwise fill the log.
std::mutex warned_mu;
// Guarded by warned_mu. The key is the listing's hash with the entry's index, so an edited
// listing, having another hash, warns afresh.
std::set<std::pair<store_core::Hash, std::size_t>> warned;

bool first_warning(const store_core::Hash& hash, std::size_t index) {
  std::lock_guard lock(warned_mu);
  if (warned.size() >= kWarnedMax) warned.clear();
  return warned.emplace(hash, index).second;
}

// Entry fields of either form of a listing, by index.
struct OfDir {
  // Both wrappers only borrow the listing, so it must outlive them. They offer the same calls,
  // which lets one template serve the decoded and the viewed form.
  const store_core::Dir& d;
  std::size_t size() const { return d.entries.size(); }
  store_core::ByteSpan name(std::size_t i) const { return d.entries[i].name; }
  store_core::EntryKind kind(std::size_t i) const { return d.entries[i].kind; }
  store_core::ByteSpan value(std::size_t i) const { return d.entries[i].value; }
  store_core::ByteSpan extra(std::size_t i) const { return d.entries[i].extra; }
};
struct OfView {
  const store_core::DirView& v;
  std::size_t size() const { return v.size(); }
  store_core::ByteSpan name(std::size_t i) const { return v.name(i); }
  store_core::EntryKind kind(std::size_t i) const { return v.kind(i); }
  store_core::ByteSpan value(std::size_t i) const { return v.value(i); }
  store_core::ByteSpan extra(std::size_t i) const { return v.extra(i); }
};

bool value_less(store_core::ByteSpan a, store_core::ByteSpan b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

template <class Es>
void choose_in(CheckedListing& checked, const Es& es);

// Result i belongs to listing entry i. A failing entry keeps its error and the loop goes on, so
// one damaged entry does not make the rest of the folder unreadable.
template <class Es>
CheckedListing check_in(const EpochKeys& keys, const Es& es) {
  CheckedListing out(es.size());
  for (std::size_t i = 0; i < es.size(); ++i) {
    CheckedEntry& c = out[i];
    std::array<std::uint8_t, 32> value{};
    std::copy(es.value(i).begin(), es.value(i).end(), value.begin());
    auto name = check_entry(keys, es.name(i), es.kind(i), value);
    if (!name) {
      c.error = std::make_shared<const ClientError>(std::move(name).error());
      continue;
    }
    c.name = std::move(*name);
    c.name_ok = true;
    // A failure here leaves name_ok set, so the entry still competes for its name in choose_in.
    auto id = keys::open_dir_id(keys, es.extra(i));
    if (!id) {
      c.error = std::make_shared<const ClientError>(std::move(id).error());
      continue;
    }
    c.id = *id;
    c.id_ok = true;
  }
  choose_in(out, es);
  return out;
}

// Settles duplicates by sorting the usable entries and letting the first claim its name and id.
// Marks are reset first, so it can run again on a listing already checked. Entries whose name
// failed keep Skip::None; their error tells the reason.
template <class Es>
void choose_in(CheckedListing& checked, const Es& es) {
  std::vector<std::size_t> order;
  order.reserve(checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    CheckedEntry& c = checked[i];
    c.skip = Skip::None;
    c.winner = 0;
    if (!c.name_ok) continue;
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
    // Kind and value are compared before the index, so the winner depends on what the entries
    // hold, and their order in the listing matters only between otherwise equal ones.
    if (es.kind(a) != es.kind(b)) return es.kind(a) < es.kind(b);
    const auto va = es.value(a), vb = es.value(b);
    if (!std::equal(va.begin(), va.end(), vb.begin(), vb.end())) return value_less(va, vb);
    return a < b;
  });
  // The keys view the names inside `checked`, which must not be changed or moved while this map
  // lives.
  std::map<std::string_view, std::size_t> by_name;
  std::map<store_core::ItemId, std::size_t> by_id;
  for (const std::size_t i : order) {
    CheckedEntry& c = checked[i];
    // The name is tested before the id is claimed, so a loser claims nothing. With a/1, a/2 and
    // b/2, the second is skipped for its name and b/2 still keeps id 2.
    if (auto it = by_name.find(c.name); it != by_name.end()) {
      c.skip = Skip::SameName;
      c.winner = it->second;
      continue;
    }
    if (c.id_ok) {
      if (auto it = by_id.find(c.id); it != by_id.end()) {
        c.skip = Skip::SameId;
        c.winner = it->second;
        continue;
      }
      by_id.emplace(c.id, i);
    }
    // Claimed last for the same reason: with a/1, b/1 and b/2, the second is skipped for its id
    // and b/2 still gets the name.
    by_name.emplace(c.name, i);
  }
}

}  // namespace

CheckedListing check_listing(const EpochKeys& keys, const store_core::Dir& dir) { return check_in(keys, OfDir{dir}); }
CheckedListing check_listing(const EpochKeys& keys, const store_core::DirView& dir) {
  return check_in(keys, OfView{dir});
}
// Repeats only the choice, without opening anything. `dir` must match `checked` index for index.
void choose(CheckedListing& checked, const store_core::Dir& dir) { choose_in(checked, OfDir{dir}); }
void choose(CheckedListing& checked, const store_core::DirView& dir) { choose_in(checked, OfView{dir}); }

// Needs `view` and `checked` filled in. `sorted` tells find_entry how it may search, and equal
// neighbours still count as sorted. `ids` is filled only when every entry is kept with a readable
// id, so an empty `ids` means an empty folder only if all_kept holds.
void ReadListing::summarise() {
  sorted = true;
  for (std::size_t i = 1; i < view.size() && sorted; ++i) sorted = !store_core::dir_name_less(view.name(i), view.name(i - 1));
  all_kept = std::all_of(checked->begin(), checked->end(), [](const CheckedEntry& c) { return c.kept() && c.id_ok; });
  ids.clear();
  if (!all_kept) return;
  ids.reserve(checked->size());
  for (const auto& c : *checked) ids.push_back(c.id);
  std::sort(ids.begin(), ids.end());
  // Two entries of one id are never both kept, but a sound listing should not depend on that.
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    all_kept = false;
    ids.clear();
  }
}

// `winner` is the index of the entry that holds the name or id. An entry that was not skipped
// gives an empty text.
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

// Covers entries that opened but lost the choice or have a bad name. Those whose name did not open
// are passed over here.
void warn_skipped(const store_core::Hash& hash, const CheckedListing& checked) {
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (checked[i].name_ok && checked[i].skip != Skip::None) warn_skipped(hash, i, skip_reason(checked, i));
  }
}

}  // namespace store_client::names
