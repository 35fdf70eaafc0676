// HistoryController: the history page. The history file is read on a runner each time
// the page is shown; forgetting a record and deleting a container run there too, after
// a confirmation that names the file, and the page is read again after them.
#include "shell/history_controller.hpp"

#include <QFile>
#include <QMessageBox>
#include <QScrollArea>
#include <QVariant>
#include <QVariantList>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "veldran/backup_manager.hpp"
#include "veldran/front_end.hpp"
#include "views/content_tree.hpp"
#include "views/history_page.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {
namespace {

// Removes the record filed under `id` through the history store, which merges with
// the file's current content and keeps the removal. Empty when done (or already gone).
std::string forget_record(const std::string& db_file, const std::string& id) {
    // The store reads the file as it is built, so its load error is tested first: returning here,
    // before erase and save, keeps a history that could not be read from being written over.
    vdr::BackupManager store(db_file);
    if (store.load_error) return "l'historique n'a pas pu être lu (" + *store.load_error + ")";
    // An absent id, or a history whose root is not an object, ends as done without a save.
    if (!store.backups.is_object() || !store.backups.contains(id)) return {};
    store.backups.erase(id);
    if (!store.save_database()) return "l'historique n'a pas pu être enregistré";
    return {};
}

// Deletes a container, then forgets its record. A file that is not a readable
// container is never deleted. Empty when done; `removed` says whether the file went.
std::string delete_container(const std::string& db_file, const std::string& id,
                             const std::string& path, bool& removed) {
    // The path comes from a record, and another file may have taken its place since, so what lies
    // there now is checked before anything is removed.
    if (!vdr::read_container_facts(path, false))
        return "ce fichier n'est pas une sauvegarde VELDRAN lisible ; il n'a pas été supprimé";
    std::error_code ec;
    // remove() answers false with a clear `ec` when there was nothing at the path. A file that
    // vanished after the check above thus has no error code of its own, and ENOENT stands in for
    // it in the message.
    if (!std::filesystem::remove(path, ec) || ec)
        return "le fichier n'a pas pu être supprimé (" +
               vdr::system_failure_message("suppression", ec ? ec.value() : ENOENT) + ")";
    // Set before the record is touched: if forget_record() then fails or throws, the caller still
    // learns that the file is gone.
    removed = true;
    return forget_record(db_file, id);
}

}  // namespace

// The window is the QObject parent and also holds this controller in a unique_ptr; the pointer
// destroys it first, which takes it off the parent's list of children. The runner belongs to the
// window, so only a raw pointer is kept.
HistoryController::HistoryController(MainWindow& window, RestoreController& restore)
    : QObject(&window), _w(window), _restore(restore) {
    qRegisterMetaType<std::vector<HistoryEntry>>();
    _runner = _w.make_runner();
    _page = new HistoryPage();
    // Turns a row of the page into its entry, or null when the row is outside the list: with 3
    // entries, rows -1 and 3 both give null. The slots below use the pointer at once and do not
    // keep it.
    const auto entry_of = [this](int row) -> const HistoryEntry* {
        const auto& entries = _page->entries();
        return row >= 0 && row < static_cast<int>(entries.size())
                   ? &entries[static_cast<std::size_t>(row)]
                   : nullptr;
    };
    connect(_page, &HistoryPage::refresh_requested, this, [this] { _refresh_history(); });
    connect(_page, &HistoryPage::verify_requested, this, [this, entry_of](int row) {
        if (const HistoryEntry* e = entry_of(row)) _restore._use_history_entry(*e, true);
    });
    connect(_page, &HistoryPage::restore_requested, this, [this, entry_of](int row) {
        if (const HistoryEntry* e = entry_of(row)) _restore._use_history_entry(*e, false);
    });
    connect(_page, &HistoryPage::forget_requested, this, [this](int row) { _forget_entry(row); });
    connect(_page, &HistoryPage::delete_requested, this,
            [this](int row) { _delete_container(row); });
    _container = page_scroll_area(_page, Qt::ScrollBarAlwaysOff);
}

HistoryController::~HistoryController() = default;

bool HistoryController::busy() const {
    // A request passes through these states in turn: _refresh_history() sets the pending flag, and
    // _start_load() trades it for the page's loading mark before the runner starts.
    return _runner->running() || _reload_pending || _page->loading();
}

void HistoryController::_refresh_history() {
    // Requests made while the runner works merge into this one flag: three of them during a load
    // cause a single further read. The callback of the running load or edit takes it up.
    _reload_pending = true;
    if (!_runner->running()) _start_load();
}

void HistoryController::_start_load() {
    // Cleared before the read starts, so that finding it set in the callback means a request came
    // after this read was launched.
    _reload_pending = false;
    _page->set_loading(true);
    connect_runner<std::vector<HistoryEntry>>(
        *_runner, *this, [](const vdr::OperationProgress&) {},
        [this](const std::vector<HistoryEntry>& entries) {
            if (_reload_pending) {  // asked again meanwhile: the file may have changed
                // The overtaken list is dropped whole: the page, _newest and history_loaded() wait
                // for a read that no request has overtaken.
                _start_load();
                return;
            }
            // Set before the signal, because the window's slot for history_loaded() asks
            // newest_backup() for this value.
            _newest = newest_backup_time(entries);
            _page->set_entries(entries);
            emit history_loaded();
        },
        [] { return std::vector<HistoryEntry>{}; });
    (void)_runner->start([file = _w.seams().history_file](const OperationRunner::Job&) {
        return QVariant::fromValue(load_history(file));
    });
}

void HistoryController::_forget_entry(int row) {
    _confirm_edit(row, false);
}

void HistoryController::_delete_container(int row) {
    _confirm_edit(row, true);
}

// Forgetting an entry, or deleting its container too, once the person has
// said yes to a question naming the file.
void HistoryController::_confirm_edit(int row, bool remove_file) {
    const auto& entries = _page->entries();
    // A click during a load or another edit is ignored without a message, and the row is checked
    // before it is cast to an unsigned index.
    if (_runner->running() || row < 0 || row >= static_cast<int>(entries.size())) return;
    // Copied, not referenced: the question below runs an event loop, during which a refresh can
    // replace the page's entries and give the row another meaning.
    const HistoryEntry entry = entries[static_cast<std::size_t>(row)];
    const QString name = safe_display_name(entry.container.toStdString());
    const QString question =
        remove_file ? QStringLiteral(
                          "Supprimer définitivement ce conteneur ?\n\n%1\n\nLa sauvegarde "
                          "qu'il contient sera perdue et son entrée retirée de l'historique.")
                    : QStringLiteral(
                          "Oublier cette entrée de l'historique ?\n\n%1\n\nLe conteneur "
                          "n'est pas supprimé : il reste à son emplacement.");
    // Cancel is the default button, so pressing Return without reading the question changes
    // nothing.
    const StandardButton answer =
        MessageBox::warning(&_w, QString::fromUtf8(APP_TITLE), question.arg(name),
                            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) return;
    _run_edit(entry, remove_file);
}

void HistoryController::_run_edit(const HistoryEntry& entry, bool remove_file) {
    const QString name = safe_display_name(entry.container.toStdString());
    _page->set_loading(true);
    // The outcome: whether the file was removed, and the cause of a failure (empty: done).
    connect_runner<QVariantList>(
        *_runner, *this, [](const vdr::OperationProgress&) {},
        [this, name, remove_file](const QVariantList& outcome) {
            const QString title = QString::fromUtf8(APP_TITLE);
            const bool removed = outcome.value(0).toBool();
            const QString failure = safe_display_name(outcome.value(1).toString().toStdString());
            if (failure.isEmpty()) {
                _w._log((remove_file ? QStringLiteral("[HISTORY] Conteneur supprimé: ")
                                     : QStringLiteral("[HISTORY] Entrée oubliée: ")) +
                        name);
            } else {
                _w._log(QStringLiteral("[HISTORY] Échec: ") + failure);
                // Picks the sentence from how far the work got. If the container was deleted but
                // the history could not be saved, the outcome is {true, cause} and the second
                // sentence is shown; {false, cause} for a deletion gives the third.
                const QString first = !remove_file ? QStringLiteral("L'entrée n'a pas été oubliée.")
                                      : removed
                                          ? QStringLiteral(
                                                "Le conteneur a été supprimé, mais son entrée "
                                                "est restée dans l'historique.")
                                          : QStringLiteral("Le conteneur n'a pas été supprimé.");
                MessageBox::critical(
                    &_w, title,
                    first + QStringLiteral("\n\n%1\n\nDiagnostic : %2.").arg(name, failure));
            }
            // Read again after a failure too, since the file may be gone all the same. This read
            // also serves a refresh asked during the edit, as _start_load() clears the pending
            // flag.
            _start_load();
        },
        [] {
            return QVariantList{false, QStringLiteral("erreur inattendue")};
        });
    (void)_runner->start([db = QFile::encodeName(_w.seams().history_file).toStdString(),
                          id = entry.backup_id.toStdString(),
                          path = QFile::encodeName(entry.container).toStdString(),
                          remove_file](const OperationRunner::Job&) {
        std::string failure;
        bool removed = false;
        // An exception becomes an ordinary failure text. `removed` lives outside the try, so a
        // throw after the deletion still reports the file as gone.
        try {
            failure = remove_file ? delete_container(db, id, path, removed) : forget_record(db, id);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return QVariant(QVariantList{removed, QString::fromStdString(failure)});
    });
}

}  // namespace vdr::ui
