#include "cli/plan_secrets.hpp"

#if defined(VDR_HAVE_KEYCHAIN)
#include "plans_keychain/desktop_notifier.hpp"
#include "plans_keychain/qt_keychain_store.hpp"
#endif
#include "plans/status.hpp"

namespace vdr::cli {

std::unique_ptr<vdr::plans::SecretStore> make_secret_store() {
#if defined(VDR_HAVE_KEYCHAIN)
    return std::make_unique<vdr::plans::QtKeychainStore>();
#else
    return std::make_unique<vdr::plans::NoSecretStore>();
#endif
}

void notify_plan_events(const vdr::plans::PlanStore& store, std::int64_t now) {
#if defined(VDR_HAVE_KEYCHAIN)
    // Nothing thrown while notifying reaches the caller, so a desktop failure cannot turn a
    // finished run into a failed one.
    try {
        (void)vdr::plans::notify_pending(store, now, vdr::plans::desktop_notify);
    } catch (...) {
        // the run's outcome is already recorded; the window tells it
    }
#else
    (void)store;
    (void)now;
#endif
}

}  // namespace vdr::cli
