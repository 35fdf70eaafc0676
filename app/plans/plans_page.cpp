/*
 * Lists the saved plans, creates, edits and removes them through a form, and runs one at a time in
 * the background. The plans file is the reference: actions read it again, change it through
 * PlanStore::update(), then call refresh(), which rebuilds the table and the entries_ that
 * show_copies() draws from. Runs and remote checks work on two one-thread pools and post their
 * results back as queued calls, so widgets and the busy_, checking_ and running_ flags are touched
 * on the user-interface thread alone. Prompts and services that were handed in take the place of
 * the real dialogs, secret store and systemctl.
 */
#include "plans/plans_page.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "plans/plan_form.hpp"
#include "plans/plan_password_dialog.hpp"
#include "plans/plan_store.hpp"
#include "plans/remote/rclone.hpp"
#include "plans/remote_copies.hpp"
#include "theme/theme.hpp"
#include "veldran/backup_manager.hpp"
#ifdef VDR_HAVE_KEYCHAIN
#include "plans_keychain/qt_keychain_store.hpp"
#endif

namespace vdr::ui {
namespace {

namespace pl = vdr::plans;

// Local time: fromSecsSinceEpoch() without a time zone converts to the one of the system.
QString when(std::int64_t epoch) {
    return QDateTime::fromSecsSinceEpoch(epoch).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// veldran-cli beside the program, else on the PATH.
QString cli_program() {
    // This candidate still contains "..", which cli() resolves before the path goes into a unit.
    QString beside =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/veldran-cli"));
    if (QFileInfo(beside).isExecutable()) return beside;
    QString here =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("veldran-cli"));
    if (QFileInfo(here).isExecutable()) return here;
    // Empty when the PATH has no such program either; cli() then falls back to a fixed path.
    return QStandardPaths::findExecutable(QStringLiteral("veldran-cli"));
}

QString quoted(const QString& name) {
    return QStringLiteral("« ") + name + QStringLiteral(" »");
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// "planification active : ..." -> "Planification active : ...".
QString sentence(const std::string& text) {
    // Both tests on emptiness are needed, as out[0] and the added full stop make no sense for an
    // empty text, which stays empty. A text that already ends in a full stop gets no second one.
    QString out = QString::fromStdString(text);
    if (!out.isEmpty()) out[0] = out[0].toUpper();
    if (!out.isEmpty() && !out.endsWith(QLatin1Char('.'))) out += QLatin1Char('.');
    return out;
}

// "512 o", "1.5 Ko", "12.3 Mo", "4.0 Go": factor 1024, one decimal past the octets.
QString size_text(std::uint64_t bytes) {
    // Each division by 1024 moves one unit up: 1536 becomes 1.5 with unit 1, so "1.5 Ko". The loop
    // stops at the last unit, so 2048 To stays "2048.0 To" and does not index past the table.
    // Rounding comes after the unit is chosen: 1048575 octets print as "1024.0 Ko".
    static const char* const units[] = {"o", "Ko", "Mo", "Go", "To"};
    if (bytes < 1024) return QStringLiteral("%1 o").arg(bytes);
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QString::fromLatin1(units[unit]));
}

// The French cause of a copy failure from its recorded word; the word itself
// when this program does not know it (a newer one wrote it).
QString copy_cause(const std::string& word) {
    using C = pl::remote::Cause;
    // The recorded word is compared with the word of each cause listed here. A cause added to the
    // enumeration must be added to this list too, or its raw word is shown.
    for (const C c :
         {C::RcloneMissing, C::UnknownRemote, C::NotAFolder, C::NotFound, C::Unreachable,
          C::AuthRefused, C::NoSpace, C::Interrupted, C::CheckMismatch, C::Failed})
        if (pl::remote::cause_word(c) == word) return qs(pl::remote::cause_text(c));
    return qs(word);
}

// False for a plan without extra destinations. It decides whether a save needs the network check
// and whether the copies table is shown.
bool has_remotes(const pl::Plan& plan) {
    return std::any_of(
        plan.extra_destinations.begin(), plan.extra_destinations.end(),
        [](const pl::Destination& d) { return d.kind == pl::Destination::Kind::Rclone; });
}

// A typed password as the engine takes it; the copies are overwritten.
vdr::SecretString secret_of(QString& typed) {
    // The length is passed along, so the bytes are not cut at a null character. The caller's
    // string comes back filled with spaces at its old length and must not be read as a password
    // again.
    QByteArray utf8 = typed.toUtf8();
    std::string bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    utf8.fill('\0');
    typed.fill(QLatin1Char(' '));
    return vdr::SecretString(bytes);
}

// Sets a flag for the lifetime of the object.
class BusyScope {
  public:
    // The flag is set to false at the end, not back to its earlier value, so scopes must not nest:
    // callers test busy_ first and return if it is set. The flag is held by reference and has to
    // outlive the scope. Copying is deleted because the first copy destroyed would clear the flag
    // too early.
    explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~BusyScope() { flag_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    bool& flag_;
};

std::shared_ptr<pl::SecretStore> desktop_secret_store() {
#ifdef VDR_HAVE_KEYCHAIN
    return std::make_shared<pl::QtKeychainStore>();
#else
    return std::make_shared<pl::NoSecretStore>();
#endif
}

}  // namespace

// The clock is kept as a plain pointer and also handed to background runs, so it must outlive the
// page; null means the system clock. The last line calls refresh(), so on_protection_ is already
// called before the constructor returns.
PlansPage::PlansPage(QString plans_file, const pl::Clock* clock,
                     std::function<void(const pl::Protection&)> on_protection, QWidget* parent)
    : QWidget(parent),
      plans_file_(std::move(plans_file)),
      clock_(clock),
      on_protection_(std::move(on_protection)) {
    setObjectName(QStringLiteral("PlansPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Plans de sauvegarde"), this);
    title->setObjectName(QStringLiteral("PlansTitle"));
    title->setStyleSheet(
        QStringLiteral("font-size: 18px; font-weight: 700; color: %1;").arg(color("text_dark")));
    layout->addWidget(title);

    // Pages are reached by index elsewhere: 0 is the list and 1 the form, which follows from the
    // order of the two addWidget() calls below.
    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("PlansStack"));
    layout->addWidget(stack_, 1);

    // 0: the list.
    auto* list = new QWidget(stack_);
    list->setObjectName(QStringLiteral("PlansList"));
    auto* list_layout = new QVBoxLayout(list);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(12);
    // Column 0 does more than display: selected_name() reads the plan's name back from it as the
    // key for lookups. Column 4, the state, takes the remaining width.
    table_ = new QTableWidget(0, 5, list);
    table_->setObjectName(QStringLiteral("PlansTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Plan"), QStringLiteral("Planification"),
                                       QStringLiteral("Dernière réussite"),
                                       QStringLiteral("Prochaine exécution"),
                                       QStringLiteral("État")});
    table_->horizontalHeader()->setStretchLastSection(true);
    for (int c = 0; c < 4; ++c)
        table_->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // No editing in place: a changed name cell would no longer match any plan in the file.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_layout->addWidget(table_, 1);

    // The selected plan's off-site copies, one row a remote destination.
    copies_ = new QTableWidget(0, 4, list);
    copies_->setObjectName(QStringLiteral("PlanCopiesTable"));
    copies_->setHorizontalHeaderLabels({QStringLiteral("Copie hors site"),
                                        QStringLiteral("Dernière copie"), QStringLiteral("Taille"),
                                        QStringLiteral("État")});
    copies_->horizontalHeader()->setStretchLastSection(true);
    for (int c = 0; c < 3; ++c)
        copies_->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    copies_->verticalHeader()->hide();
    // Rows here are for reading and take no selection; the selection that counts is the one in the
    // table above.
    copies_->setSelectionMode(QAbstractItemView::NoSelection);
    copies_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    copies_->setMaximumHeight(130);
    copies_->hide();
    list_layout->addWidget(copies_);

    progress_ = new QProgressBar(list);
    progress_->setObjectName(QStringLiteral("PlanRunProgress"));
    progress_->setRange(0, 100);
    progress_->hide();
    list_layout->addWidget(progress_);
    upload_ = new QLabel(list);
    upload_->setObjectName(QStringLiteral("PlanUploadLabel"));
    upload_->hide();
    list_layout->addWidget(upload_);

    status_ = new QLabel(list);
    status_->setObjectName(QStringLiteral("PlansStatus"));
    status_->setWordWrap(true);
    // Lets an error message be selected and copied with the mouse.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    list_layout->addWidget(status_);

    auto* row = new QHBoxLayout();
    auto make_button = [list](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), list);
        b->setObjectName(QString::fromLatin1(name));
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    new_button_ = make_button("NewPlanButton", "Nouveau plan");
    edit_button_ = make_button("EditPlanButton", "Modifier");
    remove_button_ = make_button("RemovePlanButton", "Supprimer");
    run_button_ = make_button("RunPlanButton", "Lancer maintenant");
    for (QPushButton* b : {new_button_, edit_button_, remove_button_})
        b->setStyleSheet(secondary_button_style());
    run_button_->setStyleSheet(primary_button_style());
    row->addWidget(new_button_);
    row->addWidget(edit_button_);
    row->addWidget(remove_button_);
    row->addStretch(1);
    row->addWidget(run_button_);
    list_layout->addLayout(row);
    // First page added, hence index 0.
    stack_->addWidget(list);

    // 1: the form.
    auto* area = new QScrollArea(stack_);
    area->setObjectName(QStringLiteral("PlanFormArea"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    form_ = new PlanForm(area);
    area->setWidget(form_);
    area->viewport()->setAutoFillBackground(false);
    form_->setAutoFillBackground(false);
    // Second page added, hence index 1.
    stack_->addWidget(area);

    connect(new_button_, &QPushButton::clicked, this, [this] { open_new(); });
    connect(edit_button_, &QPushButton::clicked, this, [this] { open_edit(); });
    connect(remove_button_, &QPushButton::clicked, this, [this] { remove_selected(); });
    connect(run_button_, &QPushButton::clicked, this, [this] { run_selected(); });
    connect(form_->btn_save, &QPushButton::clicked, this, [this] { save_form(); });
    connect(form_->btn_cancel, &QPushButton::clicked, this, [this] { close_form(); });
    // The arguments of browse() are folder, then destination: the source may be a folder or a
    // file, the destination is a folder.
    connect(form_->btn_source_folder, &QPushButton::clicked, this, [this] { browse(true, false); });
    connect(form_->btn_source_file, &QPushButton::clicked, this, [this] { browse(false, false); });
    connect(form_->btn_dest, &QPushButton::clicked, this, [this] { browse(true, true); });

    // The signal can also fire while refresh() is rebuilding rows, when entries_ still holds the
    // earlier book. That is why refresh() calls show_copies() again once entries_ is replaced.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { show_copies(); });

    // One thread in each pool keeps runs one at a time and checks one at a time. With separate
    // pools, a long backup does not hold up the check that a save waits for.
    pool_ = new QThreadPool(this);
    pool_->setMaxThreadCount(1);
    check_pool_ = new QThreadPool(this);
    check_pool_->setMaxThreadCount(1);

    // "il y a 3 h" ages: the states are read again every minute.
    auto* timer = new QTimer(this);
    timer->setInterval(60 * 1000);
    connect(timer, &QTimer::timeout, this, [this] { refresh(); });
    timer->start();
    // Must come last: it fills table_, copies_ and status_, which have to exist by now.
    refresh();
}

// Both tokens are cancelled before either wait, so the two workers wind down at the same time. The
// waits are required because the workers capture this and post calls to it; calls still queued
// when the object goes are dropped by Qt.
PlansPage::~PlansPage() {
    cancel_.cancel();
    check_cancel_.cancel();
    pool_->waitForDone();
    check_pool_->waitForDone();
}

// Each prompt left empty falls back to the real dialog at the place where it is used.
void PlansPage::set_prompts(PlanPrompts prompts) {
    prompts_ = std::move(prompts);
}

// Can be called after construction, since the constructor's refresh() reads nothing from
// services_. A run or a check already started keeps the values it was given.
void PlansPage::set_services(PlanServices services) {
    services_ = std::move(services);
}

// The fallback is a function-local static, so the reference stays valid for background runs
// whatever happens to the page.
const pl::Clock& PlansPage::clock() const {
    static const pl::SystemClock system;
    return clock_ != nullptr ? *clock_ : system;
}

// The desktop store is created at the first use and then kept in services_, so a store passed to
// set_services() beforehand means the desktop one is not created.
pl::SecretStore& PlansPage::secrets() {
    if (!services_.secrets) services_.secrets = desktop_secret_store();
    return *services_.secrets;
}

std::string PlansPage::unit_folder() const {
    return services_.unit_folder.empty() ? pl::user_unit_folder() : services_.unit_folder;
}

std::string PlansPage::history_file() const {
    if (!services_.history_file.empty()) return services_.history_file;
    return vdr::default_history_file();
}

// A path given in the services is returned as it stands, without being made canonical.
std::string PlansPage::cli() const {
    if (!services_.cli.empty()) return services_.cli;
    // systemd takes an absolute path without "..": the canonical one.
    const QString found = cli_program();
    // canonicalFilePath() resolves "..", so /opt/app/gui/../cli/veldran-cli becomes
    // /opt/app/cli/veldran-cli, and it follows symbolic links. It gives an empty string for a file
    // that does not exist. In that case, or when nothing was found, the fixed path is used so that
    // the unit still names an absolute program.
    const QString canonical = found.isEmpty() ? QString() : QFileInfo(found).canonicalFilePath();
    return canonical.isEmpty() ? std::string("/usr/bin/veldran-cli") : canonical.toStdString();
}

// Both schedule changes below reach systemctl through this method, so one replaced function covers
// installing and removing timers.
pl::CommandResult PlansPage::systemctl(const std::vector<std::string>& args) const {
    return services_.systemctl ? services_.systemctl(args) : pl::run_systemctl_user(args);
}

// Text and colour are replaced together and the last call wins. refresh() may set a message of its
// own, which is why commit_form(), remove_selected() and finish_run() refresh first and report
// afterwards.
void PlansPage::set_status(const QString& text, Tone tone) {
    status_->setText(text);
    QString tint;
    switch (tone) {
        case Tone::Plain:
            tint = color("text_dark");
            break;
        case Tone::Good:
            tint = color("success");
            break;
        case Tone::Warning:
            tint = color("warning");
            break;
        case Tone::Bad:
            tint = to_qstring(STATUS_ERROR);
            break;
    }
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(tint));
}

// Plans are identified by name and not by row, since rows can shift whenever the file is read
// again. Empty means that nothing is selected, and callers must test for it.
QString PlansPage::selected_name() const {
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return {};
    const QTableWidgetItem* item = table_->item(rows.first().row(), 0);
    return item != nullptr ? item->text() : QString();
}

// An unchanged value returns early and spares a read of the plans file.
void PlansPage::set_last_backup(std::optional<std::int64_t> at) {
    if (at == last_backup_) return;
    last_backup_ = at;
    refresh();
}

// Reads the file anew, rewrites the rows in place and selects the same plan again by name. It runs
// every minute and after changes, so it also picks up what scheduled runs have recorded in the
// meantime.
void PlansPage::refresh() {
    const pl::Clock& clock = this->clock();
    const std::int64_t now = clock.now();
    // Taken before the rows are rewritten: afterwards the selected row may hold another plan's
    // name.
    const QString selected = selected_name();
    // Stays empty if the read throws: the table is then emptied and the protection state is worked
    // out from a book without plans.
    pl::PlanBook book;
    try {
        book = pl::PlanStore(plans_file_.toStdString(), &clock).load_if_present();
        if (book.damage_notice) set_status(qs(*book.damage_notice), Tone::Warning);
    } catch (const std::exception& e) {
        set_status(
            QStringLiteral("Fichier des plans inaccessible : ") + QString::fromUtf8(e.what()),
            Tone::Bad);
    }
    table_->setRowCount(static_cast<int>(book.entries.size()));
    int r = 0;
    for (const auto& e : book.entries) {
        const bool overdue = pl::is_overdue(e.plan, e.state, now);
        // A failure counts only while it is newer than the last success: failure at 100 and
        // success at 200 is not a failed plan, the reverse is. Without any success, a recorded
        // failure is enough.
        const bool failed =
            e.state.last_failure &&
            (!e.state.last_success || e.state.last_failure->at > e.state.last_success->at);
        // A remote that the last run could not copy to.
        const bool copy_failed =
            std::any_of(e.state.copies.begin(), e.state.copies.end(),
                        [](const pl::CopyState& c) { return c.last_failure.has_value(); });
        // The tests go from the weakest to the strongest and each overwrites the one before. A
        // plan that has never succeeded, failed its last run and is overdue therefore ends as "en
        // retard".
        QString state = QStringLiteral("à jour");
        if (!e.state.last_success) state = QStringLiteral("jamais exécuté");
        if (copy_failed) state = QStringLiteral("copie hors site en échec");
        if (failed) state = QStringLiteral("échec : ") + qs(e.state.last_failure->message);
        if (overdue) state = QStringLiteral("en retard");
        // Absent when the schedule gives no next run, which the cell shows as a dash.
        const auto next = pl::next_run(e.plan.schedule, now, clock);
        const QStringList cells = {
            qs(e.plan.name), qs(pl::describe(e.plan.schedule)),
            e.state.last_success ? when(e.state.last_success->at) : QStringLiteral("aucune"),
            next ? when(*next) : QStringLiteral("—"), state};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // The colour does not follow the text alone: a failed run is shown in the error colour
            // even if the cell says "en retard". Being overdue or having a failed copy, without a
            // failed run, gives the warning colour.
            if (c == 4 && (overdue || failed || copy_failed))
                item->setForeground(QColor(!failed ? color("warning") : to_qstring(STATUS_ERROR)));
            table_->setItem(r, c, item);
        }
        if (qs(e.plan.name) == selected) table_->selectRow(r);
        ++r;
    }
    // Replaced after the loop and then drawn explicitly, because a selection that did not change
    // sends no signal although the copy states may have changed.
    entries_ = book.entries;
    show_copies();
    // Called at each refresh, whether or not anything changed, so the receiver must bear repeated
    // identical states.
    if (on_protection_) {
        on_protection_(pl::protection_status(book, last_backup_, now));
    }
}

// Works from entries_ without reading the file, so a click in the table costs no disk access. The
// entry pointer refers into entries_ and holds for this call only, as refresh() replaces the list.
void PlansPage::show_copies() {
    const std::string name = selected_name().toStdString();
    const pl::PlanEntry* entry = nullptr;
    for (const auto& e : entries_)
        if (e.plan.name == name) entry = &e;
    copies_->setRowCount(0);
    // Covers three cases alike: nothing selected, a name that is no longer listed, and a plan
    // without remote destinations.
    if (entry == nullptr || !has_remotes(entry->plan)) {
        copies_->hide();
        return;
    }
    int r = 0;
    for (const auto& d : entry->plan.extra_destinations) {
        // Skipped destinations take no row, hence the separate row counter.
        if (d.kind != pl::Destination::Kind::Rclone) continue;
        // Null when nothing has been recorded for this destination, in which case the defaults
        // below stay: "pas encore copiée" without a colour.
        const pl::CopyState* c = entry->state.copy(d.location);
        QString last = QStringLiteral("aucune");
        QString size = QStringLiteral("—");
        QString state = QStringLiteral("pas encore copiée");
        QString container;  // the newest copy's name, as a tooltip
        QString detail;     // the whole message, as a tooltip
        QString tint;
        // The success is applied first and a failure then replaces the state and colour only. With
        // a good copy on Monday and a failure on Tuesday, the row keeps Monday's date, size and
        // container name beside Tuesday's failure.
        if (c != nullptr && c->last_copy_at) {
            last = when(*c->last_copy_at);
            container = qs(c->last_container);
            size = size_text(c->last_size);
            state = QStringLiteral("vérifiée");
            tint = color("success");
        }
        if (c != nullptr && c->last_failure) {
            state = QStringLiteral("échec le ") + when(c->last_failure->at) +
                    QStringLiteral(" : ") + copy_cause(c->last_failure->cause);
            detail = qs(c->last_failure->message);
            tint = to_qstring(STATUS_ERROR);
        }
        copies_->insertRow(r);
        const QStringList cells = {qs(d.location), last, size, state};
        for (int col = 0; col < cells.size(); ++col) {
            auto* item = new QTableWidgetItem(cells[col]);
            if (col == 1 && !container.isEmpty()) item->setToolTip(container);
            if (col == 3) {
                // Without a failure message the tooltip repeats the cell, so a state cut off by a
                // narrow column can still be read.
                item->setToolTip(detail.isEmpty() ? cells[col] : detail);
                if (!tint.isEmpty()) item->setForeground(QColor(tint));
            }
            copies_->setItem(r, col, item);
        }
        ++r;
    }
    copies_->show();
}

// Runs on the user-interface thread, called from the run's copy_progress. It reuses the bar that
// showed the archive's progress, so the bar starts over for each upload.
void PlansPage::show_upload(const QString& location, std::uint64_t done, std::uint64_t total) {
    // Reports are queued, and one delivered after the end of the run would bring back the label
    // that finish_run() has hidden.
    if (!running_) return;
    // A total of zero gives 0 instead of a division by zero. Otherwise 512 of 2048 gives 51200 /
    // 2048 = 25. The clamp below keeps the bar at 100 should more be reported than the announced
    // total.
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    progress_->setValue(std::clamp(percent, 0, 100));
    upload_->setText(QStringLiteral("Envoi vers ") + quoted(location) + QStringLiteral(" : ") +
                     size_text(done) + QStringLiteral(" sur ") + size_text(total) +
                     QStringLiteral(" (%1 %)").arg(std::clamp(percent, 0, 100)));
    upload_->show();
}

// ---- create, edit, remove ----

void PlansPage::abandon_check() {
    // A check still running is stopped; its answer, when it comes, is dropped.
    ++check_round_;
    check_cancel_.cancel();
    // Has to be cleared here, as the dropped answer returns before it reaches its own reset, and
    // save_form() would otherwise refuse to start.
    checking_ = false;
    form_->btn_save->setEnabled(true);
    form_->show_note({});
}

// The earlier check is abandoned first, so that its answer cannot commit an old plan while the
// form describes a new one.
void PlansPage::open_new() {
    abandon_check();
    form_->start_new();
    stack_->setCurrentIndex(1);
    form_->name_edit->setFocus();
}

void PlansPage::open_edit() {
    abandon_check();
    const QString name = selected_name();
    if (name.isEmpty()) {
        set_status(QStringLiteral("Choisissez un plan dans la liste."), Tone::Plain);
        return;
    }
    // Read from the file and not from entries_, which can be up to a minute old. load_plan() has
    // already shown the reason when nothing comes back.
    const std::optional<pl::Plan> plan = load_plan(name);
    if (!plan) return;
    form_->start_edit(*plan);
    stack_->setCurrentIndex(1);
}

// Returns a copy, since the book it searches is local. It reports both failures itself, an unknown
// name and an unreadable file, so callers simply return. For an unknown name it also refreshes,
// which takes the stale row out of the table.
std::optional<pl::Plan> PlansPage::load_plan(const QString& name) {
    try {
        const pl::PlanBook book =
            pl::PlanStore(plans_file_.toStdString(), &clock()).load_if_present();
        const pl::PlanEntry* e = book.find(name.toStdString());
        if (e != nullptr) return e->plan;
        set_status(QStringLiteral("Plan inconnu : ") + quoted(name), Tone::Bad);
        refresh();
    } catch (const std::exception& ex) {
        set_status(
            QStringLiteral("Fichier des plans inaccessible : ") + QString::fromUtf8(ex.what()),
            Tone::Bad);
    }
    return std::nullopt;
}

// Serves both the cancel button and the end of a successful save.
void PlansPage::close_form() {
    abandon_check();
    form_->start_new();  // wipes the password fields
    stack_->setCurrentIndex(0);
}

// The folder flag picks the kind of dialog, the destination flag picks the caption and the field
// that receives the path.
void PlansPage::browse(bool folder, bool destination) {
    const QString caption = destination
                                ? QStringLiteral("Choisir le dossier de destination du plan")
                            : folder ? QStringLiteral("Choisir le dossier à sauvegarder")
                                     : QStringLiteral("Choisir le fichier à sauvegarder");
    QString chosen;
    if (folder) {
        chosen = prompts_.choose_folder ? prompts_.choose_folder(this, caption)
                                        : QFileDialog::getExistingDirectory(this, caption);
    } else {
        chosen = prompts_.choose_file ? prompts_.choose_file(this, caption)
                                      : QFileDialog::getOpenFileName(this, caption);
    }
    // A cancelled dialog gives an empty string, and the field keeps what it had.
    if (chosen.isEmpty()) return;
    (destination ? form_->dest_edit : form_->source_edit)->setText(chosen);
}

// Without remote destinations the plan is committed at once. With some, the method returns after
// starting a check, and its answer calls commit_form() later; checking_ blocks a second save until
// then.
void PlansPage::save_form() {
    if (busy_ || checking_) return;
    std::string problem;
    // take() shows the reason in the form by itself and wipes the password fields even when it
    // refuses, so the password has to be typed again after a correction.
    auto taken = form_->take(problem);
    if (!taken) return;
    // Held by a shared pointer because it travels through the worker and back inside lambdas that
    // must be copyable; they all refer to this single result and its password.
    auto kept = std::make_shared<PlanForm::Result>(std::move(*taken));
    if (!has_remotes(kept->plan)) return commit_form(kept, {});

    // rclone asks the remotes over the network: off the user-interface thread.
    checking_ = true;
    form_->btn_save->setEnabled(false);
    form_->show_problem({});
    form_->show_note(QStringLiteral("Vérification des destinations distantes…"));
    // A fresh token is needed: abandon_check() cancels the previous one, and a check started with
    // it would stop at once.
    check_cancel_ = vdr::CancellationToken();
    // Ties the answer to this check. If it starts as round 5 and the form is then left,
    // check_round_ becomes 6 and the answer of round 5 is ignored.
    const std::uint64_t round = ++check_round_;
    start_remote_check(kept, round);
}

void PlansPage::start_remote_check(const std::shared_ptr<PlanForm::Result>& kept,
                                   std::uint64_t round) {
    // The worker gets its own copies, since the page may replace check_cancel_ or services_ while
    // the check is running.
    const pl::Plan plan = kept->plan;
    const std::string program = services_.rclone;
    const vdr::CancellationToken cancel = check_cancel_;
    check_pool_->start([this, plan, program, cancel, kept, round] {
        pl::remote::RcloneSettings settings;
        settings.program = program;
        settings.cancel = cancel;
        const pl::remote::Rclone rclone(settings);
        auto check = std::make_shared<pl::RemoteDestinationsCheck>(
            pl::check_remote_destinations(plan, rclone));
        // With this as context and a queued connection, the inner lambda runs on the
        // user-interface thread, where it may touch the form and check_round_.
        QMetaObject::invokeMethod(
            this,
            [this, check, kept, round] {
                if (round != check_round_) return;  // the form was left meanwhile
                checking_ = false;
                form_->btn_save->setEnabled(true);
                form_->show_note({});
                // A refusal leaves the form open with nothing saved. Warnings do not prevent the
                // save and are handed on to the final status.
                if (check->refusal)
                    form_->show_problem(qs(*check->refusal) +
                                        QStringLiteral(" ; rien n'a été enregistré"));
                else
                    commit_form(kept, check->warnings);
                // Sent after a refusal as well as after a commit, but not for an answer that was
                // dropped.
                emit remotes_checked();
            },
            Qt::QueuedConnection);
    });
}

// Goes from what can still be refused to what cannot: name, destination, plans file, then password
// and schedule. Once the file is written nothing is rolled back, so a problem with the last two
// becomes a warning beside the saved plan.
void PlansPage::commit_form(const std::shared_ptr<PlanForm::Result>& taken,
                            const std::vector<std::string>& warnings) {
    if (busy_) return;
    const BusyScope busy(busy_);
    pl::Plan& plan = taken->plan;
    // Read at the start and kept, because close_form() resets the form for a new plan before this
    // method ends.
    const bool creating = !form_->editing();
    const QString name = qs(plan.name);
    const pl::PlanStore store(plans_file_.toStdString(), &clock());
    // Set at creation only; an edited plan keeps the value that take() put in it.
    if (creating) plan.created_at = clock().now();

    auto refuse = [this](const QString& text) { form_->show_problem(text); };
    const QString exists = QStringLiteral("Le plan ") + quoted(name) +
                           QStringLiteral(" existe déjà ; rien n'a été modifié");
    const QString unknown = QStringLiteral("Plan inconnu : ") + quoted(name);
    std::optional<std::string> damage_notice;  // a damaged plans file, moved aside
    try {
        // This first look refuses a wrong name before mark_destination() is called on the folder.
        const pl::PlanBook book = store.load();
        damage_notice = book.damage_notice;
        const bool present = book.find(plan.name) != nullptr;
        if (creating && present) return refuse(exists);
        if (!creating && !present) return refuse(unknown);
    } catch (const std::exception& ex) {
        return refuse(QStringLiteral("Fichier des plans inaccessible : ") +
                      QString::fromUtf8(ex.what()));
    }

    std::string mark_problem;
    if (!pl::mark_destination(plan.destination, mark_problem))
        return refuse(QStringLiteral("Destination refusée : ") + qs(mark_problem));

    bool saved = false;
    try {
        // The name is looked up again in the book that update() hands over, as another process may
        // have changed the file since the check above. The callback returns false when it has
        // changed nothing.
        store.update([&](pl::PlanBook& book) {
            pl::PlanEntry* e = book.find(plan.name);
            if (creating) {
                if (e != nullptr) return false;
                // A new plan starts with an empty state, that is, without any recorded run.
                book.entries.push_back({plan, {}});
            } else {
                if (e == nullptr) return false;
                e->plan = plan;  // its state stays
            }
            // Carries the callback's outcome outside, where it separates a written plan from one
            // that appeared or vanished in between.
            saved = true;
            return true;
        });
    } catch (const std::exception& ex) {
        return refuse(QStringLiteral("Fichier des plans inaccessible : ") +
                      QString::fromUtf8(ex.what()));
    }
    if (!saved) return refuse(creating ? exists : unknown);

    QStringList said;
    // From here on the plan is saved, so the tone can only drop to Warning and does not become an
    // error.
    Tone tone = Tone::Good;
    if (damage_notice) {
        said << sentence(*damage_notice);
        tone = Tone::Warning;
    }
    said << QStringLiteral("Plan ") + quoted(name) + QStringLiteral(" enregistré.");
    for (const auto& d : plan.extra_destinations)
        if (d.kind == pl::Destination::Kind::Rclone)
            said << QStringLiteral("Copie hors site : ") + qs(d.location) + QLatin1Char('.');
    for (const auto& w : warnings) {
        said << QStringLiteral("Avertissement : ") + qs(w) +
                    QStringLiteral(" ; le plan est enregistré, chaque exécution réessaiera.");
        tone = Tone::Warning;
    }

    // The password: the secret store, or nowhere.
    if (!taken->password.empty()) {
        std::string detail;
        const pl::SecretStatus written = secrets().write(plan.name, taken->password.view(), detail);
        if (written != pl::SecretStatus::Ok) {
            said << QStringLiteral("Avertissement : ") +
                        qs(pl::secret_problem(written, plan.name, detail)) +
                        QStringLiteral(
                            " ; le mot de passe n'est conservé nulle part : il sera "
                            "demandé à chaque « Lancer maintenant » et les exécutions "
                            "planifiées seront refusées.");
            tone = Tone::Warning;
        }
    }

    // The schedule: the plan's timer, or none for a manual plan.
    const pl::ScheduleChange schedule = pl::install_schedule(
        plan, cli(), unit_folder(),
        [this](const std::vector<std::string>& args) { return systemctl(args); });
    if (!schedule.ok) {
        said << QStringLiteral("Avertissement : ") + sentence(schedule.message);
        tone = Tone::Warning;
    } else if (plan.schedule.frequency != pl::Frequency::Manual ||
               schedule.message != "aucune planification") {
        // Left out just for a manual plan whose message is exactly "aucune planification". The
        // test compares texts, so rewording that message in install_schedule() would make it
        // appear here.
        said << sentence(schedule.message);
    }

    // The order matters: the form is wiped and closed, the table is read again so that the plan
    // has its row, the row is selected, and the status comes last so that refresh() cannot replace
    // it.
    close_form();
    refresh();
    // refresh() restores the earlier selection, which for a new plan is another row or none.
    for (int r = 0; r < table_->rowCount(); ++r)
        if (table_->item(r, 0)->text() == name) table_->selectRow(r);
    set_status(said.join(QLatin1Char(' ')), tone);
}

void PlansPage::remove_selected() {
    if (busy_) return;
    // The confirmation below runs its own event loop, in which timers and queued calls still
    // arrive; the flag keeps another save, removal or run from starting meanwhile.
    const BusyScope busy(busy_);
    const QString name = selected_name();
    if (name.isEmpty()) {
        set_status(QStringLiteral("Choisissez un plan dans la liste."), Tone::Plain);
        return;
    }
    // Only the plan being run is held back; the others can be removed during a run.
    if (running_ && running_plan_ == name) {
        set_status(QStringLiteral("Le plan ") + quoted(name) +
                       QStringLiteral(" est en cours d'exécution ; attendez la fin pour le "
                                      "supprimer."),
                   Tone::Warning);
        return;
    }
    const std::string plan = name.toStdString();
    const pl::PlanStore store(plans_file_.toStdString(), &clock());
    std::string destination;
    try {
        // Read before asking, because the question names the folder in which the containers stay.
        const pl::PlanBook book = store.load_if_present();
        const pl::PlanEntry* e = book.find(plan);
        if (e == nullptr) {
            set_status(QStringLiteral("Plan inconnu : ") + quoted(name), Tone::Bad);
            refresh();
            return;
        }
        // Copied out, as the book ends with this block while the folder is needed for the question
        // and the final message.
        destination = e->plan.destination;
    } catch (const std::exception& ex) {
        set_status(
            QStringLiteral("Fichier des plans inaccessible : ") + QString::fromUtf8(ex.what()),
            Tone::Bad);
        return;
    }
    const QString question =
        QStringLiteral("Supprimer le plan ") + quoted(name) +
        QStringLiteral(
            " ? Sa planification et son mot de passe enregistré sont supprimés ; ses "
            "conteneurs sont conservés dans ") +
        qs(destination) + QLatin1Char('.');
    // Anything but an explicit yes, closing the box included, leaves the plan as it is.
    const bool go_on =
        prompts_.confirm
            ? prompts_.confirm(this, question)
            : QMessageBox::warning(this, QString::fromUtf8(APP_TITLE), question,
                                   QMessageBox::Yes | QMessageBox::Cancel) == QMessageBox::Yes;
    if (!go_on) return;

    // The timer goes before the entry, so that it does not stay behind to start a plan the file no
    // longer holds. A failure here does not stop the removal and is added to the final message.
    const pl::ScheduleChange schedule = pl::remove_schedule(
        plan, unit_folder(),
        [this](const std::vector<std::string>& args) { return systemctl(args); });
    bool removed = false;
    try {
        // Searches the book anew, since the file may have changed while the question was open.
        // Returning right after erase() matters, because the iterator is invalid from then on.
        store.update([&](pl::PlanBook& book) {
            for (auto it = book.entries.begin(); it != book.entries.end(); ++it) {
                if (it->plan.name != plan) continue;
                book.entries.erase(it);
                removed = true;
                return true;
            }
            return false;
        });
    } catch (const std::exception& ex) {
        set_status(
            QStringLiteral("Fichier des plans inaccessible : ") + QString::fromUtf8(ex.what()),
            Tone::Bad);
        return;
    }
    // Another process removed the plan first: the table is read again to drop its row.
    if (!removed) {
        set_status(QStringLiteral("Plan inconnu : ") + quoted(name), Tone::Bad);
        refresh();
        return;
    }
    // The result is ignored on purpose of the call's cast: a plan without a stored password is
    // removed just the same.
    std::string detail;
    (void)secrets().erase(plan, detail);
    QString said = QStringLiteral("Plan ") + quoted(name) +
                   QStringLiteral(" supprimé ; ses conteneurs restent dans ") + qs(destination) +
                   QLatin1Char('.');
    if (!schedule.ok) said += QStringLiteral(" Avertissement : ") + sentence(schedule.message);
    refresh();
    set_status(said, schedule.ok ? Tone::Good : Tone::Warning);
}

// ---- runs ----

void PlansPage::run_selected() {
    if (busy_) return;
    // Covers the choice of the plan and the password prompt only. The run itself is guarded by
    // running_, so plans can be created or edited while one is running.
    const BusyScope busy(busy_);
    const QString name = selected_name();
    if (name.isEmpty()) {
        set_status(QStringLiteral("Choisissez un plan dans la liste."), Tone::Plain);
        return;
    }
    if (running_) {
        set_status(QStringLiteral("Un plan est déjà en cours d'exécution."), Tone::Plain);
        return;
    }
    // The run uses the plan as it is in the file now, and load_plan() reports a missing one.
    const std::optional<pl::Plan> loaded = load_plan(name);
    if (!loaded) return;
    const pl::Plan& plan = *loaded;

    // The password: the secret store, else the person, for this run only.
    pl::SecretRead stored = secrets().read(plan.name);
    vdr::SecretString password;
    // A stored but empty secret counts as none and leads to the prompt.
    if (stored.status == pl::SecretStatus::Ok && !stored.secret.empty()) {
        password = std::move(stored.secret);
    } else {
        const QString why = qs(pl::secret_problem(stored.status, plan.name, stored.detail));
        std::optional<QString> typed;
        if (prompts_.ask_password) {
            typed = prompts_.ask_password(this, name, why);
        } else {
            PlanPasswordDialog dialog(name, why, this);
            typed = dialog.ask();
        }
        // Tests for empty as well, because a replaced prompt may return an empty text where the
        // dialog returns nothing.
        if (!typed || typed->isEmpty()) {
            set_status(QStringLiteral("Exécution du plan ") + quoted(name) +
                           QStringLiteral(" annulée : aucun mot de passe saisi, rien n'a été "
                                          "écrit."),
                       Tone::Plain);
            return;
        }
        // Also overwrites the typed text, which is not needed after this.
        password = secret_of(*typed);
    }
    start_run(plan, std::move(password));
}

// Prepares everything on the user-interface thread, then leaves the work to pool_. The plan is
// copied into the job, since the caller's one is gone long before the run ends.
void PlansPage::start_run(const pl::Plan& plan, vdr::SecretString password) {
    const QString name = qs(plan.name);
    // Checked before any state changes, so that returning here leaves no running_ flag set and no
    // progress bar on screen.
    std::string history = history_file();
    if (history.empty()) {
        set_status(QStringLiteral("Historique introuvable : ni XDG_DATA_HOME ni HOME ne sont "
                                  "connus ; le plan ne peut pas être lancé."),
                   Tone::Bad);
        return;
    }
    // Set before the worker starts and cleared in finish_run(), which is reached after a failure
    // too.
    running_ = true;
    running_plan_ = name;
    // A new token for each run, so that a cancelled one does not carry over.
    cancel_ = vdr::CancellationToken();
    run_button_->setEnabled(false);
    progress_->setValue(0);
    progress_->show();
    set_status(QStringLiteral("Exécution du plan ") + quoted(name) + QStringLiteral("…"),
               Tone::Plain);

    // Holds all that the worker uses and lives until the last lambda releases it, so the run does
    // not depend on locals of start_run().
    struct Job {
        pl::Plan plan;
        vdr::SecretString password;
        pl::PlanStore store;
        pl::RunEnvironment env;
    };
    auto job = std::make_shared<Job>(
        Job{plan, std::move(password), pl::PlanStore(plans_file_.toStdString(), &clock()), {}});
    // The environment is filled in only after make_shared() has put the job at its final address:
    // env.store points at the store inside the same job, and a later move would leave that pointer
    // behind.
    job->env.clock = &clock();
    job->env.history_file = std::move(history);
    job->env.lock_folder = services_.lock_folder;
    job->env.cancel = cancel_;
    job->env.store = &job->store;
    job->env.rclone = services_.rclone;
    // Called while the run is copying, away from the user-interface thread; the values are
    // captured by copy and shown by a queued call.
    job->env.copy_progress = [this](const std::string& location, std::uint64_t done,
                                    std::uint64_t total) {
        const QString where = qs(location);
        QMetaObject::invokeMethod(
            this, [this, where, done, total] { show_upload(where, done, total); },
            Qt::QueuedConnection);
    };
    job->env.progress = [this](const vdr::OperationProgress& p) {
        // Only the number is passed on, since p is a reference that need not last until the queued
        // call runs.
        const int percent = static_cast<int>(p.percent);
        QMetaObject::invokeMethod(
            this, [this, percent] { progress_->setValue(percent); }, Qt::QueuedConnection);
    };
    pool_->start([this, job, name] {
        // An exception must not leave the worker. It is turned into a failed outcome, so that
        // finish_run() still runs and gives back the button and the running_ flag.
        pl::RunOutcome outcome;
        try {
            // Creates the folder of the history file before the run needs it.
            pl::make_folders(vdr::parent_folder(job->env.history_file));
            outcome = pl::run_plan(job->plan, job->password, job->env);
        } catch (const std::exception& e) {
            outcome.status = pl::RunStatus::Failed;
            outcome.cause = pl::FailureCause::BackupFailed;
            outcome.message = std::string("Historique inaccessible : ") + e.what();
        }
        // Drops the password as soon as the run ends, without waiting for the last reference to
        // the job to go.
        job->password = vdr::SecretString();
        QMetaObject::invokeMethod(
            this, [this, outcome, name] { finish_run(outcome, name); }, Qt::QueuedConnection);
    });
}

// Back on the user-interface thread. The running state is reset first, so that late upload reports
// are ignored and a new run can start.
void PlansPage::finish_run(const pl::RunOutcome& o, const QString& plan) {
    running_ = false;
    running_plan_.clear();
    run_button_->setEnabled(true);
    progress_->hide();
    upload_->hide();
    upload_->clear();
    QStringList said = {qs(o.message)};
    if (!o.files_not_archived.empty())
        said << QStringLiteral("%1 élément(s) non sauvegardé(s).")
                    .arg(static_cast<qsizetype>(o.files_not_archived.size()));
    for (const auto& r : o.removed)
        said << QStringLiteral("Supprimé par la politique de conservation : ") + qs(r) +
                    QLatin1Char('.');
    for (const auto& w : o.warnings) said << QStringLiteral("Avertissement : ") + qs(w);
    // Brings in the state the run has recorded, and comes before set_status() so that the run's
    // message stays on screen.
    refresh();
    const bool ok = o.status == pl::RunStatus::Succeeded;
    // An incomplete run, or a plan already being run elsewhere, is a warning; other unsuccessful
    // outcomes are errors.
    set_status(said.join(QLatin1Char(' ')),
               ok ? Tone::Good
               : o.status == pl::RunStatus::Incomplete || o.status == pl::RunStatus::AlreadyRunning
                   ? Tone::Warning
                   : Tone::Bad);
    // Sent last, when table and status are up to date. The flag is true for a full success only,
    // so an incomplete run reports false.
    emit run_finished(plan, ok);
}

// Turns an exception into an empty path, for callers that prefer a test to a catch.
std::string default_plans_file_or_empty() {
    try {
        return pl::default_plans_file();
    } catch (const std::exception&) {
        return {};
    }
}

// Finds the labels by object name at any depth below the sidebar. Each is optional: one that is
// missing is skipped and the others are still updated.
void show_protection(QWidget* sidebar, const pl::Protection& protection) {
    if (sidebar == nullptr) return;
    auto* title = sidebar->findChild<QLabel*>(QStringLiteral("ProtectionTitle"));
    auto* icon = sidebar->findChild<QLabel*>(QStringLiteral("ProtectionIcon"));
    auto* label = sidebar->findChild<QLabel*>(QStringLiteral("ProtectionLabel"));
    const bool active = protection.level == pl::Protection::Level::Active;
    // Success colour when active, error colour when overdue, and the warning colour for any other
    // level.
    const QString tint =
        active ? color("success")
        : protection.level == pl::Protection::Level::Overdue
            ? QString::fromLatin1(STATUS_ERROR.data(), static_cast<qsizetype>(STATUS_ERROR.size()))
            : color("warning");
    if (title != nullptr) {
        title->setText(QString::fromStdString(protection.title));
        title->setStyleSheet(QStringLiteral("color: %1;").arg(tint));
    }
    // The shield ticks only when the backups are up to date, in the title's colour.
    if (icon != nullptr) {
        const QString shield =
            active ? QStringLiteral("shield-check") : QStringLiteral("shield-lock");
        icon->setPixmap(load_icon(shield, tint));
        // The name is kept as a property because it cannot be read back from a pixmap.
        icon->setProperty("icon_name", shield);
    }
    if (label != nullptr) label->setText(QString::fromStdString(protection.message));
}

}  // namespace vdr::ui
