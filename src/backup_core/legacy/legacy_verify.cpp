// Verification of a container: legacy single-shot containers are checked here
// (one AES-256-GCM tag over the whole ciphertext, streamed in 1 MiB pieces);
// stream containers are handed over to the streaming verification.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "backup_core/format/constants.hpp"
#include "backup_core/legacy/legacy_diagnostics.hpp"
#include "backup_core/operations/backup_core.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr {
namespace {

constexpr std::size_t kReadPiece = 1048576;

// A base64 member of the header, decoded; throws when it is not base64 text.
Bytes decode_member(const Json& fields, const char* key) {
    const Json& v = fields.at(key);
    if (!v.is_string()) throw ValueError(std::string(key) + " is not text");
    return _b64d(v.get_ref<const std::string&>());
}

std::uint64_t file_size_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw_errno("taille de " + path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result BackupCore::verify_backup_detailed(std::string_view backup_path, std::string_view password) {
    last_verify_error.reset();
    legacy_diag::entry();
    legacy_diag::path_forms(backup_path);
    const std::string path = abs_normalize(backup_path);
    legacy_diag::head_bytes(path);

    auto fail = [this](std::string reason) -> Result {
        last_verify_error = reason;
        return {false, std::move(reason)};
    };

    if (!path_exists(path, true)) return fail("file_not_found");
    if (password.empty()) return fail("empty_password");
    std::optional<HeaderRecord> header = _read_container_header(path);
    if (!header) return fail("unrecognized_format_or_bad_header");
    if (header->is_stream()) return verify_v2_streaming(path, password, std::move(header));

    Bytes salt;
    Bytes iv;
    try {
        salt = decode_member(header->fields, "salt_b64");
        iv = decode_member(header->fields, "iv_b64");
    } catch (const std::exception&) {
        return fail("header_missing_crypto_params");
    }

    // An unreadable count is raised to the caller, not turned into a reason.
    const std::int64_t iterations =
        header_whole_number(header->fields, "iterations", DEFAULT_ITERATIONS);
    const SecureBytes key = _derive_key(password, salt, iterations);

    legacy_diag::DiagState diag;
    diag.path = path;
    diag.iterations = iterations;
    diag.salt = salt;
    diag.iv = iv;
    diag.key = key.view();
    legacy_diag::payload_guess(diag);

    const std::string file_name = base_name(path);
    try {
        const std::uint64_t ct_start = header->payload_offset();
        const std::uint64_t size = file_size_of(path);
        if (size < GCM_TAG_LEN || size - GCM_TAG_LEN <= ct_start) {
            // Stored and returned words differ on purpose.
            last_verify_error = "invalid_ciphertext_range";
            return {false, "error"};
        }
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
            file.seek(ct_start);
            std::uint64_t left = ct_end - ct_start;
            while (left > 0) {
                const std::size_t want = left < kReadPiece ? static_cast<std::size_t>(left) : kReadPiece;
                const std::size_t got = file.read(std::span(piece.data(), want));
                if (got == 0) break;  // the file ended early
                gcm.update(ByteView(piece.data(), got), discarded.span());
                left -= got;
            }
            (void)gcm.finish(tag);
        };

        bool ok = true;
        try {
            _try_verify_with_aad(ByteView(header->header_raw));
        } catch (const AuthenticationError&) {
            // Containers whose writer did not bind the header.
            try {
                _try_verify_with_aad(std::nullopt);
            } catch (const AuthenticationError&) {
                ok = false;
            }
        }
        if (ok) {
            _log_info("VERIFY OK file=%s", file_name);
            return {true, "ok"};
        }

        legacy_diag::failure_dump(diag);
        legacy_diag::json_end_dump(diag);
        legacy_diag::boundary_dump(diag);
        legacy_diag::layout_finder(diag);
        legacy_diag::fields_dump(diag);
        _log_error("VERIFY FAIL InvalidTag file=%s", file_name);
        return fail("auth_failed");
    } catch (const std::exception& e) {
        console_line("[VERIFY_V2] ERROR: exception " + error_kind(e) + " " + e.what());
        _log_exception("VERIFY FAILED");
        return fail("exception");
    } catch (...) {
        console_line("[VERIFY_V2] ERROR: exception Error unknown failure");
        _log_exception("VERIFY FAILED");
        return fail("exception");
    }
}

}  // namespace vdr
