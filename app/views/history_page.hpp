// The history page: the recorded backups in a table, newest first, each row with
// "Vérifier" and "Restaurer…" for its container. Passive: the window gives it the
// entries and listens to its requests.
#pragma once

#include <QSize>
#include <QWidget>
#include <vector>

#include "model/history_entries.hpp"

class QLabel;
class QPushButton;
class QTableWidget;

namespace vdr::ui {

class HeaderV2;

class HistoryPage : public QWidget {
    Q_OBJECT
  public:
    // Columns of the table, left to right.
    enum Column { DATE, SOURCE, CONTAINER, SIZE, FILES, STATE, ACTIONS, COLUMN_COUNT };

    explicit HistoryPage(QWidget* parent = nullptr);

    // Replaces the rows.
    void set_entries(std::vector<HistoryEntry> entries);
    [[nodiscard]] const std::vector<HistoryEntry>& entries() const { return _entries; }
    // The two action buttons of a row (null outside the rows).
    [[nodiscard]] QPushButton* verify_button(int row) const;
    [[nodiscard]] QPushButton* restore_button(int row) const;

    [[nodiscard]] QSize minimumSizeHint() const override;

    HeaderV2* header = nullptr;
    QTableWidget* table = nullptr;
    QLabel* count_label = nullptr;
    QLabel* empty_label = nullptr;
    QPushButton* btn_refresh = nullptr;

  Q_SIGNALS:
    void verify_requested(int row);
    void restore_requested(int row);
    void refresh_requested();

  private:
    [[nodiscard]] QPushButton* action_button(int row, int which) const;
    std::vector<HistoryEntry> _entries;
};

}  // namespace vdr::ui
