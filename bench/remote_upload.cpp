// The cost of VELDRAN's steps around an off-site copy: a container of N MiB
// (1024 by default, the first argument) sent to rclone's SFTP server on
// 127.0.0.1, once as a plan does it (upload as NAME.part, move to NAME, check
// by the server's hash), once with `rclone copyto` alone, in alternating
// rounds (3 by default, the second argument); medians and their ratio printed.
// Not a test: run it by hand on a quiet machine.
//
//   build/bench/remote_upload [MiB] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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

    // Rounds alternate which goes first; medians are reported (the machine is shared).
    std::vector<double> alone, steps, uploads, moves, checks;
    bool read_back = false;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool veldran = (round + turn) % 2 == 1;
            const rm::RemotePath target =
                folder.child("bench_2026010" + std::to_string(round % 10) + "_000000.orxh");
            if (!veldran) {
                const auto start = Clock::now();
                const rm::Outcome o = rclone.upload(local, folder.child("alone.orxh"));
                alone.push_back(seconds_since(start));
                if (!o.ok()) {
                    std::fprintf(stderr, "copyto: %s\n", o.detail.c_str());
                    return 1;
                }
                (void)rclone.remove(folder.child("alone.orxh"));
                continue;
            }
            const rm::RemotePath part = folder.child(target.leaf() + ".part");
            const auto start = Clock::now();
            rm::Outcome o = rclone.upload(local, part);
            uploads.push_back(seconds_since(start));
            auto step = Clock::now();
            if (o.ok()) o = rclone.move(part, target);
            moves.push_back(seconds_since(step));
            step = Clock::now();
            if (o.ok()) o = rclone.check_copy(local, target, &read_back);
            checks.push_back(seconds_since(step));
            steps.push_back(seconds_since(start));
            if (!o.ok()) {
                std::fprintf(stderr, "steps: %s %s\n", std::string(rm::cause_word(o.cause)).c_str(),
                             o.detail.c_str());
                return 1;
            }
            (void)rclone.remove(target);
        }
    }
    std::printf("container: %zu MiB, SFTP on 127.0.0.1 (rclone serve sftp), %d rounds\n", mib,
                rounds);
    std::printf("rclone copyto alone : %8.2f s  (%.1f MiB/s)\n", median(alone),
                static_cast<double>(mib) / median(alone));
    std::printf("VELDRAN steps       : %8.2f s  (upload %.2f s, move %.2f s, check %.2f s%s)\n",
                median(steps), median(uploads), median(moves), median(checks),
                read_back ? ", read back" : ", server's hash");
    std::printf("ratio steps / alone : %8.2f\n", median(steps) / median(alone));
    for (std::size_t i = 0; i < alone.size(); ++i)
        std::printf("  round %zu: alone %.2f s, steps %.2f s\n", i + 1, alone[i], steps[i]);
    return 0;
}
