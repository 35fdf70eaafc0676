/*
 * Routes the classic create, restore and verify calls to the stream or legacy code, and gives the
 * engine its logging. Creation chooses its writer from an environment variable, while restore and
 * verification read the container's header first and follow what it says. Failures detected here
 * are noted for the running operation and returned as short reasons, but a refusal by the storage
 * guard is raised. Loggers come from one process-wide factory, consulted when an engine is
 * constructed, so it has to be set before that.
 */
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <utility>

#include "backup_core/format/constants.hpp"
#include "backup_core/format/stream_params.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/guard.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {

// ---------------------------------------------------------------- logging

namespace {
LoggerFactory g_logger_factory = nullptr;
}

// Engines already built keep the logger they have. Passing null makes those built afterwards run
// without one.
void set_logger_factory(LoggerFactory factory) noexcept {
    g_logger_factory = factory;
}

// A null result is a normal answer meaning "no logging"; the logging methods below test for it
// before doing any work.
std::shared_ptr<Logger> setup_logging(std::string_view channel) {
    return g_logger_factory ? g_logger_factory(channel) : nullptr;
}

// A null manager is replaced by a default one, so the operations can count on having a manager
// after construction.
BackupImpl::BackupImpl(std::shared_ptr<BackupManager> m)
    : manager(m ? std::move(m) : std::make_shared<BackupManager>()) {
    try {
        log = setup_logging("backup_core");
        if (log) log->info("BackupCore ready");
    } catch (...) {
        // Logging is optional: if the factory or the first message throws, the engine is still
        // constructed, with no logger.
        log.reset();
    }
}

BackupImpl::~BackupImpl() = default;

// Replaces placeholders from left to right, one argument each: "%s took %.2f s" with "a.bak" and
// 1.5 gives "a.bak took 1.50 s". Surplus arguments are dropped, and whatever the formatting or the
// logger throws is swallowed, so logging cannot make an operation fail.
void BackupImpl::log_line(bool error, std::string_view fmt,
                          std::initializer_list<LogArg> args) noexcept {
    if (!log) return;
    try {
        std::string out;
        auto it = args.begin();
        for (std::size_t i = 0; i < fmt.size(); ++i) {
            // A lone "%" at the end, an unknown placeholder, or one met after the arguments ran
            // out falls through and is copied as ordinary text.
            if (fmt[i] == '%' && i + 1 < fmt.size() && it != args.end()) {
                if (fmt[i + 1] == 's') {
                    out += it->text;
                    ++it;
                    ++i;
                    continue;
                }
                if (fmt.substr(i, 4) == "%.2f") {
                    std::ostringstream os;
                    // Only arithmetic arguments carry a number; text given to "%.2f" prints as
                    // 0.00.
                    os << std::fixed << std::setprecision(2) << it->number;
                    out += os.str();
                    ++it;
                    // Three here plus the loop's own increment step over the four characters of
                    // "%.2f"; "%s" needs just one extra step.
                    i += 3;
                    continue;
                }
            }
            out += fmt[i];
        }
        if (error)
            log->error(out);
        else
            log->info(out);
    } catch (...) {
    }
}

// Meant for a catch block: it rethrows the current exception to obtain its kind and text. Called
// elsewhere, it logs the message with an empty failure.
void BackupImpl::_log_exception(std::string_view msg) noexcept {
    if (!log) return;
    try {
        std::string failure;
        if (auto ep = std::current_exception()) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                failure = error_kind(e) + ": " + e.what();
            } catch (...) {
                failure = "unknown failure";
            }
        }
        log->exception(msg, failure);
    } catch (...) {
    }
}

std::optional<HeaderRecord> BackupImpl::_read_container_header(std::string_view backup_path,
                                                               HeaderContent content) const {
    return internal::read_header_at(backup_path, content);
}

// ---------------------------------------------------------------- dispatch

Result BackupImpl::create_backup(std::string_view source_path, std::string_view output_path,
                                 std::string_view password, std::int64_t iterations, bool compress,
                                 const ProgressCallback& progress_callback) {
    // Taken before the guard runs, so the time it spends counts in the duration; only the legacy
    // writer receives this instant.
    const auto start = std::chrono::steady_clock::now();
    std::string dest = _guard_external_storage(output_path);  // refusal is raised
    // Unset counts as "1" and selects the stream writer. Any value other than exactly "1", such as
    // "0" or "true", selects the legacy writer.
    const char* env = std::getenv("VDR_USE_STREAM_V2");
    std::string_view choice = env ? std::string_view(env) : std::string_view("1");
    if (choice == "1")
        return _create_backup_v2_streaming(source_path, output_path, password, iterations, compress,
                                           progress_callback);
    return _create_backup_legacy(source_path, dest, password, iterations, compress, start);
}

// Reads the header before anything else, because it decides the path: stream containers go on to
// the stream restore, legacy ones are refused, and an unreadable header ends here. The password is
// not looked at in this method.
Result BackupImpl::restore_backup(std::string_view backup_path, std::string_view output_dir,
                                  std::string_view password,
                                  const ProgressCallback& progress_callback) {
    std::string abs_backup = abs_normalize(backup_path);
    std::string abs_out = abs_normalize(output_dir);
    auto header = internal::read_header_for_decryption(abs_backup);
    if (!header) {
        // A missing header alone does not tell an absent file from a foreign one, so the path is
        // tested to choose the error code. The returned reason is "error" in both cases.
        if (path_exists(abs_backup, true))
            internal::note_failure(ErrorCode::NotAContainer,
                                   "Fichier non reconnu comme conteneur de sauvegarde",
                                   "format non reconnu.");
        else
            internal::note_failure(ErrorCode::ContainerNotFound,
                                   "Fichier introuvable : " + abs_backup, "format non reconnu.");
        console_line("ERROR Echec restauration: format non reconnu.");
        return {false, "error"};
    }
    if (header->is_stream())
        return restore_v2_streaming(abs_backup, abs_out, password, progress_callback,
                                    std::move(header));
    internal::note_failure(ErrorCode::UnsupportedLegacy,
                           "Conteneur ancien format : il peut être vérifié, pas restauré",
                           "format legacy non supporte dans ce chemin.");
    console_line("ERROR Echec restauration: format legacy non supporte dans ce chemin.");
    return {false, "error"};
}

// Returns only yes or no; the reason is left in last_verify_error, where verify_backup_ex picks it
// up. Unlike restore_backup, it accepts legacy containers, through verify_backup_detailed.
bool BackupImpl::verify_backup(std::string_view backup_path, std::string_view password) {
    auto header = internal::read_header_for_decryption(backup_path);
    if (!header) {
        if (path_exists(abs_normalize(backup_path), true))
            internal::note_failure(ErrorCode::NotAContainer,
                                   "Fichier non reconnu comme conteneur de sauvegarde");
        else
            internal::note_failure(ErrorCode::ContainerNotFound,
                                   "Fichier introuvable : " + abs_normalize(backup_path));
        last_verify_error = "unrecognized_format_or_bad_header";
        return false;
    }
    // is_stream is evaluated before the header is moved, and the stream branch takes the header
    // over so it is not read twice. The legacy branch is given only the path and password.
    Result r = header->is_stream() ? verify_v2_streaming(backup_path, password, std::move(header))
                                   : verify_backup_detailed(backup_path, password);
    // Cleared on success, so a reason from an earlier failed verification cannot be mistaken for
    // this one's.
    if (r.ok)
        last_verify_error.reset();
    else
        last_verify_error = r.reason;
    return r.ok;
}

// This and the two methods below are other names for verify_backup, and update last_verify_error
// in the same way.
bool BackupImpl::verify(std::string_view p, std::string_view pw) {
    return verify_backup(p, pw);
}
bool BackupImpl::verify_file(std::string_view p, std::string_view pw) {
    return verify_backup(p, pw);
}
bool BackupImpl::verify_integrity(std::string_view p, std::string_view pw) {
    return verify_backup(p, pw);
}

}  // namespace vdr
