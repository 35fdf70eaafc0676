// The ordered worker pool of the pipelines: N workers take items one at a
// time, in order (the take is serialized: reading the next frame of a file),
// work on them in parallel, and the results are handed to one consumer in the
// order the items were taken. At most `max_in_flight` items are taken and not
// yet handed out. A failure, of a take or of a work, is handed out in the
// place of its item, after the results before it; nothing is taken after it.
// Stopping (or destroying the pool) makes every worker stop after its current
// item and joins them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backup_core/platform/thread_safety.hpp"

namespace vdr::internal {

template <class Item, class Result>
class OrderedPool {
  public:
    // The next item, or absent at the end of the input. Never called by two
    // workers at once. A throw ends the input at that place.
    using TakeFn = std::function<std::optional<Item>()>;
    // The result of one item on worker `worker` (0 to workers - 1). A throw
    // ends the input at that item's place.
    using WorkFn = std::function<Result(unsigned worker, Item& item)>;

    OrderedPool(unsigned workers, std::size_t max_in_flight, TakeFn take, WorkFn work)
        : take_(std::move(take)),
          work_(std::move(work)),
          max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight) {
        if (workers == 0) workers = 1;
        threads_.reserve(workers);
        try {
            for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this, w] { run(w); });
        } catch (...) {
            stop();
            throw;
        }
    }

    ~OrderedPool() { stop(); }
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    // The next result in input order; absent at the end (and from then on);
    // the failure in its place is rethrown (once; absent afterwards).
    [[nodiscard]] std::optional<Result> next() VDR_EXCLUDES(m_) {
        Slot slot;
        {
            MutexLock lock(m_);
            if (finished_) return std::nullopt;
            while (done_.count(next_out_) == 0) lock.wait(cv_);
            auto it = done_.find(next_out_);
            slot = std::move(it->second);
            done_.erase(it);
            ++next_out_;
            --in_flight_;
            if (!slot.result) finished_ = true;
        }
        cv_.notify_all();
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(slot.result);
    }

    // Every worker stops after its current item; all are joined. Results not
    // handed out are dropped with the pool.
    void stop() noexcept VDR_EXCLUDES(m_) {
        {
            MutexLock lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr error;  // with no result and no error: the end
    };

    void run(unsigned worker) VDR_EXCLUDES(m_, take_m_) {
        for (;;) {
            {
                MutexLock lock(m_);
                while (!stopping_ && in_flight_ >= max_in_flight_) lock.wait(cv_);
                if (stopping_) return;
                ++in_flight_;
            }
            Slot slot;
            std::optional<Item> item;
            std::uint64_t index = 0;
            bool ended = false;
            {
                MutexLock taking(take_m_);
                ended = over_;
                if (!ended) {
                    index = next_take_++;
                    try {
                        item = take_();
                        if (!item) over_ = true;
                    } catch (...) {
                        slot.error = std::current_exception();
                        over_ = true;
                    }
                }
            }
            if (ended) {  // another worker met the end or a failure
                {
                    MutexLock lock(m_);
                    --in_flight_;
                }
                cv_.notify_all();
                return;
            }
            if (item) {
                try {
                    slot.result.emplace(work_(worker, *item));
                } catch (...) {
                    slot.error = std::current_exception();
                    MutexLock taking(take_m_);
                    over_ = true;
                }
            }
            {
                MutexLock lock(m_);
                done_.emplace(index, std::move(slot));
            }
            cv_.notify_all();
        }
    }

    const TakeFn take_;
    const WorkFn work_;
    const std::size_t max_in_flight_;

    Mutex take_m_;  // one take at a time
    std::uint64_t next_take_ VDR_GUARDED_BY(take_m_) = 0;
    bool over_ VDR_GUARDED_BY(take_m_) = false;  // the end or a failure met

    Mutex m_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Slot> done_ VDR_GUARDED_BY(m_);  // by item number, not handed out
    std::size_t in_flight_ VDR_GUARDED_BY(m_) = 0;  // taken (or being taken), not handed out
    std::uint64_t next_out_ VDR_GUARDED_BY(m_) = 0;
    bool stopping_ VDR_GUARDED_BY(m_) = false;
    bool finished_ VDR_GUARDED_BY(m_) = false;  // the end or a failure handed out

    std::vector<std::thread> threads_;
};

}  // namespace vdr::internal
