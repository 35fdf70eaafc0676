#include "workflows/backup_worker.hpp"

#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "backup_core/operations/backup_core.hpp"
#include "workflows/backup_helpers.hpp"

namespace vdr::ui {
namespace {

namespace fs = std::filesystem;

std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

std::optional<std::int64_t> stat_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool is_excluded_name(const std::string& name) {
    return std::find(vdr::DEFAULT_EXCLUDED_FOLDERS.begin(), vdr::DEFAULT_EXCLUDED_FOLDERS.end(),
                     name) != vdr::DEFAULT_EXCLUDED_FOLDERS.end();
}

}  // namespace

QString first_characters(const QString& text, int n) {
    qsizetype units = 0;
    int chars = 0;
    while (units < text.size() && chars < n) {
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                  text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
        ++chars;
    }
    return text.left(units);
}

BackupWorker::BackupWorker(QString source_path, QString dest_path, QString password_text,
                           QObject* parent)
    : QThread(parent),
      source(std::move(source_path)),
      dest(std::move(dest_path)),
      size_probe(stat_size),
      password(std::move(password_text)) {
    qRegisterMetaType<vdr::OperationProgress>("vdr::OperationProgress");
}

BackupWorker::~BackupWorker() {
    wait();
    password.fill(QChar(0));
}

std::int64_t BackupWorker::source_size_bytes(const QString& source_path) {
    // A single file counts for its size; a folder (or anything unreadable) for at
    // least one byte, so that the percentage has a base.
    const std::int64_t total = _compute_source_size(source_path);
    std::error_code ec;
    if (fs::is_regular_file(fs::status(fs::path(native(source_path)), ec))) return total;
    return std::max<std::int64_t>(total, 1);
}

QStringList BackupWorker::excluded_folders(const QString& source_path) {
    QStringList out;
    std::error_code ec;
    const fs::path p(native(source_path));
    if (!fs::is_directory(fs::symlink_status(p, ec))) return out;
    fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
    if (ec) return out;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code dec;
        if (it->is_directory(dec) && !it->is_symlink(dec) &&
            is_excluded_name(it->path().filename().string())) {
            out << QFile::decodeName(QByteArray::fromStdString(it->path().string()));
            it.disable_recursion_pending();  // nothing below it is archived either
        }
    }
    return out;
}

void BackupWorker::emit_progress(int value) {
    const int v = std::clamp(value, 0, 100);
    std::lock_guard lock(progress_mutex_);
    if (v <= last_progress_) return;
    last_progress_ = v;
    emit progress(v);
}

void BackupWorker::monitor_pass(const std::string& guarded_dest, std::int64_t total, int& pulse) {
    std::int64_t current = 0;
    if (auto tmp = size_probe(guarded_dest + ".tmp")) {
        current = *tmp;
    } else if (auto fin = size_probe(guarded_dest)) {
        current = *fin;
    }
    emit bytes_progress(current, total);
    if (current > 0 && total > 0) {
        const double share = static_cast<double>(current) / static_cast<double>(total) * 75.0;
        const double capped = std::min(share, 1000.0);
        emit_progress(std::min(95, 20 + static_cast<int>(capped)));
    } else {
        pulse = std::min(60, pulse + 1);
        emit_progress(pulse);
    }
}

void BackupWorker::monitor_tmp_file(const std::string& guarded_dest, std::int64_t total) {
    int pulse = 20;
    std::unique_lock lock(stop_mutex_);
    while (!stop_monitor_) {
        lock.unlock();
        try {
            monitor_pass(guarded_dest, total, pulse);
        } catch (...) {  // a failed pass is skipped, the next one tries again
        }
        lock.lock();
        stop_cv_.wait_for(lock, poll_interval, [this] { return stop_monitor_; });
    }
}

void BackupWorker::stop_monitor() {
    {
        std::lock_guard lock(stop_mutex_);
        stop_monitor_ = true;
    }
    stop_cv_.notify_all();
}

void BackupWorker::_on_progress_snapshot(const vdr::OperationProgress& snapshot) {
    try {
        emit progress_snapshot(snapshot);
    } catch (...) {  // a report that cannot be passed on is dropped
    }
}

void BackupWorker::_log_to_ui(const QString& msg) {
    emit status(msg);
}

void BackupWorker::run() {
    emit status(QStringLiteral("Préparation de la sauvegarde..."));
    emit progress(0);

    std::thread monitor;
    // The monitor refers to this object: it is always joined before run() returns.
    // It wakes at once when told to stop, so joining costs at most one file-size query.
    auto join_monitor = [&] {
        stop_monitor();
        if (monitor.joinable()) monitor.join();
    };

    try {
        const vdr::DestinationCheck destination = vdr::check_destination(native(dest));
        if (!destination.allowed) throw std::runtime_error(destination.refusal);
        const std::string& guarded = destination.path;
        const QString guarded_text = QFile::decodeName(QByteArray::fromStdString(guarded));

        const fs::path parent = fs::path(guarded).parent_path();
        if (!parent.empty()) fs::create_directories(parent);

        const std::int64_t total = source_size_bytes(source);
        const QStringList excluded = excluded_folders(source);

        emit bytes_progress(0, total);
        emit status(QStringLiteral("Chiffrement et écriture de la sauvegarde..."));
        emit_progress(20);

        {
            std::lock_guard lock(stop_mutex_);
            stop_monitor_ = false;
        }
        monitor = std::thread([this, guarded, total] { monitor_tmp_file(guarded, total); });

        vdr::BackupCore core;
        _log_to_ui(QStringLiteral("[BACKUP] Destination demandee: ") + guarded_text);

        vdr::BackupReport report;
        {
            const vdr::SecretString secret = utf8_secret(password);
            vdr::BackupOptions options;
            options.iterations = iterations;
            options.compress = true;
            options.cancel = cancel_token;
            // The destination was given a name of its own: never replace what appears there.
            options.replace_existing = false;
            options.progress = [this](const vdr::OperationProgress& snap) {
                _on_progress_snapshot(snap);
                if (report_hook) report_hook();
            };
            report = core.create_backup_ex(native(source), guarded, secret.view(), options);
        }
        const vdr::Result& result = report.result;

        join_monitor();
        if (!result.ok && report.error.code == vdr::ErrorCode::Cancelled) {
            // The engine has removed its temporary file; nothing was replaced.
            _log_to_ui(QStringLiteral("[BACKUP] Retour create_backup: ") +
                       format_result_pair(false, QStringLiteral("cancelled")));
            emit cancelled();
            emit finished(false, QStringLiteral("cancelled"));
            return;
        }
        // What the classic call raises travels on as before: without a result line.
        if (report.error.raised)
            throw std::runtime_error(report.error.detail.empty() ? std::string("error")
                                                                 : report.error.detail);

        const QString reason = QString::fromStdString(result.reason);
        _log_to_ui(QStringLiteral("[BACKUP] Retour create_backup: ") +
                   format_result_pair(result.ok, reason));
        if (!result.ok) {
            const QString trimmed = reason.trimmed();
            throw std::runtime_error(trimmed.isEmpty()
                                         ? std::string("create_backup returned failure")
                                         : trimmed.toStdString());
        }

        emit_progress(96);
        emit status(QStringLiteral("Vérification du fichier créé..."));

        const std::optional<std::int64_t> file_size = stat_size(guarded);
        if (!file_size)
            throw std::runtime_error("Fichier non cree sur le chemin exact: " + guarded);
        if (*file_size == 0)
            throw std::runtime_error("Fichier cree mais vide: " + std::to_string(*file_size) +
                                     " octets");

        const QString size_text = QString::number(*file_size);
        _log_to_ui(
            QStringLiteral("[BACKUP] Fichier cree: %1 (%2 octets)").arg(guarded_text, size_text));
        emit bytes_progress(*file_size, *file_size);
        emit progress(100);

        QStringList unarchived;
        for (const std::string& f : report.files_not_archived)
            unarchived << QFile::decodeName(QByteArray::fromStdString(f));

        emit status(QStringLiteral("Sauvegarde terminée (%1 octets)").arg(size_text));
        emit skipped_items(unarchived, excluded);
        emit finished(true, guarded_text);
    } catch (const std::exception& e) {
        stop_monitor();
        const QString text = QString::fromUtf8(e.what());
        _log_to_ui(QStringLiteral("[BACKUP] ERREUR: ") + text);
        emit status(QStringLiteral("Erreur: ") + first_characters(text, 100));
        emit finished(false, text);
    } catch (...) {
        stop_monitor();
        const QString text = QStringLiteral("unknown failure");
        _log_to_ui(QStringLiteral("[BACKUP] ERREUR: ") + text);
        emit status(QStringLiteral("Erreur: ") + text);
        emit finished(false, text);
    }
    join_monitor();
}

}  // namespace vdr::ui
