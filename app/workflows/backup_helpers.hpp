// Pure helpers of the backup and restore workflows: destination naming, sizes,
// status wording and the wording of failures shown to the user.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "model/progress_model.hpp"
#include "veldran/front_end.hpp"

namespace vdr::ui {

using JournalFn = std::function<void(const QString&)>;
using WallClock = std::chrono::system_clock;

// Local time of `t` written with strftime's `fmt`, where "%f" stands for the six
// digits of microseconds.
[[nodiscard]] QString format_local_time(WallClock::time_point t, const char* fmt);

// Expands a leading "~" (alone or followed by "/") to the home folder.
[[nodiscard]] QString expand_home(const QString& path);

// The typed destination with the ".orxh" extension (any case kept), "~" expanded.
[[nodiscard]] QString container_name_for(const QString& dest);

// The container path for a typed destination: the ".orxh" extension (any case
// kept), and a time-stamped name when something exists there already. On any
// failure the typed destination comes back unchanged. Journal lines go to `log`.
[[nodiscard]] QString _ensure_unique_backup_path(const QString& dest, WallClock::time_point now,
                                                 const JournalFn& log);

// Bytes of a file, or of all files below a folder (unreadable parts skipped);
// 0 when nothing exists there.
[[nodiscard]] std::int64_t _compute_source_size(const QString& path);

// "512.00 B", "2.00 KB", ... "PB".
[[nodiscard]] QString _format_size(std::int64_t n);

// Shown wording of a raw worker status.
[[nodiscard]] QString _translate_backup_status(const QString& raw);

// Phase announced by a raw worker status.
[[nodiscard]] Phase _map_backup_status_to_phase(const std::optional<QString>& text);

// French message of a failure box; `context` is "backup" or "restore".
[[nodiscard]] QString _humanize_error(const std::optional<QString>& raw_error,
                                      const QString& context);

// A password's UTF-8 bytes, held in a wiping SecretString; the copies made on
// the way are wiped too.
[[nodiscard]] vdr::SecretString utf8_secret(const QString& password);

// Python-style rendering of an engine result pair: "(True, 'ok')".
[[nodiscard]] QString format_result_pair(bool ok, const QString& reason);

// ---- outcomes, from the engine's typed reports

// "1 fichier non lu", "2 fichiers non lus": `one` for a count of 0 or 1, `many` else,
// with "%1" standing for the count.
[[nodiscard]] QString counted(std::uint64_t n, const char* one, const char* many);

// "Diagnostic : {cause}." from the engine's typed error.
[[nodiscard]] QString diagnosis_line(const vdr::OperationError& error);

// The text of a failure box: the first lines chosen by the error's code (never by
// the words of a message or a path), then the diagnosis. `context` is "backup",
// "restore" or "verify".
[[nodiscard]] QString failure_box_text(const vdr::OperationError& error, const QString& context);

// Whether a backup that succeeded left anything out: files or folders it could not
// read, or folders the exclusion rules left out.
[[nodiscard]] bool backup_left_out(const vdr::BackupReport& report);

// The journal lines of everything a backup left out, every path.
[[nodiscard]] QStringList left_out_journal(const vdr::BackupReport& report);

// The box of a backup that succeeded: "Sauvegarde terminée avec succès" or, when it
// left anything out, "Sauvegarde terminée avec avertissements" with the counts, the
// rules named and the first `MAX_LISTED_PATHS` paths. Names the container written,
// and says when its name differs from the one typed (`typed_container`).
inline constexpr int MAX_LISTED_PATHS = 20;
[[nodiscard]] QString backup_success_text(const vdr::BackupReport& report,
                                          const QString& typed_container);

}  // namespace vdr::ui
