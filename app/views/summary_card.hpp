// Summary of the running backup: five key-figure tiles (files, data, start,
// estimated end, status) above two panels of fixed security and technical
// facts. A passive view of an OperationContext, refreshed by its producer.
#pragma once

#include <QDateTime>
#include <QFrame>
#include <QString>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/progress_model.hpp"

class QLabel;

namespace vdr::ui {

// "1.5 Go", "5 Mo", "2 Ko" with U+202F between number and unit (ties to even).
[[nodiscard]] QString summary_size(std::int64_t bytes);
// Groups of three digits separated by U+202F: 1234567 gives "1 234 567".
[[nodiscard]] QString group_digits(std::int64_t value);
// Colour of a status text: green for success words, red for failure words.
[[nodiscard]] QString status_color(const QString& text);

class SummaryCard : public QFrame {
    Q_OBJECT
  public:
    explicit SummaryCard(QWidget* parent = nullptr);

    void bind_context(std::shared_ptr<const OperationContext> context);
    void refresh();
    // Local hours and minutes of `dt` into the start tile.
    void set_start_time(const QDateTime& dt);
    // Status text, coloured by the status colour rule.
    void set_status(const QString& text);

    // Writes `text` cut at the right to the label's width; the full text becomes
    // the tool tip. The label keeps the full text and cuts it again on resize.
    void _set_elided_value(QLabel* label, const QString& text);

    std::pair<QFrame*, QLabel*> _kpi_tile(const QString& label_text, const QString& value_text,
                                          const QString& icon_name,
                                          const QString& icon_color = QStringLiteral("#5038F2"));
    QFrame* _tech_panel(const std::vector<std::pair<QString, QString>>& rows);
    std::pair<QFrame*, QLabel*> _fact_row(const QString& label_text, const QString& value_text);

    QFrame* _files_tile = nullptr;
    QFrame* _data_tile = nullptr;
    QFrame* _start_tile = nullptr;
    QFrame* _end_tile = nullptr;
    QFrame* _status_tile = nullptr;
    QLabel* _files_value = nullptr;
    QLabel* _data_value = nullptr;
    QLabel* _start_value = nullptr;
    QLabel* _end_value = nullptr;
    QLabel* _status_value = nullptr;
    QFrame* _tech_security_panel = nullptr;
    QFrame* _tech_controls_panel = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void elide_into(QLabel* label);
    std::shared_ptr<const OperationContext> _context;
};

}  // namespace vdr::ui
