// The changes between two versions of the remote tree, for the local catalogue. Listings are
// named by their content, so only folders whose listing hash changed are read; items keep their
// ids when they move, so a move is an id that leaves one listing and turns up in another.

#include <deque>
#include <map>
#include <set>

#include "tree/item_steps.h"
#include "store_client/tree/item_tree.h"

namespace store_client::items {

namespace {

bool same(const std::optional<Hash>& a, const std::optional<Hash>& b) { return a == b; }

struct Diff {
  std::deque<DirChange> queue;
  std::map<ItemId, LocatedEntry> added;
  std::map<ItemId, LocatedEntry> removed;
  std::set<ItemId> expanded;
  std::vector<LocatedEntry> changed;
  std::vector<ChangedDir> dirs;
  // Folders opened as removed, with the ids their old listing put into `removed`: a folder
  // that turns up elsewhere later takes its own back out.
  std::map<ItemId, std::vector<ItemId>> opened;
  // Opened folders that moved with a changed listing: their new listing is compared with the
  // entries already in `removed`, not listed against the old one again.
  std::set<ItemId> reopened;
};

// The entries an opened folder left in `removed`, and theirs, taken back: the folder moved
// with an unchanged listing, so nothing inside it went anywhere.
void restore(Diff& d, const ItemId& folder) {
  std::vector<ItemId> todo{folder};
  while (!todo.empty()) {
    auto node = d.opened.extract(todo.back());
    todo.pop_back();
    if (!node) continue;
    for (const ItemId& child : node.mapped()) {
      auto it = d.removed.find(child);
      if (it == d.removed.end() || it->second.parent != node.key()) continue;
      d.removed.erase(it);
      todo.push_back(child);
    }
  }
}

// A new entry matched with the old entry of the same item found in `removed`.
void match(Diff& d, LocatedEntry fresh, LocatedEntry known) {
  const ItemId id = fresh.entry.id;
  const bool dirs = fresh.entry.is_dir && known.entry.is_dir;
  const bool same_blob = fresh.entry.blob == known.entry.blob;
  LocatedEntry::merge_changed(std::move(fresh), std::move(known), d.queue, d.changed);
  if (!d.opened.contains(id)) return;
  if (!dirs) {
    d.opened.erase(id);
  } else if (same_blob) {
    restore(d, id);
  } else {
    d.opened.erase(id);
    d.reopened.insert(id);
  }
}

// The new listing of a reopened folder: entries still in `removed` under it are matched, the
// rest are added. Old entries it no longer has stay removed, or were matched elsewhere.
void compare_reopened(Diff& d, const ItemId& folder, std::vector<ListedEntry> fresh) {
  for (auto& e : fresh) {
    LocatedEntry now{std::move(e), folder};
    const ItemId id = now.entry.id;
    if (auto it = d.removed.find(id); it != d.removed.end() && it->second.parent == folder) {
      LocatedEntry before = std::move(it->second);
      d.removed.erase(it);
      match(d, std::move(now), std::move(before));
    } else {
      d.added.insert_or_assign(id, std::move(now));
    }
  }
}

// Merges each fresh entry with the known entry of its id; the rest are added or removed. A
// folder `opening` (it has no new listing) notes what it put into `removed`.
void compare(Diff& d, const ItemId& folder, std::vector<ListedEntry> known, std::vector<ListedEntry> fresh,
             bool opening = false) {
  std::map<ItemId, ListedEntry> index;
  for (auto& e : known) index.insert_or_assign(e.id, std::move(e));
  if (opening) {
    auto& left = d.opened[folder];
    for (const auto& [id, e] : index) left.push_back(id);
  }
  for (auto& e : fresh) {
    LocatedEntry now{std::move(e), folder};
    if (auto it = index.find(now.entry.id); it != index.end()) {
      LocatedEntry before{std::move(it->second), folder};
      index.erase(it);
      LocatedEntry::merge_changed(std::move(now), std::move(before), d.queue, d.changed);
    } else {
      const ItemId id = now.entry.id;
      d.added.insert_or_assign(id, std::move(now));
    }
  }
  for (auto& [id, e] : index) d.removed.insert_or_assign(id, LocatedEntry{std::move(e), folder});
}

std::vector<ListedEntry> entries_of(std::vector<TrashedEntry> trashed) {
  std::vector<ListedEntry> out;
  out.reserve(trashed.size());
  for (auto& t : trashed) out.push_back(std::move(t.entry));
  return out;
}

// An old listing no holder has (it may be gone from the cluster) lists as empty.
bool absent(const ClientError& e) {
  return e.kind() == ClientError::Kind::MetaUnavailable && e.miss() == ClientError::Miss::Absent;
}

// A listing of the old tree that could not be fetched cannot count as empty, or the items it
// held would silently not be removed: the comparison fails, marked for the caller to list anew.
ClientError earlier(ClientError e) {
  if (e.kind() == ClientError::Kind::MetaUnavailable && e.miss() == ClientError::Miss::Unreached)
    return ClientError::meta_unavailable(e.hash(), ClientError::Miss::EarlierTree);
  return e;
}

}  // namespace

Task<ItemChanges> list(ClientPtr client, CachePtr cache, std::optional<Hash> old_root, std::optional<Hash> new_root) {
  using Result = std::expected<ItemChanges, ClientError>;
  Diff d;

  auto old_trash = co_await find_trash(client, cache, old_root);
  if (!old_trash) co_return Result(std::unexpect, earlier(std::move(old_trash).error()));
  auto new_trash = co_await find_trash(client, cache, new_root);
  if (!new_trash) co_return Result(std::unexpect, std::move(new_trash).error());
  if (!same(*old_trash, *new_trash)) {
    std::vector<TrashedEntry> before;
    auto listed = co_await list_trash(client, cache, old_root);
    if (listed) {
      before = std::move(*listed);
    } else if (!absent(listed.error())) {
      co_return Result(std::unexpect, earlier(std::move(listed).error()));
    }
    auto after = co_await list_trash(client, cache, new_root);
    if (!after) co_return Result(std::unexpect, std::move(after).error());
    compare(d, ItemId::trash(), entries_of(std::move(before)), entries_of(std::move(*after)));
  }

  d.queue.push_back(DirChange{old_root, ItemId::root(), new_root});
  for (;;) {
    while (!d.queue.empty()) {
      DirChange c = std::move(d.queue.front());
      d.queue.pop_front();
      if (same(c.old, c.new_)) continue;
      const bool at_root = c.id.is_root();
      if (d.reopened.erase(c.id) > 0) {
        auto fresh = co_await list_dir(client, cache, c.new_, at_root);
        if (!fresh) co_return Result(std::unexpect, std::move(fresh).error());
        compare_reopened(d, c.id, std::move(*fresh));
        if (c.new_) d.dirs.push_back(ChangedDir{c.old, c.id, *c.new_});
        continue;
      }
      std::vector<ListedEntry> known, fresh;
      std::shared_ptr<const names::ReadListing> before, after;
      if (c.old) {
        auto read = co_await read_through(client, cache, *c.old);
        if (read) {
          before = std::move(*read);
        } else if (!absent(read.error())) {
          co_return Result(std::unexpect, earlier(std::move(read).error()));
        }
      }
      if (c.new_) {
        auto read = co_await read_through(client, cache, *c.new_);
        if (!read) co_return Result(std::unexpect, std::move(read).error());
        after = std::move(*read);
      }
      // Entries stored alike on both sides changed nothing: only the others are compared.
      auto narrowed = before && after ? differing_entries(*before, *after, at_root) : std::nullopt;
      if (narrowed) {
        known = std::move(narrowed->first);
        fresh = std::move(narrowed->second);
      } else {
        if (before) {
          auto listed = listed_entries(*before, at_root);
          if (!listed) co_return Result(std::unexpect, earlier(std::move(listed).error()));
          known = std::move(*listed);
        }
        if (after) {
          auto listed = listed_entries(*after, at_root);
          if (!listed) co_return Result(std::unexpect, std::move(listed).error());
          fresh = std::move(*listed);
        }
      }
      compare(d, c.id, std::move(known), std::move(fresh), !c.new_);
      if (c.new_) d.dirs.push_back(ChangedDir{c.old, c.id, *c.new_});
    }

    std::vector<ItemId> moved;
    for (const auto& [id, e] : d.added)
      if (d.removed.contains(id)) moved.push_back(id);
    if (!moved.empty()) {
      for (const ItemId& id : moved) {
        auto a = d.added.extract(id);
        auto r = d.removed.extract(id);
        // An earlier match of this round may have restored it already.
        if (!a || !r) {
          if (a) d.added.insert(std::move(a));
          continue;
        }
        match(d, std::move(a.mapped()), std::move(r.mapped()));
      }
      continue;
    }
    bool queued = false;
    for (const auto& [id, e] : d.removed) {
      if (e.entry.is_dir && d.expanded.insert(id).second) {
        d.queue.push_back(DirChange{e.entry.blob, id, std::nullopt});
        queued = true;
      }
    }
    if (queued) continue;
    for (const auto& [id, e] : d.added) {
      if (e.entry.is_dir && d.expanded.insert(id).second) {
        d.queue.push_back(DirChange{std::nullopt, id, e.entry.blob});
        queued = true;
      }
    }
    if (queued) continue;
    break;
  }

  for (auto& [id, e] : d.added) d.changed.push_back(std::move(e));
  ItemChanges out;
  for (const auto& [id, e] : d.removed) out.removed.push_back(id);
  auto records = co_await load_entries(client, std::move(d.changed));
  if (!records) co_return Result(std::unexpect, std::move(records).error());
  out.records = std::move(*records);
  out.dirs = std::move(d.dirs);
  co_return out;
}

}  // namespace store_client::items
