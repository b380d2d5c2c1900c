// Writes the seed corpus of the pasted texts and the catalogue rows in <dir>/<entry>/. Run by
// hand when a format changes: build-fuzz/fuzz/make_client_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_samples.h"
#include "store_client/account/invite.h"
#include "store_client/share/share.h"
#include "store_ffi/catalog.h"
#include "store_proto/bundle.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"

namespace {

using store_core::Bytes;
using namespace store_proto::test;

// File names are the sample's position, so sample 0 becomes "00". Running again overwrites files
// of the same number, but a shorter list leaves the higher-numbered files of an earlier run in
// place.
void write_all(const std::filesystem::path& dir, const std::vector<Bytes>& samples) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02zu", i);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples[i].data()), static_cast<std::streamsize>(samples[i].size()));
  }
}

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

// The second node carries two addresses, one of them a host name, so lists of different lengths
// and address forms get encoded.
std::vector<store_proto::ControlNode> nodes() {
  return {{peer(1), {"127.0.0.1:4433"}}, {peer(2), {"[2001:db8::1]:443", "cp.example:8443"}}};
}

// Each text as it is, and pasted with white space around it.
std::vector<Bytes> pasted(const std::vector<std::string>& texts) {
  // Every text yields two neighbouring samples: text i lands at 2*i as it is and at 2*i+1 with the
  // white space. Two texts therefore give files 00 to 03.
  std::vector<Bytes> out;
  for (const auto& t : texts) {
    out.push_back(text(t));
    out.push_back(text(" \n" + t + "\t\r\n"));
  }
  return out;
}

std::vector<Bytes> share_links() {
  store_proto::ShareLink link{pub(3), b32(0x51), nodes(), pub(4)};
  // The empty node list covers the shortest form of a link, beside the one that names nodes.
  store_proto::ShareLink bare{pub(5), b32(0x52), {}, pub(6)};
  std::vector<std::string> texts;
  for (const auto& l : {link, bare})
    texts.push_back(std::string(store_client::kSharePrefix) +
                    store_proto::base64url_encode(store_proto::encode_versioned(l)));
  return pasted(texts);
}

std::vector<Bytes> grants() {
  store_proto::Grant without = sample_grant();
  // Clearing the optional cert gives a second grant that differs from the sample only in that
  // field, so both its present and absent forms are written.
  without.cert.reset();
  std::vector<std::string> texts;
  for (const auto& g : {sample_grant(), without})
    texts.push_back(std::string(store_proto::kGrantPrefix) +
                    store_proto::base64url_encode(store_proto::encode_versioned(g)));
  return pasted(texts);
}

std::vector<Bytes> invites() {
  store_proto::JoinBundle join;
  join.cluster_key = pub(8);
  join.nodes = nodes();
  // One invitation goes in, so this folder gets two files: the plain text and the padded one.
  return pasted({store_client::DeviceInvite::create(pub(7), join).encode()});
}

std::vector<Bytes> catalog_entries() {
  using store_client::ItemRecord;
  ItemRecord file;
  file.id.bytes.fill(1);
  file.parent.bytes.fill(2);
  // A name outside ASCII makes its UTF-8 byte length larger than its character count.
  file.name = "отчёт.pdf";
  file.blob = hash_of(3);
  file.size = 123456;
  file.mtime_ns = 1'700'000'000'000'000'000;
  file.content_version = hash_of(4);
  file.metadata_version = hash_of(5);
  const ItemRecord dir = ItemRecord::new_dir(file.parent, store_core::ItemId::root(), "docs", hash_of(6));
  // The two rows differ in the optional second field as well: empty for the file, a hash for the
  // folder.
  return {store_ffi::catalog::encode_entry({file, std::nullopt}), store_ffi::catalog::encode_entry({dir, hash_of(6)})};
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count ends the run with status 2 before any folder is created.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  write_all(root / "share_link", share_links());
  write_all(root / "grant", grants());
  write_all(root / "invite", invites());
  write_all(root / "catalog_entry", catalog_entries());
  return 0;
}
