// A gzip compressor (level 9) in front of any OutputStream: what is written to
// it comes out as one gzip stream, with no padding after it.
#pragma once

#include "backup_core/archive/archive_sink.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::internal {

class GzipOutputStream final : public OutputStream {
  public:
    explicit GzipOutputStream(OutputStream& sink);
    void write(std::span<const std::uint8_t> data) override;
    // Flushes the compressor and writes the gzip trailer. Idempotent.
    void close();

  private:
    ArchiveOnSink archive_;
};

}  // namespace vdr::internal
