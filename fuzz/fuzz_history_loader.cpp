// Fuzz target: the history store's loader and its read-side operations over an
// arbitrary "backups.json". Listing may refuse a malformed history (it throws
// by design); statistics and pruning must never let an error out, and the
// listing read record by record must agree with the store.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "veldran/backup_manager.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vdr::fuzz::silence_console();
    (void)vdr::fuzz::scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = vdr::fuzz::scratch_dir();
    vdr::fuzz::empty_folder(dir);
    const std::string db = dir + "/backups.json";
    vdr::fuzz::write_whole_file(db, vdr::ByteView(data, size));

    vdr::BackupManager store(db);
    // The listing reads the file its own way (record by record, a fast
    // reader first): it must agree with the store on what can be read.
    try {
        const vdr::HistoryListing listing = vdr::read_history_listing(db);
        if (listing.load_error.has_value() != store.load_error.has_value()) {
            vdr::fuzz::finding("the listing and the store disagree on whether the file reads");
        } else if (!listing.load_error) {
            std::vector<std::string> skipped;
            const auto entries = store.list_backups(skipped);
            if (entries.size() != listing.entries.size() ||
                skipped.size() != listing.skipped.size())
                vdr::fuzz::finding("the listing and the store show different records");
        }
    } catch (const std::exception& e) {
        vdr::fuzz::finding(e.what());
    }
    try {
        (void)store.list_backups();
    } catch (const std::exception&) {
        // A record that is not an object, or a non-numeric size: refused by design.
    }
    try {
        (void)store.get_stats();
        (void)store.get_backup("0123456789abcdef");
        // A cut-off in the future removes every dated record (and saves);
        // one far in the past removes none.
        (void)store.clear_old_backups(36500);
        (void)store.clear_old_backups(-1);
    } catch (const std::exception& e) {
        vdr::fuzz::finding(e.what());
    }
    return 0;
}
