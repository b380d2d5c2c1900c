// The local catalogue on SQLite with synced commits, in a folder under the system temp directory:
// one large change application, a small one on a large catalogue, a folder read in pages, a deep
// path, and opening a closed catalogue.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store_ffi/catalog.h"

namespace catalog_bench {

using namespace store_ffi;

// Measures a catalogue against generated trees whose ids, hashes and file records all come from
// plain numbers. Because the same number gives the same id, a later batch can move files that an
// earlier one stored without looking them up. Each benchmark puts a Catalog in a Folder of its own
// and resets it to anchor 1 before writing items. Whether a database handle is held across the
// timed calls decides if opening and closing count in the figure.
ItemId id_of(std::uint32_t n) {
  ItemId id;
  id.bytes[0] = 0x42;
  // Writes n with its highest byte first: 1,000,000 is 0x000F4240, so bytes 12 to 15 become 00 0F
  // 42 40. Different numbers never share an id.
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return id;
}
Hash hash_of(std::uint32_t n) {
  Hash h;
  h.bytes[0] = 0x17;
  for (int i = 0; i < 4; ++i) h.bytes[28 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return h;
}
ItemRecord file(std::uint32_t id, const ItemId& parent, std::string name) {
  ItemRecord r;
  r.id = id_of(id);
  r.parent = parent;
  r.name = std::move(name);
  r.blob = hash_of(id);
  r.size = 4096 + id;
  r.mtime_ns = 1'700'000'000'000'000'000;
  r.content_version = hash_of(id + 7);
  // Computed from parent and name, so a move or rename feeds into it. It reads r.name because name
  // has already been moved from.
  r.metadata_version = store_client::metadata_version(parent, r.name, r.mtime_ns);
  return r;
}

// Declare it before the Catalog that uses it, so that the catalogue is destroyed first and the
// directory removed after.
struct Folder {
  std::filesystem::path path;
  explicit Folder(const char* what) {
    path = std::filesystem::temp_directory_path() / (std::string("catalog-bench-") + what + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

// 100 folders under the root, `per_folder` files in each.
ChangeBatch tree(std::uint32_t per_folder) {
  ChangeBatch b;
  for (std::uint32_t d = 0; d < 100; ++d) {
    const ItemRecord folder = ItemRecord::new_dir(id_of(1'000'000 + d), ItemId::root(), "d" + std::to_string(d), hash_of(d));
    b.records.push_back(folder);
    for (std::uint32_t i = 0; i < per_folder; ++i) {
      // Numbers run on across folders: with 1,000 files in each, i = 5 in folder 2 gives 2005.
      // Above 10,000 files per folder they would reach 1,000,000, where the folder ids begin.
      const std::uint32_t n = d * per_folder + i;
      b.records.push_back(file(n, folder.id, "file-" + std::to_string(n) + ".txt"));
    }
    b.dirs.push_back(ChangedDir{std::nullopt, folder.id, hash_of(d)});
  }
  return b;
}

void BM_ApplyNewTree(benchmark::State& state) {
  const ChangeBatch batch = tree(1000);
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder for each pass, made with the clock stopped, so that every apply puts the same
    // 100,100 records into a catalogue without items.
    auto folder = std::make_unique<Folder>("apply");
    Catalog c(folder->path);
    (void)c.reset(Anchor{1, hash_of(1)});
    state.ResumeTiming();
    if (!c.apply_changes(batch, Anchor{2, hash_of(2)})) state.SkipWithError("apply failed");
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.records.size()));
}
BENCHMARK(BM_ApplyNewTree)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplySmallOnLarge(benchmark::State& state) {
  Folder folder("small");
  Catalog c(folder.path);
  (void)c.reset(Anchor{1, hash_of(1)});
  (void)c.apply_changes(tree(1000), Anchor{2, hash_of(2)});
  // Arg 2: as 0 with the database kept open between batches, as a sync holds it; otherwise the
  // last handle's close checkpoints the whole WAL inside the timed call.
  auto held = state.range(0) == 2 ? c.db() : Result<std::shared_ptr<Database>>(nullptr);
  std::uint64_t version = 3;
  for (auto _ : state) {
    // Arg 0: 1,000 renames and moves spread over the whole tree, and the folders' new blobs.
    // Arg 1: 1,000 new files in one folder.
    state.PauseTiming();
    ChangeBatch b;
    if (state.range(0) == 1) {
      for (std::uint32_t i = 0; i < 1000; ++i) {
        const std::uint32_t n = 10'000'000 + static_cast<std::uint32_t>(version) * 1000 + i;
        // Version 3 adds 10,003,000 to 10,003,999 to folder 3, and version 4 starts at 10,004,000,
        // so no id repeats.
        b.records.push_back(file(n, id_of(1'000'000 + static_cast<std::uint32_t>(version % 100)), "new-" + std::to_string(n)));
      }
    }
    for (std::uint32_t i = 0; i < 1000 && state.range(0) != 1; ++i) {
      // Steps of 97 span at most 96,903, less than the modulus, so the 1,000 numbers are distinct
      // and all name files the tree already holds.
      const std::uint32_t n = (i * 97 + static_cast<std::uint32_t>(version) * 13) % 100'000;
      // For version 3 and i = 1, n is 136: the file leaves folder 0 for folder 37 as moved-3-136.
      b.records.push_back(file(n, id_of(1'000'000 + (n + i) % 100), "moved-" + std::to_string(version) + "-" + std::to_string(n)));
    }
    for (std::uint32_t d = 0; d < 100; ++d) {
      b.dirs.push_back(ChangedDir{std::nullopt, id_of(1'000'000 + d), hash_of(static_cast<std::uint32_t>(version * 1000 + d))});
    }
    state.ResumeTiming();
    if (!c.apply_changes(b, Anchor{version++, hash_of(3)})) state.SkipWithError("apply failed");
  }
}
BENCHMARK(BM_ApplySmallOnLarge)->Arg(0)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// A 10,000-child folder read in pages of 500; arg 1 keeps the database open, 0 lets it close
// between pages.
void BM_ChildrenPages(benchmark::State& state) {
  Folder folder("pages");
  Catalog c(folder.path);
  (void)c.reset(Anchor{1, hash_of(1)});
  const ItemRecord big = ItemRecord::new_dir(id_of(5'000'000), ItemId::root(), "big", hash_of(77));
  std::vector<ItemRecord> kids;
  for (std::uint32_t i = 0; i < 10'000; ++i) kids.push_back(file(i, big.id, "child-" + std::to_string(i)));
  (void)c.put_item(big);
  (void)c.put_listing(big.id, big.blob, kids);
  const bool keep_open = state.range(0) == 1;
  for (auto _ : state) {
    std::shared_ptr<Database> held;
    // Lives for one pass of the timed loop, so with arg 1 each pass still pays for one open and
    // one close.
    if (keep_open) held = c.db().value();
    std::optional<std::string> after;
    std::size_t seen = 0;
    for (;;) {
      auto page = c.children(big.id, after, 500);
      if (!page || !*page) {
        state.SkipWithError("listing failed");
        break;
      }
      seen += (*page)->records.size();
      if (!(*page)->next) break;
      after = (*page)->next;
    }
    if (seen != 10'000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ChildrenPages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_PathOfDepth20(benchmark::State& state) {
  Folder folder("path");
  Catalog c(folder.path);
  (void)c.reset(Anchor{1, hash_of(1)});
  ItemId parent = ItemId::root();
  for (std::uint32_t d = 0; d < 20; ++d) {
    const ItemRecord r = ItemRecord::new_dir(id_of(d + 1), parent, "level-" + std::to_string(d), hash_of(d));
    (void)c.put_item(r);
    parent = r.id;
  }
  // Held so that the loop times the lookup from the deepest item and not an open for each call.
  auto held = c.db().value();
  for (auto _ : state) {
    auto path = c.path_of(parent);
    if (!path || !*path || (*path)->size() != 20) state.SkipWithError("wrong path");
  }
}
BENCHMARK(BM_PathOfDepth20)->Unit(benchmark::kMicrosecond);

void BM_OpenClosed(benchmark::State& state) {
  Folder folder("open");
  Catalog c(folder.path);
  (void)c.reset(Anchor{1, hash_of(1)});
  (void)c.apply_changes(tree(100), Anchor{2, hash_of(2)});
  for (auto _ : state) {
    // The handle dies at the end of the pass, so each pass times a close as well as an open, and
    // the next one finds the database closed again.
    auto db = c.db();
    if (!db) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenClosed)->Unit(benchmark::kMicrosecond);

}  // namespace catalog_bench
