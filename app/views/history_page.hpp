// The history page: the recorded backups in a table, newest first, handed to the view
// a page of rows at a time (HistoryModel). Below the table, the actions on the
// selected record: "Vérifier" and "Restaurer…" its container, "Oublier" the record,
// "Supprimer…" the container. Passive: the controller gives it the entries and
// listens to its requests.
#pragma once

#include <QSize>
#include <QWidget>
#include <vector>

#include "model/history_entries.hpp"
#include "views/history_model.hpp"

class QLabel;
class QPushButton;
class QTableView;

namespace vdr::ui {

class HeaderV2;

class HistoryPage : public QWidget {
    Q_OBJECT
  public:
    // Columns of the table, left to right.
    static constexpr int DATE = HistoryModel::DATE;
    static constexpr int SOURCE = HistoryModel::SOURCE;
    static constexpr int CONTAINER = HistoryModel::CONTAINER;
    static constexpr int SIZE = HistoryModel::SIZE;
    static constexpr int FILES = HistoryModel::FILES;
    static constexpr int STATE = HistoryModel::STATE;

    explicit HistoryPage(QWidget* parent = nullptr);

    // Replaces the rows (the loading state ends).
    void set_entries(std::vector<HistoryEntry> entries);
    [[nodiscard]] const std::vector<HistoryEntry>& entries() const { return model->entries(); }
    // While the history is read: says so, and no action can be asked.
    void set_loading(bool loading);
    [[nodiscard]] bool loading() const { return _loading; }
    // The selected row (-1: none); selects a row.
    [[nodiscard]] int selected_row() const;
    void select_row(int row);
    // The shown text of a cell.
    [[nodiscard]] QString cell_text(int row, int column) const;

    [[nodiscard]] QSize minimumSizeHint() const override;

    HeaderV2* header = nullptr;
    HistoryModel* model = nullptr;
    QTableView* table = nullptr;
    QLabel* count_label = nullptr;
    QLabel* empty_label = nullptr;
    QPushButton* btn_refresh = nullptr;
    QPushButton* btn_verify = nullptr;
    QPushButton* btn_restore = nullptr;
    QPushButton* btn_forget = nullptr;
    QPushButton* btn_delete = nullptr;

  Q_SIGNALS:
    void verify_requested(int row);
    void restore_requested(int row);
    void forget_requested(int row);
    void delete_requested(int row);
    void refresh_requested();

  private:
    void sync_actions();
    void show_count();
    bool _loading = false;
};

}  // namespace vdr::ui
