#include "views/content_tree.hpp"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QSignalBlocker>
#include <limits>
#include <map>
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
    if (i + len > s.size()) return {0, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {len, cp};
}

bool hidden_or_control(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) ||  // C0, DEL, C1
           cp == 0x200E || cp == 0x200F ||                          // LRM, RLM
           (cp >= 0x202A && cp <= 0x202E) ||                        // embeddings, overrides
           (cp >= 0x2066 && cp <= 0x2069) ||                        // isolates
           cp == 0x061C || cp == 0xFEFF;                            // ALM, BOM
}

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
    return number + QChar(0x202F) + QLatin1String(units[unit]);
}

QString time_text(std::int64_t mtime) {
    if (mtime == 0) return {};
    return QDateTime::fromSecsSinceEpoch(mtime).toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

QByteArray bytes_of(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

void sort_children(QTreeWidgetItem* parent) {
    // Folders first, then files; each by name.
    QList<QTreeWidgetItem*> kids = parent->takeChildren();
    std::stable_sort(kids.begin(), kids.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        const bool fa = a->data(0, ContentTree::FolderRole).toBool();
        const bool fb = b->data(0, ContentTree::FolderRole).toBool();
        if (fa != fb) return fa;
        return a->data(0, ContentTree::PathRole).toByteArray() <
               b->data(0, ContentTree::PathRole).toByteArray();
    });
    parent->addChildren(kids);
    for (QTreeWidgetItem* kid : kids) sort_children(kid);
}

}  // namespace

QString safe_display_name(std::string_view raw) {
    QString out;
    out.reserve(static_cast<qsizetype>(raw.size()));
    for (std::size_t i = 0; i < raw.size();) {
        const auto [len, cp] = utf8_at(raw, i);
        if (len == 0) {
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
            out += QStringLiteral("\\\\");
        } else {
            out += QString::fromUcs4(&cp, 1);
        }
        i += len;
    }
    return out;
}

ContentTree::ContentTree(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("ContentTree"));
    setColumnCount(3);
    setHeaderLabels(
        {QStringLiteral("Nom"), QStringLiteral("Taille"), QStringLiteral("Modifié le")});
    header()->setSectionResizeMode(0, QHeaderView::Stretch);
    header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    setUniformRowHeights(true);
    setAlternatingRowColors(true);
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (column == 0 && !building_) on_check_changed(item);
    });
}

void ContentTree::set_entries(const std::vector<ContentEntry>& entries) {
    building_ = true;
    clear();
    // A folder and a file may carry the same path in a crafted manifest: keep both.
    std::map<std::string, QTreeWidgetItem*> folders;
    total_files_ = 0;
    for (const ContentEntry& entry : entries) {
        const std::string_view path = entry.path;
        QTreeWidgetItem* parent = invisibleRootItem();
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) break;
            const std::string prefix(path.substr(0, slash));
            auto it = folders.find(prefix);
            if (it == folders.end()) {
                auto* folder = new QTreeWidgetItem(parent);
                const std::string_view name = path.substr(start, slash - start);
                folder->setText(0, name.empty() ? QStringLiteral("/") : safe_display_name(name));
                folder->setData(0, PathRole, bytes_of(prefix));
                folder->setData(0, FolderRole, true);
                // The tree carries a folder's state to its content and back itself,
                // once per click (Qt's own tristate does it once per child).
                folder->setFlags((folder->flags() | Qt::ItemIsUserCheckable) &
                                 ~Qt::ItemIsAutoTristate);
                folder->setCheckState(0, Qt::Checked);
                it = folders.emplace(prefix, folder).first;
            }
            parent = it->second;
            start = slash + 1;
        }
        auto* file = new QTreeWidgetItem(parent);
        file->setText(0, safe_display_name(path.substr(start)));
        file->setToolTip(0, safe_display_name(path));
        file->setText(1, size_text(entry.size));
        file->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        file->setText(2, time_text(entry.mtime));
        file->setData(0, PathRole, bytes_of(path));
        file->setData(0, FolderRole, false);
        file->setData(1, Qt::UserRole, static_cast<qlonglong>(entry.size));
        file->setFlags((file->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsAutoTristate);
        file->setCheckState(0, Qt::Checked);
        ++total_files_;
    }
    sort_children(invisibleRootItem());
    if (topLevelItemCount() == 1) topLevelItem(0)->setExpanded(true);
    building_ = false;
    recount();
}

void ContentTree::set_all_checked(bool checked) {
    building_ = true;
    for (int i = 0; i < topLevelItemCount(); ++i)
        set_subtree(topLevelItem(i), checked ? Qt::Checked : Qt::Unchecked);
    building_ = false;
    recount();
}

void ContentTree::set_subtree(QTreeWidgetItem* top, Qt::CheckState state) {
    // Every item below `top` once, without recursion (a deep tree cannot exhaust the stack).
    std::vector<QTreeWidgetItem*> pending{top};
    while (!pending.empty()) {
        QTreeWidgetItem* item = pending.back();
        pending.pop_back();
        if (item->checkState(0) != state) item->setCheckState(0, state);
        for (int i = 0; i < item->childCount(); ++i) pending.push_back(item->child(i));
    }
}

void ContentTree::on_check_changed(QTreeWidgetItem* item) {
    building_ = true;
    const Qt::CheckState state = item->checkState(0);
    if (item->data(0, FolderRole).toBool() && state != Qt::PartiallyChecked)
        set_subtree(item, state);
    // Each folder above takes the state of its children: checked, unchecked or partly.
    for (QTreeWidgetItem* folder = item->parent(); folder != nullptr; folder = folder->parent()) {
        bool any_checked = false;
        bool any_unchecked = false;
        for (int i = 0; i < folder->childCount() && !(any_checked && any_unchecked); ++i) {
            const Qt::CheckState s = folder->child(i)->checkState(0);
            any_checked = any_checked || s != Qt::Unchecked;
            any_unchecked = any_unchecked || s != Qt::Checked;
        }
        const Qt::CheckState folder_state = any_checked && any_unchecked ? Qt::PartiallyChecked
                                            : any_checked                ? Qt::Checked
                                                                         : Qt::Unchecked;
        if (folder->checkState(0) == folder_state) break;  // nothing changes further up
        folder->setCheckState(0, folder_state);
    }
    building_ = false;
    recount();
}

std::int64_t saturating_add(std::int64_t total, std::int64_t n) {
    if (n <= 0) return total;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    return total > max - n ? max : total + n;
}

void ContentTree::recount() {
    std::uint64_t files = 0;
    std::int64_t bytes = 0;
    for (QTreeWidgetItemIterator it(this); *it != nullptr; ++it) {
        const QTreeWidgetItem* item = *it;  // every item, folded or not
        if (item->data(0, FolderRole).toBool() || item->checkState(0) != Qt::Checked) continue;
        ++files;
        // Sizes come from a clear header anyone may have written: the total stops at
        // the largest figure instead of wrapping to a negative one.
        bytes = saturating_add(bytes, item->data(1, Qt::UserRole).toLongLong());
    }
    checked_files_ = files;
    checked_bytes_ = bytes;
    emit selection_changed(files, bytes);
}

void ContentTree::collect(const QTreeWidgetItem* item, std::vector<std::string>& out) const {
    const Qt::CheckState state = item->checkState(0);
    if (state == Qt::Unchecked) return;
    const bool folder = item->data(0, FolderRole).toBool();
    if (!folder || state == Qt::Checked) {
        out.push_back(item->data(0, PathRole).toByteArray().toStdString());
        return;
    }
    for (int i = 0; i < item->childCount(); ++i) collect(item->child(i), out);
}

std::vector<std::string> ContentTree::selected_paths() const {
    std::vector<std::string> out;
    for (int i = 0; i < topLevelItemCount(); ++i) collect(topLevelItem(i), out);
    return out;
}

bool ContentTree::everything_checked() const {
    return total_files_ > 0 && checked_files_ == total_files_;
}

QTreeWidgetItem* ContentTree::item_for(std::string_view path) const {
    const QByteArray wanted = bytes_of(path);
    QList<QTreeWidgetItem*> pending;
    for (int i = 0; i < topLevelItemCount(); ++i) pending.append(topLevelItem(i));
    while (!pending.isEmpty()) {
        QTreeWidgetItem* item = pending.takeFirst();
        if (item->data(0, PathRole).toByteArray() == wanted) return item;
        for (int i = 0; i < item->childCount(); ++i) pending.append(item->child(i));
    }
    return nullptr;
}

}  // namespace vdr::ui
