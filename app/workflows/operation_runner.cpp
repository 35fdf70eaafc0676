#include "workflows/operation_runner.hpp"

#include <QMetaObject>
#include <exception>
#include <mutex>
#include <utility>

namespace vdr::ui {

// The report waiting for the user-interface thread, shared with the call's thread.
struct OperationRunner::Pending {
    std::mutex mutex;
    std::optional<vdr::OperationProgress> latest;  // not yet delivered
    bool posted = false;                           // a delivery is queued
};

OperationRunner::OperationRunner(QObject* parent)
    : QObject(parent), pending_(std::make_shared<Pending>()) {
    qRegisterMetaType<vdr::OperationProgress>();
    qRegisterMetaType<vdr::BackupReport>();
    qRegisterMetaType<vdr::ContainerContents>();
    qRegisterMetaType<vdr::RestoreReport>();
    qRegisterMetaType<vdr::VerifyReport>();
}

OperationRunner::~OperationRunner() {
    token_.cancel();
    join();
}

void OperationRunner::join() {
    if (thread_.joinable()) thread_.join();
}

bool OperationRunner::start(Body body) {
    if (running_) return false;
    join();  // the previous call has delivered its outcome: its thread has ended
    token_ = vdr::CancellationToken();
    pending_ = std::make_shared<Pending>();
    running_ = true;
    cancel_requested_ = false;
    Job job;
    job.cancel = token_;
    const std::shared_ptr<Pending> pending = pending_;
    job.progress = [this, pending](const vdr::OperationProgress& snapshot) {
        bool post = false;
        {
            std::lock_guard lock(pending->mutex);
            pending->latest = snapshot;
            post = !std::exchange(pending->posted, true);
        }
        // One delivery queued at a time: a fast engine never floods the event loop.
        if (post)
            QMetaObject::invokeMethod(
                this, [this] { deliver_progress(); }, Qt::QueuedConnection);
    };
    thread_ = std::thread([this, body = std::move(body), job = std::move(job)] {
        QVariant report;
        try {
            report = body(job);
        } catch (const std::exception&) {  // an empty report: the window says it failed
        } catch (...) {
        }
        QMetaObject::invokeMethod(
            this, [this, report = std::move(report)] { deliver_finished(report); },
            Qt::QueuedConnection);
    });
    return true;
}

void OperationRunner::cancel() {
    if (!running_) return;
    cancel_requested_ = true;
    token_.cancel();
}

void OperationRunner::deliver_progress() {
    std::optional<vdr::OperationProgress> latest;
    {
        std::lock_guard lock(pending_->mutex);
        latest = std::exchange(pending_->latest, std::nullopt);
        pending_->posted = false;
    }
    if (latest && running_) Q_EMIT progress(*latest);
}

void OperationRunner::deliver_finished(const QVariant& report) {
    deliver_progress();  // a report stored after the last queued delivery
    join();
    running_ = false;
    Q_EMIT finished(report);
}

}  // namespace vdr::ui
