/*
 * Finds the ciphertext between the header's payload offset and the last 16 bytes of the file, and
 * streams it through AES-GCM to check the tag. There are at most two passes, first with the raw
 * header as associated data, then with none. The diagnostic groups share one DiagState and depend
 * on the order here: the guess comes before the tag is stored, trimming and trials after it, and
 * the dumps after both passes have failed.
 */
#include "backup_core/legacy/legacy_verify.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "backup_core/format/constants.hpp"
#include "backup_core/legacy/legacy_diagnostics.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::legacy {
namespace {

constexpr std::size_t kReadPiece = 1048576;

std::uint64_t file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno("taille de " + path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

TagCheck check_tag(const std::string& path, const HeaderRecord& header, const Bytes& salt,
                   const Bytes& iv, std::int64_t iterations, const SecureBytes& key) {
    legacy_diag::DiagState diag;
    diag.path = path;
    diag.iterations = iterations;
    diag.salt = salt;
    diag.iv = iv;
    // A view, unlike the fields above, so key must outlive diag.
    diag.key = key.view();
    legacy_diag::payload_guess(diag);

    const std::uint64_t ct_start = header.payload_offset();
    const std::uint64_t size = file_size_of(path);
    // The first test keeps the subtraction from wrapping. With ct_start=300, a size of 316 leaves
    // no ciphertext and 317 leaves one byte.
    if (size < GCM_TAG_LEN || size - GCM_TAG_LEN <= ct_start) return TagCheck::NoCiphertext;
    const std::uint64_t ct_end = size - GCM_TAG_LEN;

    File file = File::open_read(path);
    Bytes tag(GCM_TAG_LEN);
    file.seek(ct_end);
    if (file.read(tag) != GCM_TAG_LEN) throw IoError("lecture de " + path + ": tag incomplet");
    diag.tag = tag;
    legacy_diag::tag_strip(diag);
    legacy_diag::probe_start_dump(diag);
    legacy_diag::aad_probe(diag);

    file.advise_sequential();
    Bytes piece(kReadPiece);
    SecureBytes discarded(kReadPiece);
    // Feeds the ciphertext range through one decryption and checks the tag;
    // throws AuthenticationError when it does not match.
    auto _try_verify_with_aad = [&](std::optional<ByteView> aad) {
        AesGcmStream gcm(key.view(), iv, false);
        if (aad) gcm.aad(*aad);
        // The tag read or an earlier pass has moved the file position, so each pass seeks back and
        // starts with a new cipher object.
        file.seek(ct_start);
        std::uint64_t left = ct_end - ct_start;
        while (left > 0) {
            // Capping the last piece keeps the tag from being fed in as ciphertext: 2.5 MiB goes
            // through as 1, 1 and 0.5 MiB.
            const std::size_t want =
                left < kReadPiece ? static_cast<std::size_t>(left) : kReadPiece;
            const std::size_t got = file.read(std::span(piece.data(), want));
            if (got == 0) break;  // the file ended early
            gcm.update(ByteView(piece.data(), got), discarded.span());
            left -= got;
        }
        (void)gcm.finish(tag);
    };

    bool ok = true;
    // Just an authentication failure leads to the second pass or to Mismatch; read errors leave
    // the function as exceptions.
    try {
        _try_verify_with_aad(ByteView(header.header_raw));
    } catch (const AuthenticationError&) {
        // Containers whose writer did not bind the header.
        try {
            _try_verify_with_aad(std::nullopt);
        } catch (const AuthenticationError&) {
            ok = false;
        }
    }
    if (ok) return TagCheck::Authentic;

    legacy_diag::failure_dump(diag);
    legacy_diag::json_end_dump(diag);
    legacy_diag::boundary_dump(diag);
    legacy_diag::layout_finder(diag);
    legacy_diag::fields_dump(diag);
    return TagCheck::Mismatch;
}

}  // namespace vdr::legacy
