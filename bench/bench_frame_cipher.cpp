// Micro-benchmarks of the frame cipher and the key derivation.
//
//   veldran_bench --benchmark_filter=Frame
//
// Frame benchmarks take (mode, header size in MiB); mode 0 is the reference
// path, 1 the fast one. Header size 0 is an empty header.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/operations/backup_impl.hpp"

namespace {

using vdr::Bytes;
using vdr::FrameCipher;

// Fills `n` bytes from a 64-bit xorshift generator, keeping the low byte of each step; the same
// seed gives the same bytes. The seed alters only the low 32 bits of the start value, whose high
// half is non-zero, so the state never starts at zero, where xorshift would stay stuck.
Bytes filler(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

FrameCipher::Mode mode_of(const benchmark::State& state) {
    return state.range(0) == 0 ? FrameCipher::Mode::Reference : FrameCipher::Mode::Fast;
}

// The argument is in MiB: 10 gives 10 << 20 = 10485760 bytes.
std::size_t header_size_of(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(1)) << 20;
}

// Built on the first call and kept until the program ends, so the benchmarks share one key and the
// reference stays valid.
const Bytes& key() {
    static const Bytes k = filler(vdr::KEY_LEN, 1);
    return k;
}

const Bytes& prefix() {
    static const Bytes p = filler(vdr::NONCE_PREFIX_LEN, 2);
    return p;
}

// Call it after the timing loop, when the iteration count is final. The throughput assumes one
// plaintext of VDR_V2_CHUNK_SIZE per iteration, so it fits only the two full-frame benchmarks.
void label(benchmark::State& state) {
    state.SetLabel(std::string(state.range(0) == 0 ? "reference" : "fast") +
                   " header=" + std::to_string(state.range(1)) + "MiB");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(vdr::VDR_V2_CHUNK_SIZE));
}

void BM_FrameSeal(benchmark::State& state) {
    const Bytes header = filler(header_size_of(state), 3);
    FrameCipher cipher(key(), header, prefix(), mode_of(state));
    const Bytes plain = filler(vdr::VDR_V2_CHUNK_SIZE, 4);
    Bytes out(plain.size() + vdr::GCM_TAG_LEN);
    std::uint64_t index = 0;
    for (auto _ : state) {
        // The mask keeps the index within 0 to 65535; after that it starts again at 0.
        cipher.seal(index++ & 0xFFFF, plain, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    label(state);
}

// Seals one frame before timing starts, then opens that same frame on every pass, under the index
// it was sealed with, 7.
void BM_FrameOpen(benchmark::State& state) {
    const Bytes header = filler(header_size_of(state), 3);
    FrameCipher cipher(key(), header, prefix(), mode_of(state));
    const Bytes plain = filler(vdr::VDR_V2_CHUNK_SIZE, 4);
    Bytes frame(plain.size() + vdr::GCM_TAG_LEN);
    cipher.seal(7, plain, frame);
    Bytes out(plain.size());
    for (auto _ : state) {
        cipher.open(7, frame, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    label(state);
}

// The fixed cost per frame, seen on a 1 KiB frame (the 4 MiB frames above
// hide it behind the bulk encryption).
void BM_SmallFrameSeal(benchmark::State& state) {
    const Bytes header = filler(header_size_of(state), 3);
    FrameCipher cipher(key(), header, prefix(), mode_of(state));
    const Bytes plain = filler(1024, 4);
    Bytes out(plain.size() + vdr::GCM_TAG_LEN);
    std::uint64_t index = 0;
    for (auto _ : state) {
        cipher.seal(index++ & 0xFFFF, plain, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Not `label`, which would count a full chunk per iteration while these frames hold 1024
    // bytes; no throughput is reported here.
    state.SetLabel(std::string(state.range(0) == 0 ? "reference" : "fast") +
                   " header=" + std::to_string(state.range(1)) + "MiB");
}

// The once-per-container cost: keying the cipher and hashing the header.
void BM_FrameCipherSetup(benchmark::State& state) {
    const Bytes header = filler(header_size_of(state), 3);
    for (auto _ : state) {
        FrameCipher cipher(key(), header, prefix(), mode_of(state));
        benchmark::DoNotOptimize(&cipher);
    }
    state.SetLabel(std::string(state.range(0) == 0 ? "reference" : "fast") +
                   " header=" + std::to_string(state.range(1)) + "MiB");
    // The bytes counted are the header's, so the runs with header size 0 report zero bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(header.size()));
}

// Here range(0) is the iteration count of the key derivation, not a cipher mode.
void BM_DeriveKey(benchmark::State& state) {
    const Bytes salt = filler(vdr::SALT_LEN, 5);
    const std::string password = "correct horse battery staple";
    for (auto _ : state) {
        vdr::SecureBytes k = vdr::_derive_key(password, salt, state.range(0));
        benchmark::DoNotOptimize(k.data());
    }
}

// Registers eight pairs, reference mode first: (0, 0), (0, 1), (0, 10), (0, 40), then the same
// sizes with mode 1.
void frame_args(benchmark::internal::Benchmark* b) {
    for (int mode : {0, 1})
        for (int mib : {0, 1, 10, 40}) b->Args({mode, mib});
}

BENCHMARK(BM_FrameSeal)->Apply(frame_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameOpen)->Apply(frame_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFrameSeal)->Apply(frame_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameCipherSetup)->Apply(frame_args)->Unit(benchmark::kMillisecond);
// Five passes, fixed here instead of being chosen by the library from the running time.
BENCHMARK(BM_DeriveKey)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
