// The SHA-256 every history record, manifest and manifest check computes:
// how fast it hashes an image-sized buffer fed in the pieces the upgrade
// reads (64 blocks of 256 bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sha256.h"

namespace {

void BM_Sha256(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(total);
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 131u + 7u);
  constexpr size_t kPiece = 64 * 256;
  for (auto _ : state) {
    Sha256 hash;
    for (size_t at = 0; at < total; at += kPiece) {
      hash.Update(data.data() + at, total - at < kPiece ? total - at : kPiece);
    }
    benchmark::DoNotOptimize(hash.HexDigest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_Sha256)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
