// The tree commit loop and the edits it runs: every change of the tree is one change step whose
// listings go into the attempt's batch, of which only the blobs the new root reaches are
// uploaded before the root's compare-and-swap.

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "store_client/tree/commits.h"

#include "store_client/state/account.h"
#include "store_client/client_config.h"
#include "store_client/state/epochs.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/state/roots.h"
#include "store_client/tree/listing.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/path.h"
#include "store_core/blake3.h"
#include "store_core/dir_view.h"
#include "store_core/log.h"
#include "store_proto/api_client.h"
#include "log_target.h"

namespace store_client {

using store_core::Bytes;
using store_core::Dir;
using store_core::DirEntry;
using store_core::EntryKind;
using store_core::FileRecord;

namespace {

using detail::kTarget;

// Serves two roles below: as a slot's base it says the entry was sealed by this edit, and as a
// search result it says the name is absent.
constexpr std::size_t npos = Listings::npos;

Hash as_hash(const Value32& v) { return Hash(store_core::FixedBytes<32>(v)); }

// What a hash names, as the walk over a new tree finds it.
enum class BlobType : std::uint8_t { Listing, FileRecord };

}  // namespace

Commits::Commits(std::shared_ptr<const ClientConfig> config, std::shared_ptr<store_proto::ApiClient> api,
                  std::shared_ptr<Nodes> nodes, std::shared_ptr<MetaStore> meta, std::shared_ptr<Epochs> epochs,
                  std::shared_ptr<Roots> roots, std::shared_ptr<Listings> listings)
    : config_(std::move(config)),
      api_(std::move(api)),
      nodes_(std::move(nodes)),
      meta_(std::move(meta)),
      epochs_(std::move(epochs)),
      roots_(std::move(roots)),
      listings_(std::move(listings)) {}

// ---- directory tree edits ----

asio::awaitable<std::expected<Hash, ClientError>> Commits::edit_path(std::optional<Hash> dir,
                                                                     std::vector<std::string> names, std::size_t depth,
                                                                     TreeEdit edit, EpochKeys keys, BatchRef batch) {
  // PathEdit holds a pointer, here to the parameter in this coroutine's frame. The frame stays
  // suspended until edit_tree is done, so the pointer holds for the whole recursion.
  std::vector<PathEdit> one{PathEdit{std::move(names), &edit}};
  co_return co_await edit_tree(dir, std::move(one), depth, std::move(keys), std::move(batch));
}

namespace {

// Where an entry of the listing being edited comes from: the stored listing, whose bytes are
// copied as they are, or this edit, which sealed it.
struct Slot {
  // Index into the stored view, or npos when the entry is in `made` instead.
  std::size_t base = npos;
  // Index into `made`, read only when base is npos. An index stays valid when the vector grows and
  // reallocates.
  std::size_t made = 0;
};

}  // namespace

// Applies the edits to one listing and returns the hash of its replacement. A child is rewritten
// before its parent, because the parent's entry carries the child's hash: for the path a/b/f at
// depth 0, the call for "a" recurses to depth 1 for "b" and depth 2 for "f", and the new hashes
// come back up. Without `dir` the directory is one still to be created.
asio::awaitable<std::expected<Hash, ClientError>> Commits::edit_tree(std::optional<Hash> dir,
                                                                     std::vector<PathEdit> edits, std::size_t depth,
                                                                     EpochKeys keys, BatchRef batch) {
  using Result = std::expected<Hash, ClientError>;
  auto read = co_await listings_->read_listing(dir, batch);
  if (!read) co_return Result(std::unexpect, std::move(read).error());
  // Holds the stored listing for the whole coroutine: `view` is a reference into it, and the slots
  // name its entries by index.
  const std::shared_ptr<const names::ReadListing> base = std::move(*read);
  const store_core::DirView& view = base->view;

  // Entries a reader passes over (listing.h) are carried through as they are: the edits see
  // only the kept ones, the same ones a listing or a path walk sees. `cur` follows the entries
  // through the edits, so the new listing's choice needs no opening.
  std::vector<Slot> slots;
  // Only ever appended to. An entry that a later edit replaces or removes stays here without a
  // slot, so the indexes of the others do not shift.
  std::vector<DirEntry> made;
  // A copy, since the listing read is shared and const. It runs parallel to `slots`: cur[k]
  // describes the entry of slots[k], so each insert, erase or reorder must be done to both.
  names::CheckedListing cur = *base->checked;
  slots.reserve(view.size() + edits.size());
  for (std::size_t i = 0; i < view.size(); ++i) slots.push_back(Slot{i, 0});
  const auto entry_at = [&](std::size_t k) {
    return slots[k].base != npos ? view.entry(slots[k].base) : made[slots[k].made];
  };
  const auto name_at = [&](std::size_t k) -> store_core::ByteSpan {
    return slots[k].base != npos ? view.name(slots[k].base) : store_core::ByteSpan(made[slots[k].made].name);
  };
  // Replaces entry k where it stands and leaves `cur` alone, so a caller that changes the id must
  // update `cur` itself.
  const auto set_made = [&](std::size_t k, DirEntry e) {
    made.push_back(std::move(e));
    slots[k] = Slot{npos, made.size() - 1};
  };

  // While every entry is kept and no edit brings a second entry of a name or an id, the choice
  // stays as it is and needs no second look at the whole listing.
  bool settled = base->all_kept && base->sorted;
  // The id changes made by the edits, used at the end to look for duplicates and to build the new
  // id list. One id may be in both, as when an entry is removed and put back under another name.
  std::vector<store_core::ItemId> ids_added, ids_gone;

  // Sorted entries stay sorted: edits insert where the order puts them.
  bool in_order = base->sorted;
  // A listing is written under a single epoch, so one edit in a new epoch seals all its entries
  // again. After this block no slot points at the stored bytes. Child directories keep their
  // hashes, and are themselves moved only when an edit reaches them.
  if (!view.empty() && view.epoch() != keys.epoch) {
    settled = false;
    in_order = true;
    auto old = co_await epochs_->epoch_keys(view.epoch());
    if (!old) co_return Result(std::unexpect, std::move(old).error());
    // Every entry moves to the new epoch, a passed-over one as it is.
    std::vector<DirEntry> resealed;
    resealed.reserve(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) {
      const DirEntry e = view.entry(i);
      const names::CheckedEntry& c = cur[i];
      // An entry whose name or id did not open cannot be sealed under the new keys. The edit ends
      // with its error, as going on would drop the entry from the tree.
      if (!c.name_ok || !c.id_ok) co_return Result(std::unexpect, *c.error);
      auto extra = Listings::open_entry_record(*old, e);
      if (!extra) co_return Result(std::unexpect, std::move(extra).error());
      resealed.push_back(keys::seal_entry(keys, c.name, e.kind, e.value, *extra, c.id));
    }
    // The order of Dir::create: by sealed name, equal names as given.
    std::vector<std::size_t> order(resealed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return store_core::dir_name_less(resealed[a].name, resealed[b].name);
    });
    // `cur` is permuted exactly as the slots are. With order {2, 0, 1}, slot 0 gets resealed[2]
    // and so moved[0] must be cur[2].
    names::CheckedListing moved;
    moved.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      set_made(k, std::move(resealed[order[k]]));
      moved.push_back(std::move(cur[order[k]]));
    }
    cur = std::move(moved);
  }

  // Groups by the name at `depth`, in the order names first occur.
  std::vector<std::pair<std::string, std::vector<PathEdit>>> groups;
  // Grouping lets each child directory be edited by one recursive call and written once, however
  // many paths go through it.
  for (auto& e : edits) {
    // The path has no name at this level. Only the first call can meet this, since the recursion
    // passes on just the paths longer than depth + 1.
    if (e.path.size() <= depth) co_return Result(std::unexpect, ClientError::empty_path());
    const std::string& name = e.path[depth];
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    if (it == groups.end()) {
      groups.emplace_back(name, std::vector<PathEdit>{});
      it = groups.end() - 1;
    }
    // `name` refers into e.path, so the edit is moved away only after the group has its own copy
    // of the name.
    it->second.push_back(std::move(e));
  }

  // Finds the first entry whose sealed name is greater, so a new entry goes after its equals: c
  // into a, c, c, d lands at index 3. On an unsorted listing the place has no meaning, but
  // `settled` is then already false and the full choice is made at the end.
  const auto insert = [&](DirEntry e, const std::string& name, const store_core::ItemId& id) {
    std::size_t lo = 0, hi = slots.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (store_core::dir_name_less(e.name, name_at(mid))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // Name and id are known in the clear here, so the entry is marked as checked without being
    // opened.
    names::CheckedEntry c;
    c.name = name;
    c.id = id;
    c.name_ok = c.id_ok = true;
    cur.insert(cur.begin() + static_cast<std::ptrdiff_t>(lo), std::move(c));
    made.push_back(std::move(e));
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(lo), Slot{npos, made.size() - 1});
    ids_added.push_back(id);
  };
  // As find_entry, over the entries as the edits have left them.
  const auto kept_at = [&](std::size_t k) { return cur[k].kept(); };
  // Positions shift with each insert and erase, so the result holds only until the next change and
  // is looked up again for each edit.
  const auto find = [&](const names::NameNonce& nonce) -> std::size_t {
    return names::find_kept(slots.size(), name_at, kept_at, in_order, nonce, npos);
  };
  // Must run before cur[at].id is overwritten, since it compares with the old id. Going from id A
  // to B records A as gone and B as added; an unchanged id records nothing.
  const auto id_changed = [&](std::size_t at, const store_core::ItemId& id) {
    if (cur[at].id_ok && cur[at].id == id) return;
    if (cur[at].id_ok) ids_gone.push_back(cur[at].id);
    ids_added.push_back(id);
  };

  // Within a group, edits that end at this name are applied first and in the order given, and the
  // deeper ones then work on the result. A directory put at "a" is thus in place before an edit of
  // "a/b" from the same list.
  for (auto& [name, group] : groups) {
    const std::string prefix = path::join(group.front().path, depth + 1);
    const auto nonce = names::name_nonce(keys.names, store_core::as_bytes(name));
    // For a name that is_component rejects, the shortcut at the end is not taken, and
    // names::choose decides over the whole listing.
    if (!names::is_component(name)) settled = false;
    std::vector<PathEdit> deeper;
    for (auto& pe : group) {
      if (pe.path.size() > depth + 1) {
        deeper.push_back(std::move(pe));
        continue;
      }
      const std::size_t at = find(nonce);
      const bool present = at != npos;
      if (const auto* put = std::get_if<tree_edit::Put>(pe.edit)) {
        if (!present) {
          const store_core::ItemId id = put->id ? *put->id : keys::random_id();
          const Bytes extra = put->extra ? *put->extra : Bytes{};
          insert(keys::seal_entry(keys, name, put->kind, put->value, extra, id), name, id);
          continue;
        }
        const DirEntry old = entry_at(at);
        // A Put never turns a file into a directory or the reverse. A Remove earlier in the same
        // group makes the name absent, and the Put then inserts a new entry of either kind.
        if (old.kind != put->kind) {
          co_return Result(std::unexpect, old.kind == EntryKind::Dir ? ClientError::is_a_directory(prefix)
                                                                     : ClientError::not_a_directory(prefix));
        }
        // What the Put leaves out is taken from the old entry, so new content for a file keeps its
        // id and extra record. The current keys open the old entry because the listing was moved
        // to this epoch above.
        Bytes extra;
        if (put->extra) {
          extra = *put->extra;
        } else {
          auto own = Listings::open_entry_record(keys, old);
          if (!own) co_return Result(std::unexpect, std::move(own).error());
          extra = std::move(*own);
        }
        store_core::ItemId id;
        if (put->id) {
          id = *put->id;
        } else {
          auto own = keys::open_dir_id(keys, old.extra);
          if (!own) co_return Result(std::unexpect, std::move(own).error());
          id = *own;
        }
        id_changed(at, id);
        set_made(at, keys::seal_entry(keys, name, put->kind, put->value, extra, id));
        // The new id is known even where the old one did not open, so the earlier error no longer
        // applies to this entry.
        cur[at].id = id;
        cur[at].id_ok = true;
        cur[at].error.reset();
      } else if (const auto* update = std::get_if<tree_edit::Update>(pe.edit)) {
        if (!present) co_return Result(std::unexpect, ClientError::not_found(prefix));
        // An Update replaces only the extra record; kind, value and id are carried over.
        const DirEntry old = entry_at(at);
        auto id = keys::open_dir_id(keys, old.extra);
        if (!id) co_return Result(std::unexpect, std::move(id).error());
        id_changed(at, *id);
        set_made(at, keys::seal_entry(keys, name, old.kind, old.value, update->extra, *id));
      } else {
        if (!present) co_return Result(std::unexpect, ClientError::not_found(prefix));
        // The remaining case is Remove. Only the entry goes: for a directory, nothing below it is
        // read or edited.
        if (cur[at].id_ok) ids_gone.push_back(cur[at].id);
        slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(at));
        cur.erase(cur.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    if (deeper.empty()) continue;

    // The edits above may have inserted, removed or shifted this name's entry, so it is searched
    // for afresh.
    const std::size_t at = find(nonce);
    std::optional<Hash> child_dir;
    if (at == npos) {
      // Missing directories are created only on the way to a Put: putting a/b/c into an empty tree
      // makes "a" and "a/b". If any of the deeper edits is an Update or Remove, the whole group
      // fails.
      const bool needs_existing = std::any_of(deeper.begin(), deeper.end(),
                                              [](const PathEdit& pe) { return !std::holds_alternative<tree_edit::Put>(*pe.edit); });
      if (needs_existing) co_return Result(std::unexpect, ClientError::not_found(prefix));
    } else {
      const DirEntry e = entry_at(at);
      if (e.kind == EntryKind::File) co_return Result(std::unexpect, ClientError::not_a_directory(prefix));
      child_dir = as_hash(e.value);
    }
    // `keys` and `batch` are copied, not moved, because the next group and the writing below still
    // need them.
    auto child = co_await edit_tree(child_dir, std::move(deeper), depth + 1, keys, batch);
    if (!child) co_return Result(std::unexpect, std::move(child).error());
    if (at == npos) {
      const store_core::ItemId id = keys::random_id();
      insert(keys::seal_entry(keys, name, EntryKind::Dir, child->bytes, {}, id), name, id);
    } else {
      // The child's edit may not have moved entries of this listing: search again.
      const std::size_t again = find(nonce);
      // The directory keeps its id and extra record; just its value changes to the child's new
      // hash. This is how a change deep in the tree reaches the root.
      const DirEntry old = entry_at(again);
      auto extra = Listings::open_entry_record(keys, old);
      if (!extra) co_return Result(std::unexpect, std::move(extra).error());
      auto id = keys::open_dir_id(keys, old.extra);
      if (!id) co_return Result(std::unexpect, std::move(id).error());
      id_changed(again, *id);
      set_made(again, keys::seal_entry(keys, name, EntryKind::Dir, child->bytes, *extra, *id));
    }
  }

  // The stored entries nobody touched go over as they are, in runs.
  std::size_t hint = view.blob()->size();
  // An estimate on the high side: it counts the whole stored blob and also made entries that have
  // since lost their slot.
  for (const auto& e : made) hint += e.name.size() + e.payload.size() + e.extra.size() + 48;
  store_core::DirWriter writer(keys.epoch, slots.size(), hint);
  // Consecutive stored entries are copied in one call. Bases 0, 1, npos, 2, 3 give copy(0, 2), one
  // add, then copy(2, 4); a removed entry also ends a run.
  for (std::size_t k = 0; k < slots.size();) {
    if (slots[k].base == npos) {
      writer.add(made[slots[k].made]);
      ++k;
      continue;
    }
    std::size_t j = k + 1;
    while (j < slots.size() && slots[j].base == slots[j - 1].base + 1) ++j;
    writer.copy(view, slots[k].base, slots[j - 1].base + 1);
    k = j;
  }
  auto blob = std::make_shared<const Bytes>(std::move(writer).finish());
  auto written = co_await meta_->put_meta(blob, std::move(batch));
  if (!written) co_return Result(std::unexpect, std::move(written).error());

  auto next = std::make_shared<names::ReadListing>();
  // The new listing is parsed from the very bytes that were written. The writer took the slots in
  // order, so entry k of this view is slots[k] and cur[k].
  auto parsed = store_core::DirView::parse(blob);
  if (!parsed) co_return Result(std::unexpect, ClientError(std::move(parsed).error()));
  next->view = std::move(*parsed);
  if (settled) {
    // Each new name must stand alone where the search finds it, each new id must be new.
    std::sort(ids_gone.begin(), ids_gone.end());
    // Both lists are sorted for the binary searches, for adjacent_find to see repeated ids, and
    // for the merge below.
    std::sort(ids_added.begin(), ids_added.end());
    const auto gone = [&](const store_core::ItemId& id) {
      return std::binary_search(ids_gone.begin(), ids_gone.end(), id);
    };
    settled = std::adjacent_find(ids_added.begin(), ids_added.end()) == ids_added.end();
    for (const auto& id : ids_added) {
      if (!settled) break;
      // An id already in the stored listing is accepted if its old holder gave it up. In a rename,
      // the id is removed with the old name and added with the new one.
      settled = !std::binary_search(base->ids.begin(), base->ids.end(), id) || gone(id);
    }
    const auto same_nonce = [&](std::size_t a, std::size_t b) {
      const auto x = next->view.name(a), y = next->view.name(b);
      return x.size() >= names::NameNonce{}.size() && y.size() >= names::NameNonce{}.size() &&
             std::memcmp(x.data(), y.data(), names::NameNonce{}.size()) == 0;
    };
    // Only entries sealed by this edit need a look, each against both neighbours: the stored ones
    // were already sorted and all kept, and taking some out does not change that.
    for (std::size_t k = 0; settled && k < slots.size(); ++k) {
      if (slots[k].base != npos) continue;
      if ((k > 0 && same_nonce(k - 1, k)) || (k + 1 < slots.size() && same_nonce(k, k + 1))) settled = false;
      if (k > 0 && store_core::dir_name_less(next->view.name(k), next->view.name(k - 1))) settled = false;
      if (k + 1 < slots.size() && store_core::dir_name_less(next->view.name(k + 1), next->view.name(k))) settled = false;
    }
  }
  if (settled) {
    next->checked = std::make_shared<const names::CheckedListing>(std::move(cur));
    next->sorted = true;
    next->all_kept = true;
    std::vector<store_core::ItemId> kept_ids;
    kept_ids.reserve(base->ids.size() + ids_added.size());
    // base->ids is sorted, so what is left after filtering is too, and `middle` marks where the
    // sorted new ids begin. From {1, 3, 5} with 3 gone and 4 added, {1, 5 | 4} merges to {1, 4,
    // 5}.
    for (const auto& id : base->ids)
      if (!std::binary_search(ids_gone.begin(), ids_gone.end(), id)) kept_ids.push_back(id);
    const auto middle = static_cast<std::ptrdiff_t>(kept_ids.size());
    kept_ids.insert(kept_ids.end(), ids_added.begin(), ids_added.end());
    std::inplace_merge(kept_ids.begin(), kept_ids.begin() + middle, kept_ids.end());
    next->ids = std::move(kept_ids);
  } else {
    // The shortcut does not hold, so the choice of kept entries is made over the whole new
    // listing.
    names::choose(cur, next->view);
    next->checked = std::make_shared<const names::CheckedListing>(std::move(cur));
    next->summarise();
  }
  listings_->cache_listing(*written, std::move(next));
  co_return *written;
}

// ---- the commit loop ----

std::vector<std::pair<Hash, MetaBatch::Blob>> Commits::collect_subtree(const Hash& start,
                                                                       std::map<Hash, MetaBatch::Blob>& blobs) {
  // Walks from the new root and moves each reached blob out of `blobs`. What stays behind was
  // written during the attempt but ended up unused, and is not uploaded.
  std::vector<std::pair<Hash, MetaBatch::Blob>> out;
  std::set<Hash> visited;
  // A hash does not tell what it names, so each one is stacked with the type its parent gave it.
  std::vector<std::pair<Hash, BlobType>> stack{{start, BlobType::Listing}};
  while (!stack.empty()) {
    auto [hash, type] = stack.back();
    stack.pop_back();
    if (!visited.insert(hash).second) continue;
    auto it = blobs.find(hash);
    // Not written in this attempt: the cluster has it already, and everything below it.
    if (it == blobs.end()) continue;
    if (type == BlobType::Listing) {
      // Read in place: only the children written in this attempt are followed.
      if (auto dir = store_core::DirView::parse(it->second)) {
        // If a listing does not parse, its children are not followed, but the blob itself still
        // goes into the result.
        for (std::size_t i = 0; i < dir->size(); ++i) {
          const Hash child(*store_core::FixedBytes<32>::from_span(dir->value(i)));
          if (!blobs.contains(child)) continue;
          stack.emplace_back(child, dir->kind(i) == EntryKind::Dir ? BlobType::Listing : BlobType::FileRecord);
        }
      }
    } else if (auto record = store_core::format::decode_file_record(*it->second); record && record->aux) {
      // The history this record refers to may have been rewritten in this attempt too.
      stack.emplace_back(as_hash(*record->aux), BlobType::FileRecord);
    }
    // The blob is moved out only now, after its children have been read from it.
    out.emplace_back(hash, std::move(it->second));
    blobs.erase(it);
  }
  return out;
}

// Runs the step against the current root until its result is swapped in, and returns the new
// version. With the root at version 7 it proposes 8; if another writer got there first, the next
// attempt reads version 8 and proposes 9. The step runs once per attempt, so it must work anew
// from the `dir` it is given. `release` is read only after the step and must outlive the call.
asio::awaitable<std::expected<std::uint64_t, ClientError>> Commits::commit_root(ChangeStep step, const bool* release) {
  using Result = std::expected<std::uint64_t, ClientError>;
  const std::uint64_t limit = config_->max_cas_attempts;
  for (std::uint64_t attempt = 0;; ++attempt) {
    // With a limit of 3, attempts 0, 1 and 2 run before contention is reported. Stale-epoch
    // retries count too.
    if (attempt >= limit) co_return Result(std::unexpect, ClientError::contention(limit));
    auto root = co_await roots_->get_root(true);
    if (!root) co_return Result(std::unexpect, std::move(root).error());
    auto keys = co_await epochs_->current_keys();
    if (!keys) co_return Result(std::unexpect, std::move(keys).error());
    const std::uint64_t epoch = keys->epoch;
    // Without a root the expected version is 0, so the first commit makes version 1.
    const std::uint64_t current = *root ? (*root)->version : 0;
    const std::optional<Hash> dir = *root ? std::optional<Hash>((*root)->dir) : std::nullopt;

    // A fresh batch per attempt keeps blobs of a lost attempt out of the next upload.
    auto batch = std::make_shared<MetaBatch>();
    auto changed = co_await step(dir, *keys, batch);
    if (!changed) co_return Result(std::unexpect, std::move(changed).error());
    // The step found nothing to change: nothing is uploaded or signed, and the caller gets the
    // version already in place.
    if (!*changed) co_return current;
    const Hash new_dir = **changed;

    auto blobs = batch->take();
    auto upload = collect_subtree(new_dir, blobs);
    // The blobs go up before the swap, so that a root is not published ahead of what it names.
    auto flushed = co_await meta_->flush(std::move(upload));
    if (!flushed) co_return Result(std::unexpect, std::move(flushed).error());

    const auto signing = roots_->root_signing_key();
    auto proposed = store_proto::Root::sign(signing, epochs_->user(), new_dir, current + 1, epoch, *release);
    auto cas = co_await api_->cas_root(current, std::move(proposed));
    if (cas && cas->kind == store_proto::CasOutcome::Kind::Done) {
      // Reported only once a restart keeps it: else a control plane that served the older
      // root again would be believed.
      const auto signer = signing.public_key();
      auto kept = co_await roots_->keep_committed(current + 1, new_dir, signer);
      // The swap has already happened, so the callback runs even if keeping the root failed. An
      // error returned just below therefore does not mean the tree is unchanged.
      if (config_->on_commit) config_->on_commit();
      if (!kept) co_return Result(std::unexpect, std::move(kept).error());
      co_return current + 1;
    }
    if (cas) {
      const std::uint64_t theirs = cas->current ? cas->current->version : 0;
      store_core::log::debug(kTarget, fmt::format("CAS: корень уже v{}, повтор", theirs), {});
      continue;
    }
    ClientError err = ClientError::from_api(cas.error());
    // Only a stale epoch is worth another attempt, with refreshed keys that seal everything again.
    // Any other error ends the commit.
    if (!account::is_stale_epoch_error(err)) co_return Result(std::unexpect, std::move(err));
    store_core::log::debug(kTarget, fmt::format("CAS: эпоха {} устарела, перечитываю связку", epoch), {});
    auto refreshed = co_await epochs_->refresh_keys();
    if (!refreshed) co_return Result(std::unexpect, std::move(refreshed).error());
  }
}

asio::awaitable<std::expected<std::optional<Hash>, ClientError>> Commits::trim_history(
    Hash head, std::map<Hash, FileRecord>* records, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  // A limit of 0 counts as 1; otherwise the unsigned 2 * keep - 1 would wrap around.
  const std::uint64_t keep = std::max<std::uint64_t>(1, config_->history_limit);
  // Trimming waits until the chain is nearly twice the limit, so it is not done on each write.
  // With keep = 3 the window is 5: the chain grows to 5 records, and the next write cuts it to 2
  // plus the new one, which happens once in 3 writes.
  const std::uint64_t window = 2 * keep - 1;
  std::vector<FileRecord> chain;
  std::optional<Hash> next = head;
  while (next && chain.size() < window) {
    // Records made earlier in this attempt are found here first. update_step adds its own to the
    // batch only after its loop, so for a repeated path this map is the only place that has them.
    if (auto it = records->find(*next); it != records->end()) {
      chain.push_back(it->second);
    } else {
      auto blob = co_await meta_->fetch_meta(*next, batch);
      if (!blob) co_return Result(std::unexpect, std::move(blob).error());
      auto record = store_core::format::decode_file_record(*blob);
      if (!record) co_return Result(std::unexpect, ClientError(std::move(record).error()));
      chain.push_back(std::move(*record));
    }
    next = chain.back().aux ? std::optional<Hash>(as_hash(*chain.back().aux)) : std::nullopt;
  }
  if (chain.size() < window) co_return std::optional<Hash>(head);
  // Keep the newest keep - 1 as a fresh chain, oldest first; the new record makes keep.
  std::optional<Hash> prev;
  // chain[0] is the newest. A record's hash covers its `aux`, so the older one must be stored
  // first: with keep = 3, chain[1] is written without a predecessor, then chain[0] pointing to it.
  // With keep = 1 the loop does not run and the result is empty.
  for (std::size_t i = keep - 1; i-- > 0;) {
    FileRecord r = chain[i];
    r.aux = prev ? std::optional<Value32>(prev->bytes) : std::nullopt;
    auto bytes = co_await nodes_->encode_meta(r);
    if (!bytes) co_return Result(std::unexpect, std::move(bytes).error());
    auto h = co_await meta_->put_meta(std::move(*bytes), batch);
    if (!h) co_return Result(std::unexpect, std::move(h).error());
    records->insert_or_assign(*h, std::move(r));
    prev = *h;
  }
  co_return prev;
}

// Shared by update_tree and the attempts of its step. `applied` and `hashes` run parallel to
// `writes` and hold the results of the latest attempt.
struct Commits::UpdateState {
  std::vector<TreeWrite> writes;
  std::vector<bool> applied;
  std::vector<Hash> hashes;
};

asio::awaitable<std::expected<std::optional<Hash>, ClientError>> Commits::update_step(
    std::shared_ptr<UpdateState> st, std::optional<Hash> dir, EpochKeys keys, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  std::map<std::vector<std::string>, Hash> written;
  std::map<Hash, FileRecord> records;
  std::vector<std::pair<std::size_t, Bytes>> work;
  // Reset on each attempt, because conditions that passed against the old root may fail against
  // the new one.
  st->applied.assign(st->writes.size(), true);
  st->hashes.assign(st->writes.size(), Hash{});
  for (std::size_t i = 0; i < st->writes.size(); ++i) {
    const TreeWrite& w = st->writes[i];
    std::optional<Hash> current;
    // A later write to a path already written in this attempt builds on that record, and its own
    // condition is not tested.
    if (auto it = written.find(w.path); it != written.end()) {
      current = it->second;
    } else {
      auto entry = co_await listings_->open_entry(dir, w.path, batch);
      if (!entry) co_return Result(std::unexpect, std::move(entry).error());
      if (*entry && (*entry)->kind != EntryKind::File) {
        co_return Result(std::unexpect, ClientError::is_a_directory(path::join(w.path, w.path.size())));
      }
      if (*entry) current = as_hash((*entry)->value);
      bool pass = true;
      // Absent needs no entry at the path, a value needs an entry with exactly that hash, and any
      // other condition passes. A write that fails its condition is skipped, while the rest go on.
      if (std::holds_alternative<write_cond::Absent>(w.condition)) pass = !current;
      if (const auto* v = std::get_if<Value32>(&w.condition)) pass = current && current->bytes == *v;
      if (!pass) {
        st->applied[i] = false;
        continue;
      }
    }
    std::optional<Value32> aux;
    if (current) {
      auto prev = co_await trim_history(*current, &records, batch);
      if (!prev) co_return Result(std::unexpect, std::move(prev).error());
      if (*prev) aux = (*prev)->bytes;
    }
    FileRecord record =
        FileRecord::create(w.content, keys.epoch, keys.meta, w.path.back(), w.mtime, aux, w.packed);
    auto bytes = co_await nodes_->encode_meta(record);
    if (!bytes) co_return Result(std::unexpect, std::move(bytes).error());
    // Computed here because a later write to the same path needs the hash before the bytes are put
    // in the batch.
    const Hash h = store_core::blake3::hash(*bytes);
    records.insert_or_assign(h, std::move(record));
    written[w.path] = h;
    st->hashes[i] = h;
    work.emplace_back(i, std::move(*bytes));
  }
  // No write passed its condition, so commit_root is told that there is nothing to change.
  if (work.empty()) co_return std::optional<Hash>();
  // Into the batch: nothing leaves before the commit keeps it.
  for (auto& [i, bytes] : work) {
    // Being in the batch does not mean being uploaded. With a history limit of 1 and two writes to
    // one path, nothing refers to the first record and collect_subtree leaves it out.
    auto h = co_await meta_->put_meta(std::move(bytes), batch);
    if (!h) co_return Result(std::unexpect, std::move(h).error());
  }
  // One edit per path, the last write's record: a later write to a path replaces the earlier.
  std::vector<TreeEdit> edits;
  std::vector<std::vector<std::string>> paths;
  edits.reserve(written.size());
  for (const auto& [p, h] : written) {
    edits.push_back(tree_edit::Put{EntryKind::File, h.bytes, std::nullopt, std::nullopt});
    paths.push_back(p);
  }
  std::vector<PathEdit> list;
  // The pointers are taken only once `edits` is complete, so no growth can move what they point
  // to, and it lives until edit_tree returns.
  for (std::size_t i = 0; i < edits.size(); ++i) list.push_back(PathEdit{paths[i], &edits[i]});
  auto top = co_await edit_tree(dir, std::move(list), 0, std::move(keys), batch);
  if (!top) co_return Result(std::unexpect, std::move(top).error());
  co_return std::optional<Hash>(*top);
}

asio::awaitable<std::expected<std::vector<TreeWriteOutcome>, ClientError>> Commits::update_tree(
    std::vector<TreeWrite> writes) {
  using Result = std::expected<std::vector<TreeWriteOutcome>, ClientError>;
  // Checked before any attempt, since update_step takes w.path.back(), which needs at least one
  // name.
  for (const auto& w : writes) {
    if (w.path.empty()) co_return Result(std::unexpect, ClientError::empty_path());
  }
  auto st = std::make_shared<UpdateState>();
  st->writes = std::move(writes);
  auto self = shared_from_this();
  // Not a coroutine itself: it hands each attempt to the named step.
  ChangeStep step = [self, st](std::optional<Hash> dir, EpochKeys keys, BatchRef batch) {
    // The captures of a coroutine lambda live in the closure, not in its frame. Passing `st` as an
    // argument gives the step its own reference.
    return self->update_step(st, dir, std::move(keys), std::move(batch));
  };
  const bool release = false;
  auto version = co_await commit_root(std::move(step), &release);
  if (!version) co_return Result(std::unexpect, std::move(version).error());
  std::vector<TreeWriteOutcome> out;
  for (std::size_t i = 0; i < st->writes.size(); ++i) {
    TreeWriteOutcome o;
    o.applied = !st->applied.empty() && st->applied[i];
    // Applied writes all report the one version of the commit. A skipped write gets neither hash
    // nor version, only its tag and number back.
    if (o.applied) {
      o.hash = st->hashes[i].bytes;
      o.version = *version;
    }
    o.tag = st->writes[i].tag;
    o.number = st->writes[i].number;
    out.push_back(o);
  }
  co_return out;
}

namespace {

// One attempt of commit_path: looks up the entry, lets `change` decide on it and edits the tree to
// match.
asio::awaitable<std::expected<std::optional<Hash>, ClientError>> path_step(std::shared_ptr<Commits> self,
                                                                           std::shared_ptr<Listings> listings,
                                                                           std::vector<std::string> names,
                                                                           Commits::PathChangeFn change,
                                                                           std::optional<Hash> dir, EpochKeys keys,
                                                                           BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  auto current = co_await listings->open_entry(dir, names, batch);
  if (!current) co_return Result(std::unexpect, std::move(current).error());
  // `change` is asked again on each attempt, with the entry as it is under that attempt's root, so
  // its decision never rests on a root that lost.
  auto decided = co_await change(std::move(*current), batch);
  if (!decided) co_return Result(std::unexpect, std::move(decided).error());
  // No value from `change` means removal, which fails with not_found if there is no entry. A value
  // is put as a file, so a directory at the path is refused by edit_tree.
  TreeEdit edit = tree_edit::Remove{};
  if (*decided) edit = tree_edit::Put{EntryKind::File, **decided, std::nullopt, std::nullopt};
  auto top = co_await self->edit_path(dir, std::move(names), 0, std::move(edit), std::move(keys), std::move(batch));
  if (!top) co_return Result(std::unexpect, std::move(top).error());
  co_return std::optional<Hash>(*top);
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, ClientError>> Commits::commit_path(std::vector<std::string> names,
                                                                               PathChangeFn change) {
  if (names.empty()) co_return std::unexpected(ClientError::empty_path());
  auto self = shared_from_this();
  // Not a coroutine itself: each attempt runs the named step with its own copies.
  ChangeStep step = [self, listings = listings_, names, change](std::optional<Hash> dir, EpochKeys keys,
                                                                BatchRef batch) {
    // `names` is passed by value: path_step moves its copy away, and the closure's own must stay
    // whole for the next attempt.
    return path_step(self, listings, names, change, dir, std::move(keys), std::move(batch));
  };
  const bool release = false;
  co_return co_await commit_root(std::move(step), &release);
}

}  // namespace store_client
