/*
 * Reads the history store into entries and answers questions about them. load_history() copies
 * each record field by field, so a field that is missing or of the wrong type becomes empty text
 * or 0 instead of losing the record. newest_backup_time() relies on the order it leaves and
 * returns the first time that parses.
 */
#include "model/history_entries.hpp"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <exception>

#include "veldran/backup_manager.hpp"

namespace vdr::ui {
namespace {

QString text_of(const nlohmann::ordered_json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

std::int64_t number_of(const nlohmann::ordered_json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return 0;
    // The fraction is dropped: 12.9 gives 12.
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return it->get<std::int64_t>();
}

}  // namespace

std::vector<HistoryEntry> load_history(const QString& db_file) {
    std::vector<HistoryEntry> entries;
    try {
        const vdr::BackupManager store(QFile::encodeName(db_file).toStdString());
        if (!store.backups.is_object()) return entries;
        for (const auto& [id, record] : store.backups.items()) {
            if (!record.is_object()) continue;
            HistoryEntry e;
            e.backup_id = QString::fromStdString(id);
            e.timestamp = text_of(record, "timestamp");
            e.source = text_of(record, "source");
            e.container = text_of(record, "file_path");
            if (e.container.isEmpty()) e.container = text_of(record, "name");
            e.size = number_of(record, "size");
            e.files = number_of(record, "files_count");
            // The name used when no path is recorded is not looked up on disk: such an entry
            // counts as absent.
            e.exists = !text_of(record, "file_path").isEmpty() && QFileInfo(e.container).isFile();
            entries.push_back(std::move(e));
        }
    } catch (const std::exception&) {
        // A failure part way gives an empty list, not the records read so far.
        return {};
    }
    // Newest first; the later filing first among equal times.
    std::reverse(entries.begin(), entries.end());
    // Times are compared as text, which follows time order while they share one ISO layout. The
    // sort must be stable for the reversal above to decide between equal times.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const HistoryEntry& a, const HistoryEntry& b) { return a.timestamp > b.timestamp; });
    return entries;
}

std::optional<std::int64_t> newest_backup_time(const std::vector<HistoryEntry>& entries) {
    for (const HistoryEntry& e : entries) {
        const QDateTime t = QDateTime::fromString(e.timestamp, Qt::ISODate);
        if (t.isValid()) return t.toSecsSinceEpoch();
    }
    return std::nullopt;
}

QString display_date(const QString& timestamp) {
    const QDateTime t = QDateTime::fromString(timestamp, Qt::ISODate);
    if (!t.isValid()) return timestamp;
    return t.toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

}  // namespace vdr::ui
