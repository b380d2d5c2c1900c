// A device that commits two files and then uploads a third until it is killed; the kill test
// runs it as a child process. Input as driver.h reads it; argv[1] is a folder holding "a.bin",
// "b.bin" and "big.bin". Prints "ready" once connected, "committed <root version>" once
// "a.bin" and "docs/b.bin" are in the tree, then "segment <stripe> <segment key> <length>" (hex,
// hex, decimal) for each segment of "big.bin" that on_segment sees, and "done" at the end.

#include "driver.h"

#include <fmt/format.h>

#include "store_client/data/transfer.h"
#include "store_client/tree/commits.h"
#include "store_client/data/stripes.h"
#include "store_core/format.h"

namespace {

store_core::ManifestBuilder upload(driver::Device& d, const std::string& path, store_client::OnSegment on_segment) {
  auto source = store_client::transfer::FileSource::open(path);
  if (!source) driver::fail(source.error().display());
  std::unique_ptr<store_core::ByteSource> s = std::move(*source);
  auto r = d.run(d.client->stripes().upload_chunks(std::move(s), {}, std::move(on_segment)));
  if (!r) driver::fail(r.error().display());
  return std::move(r->manifest);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) driver::fail("no folder");
  const std::string dir = argv[1];
  // Small segments, so that a few MiB make several of them.
  auto device = driver::connect([](store_client::ClientConfig& c) {
    c.min_chunk_size = 256 << 10;
    c.avg_chunk_size = 512 << 10;
    c.max_chunk_size = 1 << 20;
  });
  driver::say("ready");

  std::vector<store_client::TreeWrite> writes(2);
  writes[0].path = {"a.bin"};
  writes[0].content = upload(*device, dir + "/a.bin", {});
  writes[1].path = {"docs", "b.bin"};
  writes[1].content = upload(*device, dir + "/b.bin", {});
  auto committed = device->run(device->client->commits().update_tree(std::move(writes)));
  if (!committed) driver::fail(committed.error().display());
  std::uint64_t version = 0;
  for (const auto& o : *committed) {
    if (!o.applied) driver::fail("write not applied");
    version = std::max(version, o.version);
  }
  driver::say(fmt::format("committed {}", version));

  store_client::OnSegment report = [](const store_client::UploadedSegment& s) -> std::expected<void, store_core::IoError> {
    driver::say(fmt::format("segment {} {} {}", store_core::to_hex(store_core::encode_to_vec(s.stripe)),
                            store_core::to_hex(s.segment_key), s.length));
    return {};
  };
  upload(*device, dir + "/big.bin", std::move(report));
  driver::say("done");
  std::_Exit(0);
}
