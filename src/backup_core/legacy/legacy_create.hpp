// Legacy single-shot writer: the whole source becomes one (gzip-compressed)
// tar archive in a private temporary file, which is then encrypted as one
// AES-256-GCM message behind the clear header. The caller collects the
// source, feeds the members and puts the finished container in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/archive/temp_archive.hpp"
#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/manifest.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::legacy {

class ContainerWriter {
  public:
    // Refuses (LimitError) a header that no reader would accept, before
    // anything is written: every field but the manifest has a fixed width.
    // `fields` must outlive the writer; it receives the salt and time stamps.
    // `files` and `manifest` must outlive the writer too.
    ContainerWriter(internal::HeaderFields& fields, const internal::PathList& files,
                    const internal::Manifest& manifest, bool compress);

    // Puts every member into the temporary archive through `write_members`;
    // `created` is told the archive's path first.
    void write_archive(const std::function<void(internal::TarWriter&)>& write_members,
                       const std::function<void(const std::string&)>& created);
    // Draws the salt and IV, derives the key and measures the header.
    void prepare(std::string_view password, std::int64_t iterations);
    // Writes the prefix, the header, the ciphertext and the tag into `out`.
    void seal_into(File& out);

  private:
    internal::HeaderFields& fields_;
    const internal::PathList& files_;
    const internal::Manifest& manifest_;
    bool compress_;
    internal::TempArchive archive_;
    Bytes iv_;
    SecureBytes key_;
    std::uint64_t header_len_ = 0;
};

}  // namespace vdr::legacy
