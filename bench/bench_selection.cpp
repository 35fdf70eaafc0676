// Selective restore: range(0) manifest paths ("dNNN/fNNNNN.txt", 100 files a
// folder) and one fewer selections naming them, the way a person who ticks
// every file but one sends them. Measures building the selection, the check
// that every selection names something, and one decision per member.
//
//   veldran_bench --benchmark_filter=Selection
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "backup_core/operations/member_selection.hpp"

namespace {

std::vector<std::string> manifest_paths(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    char name[64];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "d%03zu/f%05zu.txt", i / 100, i);
        out.emplace_back(name);
    }
    return out;
}

void BM_Selection(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string> paths = manifest_paths(n);
    const std::vector<std::string> items(paths.begin() + 1, paths.end());
    for (auto _ : state) {
        const vdr::internal::MemberSelection selection(items, paths);
        const std::vector<std::string> missing = selection.unmatched(paths);
        std::size_t selected = 0;
        for (const auto& p : paths) selected += selection.selects(p, false) ? 1 : 0;
        if (!missing.empty() || selected != n - 1) state.SkipWithError("wrong selection");
        benchmark::DoNotOptimize(selected);
    }
    state.SetLabel(std::to_string(n) + " files, " + std::to_string(items.size()) + " selections");
}

BENCHMARK(BM_Selection)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
