// The ordered worker pool of the pipelines: N workers work on items in
// parallel, and the results go on in the order the items came in. At most
// `max_in_flight` items are in the pool at once (taken or submitted, and not
// yet handed out). It has two fronts:
//
// - Pull (a reader): the workers take items one at a time, in order (the
//   take is serialized: reading the next frame of a file), and one consumer
//   asks for the results with next().
// - Push (a writer): a producer hands items in with submit(), which waits
//   while the pool is full, and the results are handed, in order, to a
//   `deliver` function that runs on the workers, one call at a time
//   (writing the frame out). drain() waits until everything submitted so
//   far is delivered; finish() does so and stops the workers.
//
// A failure, of a take, a work or a delivery, ends the input at its place:
// on the pull front it is handed out after the results before it and
// nothing is taken after it; on the push front the items after it are
// dropped, never delivered, and submit() and finish() raise it, every time.
//
// The workers run under the cancellation token of the thread that made the
// pool: once it is cancelled, no item is taken or worked on any more, and a
// CancelledError takes the place of the next one. Stopping (or destroying the
// pool) makes every worker stop after its current item, drops what was not
// handed out, and joins them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/thread_safety.hpp"

namespace vdr::internal {

// Selects the push front of OrderedPool.
struct PushFront {};
inline constexpr PushFront push_front{};

template <class Item, class Result>
class OrderedPool {
  public:
    // The next item, or absent at the end of the input. Never called by two
    // workers at once. A throw ends the input at that place.
    using TakeFn = std::function<std::optional<Item>()>;
    // The result of one item on worker `worker` (0 to workers - 1). A throw
    // ends the input at that item's place.
    using WorkFn = std::function<Result(unsigned worker, Item& item)>;
    // Receives the results in order; never called by two workers at once. A
    // throw ends the input at that result's place.
    using DeliverFn = std::function<void(Result& result)>;

    // The pull front.
    OrderedPool(unsigned workers, std::size_t max_in_flight, TakeFn take, WorkFn work)
        : take_(std::move(take)),
          work_(std::move(work)),
          max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight) {
        start(workers);
    }

    // The push front.
    OrderedPool(PushFront /*front*/, unsigned workers, std::size_t max_in_flight, WorkFn work,
                DeliverFn deliver)
        : work_(std::move(work)),
          deliver_(std::move(deliver)),
          max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight) {
        start(workers);
    }

    ~OrderedPool() { stop(); }
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    // Pull front: the next result in input order; absent at the end (and from
    // then on); the failure in its place is rethrown (once; absent afterwards).
    [[nodiscard]] std::optional<Result> next() VDR_EXCLUDES(m_) {
        Slot slot;
        {
            MutexLock lock(m_);
            if (finished_) return std::nullopt;
            while (done_.count(next_out_) == 0) lock.wait(callers_cv_);
            auto it = done_.find(next_out_);
            slot = std::move(it->second);
            done_.erase(it);
            ++next_out_;
            --in_flight_;
            if (!slot.result) finished_ = true;
        }
        workers_cv_.notify_one();  // room for one more item
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(slot.result);
    }

    // Push front: hands `item` in, after waiting while `max_in_flight` items
    // are not yet delivered. Raises the first failure instead (the item is
    // dropped).
    void submit(Item item) VDR_EXCLUDES(m_) {
        {
            MutexLock lock(m_);
            while (!failure_ && !stopping_ && !closing_ && in_flight_ >= max_in_flight_)
                lock.wait(callers_cv_);
            if (failure_) std::rethrow_exception(failure_);
            if (stopping_ || closing_) throw std::logic_error("submit to a finished pool");
            queue_.emplace_back(next_in_++, std::move(item));
            ++in_flight_;
        }
        workers_cv_.notify_one();  // one item to work on
    }

    // Push front: raises the first failure, if any, without waiting.
    void check() VDR_EXCLUDES(m_) {
        if (!failed_.load(std::memory_order_acquire)) return;
        MutexLock lock(m_);
        if (failure_) std::rethrow_exception(failure_);
    }

    // Push front: waits until every item submitted so far is delivered, or a
    // failure, and raises the first failure; the pool goes on taking items.
    void drain() VDR_EXCLUDES(m_) {
        MutexLock lock(m_);
        while (!failure_ && !stopping_ && in_flight_ > 0) lock.wait(callers_cv_);
        if (failure_) std::rethrow_exception(failure_);
    }

    // Push front: waits until every item submitted is delivered, or a
    // failure; stops and joins the workers; raises the first failure. May be
    // called again (raises the same failure).
    void finish() VDR_EXCLUDES(m_) {
        {
            MutexLock lock(m_);
            closing_ = true;
        }
        workers_cv_.notify_all();
        {
            MutexLock lock(m_);
            while (!failure_ && !stopping_ && in_flight_ > 0) lock.wait(callers_cv_);
        }
        stop();
        MutexLock lock(m_);
        if (failure_) std::rethrow_exception(failure_);
    }

    // Every worker stops after its current item; all are joined. Results not
    // handed out, and items not worked on, are dropped with the pool.
    void stop() noexcept VDR_EXCLUDES(m_) {
        {
            MutexLock lock(m_);
            stopping_ = true;
        }
        workers_cv_.notify_all();
        callers_cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr error;  // with no result and no error: the end
    };

    void start(unsigned workers) {
        if (workers == 0) workers = 1;
        threads_.reserve(workers);
        try {
            for (unsigned w = 0; w < workers; ++w)
                threads_.emplace_back([this, w] {
                    const WorkerCancellation scope(cancel_);
                    if (deliver_)
                        run_push(w);
                    else
                        run_pull(w);
                });
        } catch (...) {
            stop();
            throw;
        }
    }

    void run_pull(unsigned worker) VDR_EXCLUDES(m_, take_m_) {
        for (;;) {
            {
                MutexLock lock(m_);
                while (!stopping_ && in_flight_ >= max_in_flight_) lock.wait(workers_cv_);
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
                        throw_if_cancelled();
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
                workers_cv_.notify_all();
                callers_cv_.notify_all();
                return;
            }
            if (item) {
                try {
                    throw_if_cancelled();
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
            callers_cv_.notify_one();
        }
    }

    void run_push(unsigned worker) VDR_EXCLUDES(m_) {
        for (;;) {
            std::optional<std::pair<std::uint64_t, Item>> entry;
            {
                MutexLock lock(m_);
                while (!stopping_ && !failure_ && !closing_ && queue_.empty())
                    lock.wait(workers_cv_);
                if (stopping_ || failure_ || queue_.empty()) return;
                entry.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
            const std::uint64_t index = entry->first;
            Slot slot;
            try {
                throw_if_cancelled();
                slot.result.emplace(work_(worker, entry->second));
            } catch (...) {
                slot.error = std::current_exception();
            }
            entry.reset();
            {
                MutexLock lock(m_);
                done_.emplace(index, std::move(slot));
                if (delivering_) continue;  // the worker delivering goes on with this one
                delivering_ = true;
            }
            deliver_ready();
        }
    }

    // Hands the results that are next in order to `deliver`, one at a time,
    // on this worker; the only worker doing so until it returns.
    void deliver_ready() VDR_EXCLUDES(m_) {
        MutexLock lock(m_);
        while (!stopping_ && !failure_) {
            auto it = done_.find(next_out_);
            if (it == done_.end()) break;
            Slot slot = std::move(it->second);
            done_.erase(it);
            lock.unlock();
            std::exception_ptr error = slot.error;
            if (!error) {
                try {
                    deliver_(*slot.result);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            slot = Slot{};  // the result goes before the next one is delivered
            lock.lock();
            ++next_out_;
            --in_flight_;
            if (error && !failure_) fail(error);
            callers_cv_.notify_one();
            if (failure_) workers_cv_.notify_all();  // they stop waiting for items
        }
        delivering_ = false;
        callers_cv_.notify_one();
    }

    // Ends the push input at a failure: what is queued or done is dropped.
    void fail(std::exception_ptr error) VDR_REQUIRES(m_) {
        failure_ = std::move(error);
        failed_.store(true, std::memory_order_release);
        queue_.clear();
        done_.clear();
    }

    const TakeFn take_;
    const WorkFn work_;
    const DeliverFn deliver_;
    const std::size_t max_in_flight_;
    const std::optional<CancellationToken> cancel_ = current_cancellation();

    Mutex take_m_;  // one take at a time
    std::uint64_t next_take_ VDR_GUARDED_BY(take_m_) = 0;
    bool over_ VDR_GUARDED_BY(take_m_) = false;  // the end or a failure met

    Mutex m_;
    // The workers wait on one (for an item, or for room for one), the caller
    // on the other (for a result, or for room to submit): a wake-up reaches
    // only the side that can go on. One caller at a time, as documented.
    std::condition_variable workers_cv_;
    std::condition_variable callers_cv_;
    std::map<std::uint64_t, Slot> done_ VDR_GUARDED_BY(m_);  // by item number, not handed out
    std::size_t in_flight_ VDR_GUARDED_BY(m_) = 0;  // taken (or being taken), not handed out
    std::uint64_t next_out_ VDR_GUARDED_BY(m_) = 0;
    bool stopping_ VDR_GUARDED_BY(m_) = false;
    bool finished_ VDR_GUARDED_BY(m_) = false;  // pull: the end or a failure handed out

    // Push front.
    std::deque<std::pair<std::uint64_t, Item>> queue_ VDR_GUARDED_BY(m_);  // submitted, not taken
    std::uint64_t next_in_ VDR_GUARDED_BY(m_) = 0;
    bool closing_ VDR_GUARDED_BY(m_) = false;     // finish() called: no more items
    bool delivering_ VDR_GUARDED_BY(m_) = false;  // a worker is delivering
    std::exception_ptr failure_ VDR_GUARDED_BY(m_);
    std::atomic<bool> failed_{false};  // failure_ is set: read without the lock

    std::vector<std::thread> threads_;
};

}  // namespace vdr::internal
