// One engine call off the user-interface thread. The runner owns the call's thread
// and its cancellation token; the engine's progress reports are coalesced (the
// window receives the latest one, never a backlog) and the outcome arrives once, as
// a queued `finished(report)` on the runner's own thread, after the last progress.
#pragma once

#include <QObject>
#include <QVariant>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "veldran/api.hpp"
#include "veldran/contents.hpp"
#include "veldran/operation_progress.hpp"

namespace vdr::ui {

class OperationRunner : public QObject {
    Q_OBJECT

  public:
    // What the call receives on its thread: the token to hand to the engine and the
    // function that takes the engine's progress reports.
    struct Job {
        vdr::CancellationToken cancel;
        std::function<void(const vdr::OperationProgress&)> progress;
    };
    // The call: runs on the runner's thread and gives the report (a QVariant holding
    // the engine's typed report). Anything it throws becomes an empty report.
    using Body = std::function<QVariant(const Job&)>;

    explicit OperationRunner(QObject* parent = nullptr);
    // Cancels a call still running, then waits for its thread.
    ~OperationRunner() override;
    OperationRunner(const OperationRunner&) = delete;
    OperationRunner& operator=(const OperationRunner&) = delete;

    // Starts `body` on a new thread with a fresh token; false while a call runs.
    bool start(Body body);
    // Asks the running call to stop, through its token.
    void cancel();
    // True from `start` until `finished` has been emitted.
    [[nodiscard]] bool running() const noexcept { return running_; }
    [[nodiscard]] bool cancel_requested() const noexcept { return cancel_requested_; }

  Q_SIGNALS:
    // The latest report of the engine since the previous one delivered.
    void progress(const vdr::OperationProgress& snapshot);
    // Once per call, last.
    void finished(const QVariant& report);

  private:
    void deliver_progress();
    void deliver_finished(const QVariant& report);
    void join();

    std::thread thread_;
    vdr::CancellationToken token_;
    bool running_ = false;
    bool cancel_requested_ = false;

    struct Pending;
    std::shared_ptr<Pending> pending_;
};

// Connects `runner` to `receiver` for one call, replacing the receiver's previous
// connections to it: each progress report goes to `on_progress`, the outcome to
// `on_finished` as the typed report, or as `failed()` when the call gave none (it
// failed outside the engine).
template <class Report, class OnProgress, class OnFinished, class Failed>
void connect_runner(OperationRunner& runner, QObject& receiver, OnProgress on_progress,
                    OnFinished on_finished, Failed failed) {
    runner.disconnect(&receiver);
    QObject::connect(&runner, &OperationRunner::progress, &receiver, std::move(on_progress));
    QObject::connect(
        &runner, &OperationRunner::finished, &receiver,
        [on_finished = std::move(on_finished), failed = std::move(failed)](const QVariant& report) {
            if (report.canConvert<Report>())
                on_finished(report.value<Report>());
            else
                on_finished(failed());
        });
}

}  // namespace vdr::ui

Q_DECLARE_METATYPE(vdr::OperationProgress)
Q_DECLARE_METATYPE(vdr::BackupReport)
Q_DECLARE_METATYPE(vdr::ContainerContents)
Q_DECLARE_METATYPE(vdr::RestoreReport)
Q_DECLARE_METATYPE(vdr::VerifyReport)
