// The state that the window keeps for its running backup and its running restore.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backup_core/operations/api.hpp"
#include "backup_core/operations/operation_progress.hpp"
#include "model/progress_model.hpp"
#include "model/speed_meter.hpp"
#include "shell/main_window.hpp"
#include "workflows/backup_worker.hpp"
#include "workflows/restore_state.hpp"

namespace vdr::ui {

struct MainWindow::BackupFlow {
    // The running worker; null from the handling of its `finished` on.
    QPointer<BackupWorker> _backup_worker;
    // The context of the last backup started; stays bound to the two cards.
    std::shared_ptr<OperationContext> _current_operation_context;
    // The engine's latest report of the running backup.
    std::optional<vdr::OperationProgress> _last_progress_snapshot;
    // The container name as typed, before a unique name replaced it.
    QString typed_container;
    // Speed and time left from the engine's reports of the running backup.
    SpeedMeter meter;
    // The highest percent shown for the running backup: it never goes down.
    int percent_shown = 0;
    // The user confirmed "Annuler".
    bool cancel_requested = false;
};

struct MainWindow::RestoreRun {
    RestoreRun(std::string id, std::int64_t container_size)
        : operation_id(std::move(id)), state(std::make_shared<RestoreState>(container_size)) {}
    // The restore thread touches only `state`; it is joined here.
    ~RestoreRun() {
        if (thread.joinable()) thread.join();
    }
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;

    const std::string operation_id;
    const std::shared_ptr<RestoreState> state;
    std::shared_ptr<OperationContext> context;
    std::thread thread;
    // False once the tick has shown the outcome.
    bool running = true;
    // Stops the engine between two members; it then removes its staging folder.
    vdr::CancellationToken cancel_token;
    bool cancel_requested = false;
    // A selective restore's members (empty: everything); a salvage restore.
    std::vector<std::string> include;
    bool salvage = false;

    // The timer's handler (user-interface thread): the engine's figures once it has
    // reported, an estimate before, the outcome once the record says done.
    void _restore_tick(MainWindow& w);
    // Applies an estimated event (a completion event when `done`) and refreshes the card.
    void _update_rpc(MainWindow& w, const RestoreRecord& record, int pct, const QString& msg,
                     bool done = false, std::optional<bool> success = std::nullopt);
};

// The reason of a failed verification, for a person ("mot de passe incorrect",
// "sauvegarde endommagée (trame 1)", "sauvegarde tronquée", ...).
[[nodiscard]] QString verify_failure_reason(const vdr::OperationError& e);

// The record a verification thread shares with the window's timer.
struct VerifyShared {
    std::mutex mutex;
    std::optional<vdr::OperationProgress> latest;  // the engine's last report, not yet shown
    bool done = false;
    vdr::VerifyReport report;
};

struct MainWindow::VerifyRun {
    VerifyRun(std::string id, QString container_path)
        : operation_id(std::move(id)),
          container(std::move(container_path)),
          shared(std::make_shared<VerifyShared>()) {}
    // The thread touches only `shared`; it is joined here.
    ~VerifyRun() {
        if (thread.joinable()) thread.join();
    }
    VerifyRun(const VerifyRun&) = delete;
    VerifyRun& operator=(const VerifyRun&) = delete;

    const std::string operation_id;
    const QString container;
    const std::shared_ptr<VerifyShared> shared;
    std::shared_ptr<OperationContext> context;
    std::thread thread;
    vdr::CancellationToken cancel_token;
    bool cancel_requested = false;
    // False once the tick has shown the outcome.
    bool running = true;

    // The timer's handler (user-interface thread): the latest report, then the outcome.
    void _verify_tick(MainWindow& w);
};

}  // namespace vdr::ui
