// Cancellation: the token of the operation running on this thread, which long
// loops poll. The token itself is public (veldran/cancellation.hpp).
#pragma once

#include <optional>

#include "veldran/cancellation.hpp"

namespace vdr {

namespace internal {

// Makes `token` (null: none) the one this thread's checks read, for the
// lifetime of the object.
class ScopedCancellation {
  public:
    explicit ScopedCancellation(const CancellationToken* token) noexcept;
    ~ScopedCancellation();
    ScopedCancellation(const ScopedCancellation&) = delete;
    ScopedCancellation& operator=(const ScopedCancellation&) = delete;

  private:
    const CancellationToken* previous_;
};

// A copy of the token this thread's checks read (absent: none), for the
// worker threads of the operation: each installs it with a
// WorkerCancellation, so that its checks see the same request.
[[nodiscard]] std::optional<CancellationToken> current_cancellation();

// Installs a copy of a token (from current_cancellation()) on a worker
// thread for the lifetime of the object.
class WorkerCancellation {
  public:
    explicit WorkerCancellation(const std::optional<CancellationToken>& token)
        : token_(token), scope_(token_ ? &*token_ : nullptr) {}

  private:
    std::optional<CancellationToken> token_;
    ScopedCancellation scope_;
};

// Whether this thread's operation was asked to stop.
[[nodiscard]] bool cancel_requested() noexcept;
// Raises CancelledError when it was.
void throw_if_cancelled();

}  // namespace internal
}  // namespace vdr
