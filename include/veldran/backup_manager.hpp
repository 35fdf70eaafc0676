// Backup history: one record per completed backup, keyed by the backup's ID,
// kept in memory as an ordered map and stored as one JSON file
// ("backups.json" by default).
//
// Several stores may work on the same file (the application creates one per
// operation, possibly in several processes). A save therefore takes an
// exclusive lock on "<db_file>.lock", re-reads the file and merges: records
// this store added or replaced win, records others added are kept, records
// this store removed stay removed. A history file that cannot be read, or
// whose top-level value is not an object, is copied aside before it is
// replaced. The file is read only when it is a regular file (never through
// a link, never waiting on a FIFO) of at most 64 MiB; anything else is
// renamed aside at the next save. Loading and saving are linear in the
// number of records.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vdr {

// The history file's text form: two-space indentation, ": " after names,
// non-ASCII characters as raw UTF-8, "{}" / "[]" for empty containers, no
// newline at the end. Invalid UTF-8 in strings is written as U+FFFD.
[[nodiscard]] std::string dump_history_json(const nlohmann::ordered_json& value);

// The history the window and the command line share:
// $XDG_DATA_HOME/veldran/backups.json, $XDG_DATA_HOME taken only when it is
// an absolute path, else ~/.local/share. Empty when neither is known.
[[nodiscard]] std::string default_history_file();

// A member of a record as a listing shows it: its text when it is a string
// (most are), else the value itself. The text lies in the listing that holds
// the value.
class ListedValue {
  public:
    ListedValue() = default;
    explicit ListedValue(std::string_view text) : v_(text) {}
    // A value that is not a string.
    explicit ListedValue(nlohmann::ordered_json value) : v_(std::move(value)) {}

    // The text, when the value is a string.
    [[nodiscard]] const std::string_view* text() const noexcept {
        return std::get_if<std::string_view>(&v_);
    }
    // The value, when it is not a string.
    [[nodiscard]] const nlohmann::ordered_json* other() const noexcept {
        return std::get_if<nlohmann::ordered_json>(&v_);
    }
    [[nodiscard]] nlohmann::ordered_json to_json() const;

  private:
    std::variant<nlohmann::ordered_json, std::string_view> v_;
};

// One record as list_backups() summarises it, with its container's path.
struct HistorySummary {
    std::string_view id;
    ListedValue name;
    ListedValue source;
    ListedValue size;
    double size_mb = 0;
    ListedValue files;
    ListedValue timestamp;
    ListedValue duration;
    double speed_mbps = 0;
    ListedValue path;  // the record's "file_path", null when it has none

    // list_backups()'s entry for the record, with "path" last.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The history's records in summary form, for display. The entries and
// their texts lie in the listing itself: they are valid as long as it lives
// (moving it keeps them valid; it cannot be copied).
class HistoryListing {
  public:
    HistoryListing();
    HistoryListing(HistoryListing&&) noexcept;
    HistoryListing& operator=(HistoryListing&&) noexcept;
    HistoryListing(const HistoryListing&) = delete;
    HistoryListing& operator=(const HistoryListing&) = delete;
    ~HistoryListing();

    // Newest first.
    std::span<const HistorySummary> entries;
    // The records that could not be summarised, as "{id} : {why}".
    std::vector<std::string> skipped;
    // Why the history file could not be read; absent when it was read or
    // did not exist.
    std::optional<std::string> load_error;

    struct Storage;

  private:
    friend HistoryListing read_history_listing(const std::string& db_file);
    std::unique_ptr<Storage> storage_;
};

// Reads the history file once, record by record, without keeping the whole
// history in memory: what a listing needs, for histories of any length.
[[nodiscard]] HistoryListing read_history_listing(const std::string& db_file);

class BackupManager {
  public:
    // Loads the history at once and prints one loading line.
    explicit BackupManager(std::string db_file = "backups.json");

    // Path of the history file; a relative path is resolved against the
    // current directory at each read or write.
    std::string db_file;
    // Backup ID -> record, in insertion order.
    nlohmann::ordered_json backups;
    // Why the history file could not be read at construction (it is kept
    // aside at the first save); absent when it was read or did not exist.
    std::optional<std::string> load_error;

    // Writes the whole map (merged with the file's current content) and puts
    // it in place atomically. Prints an ERROR line and returns false on failure.
    [[nodiscard]] bool save_database();
    // Files the record under its "backup_id" (or "id"), stamps "registered_at"
    // and saves.
    [[nodiscard]] bool add_backup(nlohmann::ordered_json metadata);
    [[nodiscard]] std::optional<nlohmann::ordered_json> get_backup(
        const std::string& backup_id) const;
    // One summary entry per record. Throws when a record is not an object or
    // its "size" / "speed_bps" is not a number.
    [[nodiscard]] std::vector<nlohmann::ordered_json> list_backups() const;
    // The same, passing over the records that cannot be summarised: each is
    // appended to `skipped` as "{id} : {why}". Throws only when the history
    // itself is not an object.
    [[nodiscard]] std::vector<nlohmann::ordered_json> list_backups(
        std::vector<std::string>& skipped) const;
    [[nodiscard]] nlohmann::ordered_json get_stats() const;
    // Removes the records whose "timestamp" lies more than `days` days in the
    // past; returns how many were removed.
    [[nodiscard]] int clear_old_backups(double days = 30);

  private:
    void load_database();
    void write_merged();

    // The file's text as last read or written by this store (absent when
    // there was none to read): the common base of the merge done at each
    // save. Kept as text, so that a large history is not held twice as a tree.
    std::optional<std::string> saved_text_;
};

}  // namespace vdr
