/*
 * Builds the page's widgets once, then mirrors the model and the loading flag in them. Entries go
 * in through set_entries, which fills the model and ends the loading state; that rewrites the
 * count, swaps the table with the empty notice and works out again which actions are usable. A
 * click or an activated row goes out as a signal carrying a row number, and the page does no file
 * work itself. The loading flag and the table's selection are the shared state, and sync_actions
 * turns both into enabled or disabled buttons.
 */
#include "views/history_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "theme/theme.hpp"
#include "views/content_tree.hpp"
#include "views/progress_metrics_bar.hpp"
#include "widgets/building_blocks.hpp"

namespace vdr::ui {
namespace {

constexpr int ROW_HEIGHT = 46;

// The multi-argument arg() fills its markers in one pass, so a marker may occur twice: in the
// plain look %2 is both the text and the focus border, %3 the disabled fill and its border.
QString row_button_look(bool primary) {
    if (primary) {
        return QStringLiteral(
                   "QPushButton { background: %1; color: #FFFFFF; border: none;"
                   " border-radius: 8px; padding: 4px 8px; font-size: 12px; font-weight: 700; }"
                   "QPushButton:hover { background: %2; }"
                   "QPushButton:disabled { background: %3; color: %4; }"
                   "QPushButton:focus { border: 2px solid #11172B; }")
            .arg(color("primary"), color("primary_dark"), color("border_light"),
                 color("text_light"));
    }
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: 1px solid #D9D6FF;"
               " border-radius: 8px; padding: 4px 8px; font-size: 12px; font-weight: 700; }"
               "QPushButton:hover { background: #F1EFFF; }"
               "QPushButton:disabled { background: %3; color: %4; border-color: %3; }"
               "QPushButton:focus { border: 2px solid %2; }")
        .arg(QStringLiteral("#F7F5FF"), color("primary"), color("border_light"),
             color("text_light"));
}

}  // namespace

HistoryPage::HistoryPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("HistoryPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(10);

    header = new HeaderV2(
        QStringLiteral("Historique"),
        QStringLiteral("Les sauvegardes enregistrées, de la plus récente à la plus ancienne."),
        false, this);
    layout->addWidget(header);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("HistoryCard"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(16, 12, 16, 12);
    card_layout->setSpacing(8);

    auto* top = new QHBoxLayout();
    count_label = new QLabel(card);
    count_label->setObjectName(QStringLiteral("HistoryCount"));
    top->addWidget(count_label, 1);
    btn_refresh = new QPushButton(QStringLiteral("Actualiser"), card);
    btn_refresh->setObjectName(QStringLiteral("HistoryRefresh"));
    btn_refresh->setCursor(Qt::PointingHandCursor);
    btn_refresh->setStyleSheet(row_button_look(false));
    connect(btn_refresh, &QPushButton::clicked, this, [this] { emit refresh_requested(); });
    top->addWidget(btn_refresh);
    card_layout->addLayout(top);

    model = new HistoryModel(this);
    // The view does not own its model, hence the page as the model's parent. setModel also creates
    // the selection model and the header sections, so the column widths and the selectionModel()
    // connection below must come after it.
    table = new QTableView(card);
    table->setObjectName(QStringLiteral("HistoryTable"));
    table->setModel(model);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(false);
    table->setWordWrap(false);
    // With wrapping off, a text too long for its cell loses its middle and keeps its start and
    // end.
    table->setTextElideMode(Qt::ElideMiddle);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setMinimumHeight(260);
    QHeaderView* h = table->horizontalHeader();
    h->setMinimumSectionSize(40);
    h->setHighlightSections(false);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // With no horizontal scroll bar the columns have to fit the view. The fixed ones take 134 + 80
    // + 64 + 92 = 370 pixels and the two stretched ones share the rest: in a view 1000 wide, 315
    // each.
    const struct {
        int column;
        int width;  // 0: shares what is left
    } widths[] = {{DATE, 134}, {SOURCE, 0}, {CONTAINER, 0}, {SIZE, 80}, {FILES, 64}, {STATE, 92}};
    for (const auto& w : widths) {
        if (w.width == 0) {
            h->setSectionResizeMode(w.column, QHeaderView::Stretch);
        } else {
            h->setSectionResizeMode(w.column, QHeaderView::Fixed);
            h->resizeSection(w.column, w.width);
        }
    }
    card_layout->addWidget(table, 1);

    // The actions on the selected record.
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    const auto action = [card](const QString& text, const char* name, bool primary) {
        auto* b = new QPushButton(text, card);
        b->setObjectName(QString::fromLatin1(name));
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(row_button_look(primary));
        return b;
    };
    btn_verify = action(QStringLiteral("Vérifier"), "HistoryVerify", false);
    btn_restore = action(QStringLiteral("Restaurer…"), "HistoryRestore", true);
    btn_forget = action(QStringLiteral("Oublier cette entrée"), "HistoryForget", false);
    btn_delete = action(QStringLiteral("Supprimer le conteneur…"), "HistoryDelete", false);
    btn_forget->setToolTip(
        QStringLiteral("Retire l'entrée de l'historique ; le conteneur reste où il est."));
    btn_delete->setToolTip(
        QStringLiteral("Supprime le fichier de sauvegarde, puis retire son entrée."));
    actions->addWidget(btn_verify);
    actions->addWidget(btn_restore);
    actions->addStretch(1);
    actions->addWidget(btn_forget);
    actions->addWidget(btn_delete);
    card_layout->addLayout(actions);
    // Makes the click handler for one row signal. The row is read at the click, not when
    // connecting, and nothing is emitted without a selection. The member pointer is captured by
    // value, so the handler outlives this helper.
    const auto requested = [this](void (HistoryPage::*signal)(int)) {
        return [this, signal] {
            const int row = selected_row();
            if (row >= 0) emit(this->*signal)(row);
        };
    };
    connect(btn_verify, &QPushButton::clicked, this, requested(&HistoryPage::verify_requested));
    connect(btn_restore, &QPushButton::clicked, this, requested(&HistoryPage::restore_requested));
    connect(btn_forget, &QPushButton::clicked, this, requested(&HistoryPage::forget_requested));
    connect(btn_delete, &QPushButton::clicked, this, requested(&HistoryPage::delete_requested));
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { sync_actions(); });
    // A model reset clears the selection without emitting selectionChanged, so without this
    // connection the buttons could stay enabled for a row that is gone.
    connect(model, &QAbstractItemModel::modelReset, this, [this] { sync_actions(); });
    // Double-click or Return on a row: its restore.
    connect(table, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        // Activation comes from the table and not from btn_restore, so the button's disabled state
        // does not stop it; the conditions of sync_actions are tested again here.
        const HistoryEntry* e = model->entry(index.row());
        if (e != nullptr && e->exists && !_loading) emit restore_requested(index.row());
    });

    empty_label =
        new QLabel(QStringLiteral("Aucune sauvegarde enregistrée pour l'instant. Chaque sauvegarde "
                                  "terminée apparaîtra ici."),
                   card);
    empty_label->setObjectName(QStringLiteral("HistoryEmpty"));
    empty_label->setWordWrap(true);
    empty_label->setAlignment(Qt::AlignCenter);
    card_layout->addWidget(empty_label);

    layout->addWidget(card, 1);

    // The rules select by object name, so a widget renamed above silently loses its look. The
    // buttons carry their own style sheets, which win over this one.
    setStyleSheet(
        QStringLiteral(
            "QFrame#HistoryCard { background: %1; border: 1px solid %2; border-radius: 18px; }"
            "QLabel#HistoryCount { color: %3; font-size: 12px; font-weight: 700;"
            " background: transparent; border: none; }"
            "QLabel#HistoryEmpty { color: %4; font-size: 13px; padding: 28px;"
            " background: transparent; border: none; }"
            "QTableView#HistoryTable { background: transparent; border: none; color: %5;"
            " font-size: 12px; }"
            "QTableView#HistoryTable::item { border-bottom: 1px solid %6; padding: 0 6px; }"
            "QTableView#HistoryTable::item:selected { background: #F1EFFF; color: %5; }"
            "QTableView#HistoryTable QHeaderView { background: transparent; border: none; }"
            "QTableView#HistoryTable QTableCornerButton::section { background: transparent;"
            " border: none; }"
            "QTableView#HistoryTable QHeaderView::section { background: transparent;"
            " color: %4; border: none; border-bottom: 1px solid %2; font-size: 11px;"
            " font-weight: 700; padding: 6px; }")
            .arg(color("bg_card"), color("border"), color("text_muted"), color("text_light"),
                 color("text_dark"), color("border_light")));
    // Must stay last: it reaches the labels, the table and every button through set_loading. It
    // gives the page its first state, with the empty notice shown and the four record actions
    // disabled.
    set_entries({});
}

// The model is filled before the loading state ends, because the count is taken from it. Rows are
// positions in the current list, so a row number kept from before this call may now name another
// record.
void HistoryPage::set_entries(std::vector<HistoryEntry> entries) {
    model->set_entries(std::move(entries));
    set_loading(false);
}

void HistoryPage::set_loading(bool loading) {
    // Set before sync_actions, which reads it. During loading only the count text changes: the
    // table or the empty notice stays as it was, and ending the loading without new entries brings
    // the old count back.
    _loading = loading;
    if (loading)
        count_label->setText(QStringLiteral("Lecture de l'historique…"));
    else
        show_count();
    btn_refresh->setEnabled(!loading);
    sync_actions();
}

void HistoryPage::show_count() {
    // Counts the entries and not rowCount(), which covers just the rows fetched so far.
    const auto n = static_cast<qsizetype>(model->entries().size());
    count_label->setText(n == 0   ? QStringLiteral("Aucune sauvegarde enregistrée")
                         : n == 1 ? QStringLiteral("1 sauvegarde enregistrée")
                                  : QStringLiteral("%1 sauvegardes enregistrées")
                                        .arg(QLocale(QLocale::French, QLocale::France)
                                                 .toString(static_cast<qlonglong>(n))));
    table->setVisible(n > 0);
    empty_label->setVisible(n == 0);
}

int HistoryPage::selected_row() const {
    // Single selection leaves at most one row here, so the first is the whole answer.
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Rows are fetched on demand, so a row further down is loaded before it is selected: for row 250
// with 100 rows present, fetching goes on until rowCount() passes 250 or nothing is left. A row
// past the end therefore loads everything, then clears the selection; a negative one clears it at
// once.
void HistoryPage::select_row(int row) {
    while (row >= model->rowCount() && model->canFetchMore({})) model->fetchMore({});
    if (row < 0 || row >= model->rowCount()) {
        table->clearSelection();
        return;
    }
    table->selectRow(row);
}

// Reads the display role through the model, so it gives what the table shows; an invalid index
// gives an empty string.
QString HistoryPage::cell_text(int row, int column) const {
    return model->index(row, column).data().toString();
}

// Without a selection the row is -1 and the null entry disables all four actions. Forgetting needs
// just the record, the other three also its container: a record whose container is gone keeps only
// btn_forget. The usable test comes first in each condition and keeps a null entry from being
// read.
void HistoryPage::sync_actions() {
    const HistoryEntry* e = model->entry(selected_row());
    const bool usable = e != nullptr && !_loading;
    btn_verify->setEnabled(usable && e->exists);
    btn_restore->setEnabled(usable && e->exists);
    btn_forget->setEnabled(usable);
    btn_delete->setEnabled(usable && e->exists);
}

// The layout's minimum leaves hidden widgets out, so the table's 260 pixels count only while there
// are rows to show.
QSize HistoryPage::minimumSizeHint() const {
    if (layout() != nullptr) return layout()->minimumSize();
    return QWidget::minimumSizeHint();
}

}  // namespace vdr::ui
