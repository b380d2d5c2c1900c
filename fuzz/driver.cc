// A small stand-alone driver for the fuzz entry where libFuzzer cannot be linked (g++ builds):
// runs each file given on the command line, then random mutations of them (or of nothing) for
// the number of rounds in FUZZ_ROUNDS (default 200000).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> fuzz_seeds();

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(corpus.back().data(), corpus.back().size());
  }
  for (auto& seed : fuzz_seeds()) corpus.push_back(std::move(seed));
  const char* env = std::getenv("FUZZ_ROUNDS");
  const long rounds = env ? std::atol(env) : 200000;
  std::mt19937_64 rng(12345);
  for (long r = 0; r < rounds; ++r) {
    std::vector<std::uint8_t> in = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: if (!in.empty()) in[rng() % in.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: in.insert(in.begin() + static_cast<long>(rng() % (in.size() + 1)), static_cast<std::uint8_t>(rng())); break;
        case 2: if (!in.empty()) in.erase(in.begin() + static_cast<long>(rng() % in.size())); break;
        default: in.push_back(static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xff : rng() % 4)); break;
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
    if (in.size() < 4096 && rng() % 64 == 0) corpus.push_back(std::move(in));
  }
  std::printf("%ld rounds\n", rounds);
  return 0;
}
