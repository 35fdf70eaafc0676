// A libarchive write handle whose output goes to any OutputStream. The sink's
// own failure (a full disk, say) is kept and given back to the caller as it
// was raised, rather than as libarchive's generic "write failed".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>

#include "backup_core/platform/file_io.hpp"

struct archive;

namespace vdr::internal {

class ArchiveOnSink {
  public:
    // Takes ownership of a fresh write handle whose format and filters are set.
    ArchiveOnSink(struct archive* handle, OutputStream& sink);
    ~ArchiveOnSink();
    ArchiveOnSink(const ArchiveOnSink&) = delete;
    ArchiveOnSink& operator=(const ArchiveOnSink&) = delete;

    // Opens the handle over the sink; throws on failure.
    void open();
    // Writes end blocks and flushes what libarchive buffers, then zeros up to
    // a multiple of `record` bytes in all. Idempotent.
    void close(std::size_t record = 1);
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] struct archive* get() const noexcept { return handle_; }

    // Bytes laid out by the caller, between libarchive's members: straight to
    // the sink (the handle must not buffer, see archive_write_set_bytes_per_block).
    void write_raw(std::span<const std::uint8_t> bytes);
    // Every byte that went to the sink, libarchive's and the caller's.
    [[nodiscard]] std::uint64_t written() const noexcept { return written_; }

    // Throws the sink's own failure when there is one, else an ArchiveError
    // with libarchive's message prefixed by `what`.
    [[noreturn]] void fail(std::string_view what);

  private:
    static long write_cb(struct archive*, void* self, const void* buf, std::size_t n);

    struct archive* handle_;
    OutputStream& sink_;
    std::exception_ptr sink_error_;
    bool opened_ = false;
    bool abandoned_ = false;
    bool closed_ = false;
    std::uint64_t written_ = 0;
};

}  // namespace vdr::internal
