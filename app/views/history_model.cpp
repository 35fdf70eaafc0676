/*
 * Presents the backup records as a flat, read-only table that grows as the view asks for more. All
 * records are held from the start, but _shown limits what the view knows of: set_entries opens the
 * first page, and fetchMore raises the limit until every record is out. Row lookups go through
 * entry(), which obeys the same limit. Cells are formatted on demand in data(), where the tooltip
 * often carries the fuller form of the text.
 */
#include "views/history_model.hpp"

#include <QColor>
#include <algorithm>

#include "theme/theme.hpp"
#include "views/content_tree.hpp"
#include "views/progress_metrics_bar.hpp"

namespace vdr::ui {
namespace {

// A path without a slash is returned whole.
QString file_name(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
}

}  // namespace

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

// The first page is set inside the reset, so the view never sees the old row count with new
// records. With 450 records the view gets 200 rows, then 400, then 450.
void HistoryModel::set_entries(std::vector<HistoryEntry> entries) {
    beginResetModel();
    _entries = std::move(entries);
    _shown = std::min(static_cast<int>(_entries.size()), PAGE_ROWS);
    endResetModel();
}

// Bounded by _shown, not by the number of records: one not yet fetched gives null. The pointer is
// good until set_entries replaces the records.
const HistoryEntry* HistoryModel::entry(int row) const {
    if (row < 0 || row >= _shown) return nullptr;
    return &_entries[static_cast<std::size_t>(row)];
}

// Rows have no children, so any valid parent has none to report.
int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : _shown;
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && _shown < static_cast<int>(_entries.size());
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    const int more = std::min(PAGE_ROWS, static_cast<int>(_entries.size()) - _shown);
    // The last row is inclusive, hence the -1: going from 200 to 400 announces rows 200 to 399.
    // The call must come before _shown changes, as Qt requires.
    beginInsertRows(QModelIndex(), _shown, _shown + more - 1);
    _shown += more;
    endInsertRows();
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case DATE:
            return QStringLiteral("Date");
        case SOURCE:
            return QStringLiteral("Source");
        case CONTAINER:
            return QStringLiteral("Sauvegarde");
        case SIZE:
            return QStringLiteral("Taille");
        case FILES:
            return QStringLiteral("Fichiers");
        case STATE:
            return QStringLiteral("État");
        default:
            return {};
    }
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    // From here on a null entry covers both an invalid index and a row outside those shown.
    const HistoryEntry* e = index.isValid() ? entry(index.row()) : nullptr;
    if (e == nullptr) return {};
    const int column = index.column();
    if (role == Qt::TextAlignmentRole) {
        const bool right = column == SIZE || column == FILES;
        return QVariant::fromValue(Qt::Alignment(right ? Qt::AlignRight | Qt::AlignVCenter
                                                       : Qt::AlignLeft | Qt::AlignVCenter));
    }
    // Only the state column is coloured; the others fall through to the next test and keep the
    // view's default.
    if (role == Qt::ForegroundRole && column == STATE)
        return QColor(e->exists ? color("success") : color("warning"));
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    const bool tip = role == Qt::ToolTipRole;
    // Paths as the journal shows them: bidi overrides and invisible characters escaped.
    switch (column) {
        case DATE:
            // The cell shows a formatted date, the tooltip the timestamp as recorded.
            return tip ? e->timestamp : display_date(e->timestamp);
        case SOURCE:
            return safe_display_name(e->source.toStdString());
        case CONTAINER:
            // The cell keeps the file name alone and the tooltip gives the whole path, both
            // escaped.
            return tip ? safe_display_name(e->container.toStdString())
                       : safe_display_name(file_name(e->container).toStdString());
        case SIZE:
            return tip ? QVariant() : readable_size(static_cast<double>(e->size));
        case FILES:
            return tip ? QVariant() : QString::number(e->files);
        case STATE:
            // Only a missing backup has a tooltip here, to explain the word in the cell.
            if (tip)
                return e->exists ? QVariant()
                                 : QStringLiteral("Le fichier n'est plus à cet emplacement");
            return e->exists ? QStringLiteral("Présente") : QStringLiteral("Introuvable");
        default:
            return {};
    }
}

}  // namespace vdr::ui
