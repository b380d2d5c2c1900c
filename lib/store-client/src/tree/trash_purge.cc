// Purging the trash: whole day folders whose day is over before the cut-off leave the tree in
// one commit, which releases their space.

#include <limits>

#include "store_client/client_config.h"
#include "store_client/state/meta_store.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/trash.h"
#include "store_proto/util.h"

namespace store_client {

namespace {

using store_core::EntryKind;

// Shared between purge_trash, which sets the limits and reads the count, and purge_step, which
// fills the count in.
struct PurgeState {
  std::uint64_t cutoff = 0;
  bool every_day = false;
  std::uint64_t removed = 0;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t age_ms(std::uint64_t seconds, std::uint32_t nanos) {
  const std::uint64_t part = nanos / 1'000'000;
  // Saturates instead of wrapping, so a huge age stays huge. In the normal case 1 s and 2,500,000
  // ns give 1002 ms, the rest being dropped.
  if (seconds > (kMax - part) / 1000) return kMax;
  return seconds * 1000 + part;
}

// Builds the tree without the expired day folders and returns its new root hash. An empty optional
// means there was nothing to remove: no trash folder, an empty one, or no day old enough.
asio::awaitable<std::expected<std::optional<Hash>, ClientError>> purge_step(std::shared_ptr<Commits> self,
                                                                            std::shared_ptr<Listings> listings,
                                                                            std::shared_ptr<MetaStore> meta,
                                                                            std::shared_ptr<PurgeState> st,
                                                                            std::optional<Hash> root, EpochKeys keys,
                                                                            BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  // Cleared on entry so that, if the step runs again, a count from an earlier run cannot survive
  // an early return.
  st->removed = 0;
  std::vector<std::string> at{std::string(trash::kFolder)};
  auto folder = co_await listings->open_entry(root, at, batch);
  if (!folder) co_return Result(std::unexpect, std::move(folder).error());
  if (!*folder || (*folder)->kind != EntryKind::Dir) co_return std::optional<Hash>();
  auto listing = co_await meta->read_meta(Hash(store_core::FixedBytes<32>((*folder)->value)), batch);
  if (!listing) co_return Result(std::unexpect, std::move(listing).error());
  if (listing->entries.empty()) co_return std::optional<Hash>();

  std::vector<std::vector<std::string>> paths;
  std::uint64_t removed = 0;
  // The checked results are read by the same index as listing->entries, so the two must stay
  // parallel.
  auto checked = co_await listings->checked_listing(Hash(store_core::FixedBytes<32>((*folder)->value)), *listing);
  if (!checked) co_return Result(std::unexpect, std::move(checked).error());
  for (std::size_t i = 0; i < (*checked)->size(); ++i) {
    const auto& e = listing->entries[i];
    const auto& c = (**checked)[i];
    // Every name is checked, also of entries that stay: a listing that fails one is not ours.
    if (!c.name_ok) co_return Result(std::unexpect, *c.error);
    // A passed-over day folder is no day of this trash; it stays as it is.
    if (!c.kept()) continue;
    const std::string& name = c.name;
    const auto stamp = trash::parse_stamp(name);
    // Only non-file entries with a day name can be purged; anything else in the trash stays.
    if (!stamp || e.kind == EntryKind::File) continue;
    // The stamp is the start of the day, so a whole day is added to get its end. A day that the
    // cut-off falls inside is kept, and one ending exactly at the cut-off goes.
    if (!st->every_day && *stamp + trash::kDayMs > st->cutoff) continue;
    auto day = co_await meta->read_meta(Hash(store_core::FixedBytes<32>(e.value)), batch);
    if (!day) co_return Result(std::unexpect, std::move(day).error());
    // Counts the direct entries of the day folder, not the folder itself nor what lies deeper.
    removed += day->entries.size();
    paths.push_back({std::string(trash::kFolder), name});
  }
  if (paths.empty()) co_return std::optional<Hash>();
  // Every edit holds a pointer to this one object, so it must live in the coroutine frame until
  // edit_tree has finished.
  const TreeEdit remove = tree_edit::Remove{};
  std::vector<PathEdit> edits;
  for (auto& p : paths) edits.push_back(PathEdit{std::move(p), &remove});
  auto dir = co_await self->edit_tree(root, std::move(edits), 0, std::move(keys), std::move(batch));
  if (!dir) co_return Result(std::unexpect, std::move(dir).error());
  // Published only once the edit has succeeded.
  st->removed = removed;
  co_return std::optional<Hash>(*dir);
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, ClientError>> Commits::purge_trash(std::uint64_t max_age_seconds,
                                                                               std::uint32_t max_age_nanos) {
  const store_proto::Clock& clock = config_->wall_clock ? *config_->wall_clock : store_proto::system_clock();
  auto st = std::make_shared<PurgeState>();
  const std::uint64_t now = clock.now_ms();
  const std::uint64_t age = age_ms(max_age_seconds, max_age_nanos);
  // Any age under one millisecond rounds to zero and takes every day folder, today's included,
  // which the cut-off test alone would keep.
  st->every_day = age == 0;
  // An age greater than the current time clamps the cut-off to 0 instead of wrapping; no day ends
  // by then, so nothing is removed.
  st->cutoff = age > now ? 0 : now - age;
  auto self = shared_from_this();
  // Everything is captured by value, and purge_step takes its shared pointers by value too, so its
  // coroutine frame owns what it uses while suspended.
  ChangeStep step = [self, listings = listings_, meta = meta_, st](std::optional<Hash> root, EpochKeys keys,
                                                                    BatchRef batch) {
    return purge_step(self, listings, meta, st, root, std::move(keys), std::move(batch));
  };
  const bool release = true;
  auto version = co_await commit_root(std::move(step), &release);
  if (!version) co_return std::unexpected(std::move(version).error());
  // Read only after the commit has returned, when the step has stored its count.
  co_return st->removed;
}

}  // namespace store_client
