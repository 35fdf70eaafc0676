// BackupImpl: the engine behind the public BackupCore (veldran/backup_core.hpp),
// with the helpers and format-specific steps the operations share. Engine code,
// tests and tools use it directly. One engine serves one operation at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/format/shared_helpers.hpp"
#include "backup_core/platform/logger.hpp"
#include "backup_core/platform/path_list.hpp"
#include "veldran/api.hpp"
#include "veldran/operation_progress.hpp"

namespace vdr {

class BackupManager;

// Base folder and files to archive, in collection order.
struct CollectedSource {
    std::string base_dir;
    internal::PathList files;  // absolute paths
    // A folder source's empty folders, as _collect_empty_dirs gives them,
    // noted by the same walk; absent for the other sources.
    std::optional<std::vector<std::string>> empty_dirs;
};

// Why a stream container does not authenticate (see diagnose_authentication).
struct AuthDiagnosis {
    enum class Kind {
        Intact,         // every frame authenticates
        WrongPassword,  // no frame authenticates: wrong password or altered header
        DamagedFrames,  // frame 0 (or a later one) fails while another authenticates
        NotAContainer,  // no readable stream header
        Unreadable,     // frame layout broken before any tag could be checked
    };
    Kind kind = Kind::NotAContainer;
    std::optional<std::uint64_t> first_bad_frame;  // index of the first failing frame
    std::uint64_t frames_total = 0;
    std::uint64_t frames_ok = 0;
    std::string message;  // French, for a person
};

class BackupImpl {
  public:
    explicit BackupImpl(std::shared_ptr<BackupManager> manager = nullptr);
    ~BackupImpl();
    BackupImpl(const BackupImpl&) = delete;
    BackupImpl& operator=(const BackupImpl&) = delete;

    std::shared_ptr<BackupManager> manager;
    std::shared_ptr<Logger> log;
    std::optional<std::string> last_verify_error;
    // Files that could not be archived (or archived only in part) by the last
    // creation; a front end shows them as warnings.
    std::vector<std::string> last_unarchived_files;

    // ---- operations ----
    Result create_backup(std::string_view source_path, std::string_view output_path,
                         std::string_view password, std::int64_t iterations = DEFAULT_ITERATIONS,
                         bool compress = true, const ProgressCallback& progress_callback = {});
    Result restore_backup(std::string_view backup_path, std::string_view output_dir,
                          std::string_view password,
                          const ProgressCallback& progress_callback = {});
    [[nodiscard]] bool verify_backup(std::string_view backup_path, std::string_view password);
    [[nodiscard]] bool verify(std::string_view backup_path, std::string_view password);
    [[nodiscard]] bool verify_file(std::string_view backup_path, std::string_view password);
    [[nodiscard]] bool verify_integrity(std::string_view backup_path, std::string_view password);
    Result verify_backup_detailed(std::string_view backup_path, std::string_view password);
    [[nodiscard]] std::vector<std::string> check_restore_collisions(std::string_view backup_path,
                                                                    std::string_view output_dir);
    // The items of a selective restore (RestoreOptions::include) that select
    // nothing in the container's manifest; needs no password, never raises
    // (empty when the container cannot be read: the restore tells why).
    [[nodiscard]] std::vector<std::string> unmatched_restore_selection(
        std::string_view backup_path, const std::vector<std::string>& include);
    // Tells a wrong password from damaged frames by trying every frame.
    [[nodiscard]] AuthDiagnosis diagnose_authentication(std::string_view backup_path,
                                                        std::string_view password);

    // ---- the same operations for front ends: per-operation options (console,
    // progress, cancellation, history file, seams) and a typed report. Nothing
    // is raised: every failure is in the report. ----
    [[nodiscard]] BackupReport create_backup_ex(std::string_view source_path,
                                                std::string_view output_path,
                                                std::string_view password,
                                                const BackupOptions& options = {});
    [[nodiscard]] RestoreReport restore_backup_ex(std::string_view backup_path,
                                                  std::string_view output_dir,
                                                  std::string_view password,
                                                  const RestoreOptions& options = {});
    [[nodiscard]] VerifyReport verify_backup_ex(std::string_view backup_path,
                                                std::string_view password,
                                                const VerifyOptions& options = {});

    // ---- shared helpers ----
    // Whole reads headers up to MAX_TREE_HEADER_LEN; the other kinds of
    // content, headers up to MAX_HEADER_LEN.
    [[nodiscard]] std::optional<HeaderRecord> _read_container_header(
        std::string_view backup_path, HeaderContent content = HeaderContent::Whole) const;
    [[nodiscard]] CollectedSource _collect_files(std::optional<std::string_view> source_path);
    [[nodiscard]] std::vector<std::string> _collect_empty_dirs(std::string_view base_dir);

    // ---- format-specific operations ----
    Result _create_backup_v2_streaming(std::string_view source_path, std::string_view output_path,
                                       std::string_view password,
                                       std::int64_t iterations = DEFAULT_ITERATIONS,
                                       bool compress = true,
                                       const ProgressCallback& progress_callback = {});
    // Legacy writer: output_path is the guard's absolute destination, start the
    // instant create_backup was entered.
    Result _create_backup_legacy(std::string_view source_path, const std::string& output_path,
                                 std::string_view password, std::int64_t iterations, bool compress,
                                 std::chrono::steady_clock::time_point start);
    Result _restore_backup_v2_streaming(std::string_view backup_path, std::string_view output_dir,
                                        std::string_view password,
                                        const ProgressCallback& progress_callback = {});
    Result _verify_backup_v2_streaming(std::string_view backup_path, std::string_view password);

    // ---- logging hooks ("%s" and "%.2f" placeholders) ----
    template <class... Args>
    void _log_info(std::string_view fmt, const Args&... args) noexcept {
        log_line(false, fmt, {to_log_arg(args)...});
    }
    template <class... Args>
    void _log_error(std::string_view fmt, const Args&... args) noexcept {
        log_line(true, fmt, {to_log_arg(args)...});
    }
    void _log_exception(std::string_view msg) noexcept;

  private:
    // The stream restore and verification with the container's header already
    // read by the caller (absent: read here), so that it is read once.
    Result restore_v2_streaming(std::string_view backup_path, std::string_view output_dir,
                                std::string_view password,
                                const ProgressCallback& progress_callback,
                                std::optional<HeaderRecord> header);
    Result verify_v2_streaming(std::string_view backup_path, std::string_view password,
                               std::optional<HeaderRecord> header);

    struct LogArg {
        std::string text;
        double number = 0;
        bool is_number = false;
    };
    template <class T>
    static LogArg to_log_arg(const T& v) {
        if constexpr (std::is_arithmetic_v<T>) {
            std::ostringstream os;
            os << v;
            return {os.str(), static_cast<double>(v), true};
        } else {
            return {std::string(v), 0, false};
        }
    }
    void log_line(bool error, std::string_view fmt, std::initializer_list<LogArg> args) noexcept;
};

}  // namespace vdr
