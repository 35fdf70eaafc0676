// The history store with range(0) records as the backup writers file them:
// loading and listing through the store, the listing read record by record
// (what `history` does), and loading, adding one record and saving (what
// every backup does).
//
//   veldran_bench --benchmark_filter=History
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backup_core/platform/console.hpp"
#include "veldran/backup_manager.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The index in at least eight hex digits, then a fixed tail: 255 gives "000000ff-0000-4a".
// Distinct indexes give distinct ids, which `history_folder` relies on. Even sixteen digits, the
// tail's eight characters and the terminator take 25 of the 32 bytes.
std::string record_id(std::size_t i) {
    char id[32];
    std::snprintf(id, sizeof id, "%08zx-0000-4a", i);
    return id;
}

Json record(std::size_t i) {
    Json r = Json::object();
    r["backup_id"] = record_id(i);
    r["id"] = record_id(i);
    r["name"] = "sauvegarde_" + std::to_string(i) + ".orxh";
    r["source"] = "/home/utilisateur/Documents/projets";
    r["size"] = 123456789 + i;
    r["files_count"] = 4242;
    r["timestamp"] = "2026-01-02T03:04:05";
    r["duration"] = 12.5;
    r["speed_bps"] = 9876543.25;
    r["plain_size"] = 123000000;
    r["iterations"] = 300000;
    r["algo"] = "AES-256-GCM-CHUNKED";
    r["file_path"] = "/media/disque/sauvegarde_" + std::to_string(i) + ".orxh";
    r["registered_at"] = "2026-01-02T03:04:06.123456";
    return r;
}

// A private folder holding "backups.json" with n records.
std::string history_folder(std::size_t n) {
    // A writable array, since mkdtemp replaces the six X in place.
    char dir[] = "/tmp/veldran_bench_history_XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    Json all = Json::object();
    auto& map = all.get_ref<Json::object_t&>();
    // Appends straight to the vector under the ordered map. The map's own insertion first scans
    // the keys already there, which would make filling 100000 records quadratic; skipping that
    // scan is right only because the ids are unique.
    for (std::size_t i = 0; i < n; ++i) map.Container::emplace_back(record_id(i), record(i));
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the path is returned.
    std::ofstream(std::string(dir) + "/backups.json") << vdr::dump_history_json(all);
    return dir;
}

// The files go first because rmdir removes only an empty folder. Results are ignored, so a missing
// lock file does not matter.
void remove_folder(const std::string& dir) {
    for (const char* f : {"/backups.json", "/backups.json.lock"}) (void)::unlink((dir + f).c_str());
    (void)::rmdir(dir.c_str());
}

void BM_HistoryList(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string dir = history_folder(n);
    vdr::ScopedConsoleCapture quiet;
    for (auto _ : state) {
        const vdr::BackupManager store(dir + "/backups.json");
        const auto entries = store.list_backups();
        if (entries.size() != n) state.SkipWithError("records lost");
        benchmark::DoNotOptimize(entries.data());
    }
    remove_folder(dir);
    state.SetLabel(std::to_string(n) + " records");
}

// What `history` does: the listing read record by record, newest first.
void BM_HistoryListing(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string dir = history_folder(n);
    for (auto _ : state) {
        const auto listing = vdr::read_history_listing(dir + "/backups.json");
        if (listing.entries.size() != n) state.SkipWithError("records lost");
        benchmark::DoNotOptimize(listing.entries.data());
    }
    remove_folder(dir);
    state.SetLabel(std::to_string(n) + " records");
}

void BM_HistoryAdd(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string dir = history_folder(n);
    vdr::ScopedConsoleCapture quiet;
    // Ids 0 to n - 1 are in the file, so numbering goes on from n: with 10000 records the first
    // one added is "00002710-0000-4a", a new key.
    std::size_t next = n;
    for (auto _ : state) {
        vdr::BackupManager store(dir + "/backups.json");
        if (!store.add_backup(record(next++))) state.SkipWithError("not saved");
    }
    remove_folder(dir);
    state.SetLabel(std::to_string(n) + " records");
}

BENCHMARK(BM_HistoryList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryListing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
// One pass, so the add is measured on a file of exactly n records; a second pass would load n + 1.
BENCHMARK(BM_HistoryAdd)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
