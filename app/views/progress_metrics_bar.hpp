// The progress card: title and percentage, a thin bar, a status line and four
// metric columns (files, data, speed, time left). A passive view of an
// OperationContext: it reads one snapshot per refresh and computes nothing.
#pragma once

#include <QFrame>
#include <QString>
#include <cstdint>
#include <memory>

#include "model/progress_model.hpp"

class QLabel;
class QProgressBar;

namespace vdr::ui {

// "512 o", "1.5 Ko", "12.3 Mo": units o/Ko/Mo/Go/To with factor 1024, the integer
// part in "o", one decimal (ties to even) in the others, "To" as the last unit.
[[nodiscard]] QString readable_size(double bytes);

class ProgressMetricsBar : public QFrame {
    Q_OBJECT
  public:
    explicit ProgressMetricsBar(QWidget* parent = nullptr);

    // Stores the context (replacing any earlier one) and refreshes at once.
    void bind_context(std::shared_ptr<const OperationContext> context);
    // Rereads the bound context; does nothing while none is bound.
    virtual void refresh();

    // "{processed} / {total}", both in readable units.
    [[nodiscard]] static QString _format_bytes_pair(double processed, double total);

    struct MetricColumn {
        QFrame* column = nullptr;
        QLabel* value = nullptr;
        QLabel* secondary = nullptr;
        QLabel* title = nullptr;
    };
    // One metric column: optional icon, then title, value and an empty secondary line.
    MetricColumn _metric_column(const QString& title_text, const QString& value_text,
                                const QString& secondary_text = {}, const QString& icon_name = {},
                                const QString& icon_color = QStringLiteral("#5038F2"));

    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    QLabel* percent_label = nullptr;

    QLabel* _files_value = nullptr;
    QLabel* _data_value = nullptr;
    QLabel* _speed_value = nullptr;
    QLabel* _eta_value = nullptr;
    QLabel* _files_secondary = nullptr;
    QLabel* _data_secondary = nullptr;
    QLabel* _speed_secondary = nullptr;
    QLabel* _eta_secondary = nullptr;

    // Column titles, so that a variant can rename them.
    QLabel* _files_title = nullptr;
    QLabel* _data_title = nullptr;
    QLabel* _speed_title = nullptr;
    QLabel* _eta_title = nullptr;

  protected:
    void _sync_percent_label(int value);

    std::shared_ptr<const OperationContext> _context;
};

}  // namespace vdr::ui
