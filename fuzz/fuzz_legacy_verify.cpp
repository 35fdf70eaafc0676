// Fuzz target: the detailed verifier (legacy single-shot containers, and the
// hand-over to the streaming verification) on a file holding the input.
// Inputs whose header asks for more than a thousand key-derivation rounds
// (or for the default count) are skipped to keep every run short.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "backup_core/format/container_header.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/errors.hpp"
#include "fuzz_support.hpp"
#include "veldran/backup_manager.hpp"

namespace {

vdr::BackupImpl& engine() {
    static vdr::BackupImpl core(
        std::make_shared<vdr::BackupManager>(vdr::fuzz::scratch_dir() + "/backups.json"));
    return core;
}

const std::set<std::string> kReasons = {
    "ok",
    "file_not_found",
    "empty_password",
    "unrecognized_format_or_bad_header",
    "header_missing_crypto_params",
    "error",
    "auth_failed",
    "exception",
    "truncated"};  // stream container whose tar stream stops before its end marker

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vdr::fuzz::silence_console();
    (void)engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vdr::ByteView bytes(data, size);
    bool bad_count = false;
    if (const auto header = vdr::parse_container_header(bytes)) {
        try {
            const std::int64_t n =
                vdr::header_whole_number(header->fields, "iterations", vdr::DEFAULT_ITERATIONS);
            if (n <= 0 || n > vdr::fuzz::kMaxFuzzIterations) return 0;
        } catch (const vdr::ValueError&) {
            bad_count = true;  // the verifier raises it to its caller
        }
    }
    const std::string path = vdr::fuzz::scratch_dir() + "/container.orxh";
    vdr::fuzz::write_whole_file(path, bytes);

    vdr::BackupImpl& core = engine();
    try {
        const vdr::Result r = core.verify_backup_detailed(path, vdr::fuzz::kFuzzPassword);
        // An unreadable count is raised once the salt and nonce decode.
        if (bad_count && r.reason != "header_missing_crypto_params")
            vdr::fuzz::finding("unreadable iteration count was not raised");
        if (kReasons.count(r.reason) == 0) vdr::fuzz::finding("unknown reason word");
        if (r.ok != (r.reason == "ok")) vdr::fuzz::finding("flag and reason disagree");
        if (r.ok && core.last_verify_error) vdr::fuzz::finding("error left after success");
        if (!r.ok && !core.last_verify_error) vdr::fuzz::finding("failure without a stored reason");
    } catch (const vdr::ValueError&) {
        if (!bad_count) vdr::fuzz::finding("verifier raised on a readable header");
    }
    return 0;
}
