// Progress of one streaming restore: the snapshot formula, and the stream
// wrapper that reports on the read side while the tar reader pulls data.
// Progress of one verification, frame by frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "backup_core/platform/file_io.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "veldran/operation_progress.hpp"

namespace vdr::internal {

// Handed-out plaintext between two read-side snapshots.
inline constexpr std::uint64_t kReadSideSnapshotBytes = 20971520;  // 20 MiB

class RestoreProgress {
  public:
    // `callback` may be empty; it must outlive this object.
    RestoreProgress(const ProgressCallback& callback, std::uint64_t container_size,
                    std::int64_t expected_user_files);

    void start() noexcept { start_ = std::chrono::steady_clock::now(); }
    void set_user_files(std::uint64_t n) noexcept { user_files_ = n; }
    [[nodiscard]] bool has_callback() const noexcept { return static_cast<bool>(callback_); }

    // The snapshot for `handed_out` plaintext bytes; percent never reaches 100.
    [[nodiscard]] OperationProgress snapshot(std::uint64_t handed_out) const;
    // Sends one snapshot. False without a callback or when the callback failed
    // (its failure is swallowed).
    bool send(std::uint64_t handed_out) noexcept;

  private:
    const ProgressCallback& callback_;
    std::uint64_t container_size_;
    std::int64_t expected_;
    std::uint64_t user_files_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Readable stream around the decrypting reader. Hands on exactly the bytes the
// reader gives, and sends a read-side snapshot each time the handed-out count
// has grown by 20 MiB since the last one that went through.
class RC102FCProgressWrapper final : public InputStream {
  public:
    RC102FCProgressWrapper(VDRDecryptedChunkReader& reader, RestoreProgress& progress)
        : reader_(reader), progress_(progress) {}

    [[nodiscard]] bool readable() const noexcept { return true; }
    // 0 only at the real end: a frame with no plaintext is passed over.
    [[nodiscard]] std::size_t read(std::span<std::uint8_t> buf) override;
    // The same bytes, lent where the reader holds them (the current frame's
    // plaintext) instead of copied; empty only at the real end.
    [[nodiscard]] std::span<const std::uint8_t> read_view(
        std::size_t max, std::vector<std::uint8_t>& scratch) override;
    [[nodiscard]] std::uint64_t position() const override { return reader_.tell(); }

  private:
    void after_read() noexcept;

    VDRDecryptedChunkReader& reader_;
    RestoreProgress& progress_;
    std::uint64_t last_mark_ = 0;
};

// Progress of a verification, told after every frame: a console line
// "[VERIFY_V2] {percent}%" and a snapshot each time the whole percent of the
// container checked rises, and between two of them a snapshot (no line) once
// 64 MiB or half a second have passed since the last one, so that the
// figures keep moving on a container of many GiB.
class VerifyProgress {
  public:
    // `callback` may be null; it must outlive this object. `span`: container
    // bytes after the header (at least 1).
    VerifyProgress(const ProgressCallback* callback, std::uint64_t span);

    // Frames checked so far, and the container bytes they cover.
    void advance(std::uint64_t processed, std::uint64_t frames);
    [[nodiscard]] int last_percent() const noexcept { return last_percent_; }

    static constexpr std::uint64_t kStepBytes = std::uint64_t{64} << 20;
    static constexpr std::chrono::milliseconds kStepTime{500};

  private:
    void send(std::uint64_t processed, std::uint64_t frames,
              std::chrono::steady_clock::time_point now) noexcept;

    const ProgressCallback* callback_;
    std::uint64_t span_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int last_percent_ = -1;
    // The bytes and the instant of the last snapshot.
    std::uint64_t sent_bytes_ = 0;
    std::chrono::steady_clock::time_point sent_at_ = start_;
};

}  // namespace vdr::internal
