// The pax tar writer over an in-memory sink that discards what it gets, so the
// figure is the cost of reading files and framing them as tar members.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup_core/file_io.hpp"
#include "backup_core/tar_writer.hpp"

namespace {

struct NullSink final : vdr::OutputStream {
    std::uint64_t bytes = 0;
    void write(std::span<const std::uint8_t> d) override { bytes += d.size(); }
};

// A folder of `count` files of `size` bytes, made once per process.
std::string fixture(int count, std::size_t size) {
    std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                      "/vdr-bench-tar-" + std::to_string(count) + "x" + std::to_string(size);
    if (!std::filesystem::exists(dir + "/done")) {
        std::filesystem::create_directories(dir);
        std::string data(size, 'x');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int i = 0; i < count; ++i) std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << data;
        std::ofstream(dir + "/done") << "1";
    }
    return dir;
}

void BM_TarWriter(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::string dir = fixture(count, size);
    for (auto _ : state) {
        NullSink sink;
        vdr::internal::TarWriter tar(sink);
        for (int i = 0; i < count; ++i)
            (void)tar.add_file(dir + "/f" + std::to_string(i), "f" + std::to_string(i));
        tar.close();
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_TarWriter)->Args({4, 64 << 20})->Args({5000, 4096})->Unit(benchmark::kMillisecond);

}  // namespace
