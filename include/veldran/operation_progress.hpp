// The engine's immutable progress snapshot and result pair.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vdr {

struct OperationProgress {
    int percent = 0;
    std::int64_t processed_bytes = 0;
    std::int64_t total_bytes = 0;
    std::optional<std::int64_t> files_processed;
    std::optional<std::int64_t> files_total;
    std::optional<double> speed_bps;
    std::optional<std::int64_t> eta_seconds;
    std::optional<std::string> current_file;

    friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};

using ProgressCallback = std::function<void(const OperationProgress&)>;

// Success flag and a short reason word ("ok", "error", "restore_target_exists",
// verification words).
struct [[nodiscard]] Result {
    bool ok = false;
    std::string reason;
    friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace vdr
