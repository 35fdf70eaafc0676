// The content of a backup as a tree of check boxes, read from the container's
// clear manifest: folders first, then files, each sorted by name. The tree is a
// model over a ContentIndex built off the user-interface thread; the view asks only
// for the rows it shows, so a folder's children are made when it opens. Checking a
// folder checks everything under it (linear in what it holds); the selection comes
// back as the fewest paths that name exactly the checked files (a fully checked
// folder by its own path), ready for a selective restore.
#pragma once

#include <QAbstractItemModel>
#include <QString>
#include <QTreeView>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/content_index.hpp"
#include "veldran/contents.hpp"

namespace vdr::ui {

// A member name as a person may safely read it: valid UTF-8 is kept, except
// control characters and the invisible characters that reorder text, shown as
// escapes ("\x1b", "\u202e"); bytes that are not UTF-8 are shown as "\xff".
[[nodiscard]] QString safe_display_name(std::string_view raw);

// The check boxes over a ContentIndex.
class ContentModel : public QAbstractItemModel {
    Q_OBJECT
  public:
    // Item data roles: the member path (bytes, as a QByteArray) and whether the
    // item is a folder.
    static constexpr int PathRole = Qt::UserRole + 1;
    static constexpr int FolderRole = Qt::UserRole + 2;

    explicit ContentModel(QObject* parent = nullptr);

    // Replaces the content; everything starts checked.
    void set_index(std::shared_ptr<const ContentIndex> index);
    [[nodiscard]] const ContentIndex* content() const { return _index.get(); }

    // Checks or unchecks a node and everything under it; the folders above follow.
    void set_checked(std::int32_t node, bool checked);
    void set_all_checked(bool checked);
    [[nodiscard]] Qt::CheckState state(std::int32_t node) const;
    [[nodiscard]] std::uint64_t checked_files() const;
    [[nodiscard]] std::int64_t checked_bytes() const;
    [[nodiscard]] std::vector<std::string> selected_paths() const;

    [[nodiscard]] QModelIndex index_of(std::int32_t node) const;
    [[nodiscard]] std::int32_t node_of(const QModelIndex& index) const;

    [[nodiscard]] QModelIndex index(int row, int column,
                                    const QModelIndex& parent = {}) const override;
    [[nodiscard]] QModelIndex parent(const QModelIndex& child) const override;
    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role) const override;

  signals:
    // After every change of the check boxes.
    void checks_changed();

  private:
    [[nodiscard]] const std::vector<std::int32_t>& children_of(std::int32_t node) const;
    void refresh_rows(std::int32_t folder);

    std::shared_ptr<const ContentIndex> _index;
    // Per node: the files checked at or below it and their bytes (saturating).
    std::vector<std::uint64_t> _checked_files;
    std::vector<std::int64_t> _checked_bytes;
};

class ContentTree : public QTreeView {
    Q_OBJECT
  public:
    static constexpr int PathRole = ContentModel::PathRole;
    static constexpr int FolderRole = ContentModel::FolderRole;

    explicit ContentTree(QWidget* parent = nullptr);

    // Replaces the tree (builds the index here; set_index takes one built elsewhere).
    void set_entries(const std::vector<ContentEntry>& entries);
    void set_index(std::shared_ptr<const ContentIndex> index);

    void set_all_checked(bool checked);

    // The checked files and fully checked folders, as the fewest paths; empty when
    // nothing is checked.
    [[nodiscard]] std::vector<std::string> selected_paths() const;
    [[nodiscard]] bool everything_checked() const;
    [[nodiscard]] std::uint64_t checked_files() const { return _model->checked_files(); }
    [[nodiscard]] std::int64_t checked_bytes() const { return _model->checked_bytes(); }
    [[nodiscard]] std::uint64_t total_files() const;
    [[nodiscard]] ContentModel* content_model() const { return _model; }

    // The index of a member path (a folder before a file of the same path), or an
    // invalid one.
    [[nodiscard]] QModelIndex index_for(std::string_view path) const;
    // The check box of a member path; setting it acts as a click does.
    [[nodiscard]] Qt::CheckState check_state(std::string_view path) const;
    void set_check_state(std::string_view path, Qt::CheckState state);

  signals:
    // After every change of the check boxes: how many files and bytes are checked.
    void selection_changed(quint64 files, qint64 bytes);

  private:
    ContentModel* _model = nullptr;
};

}  // namespace vdr::ui
