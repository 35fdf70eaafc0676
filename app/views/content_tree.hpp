// The content of a backup as a tree of check boxes, read from the container's
// clear manifest: folders first, then files, each sorted by name. Checking a
// folder checks everything under it; the selection comes back as the fewest
// paths that name exactly the checked files (a fully checked folder by its own
// path), ready for a selective restore.
#pragma once

#include <QString>
#include <QTreeWidget>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/operations/contents.hpp"

namespace vdr::ui {

// A member name as a person may safely read it: valid UTF-8 is kept, except
// control characters and the invisible characters that reorder text, shown as
// escapes ("\x1b", "\u202e"); bytes that are not UTF-8 are shown as "\xff".
[[nodiscard]] QString safe_display_name(std::string_view raw);

// a + n, at most the largest 64-bit figure (n < 0 counts as 0).
[[nodiscard]] std::int64_t saturating_add(std::int64_t total, std::int64_t n);

class ContentTree : public QTreeWidget {
    Q_OBJECT
  public:
    // Item data roles: the member path (bytes, as a QByteArray) and whether the
    // item is a folder.
    static constexpr int PathRole = Qt::UserRole + 1;
    static constexpr int FolderRole = Qt::UserRole + 2;

    explicit ContentTree(QWidget* parent = nullptr);

    // Replaces the tree. Every item starts checked.
    void set_entries(const std::vector<ContentEntry>& entries);

    void set_all_checked(bool checked);

    // The checked files and fully checked folders, as the fewest paths; empty when
    // nothing is checked.
    [[nodiscard]] std::vector<std::string> selected_paths() const;
    [[nodiscard]] bool everything_checked() const;
    [[nodiscard]] std::uint64_t checked_files() const { return checked_files_; }
    [[nodiscard]] std::int64_t checked_bytes() const { return checked_bytes_; }
    [[nodiscard]] std::uint64_t total_files() const { return total_files_; }

    // The item of a member path (folder or file), or null.
    [[nodiscard]] QTreeWidgetItem* item_for(std::string_view path) const;

  signals:
    // After every change of the check boxes: how many files and bytes are checked.
    void selection_changed(quint64 files, qint64 bytes);

  private:
    void recount();
    // A check box changed: a folder's content follows it, the folders above follow
    // their children. Linear in the folder's content and the folders above.
    void on_check_changed(QTreeWidgetItem* item);
    void set_subtree(QTreeWidgetItem* top, Qt::CheckState state);
    void collect(const QTreeWidgetItem* item, std::vector<std::string>& out) const;

    std::uint64_t checked_files_ = 0;
    std::int64_t checked_bytes_ = 0;
    std::uint64_t total_files_ = 0;
    bool building_ = false;
};

}  // namespace vdr::ui
