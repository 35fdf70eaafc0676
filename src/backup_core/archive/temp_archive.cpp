/*
 * Holds an archive in a uniquely named temporary file that lives as long as the object. Writing
 * and reading share one descriptor and its offset, so the order is write, then rewind, then read;
 * the destructor closes the file and removes its name.
 */
#include "backup_core/archive/temp_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "backup_core/platform/errors.hpp"

namespace vdr::internal {

TempArchive::TempArchive(std::string_view suffix) {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Trailing slashes are then dropped, except for a lone root
    // slash.
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp");
    while (tmpl.size() > 1 && tmpl.back() == '/') tmpl.pop_back();
    tmpl += "/veldran-archive-XXXXXX";
    tmpl += suffix;
    // mkstemps creates the file with mode 0600 and O_EXCL.
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw_errno("creation de l'archive temporaire dans " + tmpl, errno);
    fd_.reset(fd);
    // mkstemps has replaced the X characters in place, so this is the real name, which the
    // destructor needs.
    path_ = std::move(tmpl);
}

TempArchive::~TempArchive() {
    fd_.reset();
    (void)::unlink(path_.c_str());
}

void TempArchive::write(std::span<const std::uint8_t> data) {
    std::uint64_t written = 0;
    write_all(fd_.get(), data, path_, written);
}

void TempArchive::rewind() {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw_errno("positionnement dans " + path_, errno);
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

std::size_t TempArchive::read(std::span<std::uint8_t> buf) {
    return read_full(fd_.get(), buf, path_);
}

std::uint64_t TempArchive::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_errno("taille de " + path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace vdr::internal
