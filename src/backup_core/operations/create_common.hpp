// Steps that both container writers share: feeding the archive, putting the
// finished container in place durably, the history record and the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/format/manifest.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/exclusive_temp.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::internal {

struct PreparedSource {
    CollectedSource collected;
    Manifest manifest;
};

// Collects the source and builds its manifest. When the backup cannot go on
// (no source, nothing readable) prints and logs why and returns absent.
[[nodiscard]] std::optional<PreparedSource> prepare_source(BackupImpl& core,
                                                           std::string_view source_path,
                                                           const std::string& source_abs);

// Called after each file that got a member: position from 1 over the whole
// list, its absolute path, its archive name and its current size (links
// followed; 0 when its status cannot be read).
using AfterFile =
    std::function<void(std::int64_t position, const std::string& path, const std::string& name,
                       AddOutcome outcome, std::int64_t size_now)>;

// The folder members of the empty folders (a folder that fails is skipped),
// then one member per file in list order. Files left without a member, or
// whose content was cut short, are appended to `unarchived`. Failures of the
// stream itself are thrown.
void write_backup_members(TarWriter& tar, const std::string& base,
                          const std::vector<std::string>& empty_dirs, const PathList& files,
                          const Manifest& manifest, std::vector<std::string>& unarchived,
                          const AfterFile& after_file);

// The container's temporary file, "{dest}.tmp": created exclusively and
// locked while it is written (see ExclusiveTempFile). A live writer holding
// it, or anything but a leftover file of ours under its name, refuses the
// backup with TempFileConflictError.
[[nodiscard]] ExclusiveTempFile create_container_temp(const std::string& dest);

// Puts a finished container in place so that it survives a power cut: its data
// is flushed to the disk, it is renamed to `dest` in one step while still
// locked, and the destination folder is flushed so that the rename itself is
// durable. With `replace` false nothing standing at `dest` is replaced: the
// rename fails with DestinationExistsError ("Le conteneur existe déjà : ...")
// and the temporary file goes with `tmp`.
void commit_container(ExclusiveTempFile& tmp, const std::string& dest, bool replace = true);

// Test hook: sees "temp_archive", "sync_file", "rename", "sync_dir" with the
// path concerned, as the writers reach them.
using CreationObserver = std::function<void(std::string_view step, const std::string& path)>;
CreationObserver set_creation_observer(CreationObserver observer);
void notify_creation_step(std::string_view step, const std::string& path);

struct CreationReport {
    std::string backup_id;
    std::string dest;        // absolute destination path
    std::string source;      // absolute source path
    std::string created_at;  // header "created_at"
    std::string algo;
    std::int64_t container_size = 0;
    std::int64_t files_count = 0;
    std::int64_t plain_size = 0;
    std::int64_t iterations = 0;
    double duration = 0;
    // What the backup left out: files it could not read, folders it could not list,
    // folders the exclusion rules left out. Recorded in the history when not zero.
    std::int64_t files_not_read = 0;
    std::int64_t folders_not_read = 0;
    std::int64_t folders_excluded = 0;
};

// The first steps of both writers: an empty password is refused with its
// line (false), the destination's folder is created, and the identifier,
// absolute source and iteration count are set in `fields`.
[[nodiscard]] bool begin_creation(std::string_view password, const std::string& dest,
                                  std::string_view source_path, std::int64_t iterations,
                                  HeaderFields& fields);

// The last steps of both writers once the container is complete in `out`:
// puts it in place (commit_container, replacing a file there unless the
// running operation says otherwise), then records it and prints the
// summary with the duration since `start`.
void finish_creation(BackupImpl& core, ExclusiveTempFile& tmp, const std::string& dest,
                     const HeaderFields& fields, const Manifest& manifest, std::string_view algo,
                     std::chrono::steady_clock::time_point start);

// The history record, keys in the store's order.
[[nodiscard]] Json history_record(const CreationReport& r);
// "PACKAGE Backup: ..." and the five lines after it.
void print_summary(const CreationReport& r);
// Hands the record to the history store, prints the summary, logs "BACKUP OK".
void record_success(BackupImpl& core, const CreationReport& r);
// The failure line and log of the exception being handled; (false, "error").
[[nodiscard]] Result creation_failure(BackupImpl& core, const std::string& source_abs);
// "[BACKUP_V2] WARNING {n} fichier(s) non sauvegarde(s)" when files were left out.
void print_unarchived_warning(const std::vector<std::string>& unarchived);

}  // namespace vdr::internal
