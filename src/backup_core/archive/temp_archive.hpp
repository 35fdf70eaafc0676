// A private temporary file (mode 0600, in $TMPDIR or /tmp) that exists only
// while its owner lives: the legacy writer's clear archive.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {

class TempArchive final : public OutputStream {
  public:
    // The file's name ends in `suffix` (".tar.gz", ".tar").
    explicit TempArchive(std::string_view suffix);
    // Closes and removes the file; never fails.
    ~TempArchive() override;
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;

    void write(std::span<const std::uint8_t> data) override;
    // Back to the first byte, for reading.
    void rewind();
    // Up to buf.size() bytes; 0 at the end.
    [[nodiscard]] std::size_t read(std::span<std::uint8_t> buf);
    [[nodiscard]] std::uint64_t size() const;
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

  private:
    UniqueFd fd_;
    std::string path_;
};

}  // namespace vdr::internal
