// Writes the seed corpus: one valid sample of every message, version byte included, in
// <dir>/<entry>/. Run by hand when a format changes: build-fuzz/fuzz/make_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_samples.h"
#include "store_core/codec.h"
#include "store_core/dir.h"
#include "store_core/file.h"
#include "store_proto/lib.h"

namespace {

using store_core::Bytes;
using namespace store_proto;
using store_proto::test::hash_of;
using store_proto::test::peer;

// Creates the folder with any missing parents, then writes each sample to its own file in binary
// mode, so that no byte is translated on the way out.
void write_all(const std::filesystem::path& dir, const std::vector<Bytes>& samples) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    char name[16];
    // The width of two is a minimum: sample 7 becomes "07" and sample 100 would become "100". The
    // buffer leaves room for 15 characters.
    std::snprintf(name, sizeof name, "%02zu", i);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples[i].data()), static_cast<std::streamsize>(samples[i].size()));
  }
}

std::vector<Bytes> blobs_of_dirs() {
  using store_core::DirEntry;
  using store_core::EntryKind;
  // The entries start with the byte strings {1, 2, 3} and {1} and are passed to create in that
  // order, which is not the lexicographic one.
  const DirEntry a{Bytes{1, 2, 3}, EntryKind::File, {}, Bytes{9}, {}};
  const DirEntry b{Bytes{1}, EntryKind::Dir, {}, {}, Bytes{7, 7}};
  // The second sample is a listing without entries, the smallest input of this kind.
  return {store_core::format::encode_dir(store_core::Dir::create(3, {a, b})),
          store_core::format::encode_dir(store_core::Dir::create(0, {}))};
}

std::vector<Bytes> file_records() {
  using namespace store_core;
  std::vector<Bytes> out;
  // One record for each setting of the clay flag: file 00 has it off, file 01 has it on.
  for (const bool clay : {false, true}) {
    const Bytes data(100000, 0x42);
    auto seg = codec::encode_segment(data, 2, 1, clay, {});
    // The builder is moved into the record at the end of each round, so it has to be declared
    // inside the loop to start empty for the next.
    ManifestBuilder builder;
    if (seg) Manifest::push_segment(builder, *seg);
    FileRecord rec = FileRecord::create(std::move(builder), 1, {}, "name", 5, std::nullopt, std::nullopt);
    out.push_back(format::encode_file_record(rec));
  }
  return out;
}

std::vector<Bytes> ctl_requests() {
  // The owner is the public half of the key that signs the Usage query below, so the signer and
  // the owner named there match. Changing one key_from argument means changing the other.
  const auto owner = test::key_from(3).public_key();
  PeerAddr provider{peer(1), {}};
  // This peer gets a relay, an IPv4, an IPv6 and a custom address, so a request that lists it
  // encodes all four forms. The first Store and the Transfer use it, while the second Store has an
  // empty provider list.
  provider.addrs.insert(DialAddr::Relay{"https://relay.example/"});
  provider.addrs.insert(DialAddr::Ip{SocketAddrV4{{192, 0, 2, 1}, 443}});
  provider.addrs.insert(DialAddr::Ip{SocketAddrV6{{0x20, 0x01, 0x0d, 0xb8}, 8443}});
  provider.addrs.insert(DialAddr::Custom{7, {1, 2, 3}});
  // Position decides the file name, from 00 for the first Store to 10 for Batch. Adding a request
  // at the end keeps the existing numbers, while inserting one shifts all those after it.
  const CtlRequest requests[] = {
      CtlRequest::Store{hash_of(2), 100, StoreKind::Meta{}, {provider}},
      CtlRequest::Store{hash_of(2), 100, StoreKind::Shard{hash_of(3), hash_of(4), 0, 3, std::nullopt}, {}},
      CtlRequest::QueryHash{hash_of(9)},
      CtlRequest::QueryPage{hash_of(9), 500},
      CtlRequest::QuerySlice{hash_of(9), 1, 2, 3000, 4},
      CtlRequest::CheckHash{hash_of(8)},
      CtlRequest::Usage{sign_usage_query(test::key_from(3), 1700000000000, owner)},
      CtlRequest::Hold{{HoldQuery{owner, BlobKey::Meta{hash_of(1)}}, HoldQuery{owner, BlobKey::Shard{hash_of(2), 3, hash_of(4)}}}},
      CtlRequest::QueryKey{FullBlobKey::Meta{hash_of(6)}, owner},
      CtlRequest::Transfer{FullBlobKey::Meta{hash_of(6)}, owner, 77, {provider}},
      CtlRequest::Batch{{{hash_of(1), StoreKind::Meta{}}, {hash_of(2), StoreKind::Shard{hash_of(3), hash_of(4), 5, 6, std::nullopt}}}},
  };
  std::vector<Bytes> out;
  for (const auto& r : requests) out.push_back(lib::encode_ctl_request(r));
  return out;
}

std::vector<Bytes> ctl_responses() {
  using R = CtlResponse;
  // Answers without fields, such as Stored and Full, stand beside nested ones such as Repair,
  // which wraps an Admission holding a Refusal. The numbering again follows position, with
  // Released last at 16.
  const R answers[] = {
      R::Stored{},
      R::StoredDeleteOnly{12},
      R::QuotaExceeded{{}, 10, 10},
      R::Full{},
      R::Failed{"нет места"},
      R::Unpinned{3},
      R::Blobs{{hash_of(1), hash_of(2)}, hash_of(3)},
      R::Denied{},
      R::DeniedVersion{VersionNo{7, 3}},
      R::Symbols{Bytes{1, 2, 3}},
      R::Unavailable{},
      R::Intact{},
      R::Throttled{},
      R::Has{true},
      R::Repair{Admission::Denied{Refusal::Other{"x"}}},
      R::Unsupported{1, 42},
      R::Released{300},
  };
  std::vector<Bytes> out;
  // Uses the same encode_versioned call as the encoder in the ctl_response fuzz entry, so the
  // seeds have the layout that entry works with.
  for (const auto& a : answers) out.push_back(encode_versioned(a));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // Each folder is named after its fuzz entry's source without the "_fuzz" ending: "dir" holds the
  // inputs for dir_fuzz.cc.
  write_all(root / "dir", blobs_of_dirs());
  write_all(root / "file_record", file_records());
  write_all(root / "ctl_request", ctl_requests());
  write_all(root / "ctl_response", ctl_responses());
  std::vector<Bytes> requests, responses;
  // The API samples come from the shared api_samples.h helpers, so a message added there becomes a
  // seed without a change here.
  for (const auto& r : test::sample_requests()) requests.push_back(lib::encode_api_request(r));
  for (const auto& r : test::sample_responses()) responses.push_back(lib::encode_api_response(r));
  write_all(root / "api_request", requests);
  write_all(root / "api_response", responses);
  return 0;
}
