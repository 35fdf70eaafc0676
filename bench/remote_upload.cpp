// The cost of VELDRAN's steps around an off-site copy: a container of N MiB
// (1024 by default, the first argument) sent to rclone's SFTP server on
// 127.0.0.1, once as a plan does it (upload as NAME.part, move to NAME, check
// by the server's hash), once with `rclone copyto` alone; each timed, and the
// ratio printed. Not a test: run it by hand on a quiet machine.
//
//   build/bench/remote_upload [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plans/rclone_server.hpp"
#include "plans/remote/rclone.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace rm = vdr::plans::remote;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// N MiB of bytes that do not compress (as a container's), written once.
bool write_container(const std::string& path, std::size_t mib) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (std::size_t i = 0; i < mib && ok; ++i) {
        for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(block.data() + j, &x, 8);
        }
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    vdr::test::TempDir dir;
    std::filesystem::create_directories(dir / "served");
    std::filesystem::create_directories(dir / "scratch");
    const std::string local = dir / "bench_20260101_000000.orxh";
    if (!write_container(local, mib)) {
        std::fprintf(stderr, "cannot write %s\n", local.c_str());
        return 1;
    }
    vdr::test::RemoteServer server(vdr::test::RemoteServer::Kind::Sftp, dir / "served",
                                   dir / "scratch");
    if (!server.start()) {
        std::fprintf(stderr, "the SFTP server did not start:\n%s\n", server.log().c_str());
        return 1;
    }
    const vdr::test::ScopedEnvPairs base(vdr::test::rclone_base_env(dir / "scratch"));
    const vdr::test::ScopedEnvPairs remote(server.remote_env("bench"));
    const rm::Rclone rclone;
    const rm::RemotePath folder{"bench", "copies"};

    // rclone copyto alone.
    auto start = Clock::now();
    rm::Outcome o = rclone.upload(local, folder.child("alone.orxh"));
    const double alone = seconds_since(start);
    if (!o.ok()) {
        std::fprintf(stderr, "copyto: %s\n", o.detail.c_str());
        return 1;
    }

    // VELDRAN's steps.
    const rm::RemotePath part = folder.child("bench_20260101_000000.orxh.part");
    const rm::RemotePath target = folder.child("bench_20260101_000000.orxh");
    start = Clock::now();
    o = rclone.upload(local, part);
    const double upload = seconds_since(start);
    auto step = Clock::now();
    if (o.ok()) o = rclone.move(part, target);
    const double move = seconds_since(step);
    step = Clock::now();
    bool read_back = false;
    if (o.ok()) o = rclone.check_copy(local, target, &read_back);
    const double check = seconds_since(step);
    const double steps = seconds_since(start);
    if (!o.ok()) {
        std::fprintf(stderr, "steps: %s %s\n", std::string(rm::cause_word(o.cause)).c_str(),
                     o.detail.c_str());
        return 1;
    }
    std::printf("container: %zu MiB, SFTP on 127.0.0.1 (rclone serve sftp)\n", mib);
    std::printf("rclone copyto alone : %8.2f s  (%.1f MiB/s)\n", alone,
                static_cast<double>(mib) / alone);
    std::printf("VELDRAN steps       : %8.2f s  (upload %.2f s, move %.2f s, check %.2f s%s)\n",
                steps, upload, move, check, read_back ? ", read back" : ", server's hash");
    std::printf("ratio steps / alone : %8.2f\n", steps / alone);
    return 0;
}
