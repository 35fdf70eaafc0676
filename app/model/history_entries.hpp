// The recorded backups as the history page lists them: read from the history store,
// newest first, each with whether its container is still where it was written.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace vdr::ui {

struct HistoryEntry {
    QString backup_id;
    QString timestamp;  // the record's creation time as stored ("2026-03-01T14:05:09")
    QString source;
    QString container;  // absolute path of the container (its name when no path is known)
    std::int64_t size = 0;
    std::int64_t files = 0;
    bool exists = false;  // a file is at `container`
};

// The records of the history file `db_file`, newest first (records of the same second
// in the reverse of their filing order). Records that are not objects are left out;
// a missing or unreadable file gives no entries.
[[nodiscard]] std::vector<HistoryEntry> load_history(const QString& db_file);

// The time of the newest of `entries` (newest first) whose stored time parses, in
// seconds since the epoch; absent when none does.
[[nodiscard]] std::optional<std::int64_t> newest_backup_time(
    const std::vector<HistoryEntry>& entries);

// "01/03/2026 14:05" for a stored time; the stored text when it does not parse.
[[nodiscard]] QString display_date(const QString& timestamp);

}  // namespace vdr::ui
