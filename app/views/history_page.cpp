#include "views/history_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "theme/theme.hpp"
#include "views/content_tree.hpp"
#include "views/progress_metrics_bar.hpp"
#include "widgets/building_blocks.hpp"

namespace vdr::ui {
namespace {

constexpr int ROW_HEIGHT = 46;

QString row_button_look(bool primary) {
    if (primary) {
        return QStringLiteral(
                   "QPushButton { background: %1; color: #FFFFFF; border: none;"
                   " border-radius: 8px; padding: 4px 8px; font-size: 12px; font-weight: 700; }"
                   "QPushButton:hover { background: %2; }"
                   "QPushButton:disabled { background: %3; color: %4; }")
            .arg(color("primary"), color("primary_dark"), color("border_light"),
                 color("text_light"));
    }
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: 1px solid #D9D6FF;"
               " border-radius: 8px; padding: 4px 8px; font-size: 12px; font-weight: 700; }"
               "QPushButton:hover { background: #F1EFFF; }"
               "QPushButton:disabled { background: %3; color: %4; border-color: %3; }")
        .arg(QStringLiteral("#F7F5FF"), color("primary"), color("border_light"),
             color("text_light"));
}

QTableWidgetItem* cell(const QString& text, const QString& tip = {},
                       Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    item->setTextAlignment(align);
    if (!tip.isEmpty()) item->setToolTip(tip);
    return item;
}

QString file_name(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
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

    table = new QTableWidget(0, COLUMN_COUNT, card);
    table->setObjectName(QStringLiteral("HistoryTable"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Date"), QStringLiteral("Source"), QStringLiteral("Sauvegarde"),
         QStringLiteral("Taille"), QStringLiteral("Fichiers"), QStringLiteral("État"), QString()});
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setMinimumHeight(260);
    QHeaderView* h = table->horizontalHeader();
    h->setMinimumSectionSize(40);
    h->setHighlightSections(false);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const struct {
        Column column;
        int width;  // 0: shares what is left
    } widths[] = {{DATE, 134}, {SOURCE, 0}, {CONTAINER, 0}, {SIZE, 80},
                  {FILES, 64}, {STATE, 92}, {ACTIONS, 206}};
    for (const auto& w : widths) {
        if (w.width == 0) {
            h->setSectionResizeMode(w.column, QHeaderView::Stretch);
        } else {
            h->setSectionResizeMode(w.column, QHeaderView::Fixed);
            h->resizeSection(w.column, w.width);
        }
    }
    card_layout->addWidget(table, 1);

    empty_label =
        new QLabel(QStringLiteral("Aucune sauvegarde enregistrée pour l'instant. Chaque sauvegarde "
                                  "terminée apparaîtra ici."),
                   card);
    empty_label->setObjectName(QStringLiteral("HistoryEmpty"));
    empty_label->setWordWrap(true);
    empty_label->setAlignment(Qt::AlignCenter);
    card_layout->addWidget(empty_label);

    layout->addWidget(card, 1);

    setStyleSheet(
        QStringLiteral(
            "QFrame#HistoryCard { background: %1; border: 1px solid %2; border-radius: 18px; }"
            "QLabel#HistoryCount { color: %3; font-size: 12px; font-weight: 700;"
            " background: transparent; border: none; }"
            "QLabel#HistoryEmpty { color: %4; font-size: 13px; padding: 28px;"
            " background: transparent; border: none; }"
            "QTableWidget#HistoryTable { background: transparent; border: none; color: %5;"
            " font-size: 12px; }"
            "QTableWidget#HistoryTable::item { border-bottom: 1px solid %6; padding: 0 6px; }"
            "QTableWidget#HistoryTable QHeaderView { background: transparent; border: none; }"
            "QTableWidget#HistoryTable QTableCornerButton::section { background: transparent;"
            " border: none; }"
            "QTableWidget#HistoryTable QHeaderView::section { background: transparent;"
            " color: %4; border: none; border-bottom: 1px solid %2; font-size: 11px;"
            " font-weight: 700; padding: 6px; }")
            .arg(color("bg_card"), color("border"), color("text_muted"), color("text_light"),
                 color("text_dark"), color("border_light")));
    set_entries({});
}

void HistoryPage::set_entries(std::vector<HistoryEntry> entries) {
    _entries = std::move(entries);
    table->clearContents();
    table->setRowCount(static_cast<int>(_entries.size()));
    for (int row = 0; row < static_cast<int>(_entries.size()); ++row) {
        const HistoryEntry& e = _entries[static_cast<std::size_t>(row)];
        table->setItem(row, DATE, cell(display_date(e.timestamp), e.timestamp));
        // Paths as the journal shows them: bidi overrides and invisible characters escaped.
        const QString source = safe_display_name(e.source.toStdString());
        const QString container = safe_display_name(e.container.toStdString());
        table->setItem(row, SOURCE, cell(source, source));
        table->setItem(row, CONTAINER,
                       cell(safe_display_name(file_name(e.container).toStdString()), container));
        table->setItem(row, SIZE,
                       cell(readable_size(static_cast<double>(e.size)), {},
                            Qt::AlignRight | Qt::AlignVCenter));
        table->setItem(row, FILES,
                       cell(QString::number(e.files), {}, Qt::AlignRight | Qt::AlignVCenter));
        QTableWidgetItem* state =
            cell(e.exists ? QStringLiteral("Présente") : QStringLiteral("Introuvable"),
                 e.exists ? QString()
                          : QStringLiteral("Le fichier n'est plus à cet "
                                           "emplacement"));
        state->setForeground(QColor(e.exists ? color("success") : color("warning")));
        table->setItem(row, STATE, state);

        auto* actions = new QWidget(table);
        auto* row_layout = new QHBoxLayout(actions);
        row_layout->setContentsMargins(4, 6, 4, 6);
        row_layout->setSpacing(6);
        auto* verify = new QPushButton(QStringLiteral("Vérifier"), actions);
        verify->setObjectName(QStringLiteral("HistoryVerify"));
        auto* restore = new QPushButton(QStringLiteral("Restaurer…"), actions);
        restore->setObjectName(QStringLiteral("HistoryRestore"));
        verify->setStyleSheet(row_button_look(false));
        restore->setStyleSheet(row_button_look(true));
        for (QPushButton* b : {verify, restore}) {
            b->setCursor(Qt::PointingHandCursor);
            b->ensurePolished();
            b->setMinimumWidth(b->sizeHint().width());  // the whole text, never cut
            b->setEnabled(e.exists);
            row_layout->addWidget(b);
        }
        connect(verify, &QPushButton::clicked, this, [this, row] { emit verify_requested(row); });
        connect(restore, &QPushButton::clicked, this, [this, row] { emit restore_requested(row); });
        table->setCellWidget(row, ACTIONS, actions);
    }
    const auto n = static_cast<qsizetype>(_entries.size());
    count_label->setText(n == 0   ? QStringLiteral("Aucune sauvegarde enregistrée")
                         : n == 1 ? QStringLiteral("1 sauvegarde enregistrée")
                                  : QStringLiteral("%1 sauvegardes enregistrées").arg(n));
    table->setVisible(n > 0);
    empty_label->setVisible(n == 0);
}

QPushButton* HistoryPage::action_button(int row, int which) const {
    if (row < 0 || row >= table->rowCount()) return nullptr;
    QWidget* actions = table->cellWidget(row, ACTIONS);
    if (actions == nullptr) return nullptr;
    return actions->findChild<QPushButton*>(which == 0 ? QStringLiteral("HistoryVerify")
                                                       : QStringLiteral("HistoryRestore"));
}

QPushButton* HistoryPage::verify_button(int row) const {
    return action_button(row, 0);
}

QPushButton* HistoryPage::restore_button(int row) const {
    return action_button(row, 1);
}

QSize HistoryPage::minimumSizeHint() const {
    if (layout() != nullptr) return layout()->minimumSize();
    return QWidget::minimumSizeHint();
}

}  // namespace vdr::ui
