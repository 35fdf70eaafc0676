#include "backup_core/archive/archive_sink.hpp"

#include <archive.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "backup_core/platform/errors.hpp"

namespace vdr::internal {

ArchiveOnSink::ArchiveOnSink(struct archive* handle, OutputStream& sink)
    : handle_(handle), sink_(sink) {
    if (handle_ == nullptr) throw ArchiveError("libarchive: out of memory");
}

ArchiveOnSink::~ArchiveOnSink() {
    // An archive abandoned half-way (the caller is failing) must not emit its
    // end blocks into a sink that is being thrown away. It is still closed, with
    // every write refused, because libarchive releases its output buffers only
    // when it closes.
    if (opened_ && !closed_) {
        abandoned_ = true;
        (void)archive_write_close(handle_);
    }
    archive_write_free(handle_);
}

long ArchiveOnSink::write_cb(struct archive* a, void* self, const void* buf, std::size_t n) {
    auto* me = static_cast<ArchiveOnSink*>(self);
    if (me->abandoned_) {
        archive_set_error(a, ECANCELED, "archive abandoned");
        return -1;
    }
    try {
        me->sink_.write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf), n));
        me->written_ += n;
        return static_cast<long>(n);
    } catch (const std::exception& e) {
        me->sink_error_ = std::current_exception();
        archive_set_error(a, EIO, "%s", e.what());
    } catch (...) {
        me->sink_error_ = std::current_exception();
        archive_set_error(a, EIO, "output failed");
    }
    return -1;
}

void ArchiveOnSink::open() {
    if (opened_) return;
    if (archive_write_open2(handle_, this, nullptr, &ArchiveOnSink::write_cb, nullptr, nullptr) !=
        ARCHIVE_OK)
        fail("archive open");
    opened_ = true;
}

void ArchiveOnSink::write_raw(std::span<const std::uint8_t> bytes) {
    if (closed_ || abandoned_) throw ArchiveError("archive already closed");
    sink_.write(bytes);
    written_ += bytes.size();
}

void ArchiveOnSink::close(std::size_t record) {
    if (closed_) return;
    closed_ = true;  // libarchive releases its buffers on the first close, even a failed one
    if (archive_write_close(handle_) != ARCHIVE_OK) fail("archive close");
    static constexpr std::uint8_t kZeros[512] = {};
    std::uint64_t fill = (record - written_ % record) % record;
    while (fill > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(fill, sizeof kZeros));
        sink_.write(std::span<const std::uint8_t>(kZeros, n));
        written_ += n;
        fill -= n;
    }
}

void ArchiveOnSink::fail(std::string_view what) {
    if (sink_error_) std::rethrow_exception(sink_error_);
    const char* msg = archive_error_string(handle_);
    throw ArchiveError(std::string(what) + ": " + (msg ? msg : "unknown libarchive failure"));
}

}  // namespace vdr::internal
