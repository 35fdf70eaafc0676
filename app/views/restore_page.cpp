/*
 * Provides the restore form, its progress card and the page that shows both. RestoreTab creates
 * the input fields, buttons and content tree, wires them and lays them out as a form of its own.
 * RestorePageV2 then takes these same widgets out of that form and arranges them in cards, while
 * the tab keeps its pointers and its signal connections. RestoreProgressBar reuses the general
 * progress card and rewrites its wording for restoring or verifying. The tab must therefore be
 * built before the page and stay alive while the page is in use.
 */
#include "views/restore_page.hpp"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "theme/theme.hpp"
#include "views/backup_page.hpp"
#include "views/content_tree.hpp"
#include "views/summary_card.hpp"
#include "widgets/building_blocks.hpp"

namespace vdr::ui {

namespace {

// The focus rule turns the field white. That shows on the password field, which starts at #FBFBFD;
// the two path fields are white already.
QString field_look(const QString& background) {
    return QStringLiteral(
               "QLineEdit { background-color: %1; border: none; border-radius: 10px;"
               " padding: 11px 16px; font-size: 13px; color: #11172B; }"
               "QLineEdit:focus { background-color: #FFFFFF; }")
        .arg(background);
}

// The fixed size keeps a layout from stretching or squeezing the button, wherever it is moved
// later. The parent owns it.
QPushButton* make_button(const QString& text, QWidget* parent, QSize size) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(size);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The restore form's own browse look (the window later copies the backup page's).
QString restore_browse_look();

// "12 fichiers cochés sur 40 (3,2 Mo)"
QString selection_summary(const ContentTree& tree) {
    // Numbers are written in the French form whatever the system locale is, with a decimal comma
    // and grouped digits.
    const QLocale french(QLocale::French, QLocale::France);
    const auto files = static_cast<qlonglong>(tree.checked_files());
    const auto total = static_cast<qlonglong>(tree.total_files());
    QString text = files == 1 ? QStringLiteral("1 fichier coché")
                              : QStringLiteral("%1 fichiers cochés").arg(french.toString(files));
    text += QStringLiteral(" sur %1").arg(french.toString(total));
    // The unit is fixed, with 1 Mo = 1048576 bytes: 3355443 bytes give 3,2, and a selection of
    // 10240 bytes reads 0,0.
    const double mo = static_cast<double>(tree.checked_bytes()) / (1024.0 * 1024.0);
    text += QStringLiteral(" (%1 Mo)").arg(french.toString(mo, 'f', 1));
    return text;
}

QString restore_browse_look() {
    return QStringLiteral(
        "QPushButton { background-color: #F7F5FF; border: 1px solid #D9D6FF; border-radius: 10px;"
        " font-size: 14px; font-weight: 700; color: #5038F2; }"
        "QPushButton:hover { background-color: #F1EFFF; border: 1px solid #C7C5F4; }"
        "QPushButton:pressed { background-color: #E9E5FF; }"
        "QPushButton:focus { border: 2px solid #5038F2; }");
}

}  // namespace

// Creates and wires all the widgets first and arranges them afterwards. Each starts as a child of
// the tab; adding it to a box's layout then moves it under that box, which changes neither the
// public pointers nor the connections.
RestoreTab::RestoreTab(QWidget* parent) : QWidget(parent) {
    backup_edit = new QLineEdit(this);
    backup_edit->setPlaceholderText(QStringLiteral("Sélectionner le fichier .orxh"));
    restore_edit = new QLineEdit(this);
    restore_edit->setPlaceholderText(QStringLiteral("Sélectionner le dossier de destination"));
    for (QLineEdit* edit : {backup_edit, restore_edit}) {
        edit->setStyleSheet(field_look(QStringLiteral("#FFFFFF")));
    }
    restore_password = new QLineEdit(this);
    restore_password->setPlaceholderText(QStringLiteral("Mot de passe de la sauvegarde"));
    restore_password->setEchoMode(QLineEdit::Password);
    restore_password->setStyleSheet(field_look(QStringLiteral("#FBFBFD")));

    btn_browse_backup = make_button(QStringLiteral("Parcourir"), this, {120, 38});
    btn_browse_restore = make_button(QStringLiteral("Parcourir"), this, {120, 38});
    for (QPushButton* button : {btn_browse_backup, btn_browse_restore}) {
        button->setStyleSheet(restore_browse_look());
    }
    btn_toggle_restore_pw = new QPushButton(this);
    btn_toggle_restore_pw->setCursor(Qt::PointingHandCursor);
    btn_toggle_restore_pw->setStyleSheet(eye_button_look());
    _set_eye_icon(btn_toggle_restore_pw, false);
    // The tab is the receiver of this connection, so the button works only while the tab exists,
    // even after a page has taken the button over.
    connect(btn_toggle_restore_pw, &QPushButton::clicked, this,
            [this] { _toggle_restore_password_visibility(); });

    btn_restore = make_button(QStringLiteral("Restaurer"), this, {180, 40});
    btn_restore->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #19A85B; border: none; border-radius: 12px;"
                       " font-size: 14px; font-weight: 700; color: white; }"
                       "QPushButton:hover { background-color: #19A85B; }"
                       "QPushButton:disabled { background-color: #A9DEC0; }"
                       "QPushButton:focus { border: 2px solid #11172B; }"));

    btn_verify = make_button(QStringLiteral("Vérifier"), this, {150, 40});
    btn_verify->setObjectName(QStringLiteral("VerifyButton"));
    btn_verify->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #F7F5FF; border: 1px solid #D9D6FF;"
                       " border-radius: 12px; font-size: 14px; font-weight: 700; color: #5038F2; }"
                       "QPushButton:hover { background-color: #F1EFFF; }"
                       "QPushButton:disabled { color: #71809A; border-color: #E9EDF5; }"
                       "QPushButton:focus { border: 2px solid #5038F2; }"));
    btn_cancel_restore = make_button(QStringLiteral("Annuler"), this, {120, 40});
    btn_cancel_restore->setObjectName(QStringLiteral("CancelRestoreButton"));
    btn_cancel_restore->setStyleSheet(cancel_button_look());
    // A widget hidden explicitly stays hidden when its parent is shown, so the button appears only
    // once it is itself asked to show.
    btn_cancel_restore->hide();

    content_tree = new ContentTree(this);
    content_tree->setMinimumHeight(180);
    content_summary = new QLabel(this);
    content_summary->setObjectName(QStringLiteral("ContentSummary"));
    btn_check_all = make_button(QStringLiteral("Tout cocher"), this, {110, 30});
    btn_check_none = make_button(QStringLiteral("Tout décocher"), this, {132, 30});
    for (QPushButton* button : {btn_check_all, btn_check_none})
        button->setStyleSheet(restore_browse_look());
    // These two handlers change just the tree; the summary text is left to the selection_changed
    // connection below.
    connect(btn_check_all, &QPushButton::clicked, this,
            [this] { content_tree->set_all_checked(true); });
    connect(btn_check_none, &QPushButton::clicked, this,
            [this] { content_tree->set_all_checked(false); });
    btn_restore_selection = make_button(QStringLiteral("Restaurer la sélection"), this, {200, 40});
    btn_restore_selection->setObjectName(QStringLiteral("RestoreSelectionButton"));
    btn_restore_selection->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #FFFFFF; border: 1px solid #19A85B;"
                       " border-radius: 12px; font-size: 14px; font-weight: 700; color: #12814A; }"
                       "QPushButton:hover { background-color: #EEF9F2; }"
                       "QPushButton:disabled { color: #9FB8A9; border-color: #CFE9DA; }"
                       "QPushButton:focus { border: 2px solid #12814A; }"));
    // Starts disabled, and the selection handler below only rewrites the summary, so enabling this
    // button is left to whoever uses the tab.
    btn_restore_selection->setEnabled(false);
    // The summary is computed again from the tree at each change and no count is kept here. The
    // label has no text until the signal first fires.
    connect(content_tree, &ContentTree::selection_changed, this,
            [this] { content_summary->setText(selection_summary(*content_tree)); });

    // The form's own arrangement; a page takes the widgets out of it.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the view; without it the form would keep its own size
    // inside the scroll area.
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("RestoreTabContent"));
    // Selecting by object name limits the background to this one widget, since a bare rule would
    // also reach its children.
    content->setStyleSheet(QStringLiteral("QWidget#RestoreTabContent { background: #F7F8FC; }") +
                           form_group_box_look());
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);

    auto* file_box = new QGroupBox(QStringLiteral("FICHIER DE SAUVEGARDE"), content);
    // Giving the box to the layout's constructor installs the layout on it, and the addWidget
    // calls then make the field and the button children of the box.
    auto* file_row = new QHBoxLayout(file_box);
    file_row->addWidget(backup_edit, 1);
    file_row->addWidget(btn_browse_backup);

    auto* folder_box = new QGroupBox(QStringLiteral("DOSSIER DE RESTAURATION"), content);
    auto* folder_row = new QHBoxLayout(folder_box);
    folder_row->addWidget(restore_edit, 1);
    folder_row->addWidget(btn_browse_restore);

    auto* password_box = new QGroupBox(QStringLiteral("MOT DE PASSE"), content);
    auto* password_column = new QVBoxLayout(password_box);
    // Created without a parent because it is nested: addLayout below hands it to the password
    // column, which then owns it.
    auto* password_row = new QHBoxLayout();
    password_row->addWidget(restore_password, 1);
    password_row->addWidget(btn_toggle_restore_pw);
    password_column->addLayout(password_row);
    auto* button_row = new QHBoxLayout();
    button_row->addStretch(1);
    button_row->addWidget(btn_cancel_restore);
    button_row->addWidget(btn_verify);
    button_row->addWidget(btn_restore_selection);
    button_row->addWidget(btn_restore);
    password_column->addLayout(button_row);

    auto* content_box = new QGroupBox(QStringLiteral("CONTENU DE LA SAUVEGARDE"), content);
    auto* content_column = new QVBoxLayout(content_box);
    auto* content_row = new QHBoxLayout();
    content_row->addWidget(content_summary, 1);
    content_row->addWidget(btn_check_all);
    content_row->addWidget(btn_check_none);
    content_column->addLayout(content_row);
    content_column->addWidget(content_tree, 1);

    column->addWidget(file_box);
    column->addWidget(folder_box);
    column->addWidget(password_box);
    // Only this box has a stretch factor, so spare height goes to the content list and the three
    // input boxes keep their natural size.
    column->addWidget(content_box, 1);
    // Comes after the layout is filled: a scroll area needs the content's layout in place before
    // it receives the widget. It also takes ownership of the content.
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

// The tab keeps no shown or hidden flag of its own; toggle_echo gets just the field and its
// button.
void RestoreTab::_toggle_restore_password_visibility() {
    toggle_echo(restore_password, btn_toggle_restore_pw);
}

// The base constructor has already written its general wording, so these lines replace it. They
// are needed because nothing calls refresh until a context is bound.
RestoreProgressBar::RestoreProgressBar(QWidget* parent) : ProgressMetricsBar(parent) {
    _files_title->setText(QStringLiteral("Fichiers restaurés"));
    _data_title->setText(QStringLiteral("Données restaurées"));
    progress_label->setText(QStringLiteral("Prêt à restaurer"));
    _files_value->setText(QStringLiteral("Aucun fichier restauré"));
}

// Lets the base fill the whole card, then corrects the two titles and, for a restore, the file
// figure. The base's bind_context reaches this version through the virtual call. With no context
// the base changes nothing, but the code below still runs, on a default snapshot.
void RestoreProgressBar::refresh() {
    ProgressMetricsBar::refresh();
    const OperationSnapshot s = _context ? _context->snapshot() : OperationSnapshot{};
    // The _context test keeps a card without a context in its restore wording, whatever type a
    // default snapshot holds.
    const bool verify = s.operation_type == OperationType::VERIFY && _context;
    _files_title->setText(verify ? QStringLiteral("Trames vérifiées")
                                 : QStringLiteral("Fichiers restaurés"));
    _data_title->setText(verify ? QStringLiteral("Données vérifiées")
                                : QStringLiteral("Données restaurées"));
    if (verify) return;  // the card's own figures, "Sans objet…" where none can exist
    // The cases below are ordered so that an outcome wins over a count: a restore that failed
    // after 12 files reads "Échec", not 12. While it runs, the count alone replaces the base's "12
    // / 40". With no file yet, the phase decides between the in-progress text and the idle one.
    const std::int64_t files = s.files_processed.value_or(0);
    QString text;
    if (s.phase == Phase::COMPLETED && s.success == true) {
        text = files > 0 ? group_digits(files) : QStringLiteral("Restauration terminée");
    } else if (s.phase == Phase::FAILED) {
        text = QStringLiteral("Échec");
    } else if (s.phase == Phase::CANCELLED) {
        text = QStringLiteral("Annulée");
    } else if (files > 0) {
        text = group_digits(files);
    } else if (s.phase.has_value() && *s.phase != Phase::PREPARING) {
        text = QStringLiteral("Restauration en cours…");
    } else {
        text = QStringLiteral("Aucun fichier restauré");
    }
    _files_value->setText(text);
}

// Rearranges the widgets of an existing tab into cards. The tab must not be null, as its members
// are used at once. The page stores the pointer but does not make the tab its child, so the tab's
// lifetime is up to the caller. Widgets added to the page's layouts become its children, and the
// tab's pointers to them are valid only as long as they exist.
RestorePageV2::RestorePageV2(RestoreTab* restore_tab, QWidget* parent)
    : QWidget(parent), _restore_tab(restore_tab) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(10);

    header = new HeaderV2(QStringLiteral("Restauration"),
                          QStringLiteral("Restaurez vos archives .orxh de manière contrôlée."),
                          true, this);
    layout->addWidget(header);

    form_card = new QFrame(this);
    form_card->setObjectName(QStringLiteral("FormCard"));
    // Caps the form's height, so that spare room on a tall page goes to what lies below it.
    form_card->setMaximumHeight(260);
    auto* rows = new QVBoxLayout(form_card);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(0);
    RestoreTab* tab = restore_tab;
    rows->addWidget(new GroupedRow(QStringLiteral("restore-file"),
                                   QStringLiteral("Fichier de sauvegarde"), tab->backup_edit,
                                   tab->btn_browse_backup, 32, form_card));
    rows->addWidget(new Divider(form_card));
    rows->addWidget(new GroupedRow(QStringLiteral("restore-folder"),
                                   QStringLiteral("Dossier de restauration"), tab->restore_edit,
                                   tab->btn_browse_restore, 32, form_card));
    rows->addWidget(new Divider(form_card));
    rows->addWidget(new GroupedRow(QStringLiteral("restore-password"),
                                   QStringLiteral("Mot de passe"), tab->restore_password,
                                   tab->btn_toggle_restore_pw, 32, form_card));
    layout->addWidget(form_card);

    restore_progress_card = new RestoreProgressBar(this);
    layout->addWidget(restore_progress_card);

    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    actions->setSpacing(12);
    // A widget belongs to one layout at a time, so each button leaves the tab's row before it
    // joins this one. The list gives the order from left to right, after the stretch that pushes
    // the group to the right edge. The cancel button takes no room while hidden.
    for (QPushButton* button :
         {tab->btn_cancel_restore, tab->btn_verify, tab->btn_restore_selection, tab->btn_restore}) {
        detach_from_layout(button);
        actions->addWidget(button);
    }
    layout->addLayout(actions);

    content_card = new QFrame(this);
    content_card->setObjectName(QStringLiteral("ContentCard"));
    auto* content_column = new QVBoxLayout(content_card);
    content_column->setContentsMargins(16, 12, 16, 12);
    content_column->setSpacing(8);
    auto* content_head = new QHBoxLayout();
    auto* content_title = new QLabel(QStringLiteral("Contenu de la sauvegarde"), content_card);
    content_title->setObjectName(QStringLiteral("ContentTitle"));
    content_head->addWidget(content_title);
    content_head->addSpacing(12);
    // The list type is spelled out because the pointers have different classes, from which no
    // common type would be deduced. All four leave the tab's layouts before any of them is placed
    // in the card.
    for (QWidget* widget : std::initializer_list<QWidget*>{tab->content_summary, tab->btn_check_all,
                                                           tab->btn_check_none, tab->content_tree})
        detach_from_layout(widget);
    content_head->addWidget(tab->content_summary, 1);
    content_head->addWidget(tab->btn_check_all);
    content_head->addWidget(tab->btn_check_none);
    content_column->addLayout(content_head);
    // The list comes from the container's clear header, read without the password.
    auto* clear_note = new QLabel(
        QStringLiteral("Liste lue dans l'en-tête de la sauvegarde : les noms, tailles et dates "
                       "des fichiers restent lisibles sans le mot de passe ; leur contenu reste "
                       "chiffré."),
        content_card);
    clear_note->setObjectName(QStringLiteral("ContentClearNote"));
    clear_note->setWordWrap(true);
    content_column->addWidget(clear_note);
    content_column->addWidget(tab->content_tree, 1);
    // Hidden explicitly, so showing the page does not reveal the card; it has to be shown by
    // itself.
    content_card->hide();
    // Hidden, the card leaves the page as before; shown, it takes the free height.
    layout->addWidget(content_card, 100);
    // Works against the card's factor of 100: while the card is visible this stretch gets about
    // one part in 101 of the spare height, and while it is hidden it takes all of it and keeps the
    // rest of the page at the top.
    layout->addStretch(1);

    // ContentSummary is the name the tab gave its label, so this sheet also styles widgets created
    // elsewhere; a rename there has to be repeated here.
    setStyleSheet(QStringLiteral(
        "QFrame#FormCard { background-color: #FFFFFF; border: 0.5px solid #D9E0EC;"
        " border-radius: 18px; }"
        "QFrame#FormCard QLineEdit { border-radius: 8px; }"
        "QFrame#FormCard QPushButton { border-radius: 8px; }"
        "QFrame#ContentCard { background-color: #FFFFFF; border: 0.5px solid #D9E0EC;"
        " border-radius: 18px; }"
        "QLabel#ContentTitle { font-size: 14px; font-weight: 700; color: #11172B; }"
        "QLabel#ContentSummary { font-size: 12px; color: #596A86; }"
        "QTreeView#ContentTree { border: none; font-size: 13px; color: #11172B;"
        " alternate-background-color: #F7F8FC; }"
        "QTreeView#ContentTree::item { padding: 4px 0px; }"
        "QTreeView#ContentTree QHeaderView::section { background-color: #FFFFFF;"
        " border: none; border-bottom: 1px solid #E9EDF5; padding: 6px 6px;"
        " font-size: 12px; font-weight: 600; color: #596A86; }"));
}

// Follows what is visible: the content card adds nothing while hidden, and once shown it raises
// the minimum by its own needs, among them the tree's 180 pixels of height.
QSize RestorePageV2::minimumSizeHint() const {
    if (layout() != nullptr) return layout()->minimumSize();
    return QWidget::minimumSizeHint();
}

}  // namespace vdr::ui
