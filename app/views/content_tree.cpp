/*
 * Turns the member list of a backup into a three-column tree of check boxes, and turns the boxes
 * back into a short list of paths. The model shares a read-only ContentIndex and keeps two arrays
 * beside it, indexed by node id, with the files and bytes checked at or below each node; every
 * check state and total is derived from them. A click reaches setData, then set_checked, which
 * rewrites the subtree and sums the folders above again. The model then signals the change, and
 * the view passes it on with fresh totals. Names go through safe_display_name before they are
 * shown, while paths handed back keep their raw bytes.
 */
#include "views/content_tree.hpp"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <limits>
#include <utility>

namespace vdr::ui {
namespace {

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::pair<std::size_t, char32_t> utf8_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, b0};
    std::size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this length; a lower result is an overlong form. Bytes C0 AF
    // decode to 0x2F, below 0x80, and are refused.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    // A sequence cut short by the end of the string is refused here, before the loop reads past
    // it.
    if (i + len > s.size()) return {0, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits: E2 80 AE gives 0x2, then 0x80, then 0x202E.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {len, cp};
}

// Code points that safe_display_name must escape: printed as they are, they would vanish or change
// the order in which the name reads. All lie below 0x10000, so four hex digits are enough for
// them.
bool hidden_or_control(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) ||  // C0, DEL, C1
           cp == 0x200E || cp == 0x200F ||                          // LRM, RLM
           (cp >= 0x202A && cp <= 0x202E) ||                        // embeddings, overrides
           (cp >= 0x2066 && cp <= 0x2069) ||                        // isolates
           cp == 0x061C || cp == 0xFEFF;                            // ALM, BOM
}

// Divides by 1024 until the value is below 1024 or the last unit is reached. One decimal is kept
// under 10: 1536 gives "1,5 Ko" and 10240 gives "10 Ko". Plain bytes are printed from the integer,
// without decimals.
QString size_text(std::int64_t n) {
    if (n < 0) return QStringLiteral("?");
    static constexpr const char* units[] = {"o", "Ko", "Mo", "Go", "To"};
    auto value = static_cast<double>(n);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    const QLocale french(QLocale::French, QLocale::France);
    const QString number =
        unit == 0 ? french.toString(n) : french.toString(value, 'f', value < 10.0 ? 1 : 0);
    // U+202F is a narrow no-break space, so the number and its unit stay on one line.
    return number + QChar(0x202F) + QLatin1String(units[unit]);
}

// Zero stands for no date and leaves the cell empty; other values are shown in local time.
QString time_text(std::int64_t mtime) {
    if (mtime == 0) return {};
    return QDateTime::fromSecsSinceEpoch(mtime).toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

// The length is passed explicitly, so a zero byte inside the path does not cut it short.
QByteArray bytes_of(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// The level above the roots: children_of answers it with the roots, an invalid QModelIndex maps to
// it, and the climb through parents ends on it.
constexpr std::int32_t NO_NODE = -1;

}  // namespace

// Walks the bytes one sequence at a time, and each pass moves forward by at least one byte.
QString safe_display_name(std::string_view raw) {
    QString out;
    out.reserve(static_cast<qsizetype>(raw.size()));
    for (std::size_t i = 0; i < raw.size();) {
        const auto [len, cp] = utf8_at(raw, i);
        if (len == 0) {
            // Only one byte is consumed, so decoding resumes at the very next one: E2 41 becomes
            // "\xe2" followed by "A".
            out += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(raw[i]), 2, 16,
                                               QLatin1Char('0'));
            ++i;
            continue;
        }
        if (hidden_or_control(cp)) {
            if (cp < 0x100)
                out += QStringLiteral("\\x%1").arg(static_cast<uint>(cp), 2, 16, QLatin1Char('0'));
            else
                out += QStringLiteral("\\u%1").arg(static_cast<uint>(cp), 4, 16, QLatin1Char('0'));
        } else if (cp == U'\\') {
            // Doubled, so that a name really containing the characters \x1b cannot be mistaken for
            // an escaped control character.
            out += QStringLiteral("\\\\");
        } else {
            out += QString::fromUcs4(&cp, 1);
        }
        i += len;
    }
    return out;
}

// ---- ContentModel

ContentModel::ContentModel(QObject* parent) : QAbstractItemModel(parent) {}

// Copying each node's own totals into the arrays is what makes everything checked. The arrays are
// resized inside the reset, so no view reads them against the wrong index. A null index leaves an
// empty model.
void ContentModel::set_index(std::shared_ptr<const ContentIndex> index) {
    beginResetModel();
    _index = std::move(index);
    const std::size_t n = _index ? _index->nodes.size() : 0;
    _checked_files.assign(n, 0);
    _checked_bytes.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        _checked_files[i] = _index->nodes[i].files;
        _checked_bytes[i] = _index->nodes[i].bytes;
    }
    endResetModel();
    // Sent after the reset has ended, so listeners that query the model find the new content.
    emit checks_changed();
}

// Returns a reference, hence the static empty vector when there is no index. Apart from NO_NODE,
// `node` must be a valid id: it is not checked here.
const std::vector<std::int32_t>& ContentModel::children_of(std::int32_t node) const {
    static const std::vector<std::int32_t> none;
    if (!_index) return none;
    if (node == NO_NODE) return _index->roots;
    return _index->nodes[static_cast<std::size_t>(node)].children;
}

// Derived by comparing counts, never stored: 2 files checked out of 3 is partial. The zero test
// comes first, so a node holding no files reads as unchecked.
Qt::CheckState ContentModel::state(std::int32_t node) const {
    const auto i = static_cast<std::size_t>(node);
    if (_checked_files[i] == 0) return Qt::Unchecked;
    return _checked_files[i] == _index->nodes[i].files ? Qt::Checked : Qt::PartiallyChecked;
}

// The roots are enough, since each one's count already covers everything below it.
std::uint64_t ContentModel::checked_files() const {
    std::uint64_t files = 0;
    if (_index)
        for (std::int32_t r : _index->roots) files += _checked_files[static_cast<std::size_t>(r)];
    return files;
}

std::int64_t ContentModel::checked_bytes() const {
    // Sizes come from a clear header anyone may have written: the total stops at the
    // largest figure instead of wrapping to a negative one.
    std::int64_t bytes = 0;
    if (_index)
        for (std::int32_t r : _index->roots)
            bytes = saturating_add(bytes, _checked_bytes[static_cast<std::size_t>(r)]);
    return bytes;
}

// Announces all direct children of a folder with a single signal over their range. A folder
// without children must leave early, as its last row would be -1.
void ContentModel::refresh_rows(std::int32_t folder) {
    const auto& kids = children_of(folder);
    if (kids.empty()) return;
    const QModelIndex parent = folder == NO_NODE ? QModelIndex() : index_of(folder);
    emit dataChanged(index(0, 0, parent), index(static_cast<int>(kids.size()) - 1, 0, parent),
                     {Qt::CheckStateRole});
}

// Works in three steps: store the new counts downwards, sum the ancestors upwards, then signal the
// node and its ancestors. An id outside the index is ignored.
void ContentModel::set_checked(std::int32_t node, bool checked) {
    if (!_index || node < 0 || static_cast<std::size_t>(node) >= _index->nodes.size()) return;
    // Everything below `node` once, without recursion (a deep tree cannot exhaust the
    // stack): linear in what the folder holds.
    std::vector<std::int32_t> pending{node};
    while (!pending.empty()) {
        const auto i = static_cast<std::size_t>(pending.back());
        pending.pop_back();
        const ContentNode& n = _index->nodes[i];
        // A folder takes its full total at once, without waiting for its children to be visited.
        _checked_files[i] = checked ? n.files : 0;
        _checked_bytes[i] = checked ? n.bytes : 0;
        if (n.folder) {
            refresh_rows(static_cast<std::int32_t>(i));
            pending.insert(pending.end(), n.children.begin(), n.children.end());
        }
    }
    // Each folder above sums its children again.
    for (std::int32_t p = _index->nodes[static_cast<std::size_t>(node)].parent; p != NO_NODE;
         p = _index->nodes[static_cast<std::size_t>(p)].parent) {
        // The climb starts at the nearest parent, so each child's count is already right when its
        // folder adds it up. Only direct children are read: with counts 1, 1 and 0 the folder gets
        // 2.
        std::uint64_t files = 0;
        std::int64_t bytes = 0;
        for (std::int32_t c : _index->nodes[static_cast<std::size_t>(p)].children) {
            files += _checked_files[static_cast<std::size_t>(c)];
            bytes = saturating_add(bytes, _checked_bytes[static_cast<std::size_t>(c)]);
        }
        _checked_files[static_cast<std::size_t>(p)] = files;
        _checked_bytes[static_cast<std::size_t>(p)] = bytes;
    }
    // The rows below were signalled by refresh_rows; the node and its ancestors are signalled once
    // their sums are stored, because a view may read the state straight away.
    const QModelIndex at = index_of(node);
    emit dataChanged(at, at, {Qt::CheckStateRole});
    for (std::int32_t p = _index->nodes[static_cast<std::size_t>(node)].parent; p != NO_NODE;
         p = _index->nodes[static_cast<std::size_t>(p)].parent) {
        const QModelIndex up = index_of(p);
        emit dataChanged(up, up, {Qt::CheckStateRole});
    }
    // Sent once per call however many nodes changed, so the totals are reported once.
    emit checks_changed();
}

// A flat pass is enough here: every node gets its own full total or zero, so no folder needs
// summing again.
void ContentModel::set_all_checked(bool checked) {
    if (!_index) return;
    for (std::size_t i = 0; i < _index->nodes.size(); ++i) {
        _checked_files[i] = checked ? _index->nodes[i].files : 0;
        _checked_bytes[i] = checked ? _index->nodes[i].bytes : 0;
    }
    // The rows shown take their new state; no row is made for it.
    emit layoutChanged();
    emit checks_changed();
}

// Walks down only into partly checked folders. If a folder holds x, y and z and only z is
// unchecked, the result is the paths of x and y; with all three checked it is the folder's path
// alone.
std::vector<std::string> ContentModel::selected_paths() const {
    std::vector<std::string> out;
    if (!_index) return out;
    // Pushed in reverse because the stack pops from its end; paths therefore come out in the
    // tree's order.
    std::vector<std::int32_t> pending(_index->roots.rbegin(), _index->roots.rend());
    while (!pending.empty()) {
        const std::int32_t id = pending.back();
        pending.pop_back();
        const Qt::CheckState st = state(id);
        // Nothing below an unchecked node is checked, so the whole branch is dropped.
        if (st == Qt::Unchecked) continue;
        const ContentNode& n = _index->nodes[static_cast<std::size_t>(id)];
        if (!n.folder || st == Qt::Checked) {
            out.push_back(n.path);
            continue;
        }
        pending.insert(pending.end(), n.children.rbegin(), n.children.rend());
    }
    return out;
}

// The node id travels in the index's internal id, so going back from an index to its node needs no
// search.
QModelIndex ContentModel::index_of(std::int32_t node) const {
    if (!_index || node < 0) return {};
    return createIndex(_index->nodes[static_cast<std::size_t>(node)].row, 0,
                       static_cast<quintptr>(node));
}

// Every column of a row carries the same id, so this works for a cell in any of them. An invalid
// index gives NO_NODE, which children_of reads as the roots.
std::int32_t ContentModel::node_of(const QModelIndex& index) const {
    return index.isValid() ? static_cast<std::int32_t>(index.internalId()) : NO_NODE;
}

QModelIndex ContentModel::index(int row, int column, const QModelIndex& parent) const {
    const auto& kids = children_of(node_of(parent));
    if (row < 0 || row >= static_cast<int>(kids.size()) || column < 0 || column >= 3) return {};
    return createIndex(row, column, static_cast<quintptr>(kids[static_cast<std::size_t>(row)]));
}

// A root has NO_NODE as its parent, which index_of turns into an invalid index, as Qt expects for
// top-level rows.
QModelIndex ContentModel::parent(const QModelIndex& child) const {
    const std::int32_t node = node_of(child);
    if (node == NO_NODE) return {};
    return index_of(_index->nodes[static_cast<std::size_t>(node)].parent);
}

// Only the first column has children, following Qt's convention for tree models.
int ContentModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0) return 0;
    return static_cast<int>(children_of(node_of(parent)).size());
}

int ContentModel::columnCount(const QModelIndex&) const {
    return 3;
}

// The box belongs to the first column alone. Its partial state is computed by state(), not by Qt's
// automatic tristate flag.
Qt::ItemFlags ContentModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == 0) f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant ContentModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case 0:
            return QStringLiteral("Nom");
        case 1:
            return QStringLiteral("Taille");
        case 2:
            return QStringLiteral("Modifié le");
        default:
            return {};
    }
}

QVariant ContentModel::data(const QModelIndex& index, int role) const {
    const std::int32_t id = node_of(index);
    if (id == NO_NODE) return {};
    const ContentNode& n = _index->nodes[static_cast<std::size_t>(id)];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
            // A folder with an empty name is shown as "/" so that its row is not blank.
            if (column == 0)
                return n.folder && n.name.empty() ? QStringLiteral("/") : safe_display_name(n.name);
            if (n.folder) return {};
            if (column == 1) return size_text(n.size);
            return time_text(n.mtime);
        case Qt::ToolTipRole:
            // The full path is escaped like the name, since a tooltip displays it too.
            return column == 0 && !n.folder ? QVariant(safe_display_name(n.path)) : QVariant();
        case Qt::CheckStateRole:
            // An invalid value in the other columns keeps the view from drawing a box there.
            return column == 0 ? QVariant(static_cast<int>(state(id))) : QVariant();
        case Qt::TextAlignmentRole:
            return column == 1 ? QVariant(static_cast<int>(Qt::AlignRight | Qt::AlignVCenter))
                               : QVariant();
        case PathRole:
            // Raw bytes, unescaped: this identifies the member and is not meant for display.
            return bytes_of(n.path);
        case FolderRole:
            return n.folder;
        case Qt::UserRole:
            // The exact byte count behind the rounded text of the size column.
            return column == 1 ? QVariant(static_cast<qlonglong>(n.size)) : QVariant();
        default:
            return {};
    }
}

// Emits nothing itself: set_checked sends dataChanged for the cell and for the others it affects.
bool ContentModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || index.column() != 0) return false;
    const std::int32_t id = node_of(index);
    if (id == NO_NODE) return false;
    // A partly checked folder clicked becomes checked, as a box of two states does.
    set_checked(id, value.toInt() != Qt::Unchecked);
    return true;
}

// ---- ContentTree

ContentTree::ContentTree(QWidget* parent) : QTreeView(parent) {
    setObjectName(QStringLiteral("ContentTree"));
    // Parented to the view, so Qt deletes the model with it.
    _model = new ContentModel(this);
    setModel(_model);
    header()->setSectionResizeMode(0, QHeaderView::Stretch);
    header()->setSectionResizeMode(1, QHeaderView::Interactive);
    header()->setSectionResizeMode(2, QHeaderView::Interactive);
    header()->resizeSection(1, 90);
    header()->resizeSection(2, 130);
    // Otherwise the last column would also stretch and compete with the name column for the spare
    // width.
    header()->setStretchLastSection(false);
    // Lets the view measure one row instead of all of them, which matters for a large backup.
    setUniformRowHeights(true);
    setAlternatingRowColors(true);
    connect(_model, &ContentModel::checks_changed, this,
            [this] { emit selection_changed(checked_files(), checked_bytes()); });
}

void ContentTree::set_entries(const std::vector<ContentEntry>& entries) {
    set_index(ContentIndex::build(entries));
}

void ContentTree::set_index(std::shared_ptr<const ContentIndex> index) {
    _model->set_index(std::move(index));
    // A single root is opened at once, so the user sees more than one closed line.
    if (_model->rowCount() == 1) expand(_model->index(0, 0));
}

void ContentTree::set_all_checked(bool checked) {
    _model->set_all_checked(checked);
}

std::vector<std::string> ContentTree::selected_paths() const {
    return _model->selected_paths();
}

std::uint64_t ContentTree::total_files() const {
    return _model->content() != nullptr ? _model->content()->total_files : 0;
}

// The test above zero keeps an empty tree, where 0 equals 0, from counting as fully checked.
bool ContentTree::everything_checked() const {
    return total_files() > 0 && checked_files() == total_files();
}

// Matches one component per pass: "a/b" looks for "a" among the roots, then "b" among its
// children. A leading slash gives an empty first component, which only a folder with an empty name
// can match.
QModelIndex ContentTree::index_for(std::string_view path) const {
    const ContentIndex* index = _model->content();
    if (index == nullptr) return {};
    // Down the components; a folder before a file of the same name.
    const std::vector<std::int32_t>* level = &index->roots;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view name =
            path.substr(start, last ? std::string_view::npos : slash - start);
        std::int32_t found = NO_NODE;
        for (std::int32_t id : *level) {
            const ContentNode& n = index->nodes[static_cast<std::size_t>(id)];
            // A component followed by a slash must be a folder. On the last one the first match
            // wins, so preferring the folder relies on folders coming first among siblings.
            if (n.name == name && (last || n.folder)) {
                found = id;
                break;
            }
        }
        if (found == NO_NODE) return {};
        if (last) return _model->index_of(found);
        level = &index->nodes[static_cast<std::size_t>(found)].children;
        start = slash + 1;
    }
}

// A path that is not in the tree also reads as unchecked; use index_for to tell the two apart.
Qt::CheckState ContentTree::check_state(std::string_view path) const {
    const QModelIndex at = index_for(path);
    return at.isValid() ? _model->state(_model->node_of(at)) : Qt::Unchecked;
}

// Goes through setData, so a partial state checks everything below the path. An unknown path is
// ignored.
void ContentTree::set_check_state(std::string_view path, Qt::CheckState state) {
    const QModelIndex at = index_for(path);
    if (at.isValid()) _model->setData(at, static_cast<int>(state), Qt::CheckStateRole);
}

}  // namespace vdr::ui
