// Verification of a container: legacy single-shot containers have their one
// tag checked by the legacy unit; stream containers are handed over to the
// streaming verification.
#include <optional>
#include <string>
#include <utility>

#include "backup_core/format/constants.hpp"
#include "backup_core/legacy/legacy_diagnostics.hpp"
#include "backup_core/legacy/legacy_verify.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr {
namespace {

// A base64 member of the header, decoded; throws when it is not base64 text.
Bytes decode_member(const Json& fields, const char* key) {
    const Json& v = fields.at(key);
    if (!v.is_string()) throw ValueError(std::string(key) + " is not text");
    return _b64d(v.get_ref<const std::string&>());
}

}  // namespace

Result BackupImpl::verify_backup_detailed(std::string_view backup_path, std::string_view password) {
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
    std::optional<HeaderRecord> header =
        _read_container_header(path, HeaderContent::WithoutManifest);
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

    const std::string file_name = base_name(path);
    try {
        switch (legacy::check_tag(path, *header, salt, iv, iterations, key)) {
            case legacy::TagCheck::Authentic:
                _log_info("VERIFY OK file=%s", file_name);
                return {true, "ok"};
            case legacy::TagCheck::NoCiphertext:
                // Stored and returned words differ on purpose.
                last_verify_error = "invalid_ciphertext_range";
                return {false, "error"};
            case legacy::TagCheck::Mismatch:
                break;
        }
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
