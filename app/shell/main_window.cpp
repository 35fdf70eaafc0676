/*
 * Builds the window's frame, carries messages to the journal and holds back a close while work is
 * running. Construction goes in a fixed order: the controllers, then the sidebar and the stack
 * that holds their pages, then the signals between them. A sidebar choice goes through
 * _switch_premium_page() to the stack, whose change signal sets the start buttons. Messages from
 * any thread wait in a buffer under a mutex until a timer moves them into the journal view on the
 * UI thread. A close during an operation is refused at first; once confirmed, it cancels the work
 * and is tried again when the probes answer false or the time limit is reached.
 */
#include "shell/main_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMutexLocker>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "plans/plans_page.hpp"
#include "shell/backup_controller.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/history_controller.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "shell/sidebar.hpp"
#include "theme/theme.hpp"
#include "views/backup_page.hpp"
#include "views/history_page.hpp"
#include "views/restore_page.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {

namespace {

// Copies the look as it stands at the call, the current size included; later changes to the
// reference are not followed.
void copy_button_look(QPushButton* target, const QPushButton* reference) {
    target->setStyleSheet(reference->styleSheet());
    target->setFixedSize(reference->size());
    target->setFont(reference->font());
    target->setIconSize(reference->iconSize());
    target->setCursor(reference->cursor());
}

constexpr int JOURNAL_MAX_LINES = 1000;
constexpr int JOURNAL_FLUSH_MS = 100;
// How often a confirmed close looks at the probes again; operation_finished() can end the wait
// sooner.
constexpr int CLOSE_POLL_MS = 100;

// "SF Mono", else "Monaco", else the platform's fixed-pitch face; 10 px.
QFont journal_font() {
    QFont font;
    const QStringList families = QFontDatabase::families();
    if (families.contains(QStringLiteral("SF Mono"))) {
        font = QFont(QStringLiteral("SF Mono"));
    } else if (families.contains(QStringLiteral("Monaco"))) {
        font = QFont(QStringLiteral("Monaco"));
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(10);
    return font;
}

// The selector names one object, so frames nested in the card do not take its border. The card's
// object name must equal `name`, or the style applies to nothing.
QString card_style(const QString& name) {
    return QStringLiteral(
               "QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }")
        .arg(name, color("bg_card"), color("border"));
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QString::fromUtf8(APP_TITLE) + QStringLiteral(" — ") +
                   QString::fromUtf8(APP_SUBTITLE));
    resize(1178, 800);
    setMinimumSize(1178, 700);

    // Creates the controllers, the sidebar and the stack that _connect_signals() uses, so it must
    // come first. Lines logged before the timer below exists stay in the buffer until its first
    // tick.
    _setup_ui();
    _connect_signals();
    // Buttons answer Return as they answer Space (a window is no dialog: Qt would not).
    qApp->installEventFilter(this);

    _log_timer = new QTimer(this);
    _log_timer->setObjectName(QStringLiteral("JournalTimer"));
    _log_timer->setInterval(JOURNAL_FLUSH_MS);
    connect(_log_timer, &QTimer::timeout, this, &MainWindow::_flush_logs);
    _log_timer->start();

    // Only prepared here: closeEvent() starts it once the person has confirmed, and
    // _check_pending_close() stops it.
    _close_wait_timer = new QTimer(this);
    _close_wait_timer->setInterval(CLOSE_POLL_MS);
    connect(_close_wait_timer, &QTimer::timeout, this, &MainWindow::_check_pending_close);
}

MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
    // The pages go with the widget tree, after the controllers: nothing may reach the
    // controllers from there.
    _stack_widget->disconnect(this);
    // Calls still running are cancelled and joined while the journal they write to lives.
    _runners.clear();
}

OperationRunner* MainWindow::make_runner() {
    // Each runner has its own allocation, so the pointers already handed out stay valid when the
    // vector grows.
    _runners.push_back(std::make_unique<OperationRunner>());
    return _runners.back().get();
}

void MainWindow::_setup_ui() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("CentralWidget"));
    central->setAttribute(Qt::WA_StyledBackground, true);
    central->setStyleSheet(
        QStringLiteral("QWidget#CentralWidget { background: %1; }").arg(color("bg_main")));
    auto* root = new QHBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // The history controller takes a reference to the restore controller, so that one must exist
    // first; the sidebar and the stack below then use the finished pages.
    _backup = std::make_unique<BackupController>(*this);
    _restore = std::make_unique<RestoreController>(*this);
    _history = std::make_unique<HistoryController>(*this, *_restore);
    // The restore form's browse buttons look like the backup form's.
    copy_button_look(_restore->tab()->btn_browse_backup, _backup->tab()->btn_browse_source);
    copy_button_look(_restore->tab()->btn_browse_restore, _backup->tab()->btn_browse_dest);

    // The callback exists before the stack does, which is why _switch_premium_page() tests both
    // pointers for null.
    _sidebar = new SidebarV2([this](int index) { _switch_premium_page(index); }, central);
    _sidebar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    auto* content = new QFrame(central);
    content->setObjectName(QStringLiteral("ContentArea"));
    // The pages' scroll areas let the content frame's background through.
    content->setStyleSheet(
        QStringLiteral("QFrame#ContentArea { background: %1; border: none; }"
                       "QFrame#ContentArea QScrollArea,"
                       " QFrame#ContentArea QScrollArea > QWidget#qt_scrollarea_viewport"
                       " { background: transparent; border: none; }")
            .arg(color("bg_main")));
    content->setMinimumWidth(892);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);

    _stack_widget = new QStackedWidget(content);
    _stack_widget->setObjectName(QStringLiteral("PageStack"));
    _stack_widget->setStyleSheet(
        QStringLiteral("QStackedWidget#PageStack { background: transparent; }"));
    // The order of these calls sets the page numbers and must match the PAGE_ constants: backup 0,
    // restore 1, journal 2, settings 3, history 4. The plans page, added last, gets 5. A page
    // inserted between them would shift the later ones and send the sidebar to the wrong page.
    _stack_widget->addWidget(_backup->container());
    _stack_widget->addWidget(_restore->container());
    _stack_widget->addWidget(_build_journal_page());
    _stack_widget->addWidget(_build_settings_page());
    _stack_widget->addWidget(_history->container());
    // The page reports its protection state through this callback, which passes it on to the
    // sidebar, so the sidebar must already be built.
    auto* plans = new PlansPage(
        QString::fromStdString(default_plans_file_or_empty()), nullptr,
        [this](const vdr::plans::Protection& p) { show_protection(_sidebar, p); }, _stack_widget);
    // The window's own dialogs and boxes, which tests answer through their seams.
    plans->set_prompts({[](QWidget* parent, const QString& caption) {
                            return FileDialog::getExistingDirectory(parent, caption);
                        },
                        [](QWidget* parent, const QString& caption) {
                            return FileDialog::getOpenFileName(parent, caption, {}, {});
                        },
                        [](QWidget* parent, const QString& text) {
                            // Only Yes counts as consent; Cancel, the default, gives false.
                            return MessageBox::warning(parent, QStringLiteral("VELDRAN"), text,
                                                       QMessageBox::Yes | QMessageBox::Cancel,
                                                       QMessageBox::Cancel) == QMessageBox::Yes;
                        },
                        {}});
    _stack_widget->addWidget(plans);
    // The protection card counts every backup the history holds, not only the plans'
    // runs: the history is read once at start and again after each backup.
    connect(_history.get(), &HistoryController::history_loaded, plans,
            [this, plans] { plans->set_last_backup(_history->newest_backup()); });
    content_layout->addWidget(_stack_widget, 1);

    root->addWidget(_sidebar, 0);
    root->addWidget(content, 1);

    // The first page added is already the stack's current one, so this call serves to mark the
    // sidebar item and to set the focus.
    _switch_premium_page(PAGE_BACKUP);
    setCentralWidget(central);
}

QWidget* MainWindow::_build_journal_page() {
    // Created without a parent: the stack takes ownership when _setup_ui() adds the page.
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("JournalPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);

    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("JournalCard"));
    card->setStyleSheet(card_style(QStringLiteral("JournalCard")));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(20, 14, 20, 14);
    card_layout->setSpacing(8);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("JOURNAL D'EXÉCUTION"), card);
    title->setObjectName(QStringLiteral("JournalTitle"));
    title->setStyleSheet(QStringLiteral("QLabel#JournalTitle { color: %1; font-size: 11px;"
                                        " font-weight: 700; letter-spacing: 0.5px;"
                                        " background: transparent; border: none; }")
                             .arg(color("text_muted")));
    header->addWidget(title);
    header->addStretch(1);
    _btn_clear_logs = new QPushButton(QStringLiteral("Effacer"), card);
    _btn_clear_logs->setObjectName(QStringLiteral("ClearLogsButton"));
    _btn_clear_logs->setFixedSize(70, 26);
    _btn_clear_logs->setCursor(Qt::PointingHandCursor);
    _btn_clear_logs->setStyleSheet(
        QStringLiteral("QPushButton#ClearLogsButton { background: transparent; border: none;"
                       " color: %1; font-size: 10px; }"
                       "QPushButton#ClearLogsButton:hover { color: %2; }")
            .arg(color("text_light"), color("navy_soft")));
    connect(_btn_clear_logs, &QPushButton::clicked, this, &MainWindow::_clear_logs);
    header->addWidget(_btn_clear_logs);
    card_layout->addLayout(header);

    _log_output = new QPlainTextEdit(card);
    _log_output->setObjectName(QStringLiteral("LogOutput"));
    _log_output->setReadOnly(true);
    _log_output->setPlaceholderText(QStringLiteral("Aucune activité"));
    // Past the limit the oldest lines go first: after 1200 single-line messages, the last 1000
    // remain. A message containing a line break counts as two.
    _log_output->setMaximumBlockCount(JOURNAL_MAX_LINES);
    _log_output->setFont(journal_font());
    _log_output->setStyleSheet(
        QStringLiteral("QPlainTextEdit#LogOutput { background: %1; border: 1px solid %2;"
                       " border-radius: 10px; color: %3; padding: 12px; }")
            .arg(color("secondary"), color("border"), color("text_dark")));
    card_layout->addWidget(_log_output, 1);

    layout->addWidget(card, 1);
    return page;
}

QWidget* MainWindow::_build_settings_page() {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("SettingsPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(14);

    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("SettingsCard"));
    // The added rule lets the labels show the card's background instead of drawing their own.
    card->setStyleSheet(card_style(QStringLiteral("SettingsCard")) +
                        QStringLiteral("QFrame#SettingsCard QLabel { background: transparent;"
                                       " border: none; }"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(22, 18, 22, 18);

    auto* title = new QLabel(QStringLiteral("Paramètres"), card);
    title->setObjectName(QStringLiteral("SettingsTitle"));
    title->setStyleSheet(QStringLiteral("QLabel#SettingsTitle { color: %1; font-size: 18px;"
                                        " font-weight: 700; }")
                             .arg(color("text_dark")));
    card_layout->addWidget(title);

    auto* note = new QLabel(
        QStringLiteral("Réglages avancés prévus dans une prochaine version. Aucun comportement "
                       "métier n'est modifié dans cette phase."),
        card);
    note->setObjectName(QStringLiteral("SettingsNote"));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("QLabel#SettingsNote { color: %1; font-size: 12px; }")
                            .arg(color("text_muted")));
    card_layout->addWidget(note);

    layout->addWidget(card);
    // Takes the spare height, so the card stays at the top of the page.
    layout->addStretch(1);
    return page;
}

void MainWindow::_switch_premium_page(int index) {
    // An index outside the stack changes no page: with six pages, 0 to 5 are accepted.
    if (_stack_widget != nullptr && index >= 0 && index < _stack_widget->count()) {
        // The history is read afresh each time its page is shown.
        if (index == PAGE_HISTORY) _history->_refresh_history();
        _stack_widget->setCurrentIndex(index);
        // The page's first field takes the focus.
        if (index == PAGE_BACKUP) _backup->tab()->source_edit->setFocus();
        if (index == PAGE_RESTORE) _restore->tab()->backup_edit->setFocus();
    }
    if (_sidebar != nullptr) _sidebar->set_active(index);
}

void MainWindow::_notify_operation_end(const QString& text) {
    // The ways to notify are tried in order: nothing if the window is active, then the replaced
    // notifier, then the desktop's attention request when no tray can show messages, and last the
    // tray message.
    const bool active = _seams.is_window_active ? _seams.is_window_active() : isActiveWindow();
    if (active) return;
    const QString title = QString::fromUtf8(APP_TITLE);
    if (_seams.notifier) {
        _seams.notifier(title, text);
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) {
        // No tray: the desktop's own attention request (a bouncing or flashing entry).
        QApplication::alert(this);
        return;
    }
    // Created at the first notification that needs it and kept as a child of the window, so later
    // ones reuse the same icon.
    if (_tray_icon == nullptr) {
        _tray_icon = new QSystemTrayIcon(this);
        _tray_icon->setIcon(QIcon(load_icon(QStringLiteral("shield-lock"), color("accent"), 32)));
        _tray_icon->setToolTip(title);
    }
    // The icon has to be visible before it can show a message.
    _tray_icon->show();
    _tray_icon->showMessage(title, text, QSystemTrayIcon::Information);
}

void MainWindow::_log(const QString& message) {
    // The time is that of the call, not of the later flush. Both values go into one arg() call:
    // with two chained calls, a message containing \"%2\" would have that text replaced.
    const QString line = QStringLiteral("[%1] %2").arg(
        QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), message);
    // Only the buffer is touched under the lock, never a widget, which is what lets an operation's
    // thread call this.
    QMutexLocker lock(&_log_mutex);
    _log_buffer.append(line);
}

void MainWindow::_flush_logs() {
    QStringList lines;
    {
        QMutexLocker lock(&_log_mutex);
        // The swap empties the buffer in one short step, so threads that log do not wait while the
        // text view is updated below.
        lines.swap(_log_buffer);
    }
    if (lines.isEmpty() || _log_output == nullptr) return;
    _log_output->appendPlainText(lines.join(QLatin1Char('\n')));
    // Keeps the newest line in sight after each append.
    QScrollBar* bar = _log_output->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void MainWindow::_clear_logs() {
    // Clears what is displayed, not the buffer: lines still queued appear at the next flush, ahead
    // of the one logged here.
    if (_log_output != nullptr) _log_output->clear();
    _log(QStringLiteral("Journal effacé"));
}

void MainWindow::_connect_signals() {
    connect(_stack_widget, &QStackedWidget::currentChanged, this,
            [this](int index) { _on_tab_changed(index); });
    connect(_backup.get(), &BackupController::backup_recorded, this,
            [this] { _history->_refresh_history(); });
    // The first read at start. _setup_ui() has already tied history_loaded() to the plans page, so
    // the result of this read reaches the protection card.
    _history->_refresh_history();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Installed on the application, this filter sees the key presses of every object, so each
    // condition below narrows it: a plain key without modifiers, and an enabled, visible button of
    // this very window. Buttons of dialogs belong to another window and keep Qt's own handling.
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers() == Qt::NoModifier && button != nullptr && button->window() == this &&
            button->isEnabled() && button->isVisible()) {
            button->click();
            // Ends the event here, so that the same key press is not handled a second time by the
            // button or its parents.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_on_tab_changed(int index) {
    // One of the two is shown and the other hidden: index 0 shows btn_backup, any other, such as
    // 4, btn_restore.
    _backup->tab()->btn_backup->setVisible(index == PAGE_BACKUP);
    _restore->tab()->btn_restore->setVisible(index != PAGE_BACKUP);
}

void MainWindow::register_running_operation(RunningProbe probe, Canceller cancel) {
    // An empty probe is dropped, because any_operation_running() calls each one and calling an
    // empty std::function throws. An empty canceller is accepted and tested before use. The probe
    // is called long after this, so what it captures must live as long as it can be asked.
    if (probe) _running_operations.push_back({std::move(probe), std::move(cancel)});
}

bool MainWindow::any_operation_running() const {
    // Stops at the first probe that answers true; with no operation registered the answer is
    // false.
    return std::any_of(_running_operations.begin(), _running_operations.end(),
                       [](const RunningOperation& op) { return op.probe(); });
}

void MainWindow::operation_finished() {
    // Spares the wait for the next tick of the poll timer; without a pending close it does
    // nothing.
    _check_pending_close();
}

void MainWindow::_check_pending_close() {
    if (!_close_pending) return;
    // Past the limit the window closes anyway; the threads are joined as it goes,
    // and a cancelled engine stops at its next check.
    const bool overdue = QDateTime::currentMSecsSinceEpoch() >= _close_deadline_ms;
    if (any_operation_running() && !overdue) return;
    _close_wait_timer->stop();
    // Must be set before close(), which calls closeEvent() at once: after the time limit an
    // operation may still be running, and without the flag the close would be refused again.
    _closing_confirmed = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_closing_confirmed || !any_operation_running()) {
        // Moves the last queued lines into the view now instead of at the next tick.
        _flush_logs();
        event->accept();
        return;
    }
    // Refused first, so that every return below leaves the window open.
    event->ignore();
    // The person has already agreed, so a further attempt to close during the wait asks nothing
    // and leaves the deadline as it is.
    if (_close_pending) return;
    const StandardButton answer = MessageBox::warning(
        this, QString::fromUtf8(APP_TITLE),
        QStringLiteral("Une opération est en cours…\nElle sera annulée et la fenêtre se "
                       "fermera dès qu'elle sera arrêtée. Rien de ce qu'elle a commencé "
                       "n'est conservé.\n\nVoulez-vous continuer ?"),
        QMessageBox::Yes | QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) return;
    // The operation may have ended while the question was open.
    _close_pending = true;
    // Counted from the answer, not from the first attempt to close: time spent on the open
    // question does not shorten the wait.
    _close_deadline_ms = QDateTime::currentMSecsSinceEpoch() + _seams.close_wait_limit_ms;
    _log(QStringLiteral("Fermeture demandée : annulation de l'opération en cours"));
    for (const RunningOperation& op : _running_operations) {
        // The probe is asked again just before cancelling, so an operation that ended in the
        // meantime is left alone.
        if (op.cancel && op.probe()) op.cancel();
    }
    // Disables all the pages and the sidebar, so that no new operation can be started from them
    // during the wait.
    if (centralWidget() != nullptr) centralWidget()->setEnabled(false);
    _close_wait_timer->start();
    // Checked once this close has been handled: a close from inside it would be ignored.
    QTimer::singleShot(0, this, [this] { _check_pending_close(); });
}

}  // namespace vdr::ui
