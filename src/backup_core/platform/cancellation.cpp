/*
 * Holds one token pointer per thread. ScopedCancellation sets it and puts the former one back, so
 * scopes nest, and the checks read it without a lock.
 */
#include "backup_core/platform/cancellation.hpp"

#include "backup_core/platform/errors.hpp"

namespace vdr::internal {

namespace {
// Not owned: the token must outlive the scope that installed it.
thread_local const CancellationToken* t_token = nullptr;
}  // namespace

ScopedCancellation::ScopedCancellation(const CancellationToken* token) noexcept
    : previous_(t_token) {
    t_token = token;
}

ScopedCancellation::~ScopedCancellation() {
    t_token = previous_;
}

std::optional<CancellationToken> current_cancellation() {
    if (t_token == nullptr) return std::nullopt;
    return *t_token;
}

bool cancel_requested() noexcept {
    return t_token != nullptr && t_token->cancelled();
}

void throw_if_cancelled() {
    if (cancel_requested()) throw CancelledError("operation annulee");
}

}  // namespace vdr::internal
