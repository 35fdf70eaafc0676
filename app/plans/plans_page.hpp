// The "Plans" page: the saved backup plans with their state (last success,
// next run, "en retard" in amber, a failed last run in red), and "Lancer
// maintenant", which runs the plan through veldran-cli (the same rules, the
// same lock, the same history). Also keeps the sidebar's protection card
// truthful. Plans are created, changed and removed with `veldran-cli plan`.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "plans/clock.hpp"
#include "plans/status.hpp"

class QLabel;
class QProcess;
class QPushButton;
class QTableWidget;

namespace vdr::ui {

class PlansPage : public QWidget {
    Q_OBJECT

  public:
    // `plans_file`: the plans file; `clock`: the time the states are read at
    // (null: the system's); `on_protection`: told the card's words at each refresh.
    PlansPage(QString plans_file, const vdr::plans::Clock* clock,
              std::function<void(const vdr::plans::Protection&)> on_protection,
              QWidget* parent = nullptr);
    ~PlansPage() override;

    // Reads the plans file again and redraws.
    void refresh();

    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] QPushButton* run_button() const { return run_button_; }
    [[nodiscard]] QLabel* status_label() const { return status_; }

  private:
    void run_selected();

    QString plans_file_;
    const vdr::plans::Clock* clock_;
    std::function<void(const vdr::plans::Protection&)> on_protection_;
    QTableWidget* table_ = nullptr;
    QPushButton* run_button_ = nullptr;
    QLabel* status_ = nullptr;
    QProcess* running_ = nullptr;
};

// $XDG_CONFIG_HOME/veldran/plans.json, or empty when no folder is known.
[[nodiscard]] std::string default_plans_file_or_empty();

// Puts the protection's words on the sidebar's card (title, message, colour).
void show_protection(QWidget* sidebar, const vdr::plans::Protection& protection);

}  // namespace vdr::ui
