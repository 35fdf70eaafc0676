/*
 * Builds the form of a backup plan and converts between its fields and a pl::Plan. start_new()
 * puts the fields at their defaults; start_edit() calls it first, then fills in the given plan.
 * The creation time and the extra destinations are also held in members, so that an edit does not
 * lose what the fields do not show. take() reads the fields back, checks them, and returns the
 * plan with its password, or shows the first problem found and returns nothing.
 */
#include "plans/plan_form.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "plans/plan_runner.hpp"
#include "plans/remote/rclone.hpp"
#include "theme/theme.hpp"

namespace vdr::ui {
namespace {

namespace pl = vdr::plans;

// Upper bound of the four retention counts. QSpinBox clamps setValue() to its range, so a larger
// stored count would be shown, and read back, as this figure.
constexpr int KEEP_MAX = 100000;

// The parent owns the new widget. The placeholder is decoded as UTF-8 because it may hold
// characters such as "…" or accents; object names are plain Latin-1.
QLineEdit* line_edit(QWidget* parent, const char* name, const char* placeholder) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(QString::fromUtf8(placeholder));
    return edit;
}

// Gives the secondary style to start with; a button that needs the primary one has it set
// afterwards, as btn_save does.
QPushButton* button(QWidget* parent, const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(secondary_button_style());
    return b;
}

QSpinBox* keep_box(QWidget* parent, const char* name) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(0, KEEP_MAX);
    return box;
}

// A typed path: absolute ones are normalised lexically, others are left as
// typed for the plan's rules to refuse.
std::string path_of(const QLineEdit* edit) {
    // Trimmed before the test, so that a leading space does not make an absolute path look
    // relative.
    std::string typed = edit->text().trimmed().toStdString();
    if (!typed.empty() && typed.front() == '/') return vdr::normalize_path(typed);
    return typed;
}

// Pads with a zero to two decimal digits: 7 gives "07", which keeps the time written by
// start_edit() in HH:MM form.
QString two_digits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

}  // namespace

// The colours go through one arg() call, which fills the markers in a single pass: text inside a
// colour is never taken for a marker.
QString primary_button_style() {
    return QStringLiteral(
               "QPushButton { background: %1; color: white; border: none; border-radius: 10px; "
               "padding: 8px 22px; font-weight: 700; }"
               "QPushButton:hover { background: %2; }"
               "QPushButton:disabled { background: %3; }")
        .arg(color("primary"), color("primary_dark"), to_qstring(LAUNCH_DISABLED));
}

// The 1px border and 7px of vertical padding add up to the 8px of the borderless primary button,
// so the text has the same room above and below in both.
QString secondary_button_style() {
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: 1px solid %3; "
               "border-radius: 10px; padding: 7px 16px; font-weight: 600; }"
               "QPushButton:hover { border-color: %4; }"
               "QPushButton:pressed { background: %5; }")
        .arg(to_qstring(BROWSE_BG), color("text_dark"), to_qstring(BROWSE_BORDER),
             to_qstring(BROWSE_HOVER_BORDER), to_qstring(BROWSE_PRESSED));
}

// Creates the widgets once, with the form as their parent so that Qt deletes them with it.
// Starting values are not set along the way: the closing start_new() gives them, so that a fresh
// form and a reset one are the same.
PlanForm::PlanForm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PlanForm"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    title_label = new QLabel(this);
    title_label->setObjectName(QStringLiteral("PlanFormTitle"));
    title_label->setStyleSheet(
        QStringLiteral("font-size: 16px; font-weight: 700; color: %1;").arg(color("text_dark")));
    layout->addWidget(title_label);

    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(8);

    name_edit = line_edit(this, "PlanNameEdit", "documents");
    form->addRow(QStringLiteral("Nom du plan"), name_edit);

    auto* source_row = new QHBoxLayout();
    source_edit = line_edit(this, "PlanSourceEdit", "/home/moi/Documents ou /home/moi/*.pdf");
    btn_source_folder = button(this, "PlanBrowseSourceFolder", "Dossier…");
    btn_source_file = button(this, "PlanBrowseSourceFile", "Fichier…");
    // The stretch factor gives the spare width to the path field, while the buttons keep their own
    // size.
    source_row->addWidget(source_edit, 1);
    source_row->addWidget(btn_source_folder);
    source_row->addWidget(btn_source_file);
    form->addRow(QStringLiteral("Source"), source_row);

    auto* dest_row = new QHBoxLayout();
    dest_edit = line_edit(this, "PlanDestEdit", "/media/moi/Disque/Sauvegardes");
    btn_dest = button(this, "PlanBrowseDest", "Dossier…");
    dest_row->addWidget(dest_edit, 1);
    dest_row->addWidget(btn_dest);
    form->addRow(QStringLiteral("Dossier de destination"), dest_row);

    // Off-site copies: rclone's remotes, each "REMOTE:path".
    remotes_list = new QListWidget(this);
    remotes_list->setObjectName(QStringLiteral("PlanRemotesList"));
    remotes_list->setSelectionMode(QAbstractItemView::SingleSelection);
    remotes_list->setFixedHeight(72);
    remotes_list->setToolTip(
        QStringLiteral("Chaque conteneur est copié sur ces distants de rclone, puis vérifié."));
    form->addRow(QStringLiteral("Copies hors site"), remotes_list);
    auto* remote_row = new QHBoxLayout();
    remote_edit = line_edit(this, "PlanRemoteEdit", "DISTANT:chemin, par exemple nas:sauvegardes");
    btn_add_remote = button(this, "PlanAddRemote", "Ajouter");
    btn_remove_remote = button(this, "PlanRemoveRemote", "Retirer");
    remote_row->addWidget(remote_edit, 1);
    remote_row->addWidget(btn_add_remote);
    remote_row->addWidget(btn_remove_remote);
    form->addRow(QString(), remote_row);
    // The button and the Return key share add_remote(). Its result says whether something was
    // added, which neither needs, as a refusal is already shown on the form.
    connect(btn_add_remote, &QPushButton::clicked, this, [this] { (void)add_remote(); });
    connect(remote_edit, &QLineEdit::returnPressed, this, [this] { (void)add_remote(); });
    connect(btn_remove_remote, &QPushButton::clicked, this, [this] { remove_remote(); });
    bwlimit_edit = line_edit(this, "PlanBwlimitEdit", "aucune limite, par exemple 10M ou 512k");
    bwlimit_edit->setToolTip(
        QStringLiteral("Débit maximal des copies hors site (--bwlimit de "
                       "rclone)"));
    form->addRow(QStringLiteral("Débit maximal"), bwlimit_edit);

    default_excludes = new QCheckBox(QStringLiteral("Appliquer les exclusions par défaut"), this);
    default_excludes->setObjectName(QStringLiteral("PlanDefaultExcludes"));
    // The tooltip is built from the constant itself, so it follows any change to the default
    // folders. Each name is passed with its length and needs no terminating null.
    QString folders;
    for (std::size_t i = 0; i < vdr::DEFAULT_EXCLUDED_FOLDERS.size(); ++i) {
        if (i > 0) folders += QStringLiteral(", ");
        folders +=
            QString::fromUtf8(vdr::DEFAULT_EXCLUDED_FOLDERS[i].data(),
                              static_cast<qsizetype>(vdr::DEFAULT_EXCLUDED_FOLDERS[i].size()));
    }
    default_excludes->setToolTip(QStringLiteral("Dossiers non sauvegardés : ") + folders);
    form->addRow(QStringLiteral("Exclusions"), default_excludes);
    excludes_edit = new QPlainTextEdit(this);
    excludes_edit->setObjectName(QStringLiteral("PlanExcludesEdit"));
    excludes_edit->setPlaceholderText(QStringLiteral("Un motif par ligne, par exemple *.tmp"));
    excludes_edit->setFixedHeight(64);
    form->addRow(QString(), excludes_edit);

    auto* schedule_row = new QHBoxLayout();
    schedule_row->setSpacing(8);
    frequency = new QComboBox(this);
    frequency->setObjectName(QStringLiteral("PlanFrequency"));
    // Each item carries its enum value as data, which update_schedule_fields() and take() read and
    // start_edit() searches for. The labels can change freely, but "manuel" must stay first
    // because start_new() selects index 0.
    frequency->addItem(QStringLiteral("manuel"), static_cast<int>(pl::Frequency::Manual));
    frequency->addItem(QStringLiteral("toutes les heures"),
                       static_cast<int>(pl::Frequency::Hourly));
    frequency->addItem(QStringLiteral("chaque jour"), static_cast<int>(pl::Frequency::Daily));
    frequency->addItem(QStringLiteral("chaque semaine"), static_cast<int>(pl::Frequency::Weekly));
    weekday = new QComboBox(this);
    weekday->setObjectName(QStringLiteral("PlanWeekday"));
    // Day d must sit at index d: start_edit() selects by index, while take() reads the item's
    // data.
    for (int d = 0; d < 7; ++d) {
        const std::string_view word = pl::weekday_word(d);
        weekday->addItem(QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())), d);
    }
    auto* at = new QLabel(QStringLiteral("à"), this);
    at->setObjectName(QStringLiteral("PlanAtLabel"));
    time_edit = line_edit(this, "PlanTime", "HH:MM");
    // Five characters are exactly HH:MM.
    time_edit->setMaxLength(5);
    time_edit->setFixedWidth(70);
    schedule_row->addWidget(frequency);
    schedule_row->addWidget(weekday);
    schedule_row->addWidget(at);
    schedule_row->addWidget(time_edit);
    schedule_row->addStretch(1);
    form->addRow(QStringLiteral("Planification"), schedule_row);
    // Connected only now, since the slot uses weekday and time_edit, and adding the first item to
    // a combo box already changes its index.
    connect(frequency, &QComboBox::currentIndexChanged, this, [this] { update_schedule_fields(); });

    auto* keep = new QGridLayout();
    keep->setHorizontalSpacing(8);
    keep_last = keep_box(this, "PlanKeepLast");
    keep_daily = keep_box(this, "PlanKeepDaily");
    keep_weekly = keep_box(this, "PlanKeepWeekly");
    keep_monthly = keep_box(this, "PlanKeepMonthly");
    keep->addWidget(new QLabel(QStringLiteral("derniers"), this), 0, 0);
    keep->addWidget(keep_last, 0, 1);
    keep->addWidget(new QLabel(QStringLiteral("jours"), this), 0, 2);
    keep->addWidget(keep_daily, 0, 3);
    keep->addWidget(new QLabel(QStringLiteral("semaines"), this), 0, 4);
    keep->addWidget(keep_weekly, 0, 5);
    keep->addWidget(new QLabel(QStringLiteral("mois"), this), 0, 6);
    keep->addWidget(keep_monthly, 0, 7);
    // An empty last column takes the spare width and keeps the four pairs together on the left.
    keep->setColumnStretch(8, 1);
    form->addRow(QStringLiteral("Conserver"), keep);
    auto* keep_hint =
        new QLabel(QStringLiteral("Tout à zéro : tous les conteneurs sont gardés."), this);
    keep_hint->setStyleSheet(QStringLiteral("color: %1;").arg(color("text_muted")));
    form->addRow(QString(), keep_hint);

    verify_after = new QCheckBox(QStringLiteral("Vérifier après la sauvegarde"), this);
    verify_after->setObjectName(QStringLiteral("PlanVerifyAfter"));
    form->addRow(QString(), verify_after);

    password_edit = line_edit(this, "PlanPassword", "12 caractères au moins");
    password_edit->setEchoMode(QLineEdit::Password);
    confirm_edit = line_edit(this, "PlanPasswordConfirm", "");
    confirm_edit->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Mot de passe"), password_edit);
    form->addRow(QStringLiteral("Confirmation"), confirm_edit);
    // Left without text here: start_new() and start_edit() each set their own, because an empty
    // password means something different in the two cases.
    password_hint = new QLabel(this);
    password_hint->setObjectName(QStringLiteral("PlanPasswordHint"));
    password_hint->setWordWrap(true);
    password_hint->setStyleSheet(QStringLiteral("color: %1;").arg(color("text_muted")));
    form->addRow(QString(), password_hint);
    layout->addLayout(form);

    problem_label = new QLabel(this);
    problem_label->setObjectName(QStringLiteral("PlanFormError"));
    problem_label->setWordWrap(true);
    problem_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problem_label->setStyleSheet(
        QStringLiteral("color: %1; font-weight: 600;").arg(to_qstring(STATUS_ERROR)));
    // Hidden while it has no text, so that it takes no room in the layout; show_problem() brings
    // it back.
    problem_label->hide();
    layout->addWidget(problem_label);
    note_label = new QLabel(this);
    note_label->setObjectName(QStringLiteral("PlanFormNote"));
    note_label->setWordWrap(true);
    note_label->setStyleSheet(QStringLiteral("color: %1;").arg(color("text_muted")));
    note_label->hide();
    layout->addWidget(note_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btn_cancel = button(this, "PlanCancelButton", "Annuler");
    btn_save = button(this, "PlanSaveButton", "Enregistrer le plan");
    btn_save->setStyleSheet(primary_button_style());
    buttons->addWidget(btn_cancel);
    buttons->addWidget(btn_save);
    layout->addLayout(buttons);
    layout->addStretch(1);

    // Needs the widgets above to exist, so it comes last.
    start_new();
}

// Undoes whatever an earlier plan left behind, including the read-only name, the destinations kept
// aside and typed passwords. A field added to the form needs its reset here, or its value carries
// over into the next plan, since start_edit() relies on this too.
void PlanForm::start_new() {
    editing_ = false;
    created_at_ = 0;
    extra_destinations_.clear();
    title_label->setText(QStringLiteral("Nouveau plan"));
    name_edit->clear();
    name_edit->setReadOnly(false);
    source_edit->clear();
    dest_edit->clear();
    remotes_list->clear();
    remote_edit->clear();
    bwlimit_edit->clear();
    default_excludes->setChecked(true);
    excludes_edit->clear();
    frequency->setCurrentIndex(0);
    weekday->setCurrentIndex(0);
    time_edit->setText(QStringLiteral("02:00"));
    keep_last->setValue(0);
    keep_daily->setValue(0);
    keep_weekly->setValue(0);
    keep_monthly->setValue(0);
    verify_after->setChecked(true);
    wipe_passwords();
    password_hint->setText(QStringLiteral(
        "Le mot de passe est gardé dans le trousseau du bureau, jamais dans un fichier."));
    show_problem({});
    // Called outright because setCurrentIndex(0) emits nothing when the index was already 0.
    update_schedule_fields();
}

// Starts from a clean form, so only what the plan holds has to be set. The order matters:
// start_new() would clear editing_ and the members kept aside if it ran later.
void PlanForm::start_edit(const pl::Plan& plan) {
    start_new();
    editing_ = true;
    created_at_ = plan.created_at;
    // Kept whole, whatever the kind. The rclone ones are also listed for editing below, and take()
    // then reads those from the list and only the others from here.
    extra_destinations_ = plan.extra_destinations;
    title_label->setText(
        QStringLiteral("Modifier le plan « %1 »").arg(QString::fromStdString(plan.name)));
    name_edit->setText(QString::fromStdString(plan.name));
    // The name is fixed during an edit, so take() returns the plan under the name it was opened
    // with.
    name_edit->setReadOnly(true);
    source_edit->setText(QString::fromStdString(plan.source));
    dest_edit->setText(QString::fromStdString(plan.destination));
    for (const auto& d : plan.extra_destinations)
        if (d.kind == pl::Destination::Kind::Rclone)
            remotes_list->addItem(QString::fromStdString(d.location));
    bwlimit_edit->setText(QString::fromStdString(plan.bandwidth));
    default_excludes->setChecked(plan.default_excludes);
    QStringList lines;
    for (const auto& x : plan.excludes) lines << QString::fromStdString(x);
    excludes_edit->setPlainText(lines.join(QLatin1Char('\n')));
    // Searched by enum value, so the order of the items does not matter here.
    frequency->setCurrentIndex(frequency->findData(static_cast<int>(plan.schedule.frequency)));
    weekday->setCurrentIndex(plan.schedule.weekday);
    // An hourly plan keeps only its minute.
    const int hour = plan.schedule.frequency == pl::Frequency::Hourly ? 0 : plan.schedule.hour;
    // An hourly plan at minute 5 shows "00:05"; a daily one at 7 hours 5 shows "07:05".
    time_edit->setText(two_digits(hour) + QLatin1Char(':') + two_digits(plan.schedule.minute));
    keep_last->setValue(plan.retention.keep_last);
    keep_daily->setValue(plan.retention.keep_daily);
    keep_weekly->setValue(plan.retention.keep_weekly);
    keep_monthly->setValue(plan.retention.keep_monthly);
    verify_after->setChecked(plan.verify_after);
    password_hint->setText(
        QStringLiteral("Laissez le mot de passe vide pour garder celui du plan. Un autre mot de "
                       "passe ne pourra servir que si le plan n'a encore aucun conteneur."));
    update_schedule_fields();
}

// Adapts the time fields to the chosen frequency. They are only hidden or disabled, so their
// values are still there when the user switches back.
void PlanForm::update_schedule_fields() {
    const auto f = static_cast<pl::Frequency>(frequency->currentData().toInt());
    weekday->setVisible(f == pl::Frequency::Weekly);
    time_edit->setEnabled(f != pl::Frequency::Manual);
    time_edit->setToolTip(f == pl::Frequency::Hourly
                              ? QStringLiteral("Seules les minutes comptent : chaque heure à HH:MM")
                              : QString());
}

// Returns the message to show, or nothing when the remote can be added. `location` receives the
// parsed remote written back as text, and the search for duplicates compares that form, not the
// typed one, because it is what add_remote() puts in the list. It is filled for a duplicate as
// well, so callers must look at the result first.
std::optional<std::string> PlanForm::remote_problem(const QString& typed,
                                                    std::string& location) const {
    const std::string text = typed.trimmed().toStdString();
    const auto where = pl::remote::parse_remote(text);
    if (!where)
        return "Destination distante invalide : « " + text +
               " » (DISTANT:chemin attendu, DISTANT étant un distant de rclone)";
    location = where->text();
    for (const std::string& listed : remotes())
        if (listed == location) return "Destination distante répétée : « " + location + " »";
    return std::nullopt;
}

bool PlanForm::add_remote() {
    // An empty field is ignored without a message, so pressing Return in it does no harm to a
    // problem already shown.
    if (remote_edit->text().trimmed().isEmpty()) return false;
    std::string location;
    // On a refusal the typed text stays in the field to be corrected; it is cleared only after a
    // success.
    if (auto problem = remote_problem(remote_edit->text(), location)) {
        show_problem(QString::fromStdString(*problem));
        return false;
    }
    remotes_list->addItem(QString::fromStdString(location));
    remote_edit->clear();
    show_problem({});
    return true;
}

void PlanForm::remove_remote() {
    const int row = remotes_list->currentRow();
    // The current row is -1 when no item is current.
    if (row < 0) return;
    // takeItem() removes the item from the list and leaves its ownership to the caller, hence the
    // delete.
    delete remotes_list->takeItem(row);
}

std::vector<std::string> PlanForm::remotes() const {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(remotes_list->count()));
    for (int i = 0; i < remotes_list->count(); ++i)
        out.push_back(remotes_list->item(i)->text().toStdString());
    return out;
}

// An empty text hides the label, so show_problem({}) is how an earlier message is removed.
void PlanForm::show_problem(const QString& text) {
    problem_label->setText(text);
    problem_label->setVisible(!text.isEmpty());
}

void PlanForm::show_note(const QString& text) {
    note_label->setText(text);
    note_label->setVisible(!text.isEmpty());
}

// Run by start_new() and by take(), whatever take() then returns: after a refused plan the
// password has to be typed again.
void PlanForm::wipe_passwords() {
    password_edit->clear();
    confirm_edit->clear();
}

// Copies the fields into a plan, empties the password fields, then checks. A check runs only while
// `problem` is empty, so the first failure is the one reported, both through `problem` and on the
// form. The plan is returned only when all of them pass.
std::optional<PlanForm::Result> PlanForm::take(std::string& problem) {
    Result r;
    pl::Plan& p = r.plan;
    p.name = name_edit->text().toStdString();
    p.source = path_of(source_edit);
    p.destination = path_of(dest_edit);
    // Destinations of other kinds stay as read; the remote ones are the list's.
    for (const auto& d : extra_destinations_)
        if (d.kind != pl::Destination::Kind::Rclone) p.extra_destinations.push_back(d);
    p.bandwidth = bwlimit_edit->text().trimmed().toStdString();
    p.default_excludes = default_excludes->isChecked();
    // One pattern per line; spaces around it are dropped, and blank lines give no pattern.
    for (const QString& line : excludes_edit->toPlainText().split(QLatin1Char('\n'))) {
        const QString pattern = line.trimmed();
        if (!pattern.isEmpty()) p.excludes.push_back(pattern.toStdString());
    }
    p.schedule.frequency = static_cast<pl::Frequency>(frequency->currentData().toInt());
    // Stored for all frequencies, though the field is visible only for a weekly plan.
    p.schedule.weekday = weekday->currentData().toInt();
    // Positional, so the order has to stay last, daily, weekly, monthly.
    p.retention = {keep_last->value(), keep_daily->value(), keep_weekly->value(),
                   keep_monthly->value()};
    p.verify_after = verify_after->isChecked();
    // 0 for a new plan, the original time for an edited one.
    p.created_at = created_at_;

    // The only copies of the typed password once the fields are cleared; they
    // are overwritten on the way out.
    QString password = password_edit->text();
    QString confirm = confirm_edit->text();
    wipe_passwords();
    // The destructor runs on each way out, refusals included. The guard is declared after the two
    // strings and so is destroyed before them, while its references are still valid.
    struct Wipe {
        QString& a;
        QString& b;
        ~Wipe() {
            a.fill(QLatin1Char(' '));
            b.fill(QLatin1Char(' '));
        }
    } wipe{password, confirm};

    problem.clear();
    for (const std::string& location : remotes())
        p.extra_destinations.push_back({pl::Destination::Kind::Rclone, location});
    // A remote typed but not yet added counts as added.
    if (!remote_edit->text().trimmed().isEmpty()) {
        // It goes through the same check as the Add button, duplicates included, but enters only
        // the plan: the list on screen is left as it is.
        std::string location;
        if (auto refused = remote_problem(remote_edit->text(), location))
            problem = *refused;
        else
            p.extra_destinations.push_back({pl::Destination::Kind::Rclone, location});
    }
    // The limit is optional: an empty one passes unchecked.
    if (problem.empty() && !p.bandwidth.empty() && !pl::remote::plausible_bandwidth(p.bandwidth))
        problem = "Débit maximal invalide : « " + p.bandwidth +
                  " » (débit de rclone attendu, par exemple 10M ou 512k)";
    // The empty branch is needed: without it, a later branch could replace the message already
    // set.
    if (!problem.empty()) {
        // refused above: the remote destinations or the bandwidth
    } else if (p.source.empty()) {
        problem = "Choisissez une source : un dossier, un fichier ou un motif.";
    } else if (p.destination.empty()) {
        problem = "Choisissez le dossier de destination.";
    } else if (p.schedule.frequency != pl::Frequency::Manual) {
        // Reached only for scheduled plans. A manual one skips the parsing, so a leftover time in
        // the disabled field cannot block it.
        const std::string typed = time_edit->text().trimmed().toStdString();
        if (const auto hm = pl::parse_time_of_day(typed)) {
            // The pair is hour, then minute: "02:30" gives 2 and 30.
            p.schedule.hour = hm->first;
            p.schedule.minute = hm->second;
        } else {
            problem = "Heure invalide : « " + typed + " » (HH:MM attendu, de 00:00 à 23:59).";
        }
    }
    if (problem.empty()) {
        // The plan's general rules come after the form's own checks, on a plan whose time is now
        // filled in, so an empty source or destination gets the form's message.
        if (auto refused = pl::plan_problem(p)) problem = *refused;
    }
    // A new plan must have a password. An edited one may leave both fields empty, which skips
    // these checks; text in either field, even the confirmation alone, brings them back.
    if (problem.empty() && (!editing_ || !password.isEmpty() || !confirm.isEmpty())) {
        // The length is counted in code points through toUcs4(): an emoji that takes two UTF-16
        // units in a QString counts as one character.
        if (password.isEmpty())
            problem = "Veuillez saisir un mot de passe";
        else if (password != confirm)
            problem = "Les mots de passe ne correspondent pas";
        else if (static_cast<std::size_t>(password.toUcs4().size()) < vdr::MIN_PASSWORD_CHARACTERS)
            problem = "Le mot de passe doit contenir au moins 12 caractères";
    }
    if (!problem.empty()) {
        show_problem(QString::fromStdString(problem));
        return std::nullopt;
    }
    QByteArray utf8 = password.toUtf8();
    std::string bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    // QByteArray does not clear its memory when it is freed, so the bytes are overwritten once
    // copied.
    utf8.fill('\0');
    r.password = vdr::SecretString(bytes);
    // Removes the message of an earlier refused attempt.
    show_problem({});
    return r;
}

}  // namespace vdr::ui
