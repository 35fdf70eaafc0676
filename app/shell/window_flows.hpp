// The state that the window keeps for its running backup and its running restore.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/operations/api.hpp"
#include "backup_core/operations/operation_progress.hpp"
#include "model/progress_model.hpp"
#include "model/speed_meter.hpp"
#include "shell/main_window.hpp"
#include "workflows/operation_runner.hpp"
#include "workflows/restore_state.hpp"

namespace vdr::ui {

struct MainWindow::BackupFlow {
    // From the start of the backup until its outcome has been handled.
    bool running = false;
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
    RestoreRun(std::string id, std::int64_t size)
        : operation_id(std::move(id)), container_size(size) {}

    const std::string operation_id;
    // Bytes of the container, for the completion's figures.
    const std::int64_t container_size;
    std::shared_ptr<OperationContext> context;
    // False once the outcome has been shown.
    bool running = true;
    // A selective restore's members (empty: everything); a salvage restore.
    std::vector<std::string> include;
    bool salvage = false;
    // Speed and time left from the engine's reports; the highest percent shown.
    SpeedMeter meter;
    int percent_shown = 0;
    bool reported = false;

    // One report of the engine (user-interface thread): its figures on the card.
    void _on_progress(MainWindow& w, const vdr::OperationProgress& snapshot);
    // The engine's report: the card, the journal and the box.
    void _on_finished(MainWindow& w, const vdr::RestoreReport& report);
    // Applies an event with the engine's latest figures (a completion when `done`).
    void _show(MainWindow& w, int pct, const QString& msg, bool done = false,
               std::optional<bool> success = std::nullopt);
};

// The reason of a failed verification, for a person ("mot de passe incorrect",
// "sauvegarde endommagée (trame 1)", "sauvegarde tronquée", ...).
[[nodiscard]] QString verify_failure_reason(const vdr::OperationError& e);

struct MainWindow::VerifyRun {
    VerifyRun(std::string id, QString container_path)
        : operation_id(std::move(id)), container(std::move(container_path)) {}

    const std::string operation_id;
    const QString container;
    std::shared_ptr<OperationContext> context;
    // False once the outcome has been shown.
    bool running = true;

    void _on_progress(MainWindow& w, const vdr::OperationProgress& snapshot);
    void _on_finished(MainWindow& w, const vdr::VerifyReport& report);
};

}  // namespace vdr::ui
