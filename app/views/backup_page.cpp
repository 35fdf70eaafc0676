/*
 * Builds the backup form and the page that presents it. BackupTab creates the fields and buttons,
 * connects the strength meter and the eye buttons, and arranges the form in group boxes.
 * BackupPageV2 then moves those same widgets into its own card, so the tab must be complete before
 * the page is built, and its members go on pointing at the widgets shown. The browse, test, launch
 * and cancel buttons are not connected to any action here. Colours and sizes come from style sheet
 * texts, some returned by functions that other views can call too.
 */
#include "views/backup_page.hpp"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <tuple>

#include "model/password_strength.hpp"
#include "theme/theme.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/summary_card.hpp"
#include "widgets/building_blocks.hpp"

namespace vdr::ui {

namespace {

// Shared by the tab's note and the page's warning label, so both show the same wording.
[[nodiscard]] QString password_warning() {
    return QStringLiteral(
        "⚠ Ce mot de passe est irrécupérable. Conservez-le dans un gestionnaire de mots de passe.");
}

// The first arg() fills %1 with the background and the second fills %2 with the radius:
// ("#FFFFFF", 8) gives a white field with 8px corners. On focus the field turns white whatever its
// background.
QString field_look(const QString& background, int radius) {
    return QStringLiteral(
               "QLineEdit { background-color: %1; border: none; border-radius: %2px;"
               " padding: 11px 16px; font-size: 13px; color: #11172B; }"
               "QLineEdit:focus { background-color: #FFFFFF; }")
        .arg(background)
        .arg(radius);
}

// The parent owns the button. The fixed size keeps layouts from stretching it.
QPushButton* make_button(const QString& text, QWidget* parent, QSize size) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(size);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Starts with the icon for a hidden password, which matches the Password echo mode the constructor
// gives both fields. From then on toggle_echo() changes icon and mode together.
QPushButton* make_eye_button(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(eye_button_look());
    _set_eye_icon(button, false);
    return button;
}

// The fixed width makes the fields of the two password rows start at the same horizontal position.
QLabel* form_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFixedWidth(110);
    label->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600; color: #46536D;"));
    return label;
}

}  // namespace

// Among rules of equal weight the later one wins, so :pressed must follow :hover, because a
// pressed button is usually hovered as well. The literals repeat the BROWSE_ constants of
// theme.hpp; a change of colour has to be made in both places.
QString browse_button_look() {
    return QStringLiteral(
        "QPushButton { background-color: #F7F5FF; border: 1px solid #D9D6FF; border-radius: 10px;"
        " padding: 8px 18px; font-size: 14px; font-weight: 700; color: #5038F2; }"
        "QPushButton:hover { background-color: #F1EFFF; border: 1px solid #C7C5F4; }"
        "QPushButton:pressed { background-color: #E9E5FF; }"
        "QPushButton:focus { border: 2px solid #5038F2; }");
}

// The pressed and disabled backgrounds repeat LAUNCH_PRESSED and LAUNCH_DISABLED of theme.hpp and
// have to be kept equal to them by hand.
QString launch_button_look() {
    return QStringLiteral(
        "QPushButton { background-color: #5038F2; border: none; border-radius: 12px;"
        " padding: 10px 22px; font-size: 15px; font-weight: 750; color: #FFFFFF; }"
        "QPushButton:hover { background-color: #3921C7; }"
        "QPushButton:pressed { background-color: #2F19AD; }"
        "QPushButton:disabled { background-color: #C7C5F4; color: #FFFFFF; }"
        "QPushButton:focus { border: 2px solid #11172B; }");
}

// The reds are literals found neither in the colour table of theme.hpp nor among its constants, so
// this text is the place to change them.
QString cancel_button_look() {
    return QStringLiteral(
        "QPushButton { background-color: #FFFFFF; border: 1px solid #E8B4B4; border-radius: 12px;"
        " padding: 8px 18px; font-size: 14px; font-weight: 700; color: #B42318; }"
        "QPushButton:hover { background-color: #FDF1F0; }"
        "QPushButton:pressed { background-color: #FBE3E1; }"
        "QPushButton:disabled { color: #71809A; border-color: #E9EDF5; }"
        "QPushButton:focus { border: 2px solid #B42318; }");
}

// The height of 34px plus a 1px border above and below makes 36px, the button size that
// _set_eye_icon() is declared to set.
QString eye_button_look() {
    return QStringLiteral(
        "QPushButton { background-color: #F7F8FC; border: 1px solid #E9EDF5; border-radius: 8px;"
        " padding: 0px; font-size: 14px; min-height: 34px; max-height: 34px; }"
        "QPushButton:hover { background-color: #E9EDF5; }"
        "QPushButton:focus { border: 2px solid #5038F2; }");
}

// The title is placed in the margin, outside the frame. The 14px margin-top is the room kept for
// it; without that room the title would run into the border.
QString form_group_box_look() {
    return QStringLiteral(
        "QGroupBox { background-color: #FFFFFF; border: 1px solid #D9E0EC; border-radius: 12px;"
        " margin-top: 14px; padding: 12px; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 4px;"
        " color: #5038F2; font-size: 10px; font-weight: 700; }");
}

// The field's echo mode is itself the state, with no separate flag to keep in step. Any mode other
// than Password is turned back into Password.
void toggle_echo(QLineEdit* edit, QPushButton* eye_button) {
    if (edit->echoMode() == QLineEdit::Password) {
        edit->setEchoMode(QLineEdit::Normal);
        _set_eye_icon(eye_button, true);
    } else {
        edit->setEchoMode(QLineEdit::Password);
        _set_eye_icon(eye_button, false);
    }
}

// Widgets are created first as children of the tab, then handed to the group boxes further down.
// The strength bar and its label are not placed in any layout here; BackupPageV2 does that.
BackupTab::BackupTab(QWidget* parent) : QWidget(parent) {
    source_edit = new QLineEdit(this);
    source_edit->setPlaceholderText(QStringLiteral("Sélectionner le dossier à sauvegarder"));
    dest_edit = new QLineEdit(this);
    dest_edit->setPlaceholderText(QStringLiteral("Chemin du fichier de sauvegarde (.orxh)"));
    for (QLineEdit* edit : {source_edit, dest_edit}) {
        edit->setStyleSheet(field_look(QStringLiteral("#FFFFFF"), 8));
    }
    password_edit = new QLineEdit(this);
    password_edit->setPlaceholderText(QStringLiteral("12 caractères minimum"));
    strength_bar = new QProgressBar(this);
    strength_bar->setObjectName(QStringLiteral("PasswordStrengthBar"));
    strength_bar->setRange(0, 5);
    strength_bar->setTextVisible(false);
    strength_bar->setFixedHeight(6);
    strength_label = new QLabel(this);
    strength_label->setObjectName(QStringLiteral("PasswordStrength"));
    // Brings bar, label and colour up to date together from the current text, so the three cannot
    // disagree.
    const auto show_strength = [this] {
        const QString text = password_edit->text();
        const PasswordStrength s = estimate_password(text);
        // Zero is kept for an empty field. Otherwise the score is raised by one, so that a score
        // of 0 still fills one fifth of the bar and differs from no input.
        strength_bar->setValue(text.isEmpty() ? 0 : s.score + 1);
        strength_label->setText(text.isEmpty() ? QString()
                                               : QStringLiteral("Robustesse : ") + s.verdict);
        // Amber for a weak password, green otherwise. color() throws for an unknown key, so both
        // names must remain in the table.
        const QString c = color(s.weak() ? "warning" : "success");
        strength_bar->setStyleSheet(
            QStringLiteral("QProgressBar { background: #E9EDF5; border: none; border-radius: 3px; }"
                           "QProgressBar::chunk { background: %1; border-radius: 3px; }")
                .arg(c));
        strength_label->setStyleSheet(
            QStringLiteral("QLabel { color: %1; font-size: 12px; font-weight: 600;"
                           " background: transparent; border: none; }")
                .arg(c));
    };
    connect(password_edit, &QLineEdit::textChanged, this, show_strength);
    // textChanged fires only on a change, so the empty state has to be set once by hand.
    show_strength();
    confirm_edit = new QLineEdit(this);
    confirm_edit->setPlaceholderText(QStringLiteral("Répéter le mot de passe"));
    for (QLineEdit* edit : {password_edit, confirm_edit}) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setStyleSheet(field_look(QStringLiteral("#FBFBFD"), 10));
    }

    btn_browse_source = make_button(QStringLiteral("Parcourir"), this, {120, 38});
    btn_browse_dest = make_button(QStringLiteral("Parcourir"), this, {120, 38});
    btn_toggle_pw = make_eye_button(this);
    btn_toggle_confirm = make_eye_button(this);
    btn_test = make_button(QStringLiteral("Tester la sécurité"), this, {170, 36});
    btn_test->setToolTip(SECURITY_TEST_SCOPE);
    btn_test->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; border: 1px solid #D9E0EC; border-radius: 10px;"
        " font-size: 12px; font-weight: 600; color: #5038F2; }"
        "QPushButton:hover { background-color: #5038F2; color: white; }"));
    btn_backup = make_button(QStringLiteral("Lancer la sauvegarde"), this, {240, 40});
    btn_cancel_backup = make_button(QStringLiteral("Annuler"), this, {120, 40});
    btn_cancel_backup->setObjectName(QStringLiteral("CancelBackupButton"));
    btn_cancel_backup->setStyleSheet(cancel_button_look());
    // An explicit hide() outlasts the showing of the parent window: the button stays away until
    // some code shows it.
    btn_cancel_backup->hide();

    // The tab is the context of both connections. They go on working after the page has taken the
    // buttons and end when the tab is destroyed.
    connect(btn_toggle_pw, &QPushButton::clicked, this, [this] { _toggle_password_visibility(); });
    connect(btn_toggle_confirm, &QPushButton::clicked, this,
            [this] { _toggle_confirm_visibility(); });

    // The form's own arrangement; a page takes the widgets out of it.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the content follow the width of the scroll area. With the horizontal bar switched off,
    // anything wider could not be reached by scrolling.
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("BackupTabContent"));
    // The selector by name limits the background to this one widget; a bare colour would spread to
    // its children. The group box rules are appended here so that they reach the three boxes
    // below.
    content->setStyleSheet(QStringLiteral("QWidget#BackupTabContent { background: #F7F8FC; }") +
                           form_group_box_look());
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);

    auto* source_box = new QGroupBox(QStringLiteral("SOURCE"), content);
    auto* source_row = new QHBoxLayout(source_box);
    source_edit->setParent(source_box);
    btn_browse_source->setParent(source_box);
    source_row->addWidget(source_edit, 1);
    source_row->addWidget(btn_browse_source);

    auto* dest_box = new QGroupBox(QStringLiteral("DESTINATION"), content);
    auto* dest_row = new QHBoxLayout(dest_box);
    dest_edit->setParent(dest_box);
    btn_browse_dest->setParent(dest_box);
    dest_row->addWidget(dest_edit, 1);
    dest_row->addWidget(btn_browse_dest);

    auto* security_box = new QGroupBox(QStringLiteral("SÉCURITÉ"), content);
    auto* security = new QVBoxLayout(security_box);
    // Both rows are built by the same steps, which keeps them alike: label, field taking the spare
    // width, eye button. The tuples copy only pointers to the widgets.
    for (const auto& [text, edit, eye] :
         {std::tuple{QStringLiteral("Mot de passe"), password_edit, btn_toggle_pw},
          std::tuple{QStringLiteral("Confirmation"), confirm_edit, btn_toggle_confirm}}) {
        auto* row = new QHBoxLayout();
        edit->setParent(security_box);
        eye->setParent(security_box);
        row->addWidget(form_label(text, security_box));
        row->addWidget(edit, 1);
        row->addWidget(eye);
        security->addLayout(row);
    }
    auto* note = new QLabel(password_warning(), security_box);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral(
        "font-size: 10px; color: #D97706; background-color: #FFF4E5; border-radius: 8px;"
        " padding: 6px;"));
    security->addWidget(note);
    auto* actions = new QHBoxLayout();
    btn_test->setParent(security_box);
    btn_backup->setParent(security_box);
    btn_cancel_backup->setParent(security_box);
    btn_cancel_backup->hide();
    actions->addWidget(btn_test);
    // The stretch takes the spare width, leaving the test button on the left and the other two on
    // the right.
    actions->addStretch(1);
    // A hidden widget takes no room in a layout. When shown, the cancel button appears to the left
    // of the launch button, which keeps its place at the right edge.
    actions->addWidget(btn_cancel_backup);
    actions->addWidget(btn_backup);
    security->addLayout(actions);

    column->addWidget(source_box);
    column->addWidget(dest_box);
    column->addWidget(security_box);
    column->addStretch(1);
    // Called once the layout of content is in place, as QScrollArea requires. The scroll area owns
    // content from here on.
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

void BackupTab::_toggle_password_visibility() {
    toggle_echo(password_edit, btn_toggle_pw);
}

void BackupTab::_toggle_confirm_visibility() {
    toggle_echo(confirm_edit, btn_toggle_confirm);
}

// Needs a tab that is not null and fully built, since its widgets are used straight away. They are
// moved, not copied: the group boxes of the tab lose them, and the tab's members and connections
// remain valid.
BackupPageV2::BackupPageV2(BackupTab* backup_tab, QWidget* parent)
    : QWidget(parent), _backup_tab(backup_tab) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(6);

    header = new HeaderV2(QStringLiteral("Sauvegarde"),
                          QStringLiteral("Protection locale chiffrée, contrôlée et restaurable."),
                          true, this);
    layout->addWidget(header);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("FormCard"));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(10, 6, 10, 6);
    rows->setSpacing(0);
    BackupTab* tab = backup_tab;
    // The row receives the tab's own field and button, so what is typed on this page is what
    // tab->source_edit->text() returns. The other rows work the same way.
    rows->addWidget(new GroupedRow(QStringLiteral("ico-source"), QStringLiteral("Source"),
                                   tab->source_edit, tab->btn_browse_source, 32, card));
    rows->addWidget(new Divider(card));
    rows->addWidget(new GroupedRow(QStringLiteral("ico-destination"), QStringLiteral("Destination"),
                                   tab->dest_edit, tab->btn_browse_dest, 32, card));
    rows->addWidget(new Divider(card));
    rows->addWidget(new GroupedRow(QStringLiteral("ico-password"), QStringLiteral("Mot de passe"),
                                   tab->password_edit, tab->btn_toggle_pw, 32, card));
    {
        // The strength meter, under the password, aligned with the field.
        auto* strength = new QHBoxLayout();
        strength->setContentsMargins(58, 0, 12, 4);
        strength->setSpacing(10);
        // This inner layout has no parent widget yet. The bar and label leave the tab for the card
        // only when addLayout() below takes the layout in.
        strength->addWidget(tab->strength_bar, 1);
        strength->addWidget(tab->strength_label);
        rows->addLayout(strength);
    }
    rows->addWidget(new Divider(card));
    rows->addWidget(new GroupedRow(QStringLiteral("ico-confirmation"),
                                   QStringLiteral("Confirmation"), tab->confirm_edit,
                                   tab->btn_toggle_confirm, 32, card));
    layout->addWidget(card);

    auto* warning = new QLabel(password_warning(), this);
    warning->setObjectName(QStringLiteral("WarningLabel"));
    warning->setWordWrap(true);
    layout->addWidget(warning);

    auto* actions = new QHBoxLayout();
    actions->setSpacing(12);
    // The three buttons still belong to the action row of the tab's security box. A widget can be
    // managed by one layout only, so they leave that row before joining this one.
    detach_from_layout(tab->btn_test);
    detach_from_layout(tab->btn_backup);
    detach_from_layout(tab->btn_cancel_backup);
    actions->addWidget(tab->btn_test);
    actions->addStretch(1);
    actions->addWidget(tab->btn_cancel_backup);
    actions->addWidget(tab->btn_backup);
    layout->addLayout(actions);

    // The card owns the bar and the label; the two members below are shortcuts to them and must
    // not be deleted separately.
    progress_card = new ProgressMetricsBar(this);
    progress_bar = progress_card->progress_bar;
    progress_label = progress_card->progress_label;
    layout->addWidget(progress_card);

    summary_card = new SummaryCard(this);
    layout->addWidget(summary_card);

    auto* footer = new QFrame(this);
    footer->setObjectName(QStringLiteral("TrustFooterCard"));
    auto* footer_row = new QHBoxLayout(footer);
    footer_row->setContentsMargins(14, 8, 14, 8);
    footer_row->setSpacing(10);
    auto* footer_icon = new QLabel(footer);
    // When the icon cannot be had, load_icon() gives a transparent pixmap of the same size, so the
    // text beside it does not shift.
    footer_icon->setPixmap(load_icon(QStringLiteral("info-circle"), QStringLiteral("#5038F2"), 18));
    footer_row->addWidget(footer_icon);
    auto* footer_note = new QLabel(
        QStringLiteral("Veldran chiffre le contenu de vos fichiers de bout en bout. Leurs noms, "
                       "tailles et dates restent lisibles sans le mot de passe."),
        footer);
    footer_note->setObjectName(QStringLiteral("BackupFooterInfo"));
    footer_note->setWordWrap(true);
    footer_row->addWidget(footer_note, 1);
    layout->addWidget(footer);
    layout->addStretch(1);

    // Buttons are recognised by their caption, so a caption changed in BackupTab must be changed
    // here too, or the button loses its look. The search comes after the rows and actions are
    // built, because only then are the buttons descendants of the page.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        const QString text = button->text().trimmed();
        if (text == QStringLiteral("Parcourir")) {
            button->setStyleSheet(browse_button_look());
        } else if (text == QStringLiteral("Lancer la sauvegarde")) {
            button->setStyleSheet(launch_button_look());
        }
    }

    // Selectors by name keep these rules away from other frames and labels. A widget's own style
    // sheet outranks that of an ancestor, so a property set in both places is taken from the
    // widget's own.
    setStyleSheet(
        QStringLiteral("QFrame#FormCard { background-color: #FFFFFF; border: 1px solid #D9E0EC;"
                       " border-radius: 18px; }"
                       "QFrame#FormCard QLineEdit { border-radius: 8px; min-height: 16px; }"
                       "QFrame#FormCard QPushButton { border-radius: 8px; }"
                       "QLabel#WarningLabel { font-size: 11px; color: #9A6B12; }"
                       "QFrame#TrustFooterCard { background-color: #FBFBFD; border-radius: 10px; }"
                       "QLabel#BackupFooterInfo { font-size: 12px; color: #46536D; }"));

    // A style sheet colour also sets the placeholder colour when the field is
    // polished, so the placeholder colour goes in after polishing.
    for (QLineEdit* edit :
         {tab->source_edit, tab->dest_edit, tab->password_edit, tab->confirm_edit}) {
        edit->ensurePolished();
        // The palette is changed as a copy and put back, so only the placeholder colour differs
        // from the polished values. That colour repeats METRIC_TITLE of theme.hpp.
        QPalette palette = edit->palette();
        palette.setColor(QPalette::PlaceholderText, QColor(QStringLiteral("#596A86")));
        edit->setPalette(palette);
    }
}

// Reports what the layout needs, margins included, so that a parent which respects the hint does
// not squeeze the rows together. The constructor installs a layout; the fallback covers its
// absence.
QSize BackupPageV2::minimumSizeHint() const {
    if (layout() != nullptr) return layout()->minimumSize();
    return QWidget::minimumSizeHint();
}

}  // namespace vdr::ui
