// One backup off the user-interface thread: the engine's create_backup runs on the
// worker's thread; every report leaves as a queued signal carrying values only (the
// engine's own progress snapshots, the outcome as the engine's typed report).
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "backup_core/operations/api.hpp"
#include "backup_core/operations/front_end.hpp"
#include "backup_core/operations/operation_progress.hpp"
#include "model/progress_model.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {

class BackupWorker : public QThread {
    Q_OBJECT

  public:
    BackupWorker(QString source, QString dest, QString password, QObject* parent = nullptr);
    // Waits for the thread, then wipes the password.
    ~BackupWorker() override;
    BackupWorker(const BackupWorker&) = delete;
    BackupWorker& operator=(const BackupWorker&) = delete;

    const QString source;
    const QString dest;
    // The history file the engine records the backup in.
    std::string history_file = "backups.json";

    // Key derivation cost handed to the engine.
    std::int64_t iterations = vdr::DEFAULT_KDF_ITERATIONS;
    // Cancels the running backup; the engine then removes what it had written.
    vdr::CancellationToken cancel_token;
    // Called on the worker's thread after each engine report (test seam).
    std::function<void()> report_hook;

    // Raises the progress high-water mark and emits `progress`, only upwards.
    void emit_progress(int value);

    // Bytes to expect from a source: a file's size; for a folder the sum of its
    // files but at least 1; 1 when the folder cannot be walked.
    [[nodiscard]] static std::int64_t source_size_bytes(const QString& source);

  signals:
    void progress(int percent);
    // A line for the journal; it never decides a phase.
    void status(const QString& text);
    // The stage the backup has reached, with its wording for the status line.
    void phase_changed(vdr::ui::Phase phase, const QString& shown);
    // The outcome, last: the engine's report (a refusal of the guard or a failure
    // around the engine call is a report of its own, with its typed error).
    void finished(const vdr::BackupReport& report);
    void progress_snapshot(const vdr::OperationProgress& snapshot);

  protected:
    void run() override;

  private:
    void _on_progress_snapshot(const vdr::OperationProgress& snapshot);
    void _log_to_ui(const QString& msg);

    QString password;

    std::mutex progress_mutex_;
    int last_progress_ = 0;  // guarded by progress_mutex_
};

// The first `n` characters (code points) of a text.
[[nodiscard]] QString first_characters(const QString& text, int n);

}  // namespace vdr::ui

Q_DECLARE_METATYPE(vdr::BackupReport)
Q_DECLARE_METATYPE(vdr::ui::Phase)
