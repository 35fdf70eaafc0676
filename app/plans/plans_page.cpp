#include "plans/plans_page.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "plans/plan_store.hpp"
#include "theme/theme.hpp"

namespace vdr::ui {
namespace {

namespace pl = vdr::plans;

QString when(std::int64_t epoch) {
    return QDateTime::fromSecsSinceEpoch(epoch).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// veldran-cli beside the program, else on the PATH.
QString cli_program() {
    const QString beside =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/veldran-cli"));
    if (QFileInfo(beside).isExecutable()) return beside;
    const QString here =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("veldran-cli"));
    if (QFileInfo(here).isExecutable()) return here;
    return QStandardPaths::findExecutable(QStringLiteral("veldran-cli"));
}

}  // namespace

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

    table_ = new QTableWidget(0, 5, this);
    table_->setObjectName(QStringLiteral("PlansTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Plan"), QStringLiteral("Planification"),
                                       QStringLiteral("Dernière réussite"),
                                       QStringLiteral("Prochaine exécution"),
                                       QStringLiteral("État")});
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table_, 1);

    auto* row = new QHBoxLayout();
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("PlansStatus"));
    status_->setWordWrap(true);
    row->addWidget(status_, 1);
    run_button_ = new QPushButton(QStringLiteral("Lancer maintenant"), this);
    run_button_->setObjectName(QStringLiteral("RunPlanButton"));
    run_button_->setCursor(Qt::PointingHandCursor);
    row->addWidget(run_button_);
    layout->addLayout(row);
    connect(run_button_, &QPushButton::clicked, this, [this] { run_selected(); });
    // "il y a 3 h" ages: the states are read again every minute.
    auto* timer = new QTimer(this);
    timer->setInterval(60 * 1000);
    connect(timer, &QTimer::timeout, this, [this] { refresh(); });
    timer->start();
    refresh();
}

PlansPage::~PlansPage() = default;

void PlansPage::refresh() {
    static const pl::SystemClock system;
    const pl::Clock& clock = clock_ != nullptr ? *clock_ : system;
    const std::int64_t now = clock.now();
    pl::PlanBook book;
    try {
        book = pl::PlanStore(plans_file_.toStdString(), &clock).load_if_present();
        if (book.damage_notice) status_->setText(QString::fromStdString(*book.damage_notice));
    } catch (const std::exception& e) {
        status_->setText(QStringLiteral("Fichier des plans inaccessible : ") +
                         QString::fromUtf8(e.what()));
    }
    table_->setRowCount(static_cast<int>(book.entries.size()));
    int r = 0;
    for (const auto& e : book.entries) {
        const bool overdue = pl::is_overdue(e.plan, e.state, now);
        const bool failed =
            e.state.last_failure &&
            (!e.state.last_success || e.state.last_failure->at > e.state.last_success->at);
        QString state = QStringLiteral("à jour");
        if (!e.state.last_success) state = QStringLiteral("jamais exécuté");
        if (failed)
            state =
                QStringLiteral("échec : ") + QString::fromStdString(e.state.last_failure->message);
        if (overdue) state = QStringLiteral("en retard");
        const auto next = pl::next_run(e.plan.schedule, now, clock);
        const QStringList cells = {
            QString::fromStdString(e.plan.name),
            QString::fromStdString(pl::describe(e.plan.schedule)),
            e.state.last_success ? when(e.state.last_success->at) : QStringLiteral("aucune"),
            next ? when(*next) : QStringLiteral("—"), state};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c == 4 && (overdue || failed))
                item->setForeground(
                    QColor(overdue && !failed
                               ? color("warning")
                               : QString::fromLatin1(STATUS_ERROR.data(),
                                                     static_cast<qsizetype>(STATUS_ERROR.size()))));
            table_->setItem(r, c, item);
        }
        ++r;
    }
    if (on_protection_) {
        on_protection_(pl::protection_status(book, std::nullopt, now));
    }
}

void PlansPage::run_selected() {
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty() || running_ != nullptr) {
        status_->setText(rows.isEmpty() ? QStringLiteral("Choisissez un plan dans la liste.")
                                        : QStringLiteral("Un plan est déjà en cours d'exécution."));
        return;
    }
    const QString name = table_->item(rows.first().row(), 0)->text();
    const QString program = cli_program();
    if (program.isEmpty()) {
        status_->setText(
            QStringLiteral("veldran-cli est introuvable : le plan ne peut pas être lancé."));
        return;
    }
    running_ = new QProcess(this);
    running_->setProgram(program);
    running_->setArguments({QStringLiteral("plan"), QStringLiteral("run"), name});
    running_->setStandardInputFile(QProcess::nullDevice());
    run_button_->setEnabled(false);
    status_->setText(QStringLiteral("Exécution du plan « %1 »…").arg(name));
    connect(running_, &QProcess::finished, this, [this](int, QProcess::ExitStatus) {
        const QString said = QString::fromUtf8(running_->readAllStandardError()).trimmed();
        status_->setText(said.section(QLatin1Char('\n'), -1));
        running_->deleteLater();
        running_ = nullptr;
        run_button_->setEnabled(true);
        refresh();
    });
    running_->start();
}

std::string default_plans_file_or_empty() {
    try {
        return pl::default_plans_file();
    } catch (const std::exception&) {
        return {};
    }
}

void show_protection(QWidget* sidebar, const pl::Protection& protection) {
    if (sidebar == nullptr) return;
    auto* title = sidebar->findChild<QLabel*>(QStringLiteral("ProtectionTitle"));
    auto* label = sidebar->findChild<QLabel*>(QStringLiteral("ProtectionLabel"));
    if (title != nullptr) {
        title->setText(QString::fromStdString(protection.title));
        const QString tint = protection.level == pl::Protection::Level::Active ? color("success")
                             : protection.level == pl::Protection::Level::Overdue
                                 ? QString::fromLatin1(STATUS_ERROR.data(),
                                                       static_cast<qsizetype>(STATUS_ERROR.size()))
                                 : color("warning");
        title->setStyleSheet(QStringLiteral("color: %1;").arg(tint));
    }
    if (label != nullptr) label->setText(QString::fromStdString(protection.message));
}

}  // namespace vdr::ui
