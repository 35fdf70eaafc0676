// What the window and the notifications tell about the plans: the sidebar's
// protection card, and the events (a failed run, a plan gone overdue) that
// are told once each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plans/plan_store.hpp"

namespace vdr::plans {

// "3 min", "3 h", "9 jours" (French, whole units, rounded down).
[[nodiscard]] std::string elapsed_text(std::int64_t seconds);

struct Protection {
    enum class Level { Active, Overdue, None };
    Level level = Level::None;
    std::string title;  // "Protection active", "Sauvegardes en retard", "Aucune sauvegarde"
    // "Dernière sauvegarde : il y a 3 h", "Aucune sauvegarde réussie depuis 9 jours",
    // "Plan « photos » : aucune sauvegarde réussie depuis 9 jours" (when
    // something else was backed up since)
    std::string message;
};

// From the plans' last successes (and `last_backup`, the newest backup the
// history knows, plans or not), at `now`.
[[nodiscard]] Protection protection_status(const PlanBook& book,
                                           std::optional<std::int64_t> last_backup,
                                           std::int64_t now);

struct Notice {
    enum class Kind { RunFailed, Overdue };
    Kind kind = Kind::RunFailed;
    std::string plan;
    std::int64_t event = 0;  // the failure's time, or since when the plan is overdue
    std::string title;
    std::string body;
};

// The events not told yet.
[[nodiscard]] std::vector<Notice> pending_notices(const PlanBook& book, std::int64_t now);

// Tells each pending event once through `notify` (a desktop notification in
// the product, a recorder in tests) and records it as told; an event whose
// notification failed stays pending. Returns the events told.
using Notifier = std::function<bool(const std::string& title, const std::string& body)>;
std::vector<Notice> notify_pending(const PlanStore& store, std::int64_t now,
                                   const Notifier& notify);

}  // namespace vdr::plans
