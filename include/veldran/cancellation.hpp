// The cancellation token a front end shares with the operation it may stop.
#pragma once

#include <atomic>
#include <memory>

namespace vdr {

// Shared between the front end that cancels and the operation that checks.
// Copies share one flag; cancelling cannot be undone.
class CancellationToken {
  public:
    CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const noexcept { flag_->store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool cancelled() const noexcept { return flag_->load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace vdr
