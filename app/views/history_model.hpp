// The recorded backups as a table model that hands its rows to the view a page at a
// time (canFetchMore / fetchMore): a history of 20,000 records costs the view the rows
// scrolled to, never one widget per record.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "model/history_entries.hpp"

namespace vdr::ui {

class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // Columns, left to right.
    enum Column { DATE, SOURCE, CONTAINER, SIZE, FILES, STATE, COLUMN_COUNT };
    // Rows handed to the view at each fetch.
    static constexpr int PAGE_ROWS = 200;

    explicit HistoryModel(QObject* parent = nullptr);

    // Replaces the records; the view gets the first page.
    void set_entries(std::vector<HistoryEntry> entries);
    [[nodiscard]] const std::vector<HistoryEntry>& entries() const { return _entries; }
    // The record of a row, or null outside the rows.
    [[nodiscard]] const HistoryEntry* entry(int row) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;
    [[nodiscard]] bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  private:
    std::vector<HistoryEntry> _entries;
    int _shown = 0;  // rows handed to the view so far
};

}  // namespace vdr::ui
