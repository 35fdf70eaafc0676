// Shared pieces of the fuzz targets: a byte stream over memory, a private
// scratch folder per process, a silenced console, and the fixed parameters of
// the stream container that the frame reader target and the seed generator
// agree on.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::fuzz {

// Stops the process so that libFuzzer records the input as a crash.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "FUZZ FINDING: %s\n", what);
    std::abort();
}

// Reads from a byte buffer; position() counts from `base` so that the reader
// sees absolute container offsets.
class MemoryInput final : public InputStream {
  public:
    MemoryInput(ByteView data, std::uint64_t base) : data_(data), base_(base) {}
    [[nodiscard]] std::size_t read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), data_.size() - pos_);
        if (n != 0) std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    [[nodiscard]] std::uint64_t position() const override { return base_ + pos_; }

  private:
    ByteView data_;
    std::uint64_t base_;
    std::size_t pos_ = 0;
};

// Every engine line is dropped: the targets look at results, not at text.
inline void silence_console() {
    (void)set_console_sink([](std::string_view) {});
}

// A private folder under $TMPDIR (or /tmp), created once per process and
// removed at exit.
inline const std::string& scratch_dir() {
    struct Scratch {
        std::string path;
        Scratch() {
            const char* base = std::getenv("TMPDIR");
            path =
                std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vdr-fuzz-XXXXXX";
            if (::mkdtemp(path.data()) == nullptr) finding("mkdtemp failed");
        }
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
    };
    static const Scratch dir;
    return dir.path;
}

// Removes everything inside a folder, keeping the folder.
inline void empty_folder(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code ec2;
        std::filesystem::remove_all(entry.path(), ec2);
    }
}

inline void write_whole_file(const std::string& path, ByteView data) {
    File f = File::create_truncate(path, 0600);
    f.write(data);
    f.close();
}

// ---- fixed stream container parameters (frame reader target, seeds) ----

inline constexpr std::array<std::uint8_t, KEY_LEN> kFixedKey = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
inline constexpr std::array<std::uint8_t, NONCE_PREFIX_LEN> kFixedPrefix = {0xca, 0xfe, 0xba, 0xbe,
                                                                            0xfa, 0xce, 0xdb, 0xad};
inline constexpr std::string_view kFixedHeader =
    R"({"version": 2, "format": "stream_v2", "salt_b64": "AAAAAAAAAAAAAAAAAAAAAA==", )"
    R"("nonce_prefix_b64": "yv66vvrO260=", "iterations": 1000, "files_count": 0, "manifest": []})";

inline ByteView fixed_header_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(kFixedHeader.data()), kFixedHeader.size()};
}

// Password, and the largest iteration count a target will derive with.
inline constexpr std::string_view kFuzzPassword = "fuzz-password-123";
inline constexpr std::int64_t kMaxFuzzIterations = 1000;

}  // namespace vdr::fuzz
