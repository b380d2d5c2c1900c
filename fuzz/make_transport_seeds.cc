// Writes the seeds of the transport's fuzz entries into fuzz/corpus/<entry>/ under the folder
// given (the repository's root): requests of each kind, the true answer to every range the
// answer entry can pick, and the transport parameters both sides of our endpoint send.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

#include "store_core/format.h"
#include "store_transport/blob_transfer.h"
#include "transport_fuzz.h"

namespace {

// Unlike the other seed writers, this one takes the repository root and adds fuzz/corpus itself.
// The number is padded to two digits, so 3 becomes "03".
void write(const std::filesystem::path& root, const std::string& entry, int n, const std::vector<std::uint8_t>& b) {
  const auto dir = root / "fuzz" / "corpus" / entry;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / fmt::format("{:02}", n), std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::uint8_t> params(ngtcp2_transport_params_type type, bool server) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_remote = 1 << 20;
  p.initial_max_data = 4 << 20;
  p.initial_max_streams_bidi = 1000;
  p.max_idle_timeout = 30 * NGTCP2_SECONDS;
  p.max_udp_payload_size = 9000;
  // Only the length of the connection id is set here; its bytes stay as the defaults call left
  // them.
  p.initial_scid.datalen = 16;
  // QUIC lets only a server send the original destination connection id and a stateless reset
  // token, so the client's sample must leave both out.
  if (server) {
    p.original_dcid.datalen = 16;
    p.stateless_reset_token_present = 1;
  }
  std::vector<std::uint8_t> out(512);
  const auto n = ngtcp2_encode_transport_params(out.data(), out.size(), type, &p);
  // The encoder returns the bytes written, or a negative error code. The buffer is cut to that
  // length, and an error gives an empty vector instead of a huge size from the cast.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace store_transport;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_transport_seeds <repository root>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  Hash h;
  // The largest product is 31 * 7 = 217, which fits a byte, so all 32 bytes of the hash differ.
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 7);
  // The get requests cover no explicit range, an ordinary one and one whose two bounds are equal;
  // the push carries a size of 1 MiB.
  const BlobRequest requests[] = {BlobRequest::get(h), BlobRequest::get(h, {3, 20}), BlobRequest::get(h, {7, 7}),
                                  BlobRequest::push(h, 1 << 20)};
  int n = 0;
  for (const auto& r : requests) write(root, "blob_request", n++, store_core::encode_to_vec(r));

  const auto& blob = fuzz::AnswerBlob::get();
  for (std::size_t i = 0; i < fuzz::kRanges.size(); ++i) {
    // The answer entry takes its first byte modulo the number of ranges, so a leading i selects
    // kRanges[i] again. The answer behind it must be encoded for that same range, or the decoder
    // would be set up for another one.
    std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(i)};
    const auto answer = encode_answer(blob.data, blob.tree.outboard, fuzz::kRanges[i]);
    seed.insert(seed.end(), answer.begin(), answer.end());
    write(root, "blob_answer", static_cast<int>(i), seed);
  }

  write(root, "transport_params", 0, params(NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, false));
  write(root, "transport_params", 1, params(NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, true));
  return 0;
}
