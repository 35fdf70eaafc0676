// The pax tar writer over an in-memory sink that discards what it gets, so the
// figure is the cost of reading files and framing them as tar members.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/platform/file_io.hpp"

namespace {

// Discards the data and keeps only a running byte count. The benchmarks build a new sink for each
// iteration, so the count starts at zero, and they hand it to DoNotOptimize so that the compiler
// can't drop the work that led to it.
struct NullSink final : vdr::OutputStream {
    std::uint64_t bytes = 0;
    void write(std::span<const std::uint8_t> d) override { bytes += d.size(); }
};

// A folder of `count` files of `size` bytes, made once per process.
std::string fixture(int count, std::size_t size) {
    std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                      "/vdr-bench-tar-" + std::to_string(count) + "x" + std::to_string(size);
    // The folder stays on disk, so a later run with the same count and size reuses it. The marker
    // is written last: a run stopped halfway leaves none, and the next one writes the files again
    // over what is there. The folder's name holds only count and size, so after a change to the
    // content formula the old folder must be deleted by hand.
    if (!std::filesystem::exists(dir + "/done")) {
        std::filesystem::create_directories(dir);
        std::string data(size, 'x');
        // Gives varied bytes instead of one repeated value: byte 0 is 0, and byte 1 is the low
        // byte of 2654435761 >> 13 = 324027, which is 187.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int i = 0; i < count; ++i)
            std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << data;
        std::ofstream(dir + "/done") << "1";
    }
    return dir;
}

void BM_TarWriter(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::string dir = fixture(count, size);
    std::vector<std::string> names;
    std::vector<std::string> paths;
    // Names and paths are built before the timed loop, so their string work stays out of the
    // figure.
    for (int i = 0; i < count; ++i) {
        names.emplace_back("f").append(std::to_string(i));
        paths.push_back(dir);
        paths.back().append("/").append(names.back());
    }
    for (auto _ : state) {
        NullSink sink;
        vdr::internal::TarWriter tar(sink);
        for (int i = 0; i < count; ++i)
            if (tar.add_file(paths[i], names[i]) != vdr::internal::AddOutcome::Stored) {
                state.SkipWithError("a file was not stored");
                return;
            }
        tar.close();
        benchmark::DoNotOptimize(sink.bytes);
    }
    // Counts file content only, without headers or padding: 4 files of 64 MiB give 256 MiB per
    // iteration.
    state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_TarWriter)->Args({4, 64 << 20})->Args({5000, 4096})->Unit(benchmark::kMillisecond);

// Members whose content is already in memory (as the read-ahead hands them
// over): the cost of the member headers and the copy, without file reads.
void BM_TarMembersFromMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint8_t> content(size, 0x5a);
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_nlink = 1;
    // Must equal the content's length, since the header's size and the data come from separate
    // arguments.
    st.st_size = static_cast<off_t>(size);
    st.st_mtim.tv_sec = 1700000000;
    st.st_mtim.tv_nsec = 123456789;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[64];
        // Puts 100 members in each directory: i = 1234 gives dir_012/file_01234.dat.
        std::snprintf(name, sizeof name, "dir_%03d/file_%05d.dat", i / 100, i);
        names.emplace_back(name);
    }
    for (auto _ : state) {
        NullSink sink;
        vdr::internal::TarWriter tar(sink);
        for (const std::string& name : names)
            if (tar.add_read_file(name, st, content, true, std::nullopt) !=
                vdr::internal::AddOutcome::Stored) {
                state.SkipWithError("a member was not stored");
                return;
            }
        tar.close();
        benchmark::DoNotOptimize(sink.bytes);
    }
    // Reports members per second, not bytes, because the cost per header is what is measured here.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_TarMembersFromMemory)->Args({5000, 4096})->Unit(benchmark::kMillisecond);

}  // namespace
