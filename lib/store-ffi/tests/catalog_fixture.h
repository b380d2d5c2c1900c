/*
 * Supplies catalogue tests with a folder and a catalogue of their own, and with records built from
 * small numbers. The same number gives the same id or hash, so a test can name an expected value
 * again without keeping it.
 */
#pragma once

// A catalogue in a fresh folder per test, and small record builders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store_ffi/catalog.h"

namespace store_ffi::testing {

inline ItemId id_of(std::uint32_t n) {
  ItemId id;
  // The number goes into the last four bytes, high byte first: 258 ends in 0, 0, 1, 2. The fixed
  // first byte keeps even id_of(0) apart from the all-zero root id.
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  id.bytes[0] = 0x42;
  return id;
}
inline Hash hash_of(std::uint32_t n) {
  Hash h;
  for (int i = 0; i < 4; ++i) h.bytes[28 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  h.bytes[0] = 0x17;
  return h;
}
inline ItemRecord dir(std::uint32_t id, const ItemId& parent, std::string name, std::uint32_t blob) {
  return ItemRecord::new_dir(id_of(id), parent, std::move(name), hash_of(blob));
}
inline ItemRecord file(std::uint32_t id, const ItemId& parent, std::string name, std::uint64_t size = 1) {
  ItemRecord r;
  r.id = id_of(id);
  r.parent = parent;
  r.name = std::move(name);
  // The offsets keep blob and content hashes apart: id 5 gives 1,000,005 and 2,000,005.
  r.blob = hash_of(1'000'000 + id);
  r.size = size;
  r.mtime_ns = 1'700'000'000'000'000'000;
  r.content_version = hash_of(2'000'000 + id);
  r.metadata_version = store_client::metadata_version(parent, r.name, r.mtime_ns);
  return r;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs out of each other's folders.
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("catalog-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    catalog_ = make();
  }
  void TearDown() override {
    // Released before its folder is deleted.
    catalog_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::shared_ptr<Catalog> make(CatalogSettings s = short_retry()) {
    return std::make_shared<Catalog>(folder_, std::move(s));
  }
  static CatalogSettings short_retry() {
    CatalogSettings s;
    // Keeps tests that wait on a held lock short.
    s.open_retry_limit = std::chrono::milliseconds(200);
    return s;
  }
  std::filesystem::path side(const char* suffix) const {
    std::filesystem::path p = catalog_->path();
    p += suffix;
    return p;
  }

  std::filesystem::path folder_;
  std::shared_ptr<Catalog> catalog_;
};

}  // namespace store_ffi::testing
