// The chunk writer alone: 64 MiB of plaintext handed over in pieces of
// range(1) bytes, cut into 4 MiB frames, sealed and written to a sink that
// discards them; range(0) is 1 for the pipelined writer, 0 for one thread.
//
//   veldran_bench --benchmark_filter=ChunkWriter
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/stream/chunk_stream.hpp"

namespace {

struct DiscardSink final : vdr::OutputStream {
    std::uint64_t bytes = 0;
    void write(std::span<const std::uint8_t> d) override { bytes += d.size(); }
};

void BM_ChunkWriter(benchmark::State& state) {
    constexpr std::size_t kTotal = std::size_t{64} << 20;
    const bool pipelined = state.range(0) != 0;
    const auto piece = static_cast<std::size_t>(state.range(1));
    const vdr::Bytes key(vdr::KEY_LEN, 0x11);
    const vdr::Bytes header(300, 0x22);
    const vdr::Bytes prefix(vdr::NONCE_PREFIX_LEN, 0x33);
    vdr::Bytes plain(piece);
    for (std::size_t i = 0; i < piece; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (auto _ : state) {
        DiscardSink sink;
        vdr::FrameCipher cipher(key, header, prefix);
        vdr::internal::VDREncryptedChunkWriter w(sink, cipher, vdr::VDR_V2_CHUNK_SIZE, pipelined);
        for (std::size_t done = 0; done < kTotal; done += piece) (void)w.write_bytes(plain);
        w.close();
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetLabel(std::string(pipelined ? "pipelined" : "one thread") +
                   " piece=" + std::to_string(piece));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kTotal));
}

BENCHMARK(BM_ChunkWriter)
    ->Args({0, 65536})
    ->Args({1, 65536})
    ->Args({1, 10240})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
