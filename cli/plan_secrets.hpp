// The secret store the plan commands use for plans' passwords.
#pragma once

#include <memory>

#include "plans/plan_store.hpp"
#include "plans/secret_store.hpp"

namespace vdr::cli {

// The desktop's secret store when this build has one, else a store that
// never answers.
[[nodiscard]] std::unique_ptr<vdr::plans::SecretStore> make_secret_store();

// Tells the plans' new events (a failed run, a plan gone overdue) once each
// through a desktop notification, where the build and the session have one;
// events that could not be told stay for the window.
void notify_plan_events(const vdr::plans::PlanStore& store, std::int64_t now);

}  // namespace vdr::cli
