/*
 * Draws the progress card and turns operation snapshots into its texts. bind_context stores the
 * shared context and calls refresh, which takes one snapshot and writes the bar, the status line
 * and the four metric values from it. Each metric has three outcomes: a figure, a notice that the
 * operation cannot have one, or a waiting text. The percentage is not written by refresh but
 * follows the bar's valueChanged signal. The small helpers at the top format numbers and sizes and
 * filter out figures that cannot be shown.
 */
#include "views/progress_metrics_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "theme/theme.hpp"

namespace vdr::ui {

namespace {

// Also serves as a marker: refresh compares each value's text with this one to decide on word
// wrap, so the phrase must come from here wherever a metric shows it.
[[nodiscard]] QString not_applicable() {
    return QStringLiteral("Sans objet pour cette opération");
}

QString fixed(double value, int decimals) {
    // printf rounds the exact binary value to nearest, ties to even.
    std::array<char, 64> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, value);
    // A negative result means that snprintf failed; the text is then empty.
    return QString::fromLatin1(buf.data(), n > 0 ? n : 0);
}

QString integer_text(double value) {
    // Truncated toward zero; beyond the 64-bit range the number is written as is.
    const double whole = std::trunc(value);
    // Casting a double outside the range of long long is undefined, and 9.0e18 lies just under its
    // limit of about 9.22e18. A value that is not a number fails the comparison too and goes to
    // fixed(). Example: 59.9 gives 59.
    if (std::fabs(whole) < 9.0e18) return QString::number(static_cast<long long>(whole));
    return fixed(whole, 0);
}

// A figure that cannot be written (not a number, infinite) counts as absent.
std::optional<double> finite(const std::optional<double>& value) {
    if (value.has_value() && std::isfinite(*value)) return value;
    return std::nullopt;
}

}  // namespace

// Divides by 1024 until the value fits its unit or the last unit is reached: 1536 gives 1.5 Ko,
// and 5120 times 1024^4 bytes stays 5120.0 To. The unit is chosen before rounding, so 1048575
// bytes reads 1024.0 Ko. A negative value stays in the first unit.
QString readable_size(double bytes) {
    static constexpr std::array<const char*, 5> kUnits{"o", "Ko", "Mo", "Go", "To"};
    double value = bytes;
    std::size_t unit = 0;
    while (!(value < 1024.0) && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    const QString number = unit == 0 ? integer_text(value) : fixed(value, 1);
    return number + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

// Each side picks its own unit: 1536 of 3145728 bytes gives "1.5 Ko / 3.0 Mo".
QString ProgressMetricsBar::_format_bytes_pair(double processed, double total) {
    return readable_size(processed) + QStringLiteral(" / ") + readable_size(total);
}

ProgressMetricsBar::ProgressMetricsBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("ProgressCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(10);

    auto* top = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Progression"), this);
    title->setObjectName(QStringLiteral("ProgressTitle"));
    percent_label = new QLabel(QStringLiteral("0 %"), this);
    percent_label->setObjectName(QStringLiteral("ProgressPercent"));
    top->addWidget(title);
    top->addStretch(1);
    top->addWidget(percent_label);
    layout->addLayout(top);

    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);
    progress_bar->setFixedHeight(8);
    // The percentage label follows the bar, so setting the bar's value is enough and the two
    // cannot disagree. The signal fires only on a change, which is why the label is created with
    // the text for 0.
    connect(progress_bar, &QProgressBar::valueChanged, this,
            [this](int value) { _sync_percent_label(value); });
    layout->addWidget(progress_bar);

    progress_label = new QLabel(QStringLiteral("Aucune sauvegarde en cours"), this);
    progress_label->setObjectName(QStringLiteral("ProgressStatus"));
    layout->addWidget(progress_label);

    auto* metrics = new QHBoxLayout();
    metrics->setSpacing(0);
    metrics->setAlignment(Qt::AlignTop);
    const MetricColumn files =
        _metric_column(QStringLiteral("Fichiers analysés"), QStringLiteral("Aucun fichier analysé"),
                       {}, QStringLiteral("file-text"));
    const MetricColumn data =
        _metric_column(QStringLiteral("Données traitées"), QStringLiteral("Aucune donnée traitée"),
                       {}, QStringLiteral("database"));
    const MetricColumn speed =
        _metric_column(QStringLiteral("Vitesse"), QStringLiteral("—"), {}, QStringLiteral("gauge"));
    const MetricColumn eta = _metric_column(
        QStringLiteral("Estimation"), QStringLiteral("En attente"), {}, QStringLiteral("clock"));
    // The columns expand alike; each first gets the width its figures need, so
    // that they stay readable at the page's minimum width.
    for (const MetricColumn& c : {files, data, speed, eta}) metrics->addWidget(c.column);
    layout->addLayout(metrics);

    // The layout and the Qt parents hold the widgets; these plain pointers are how refresh and a
    // subclass reach the texts later.
    _files_value = files.value;
    _data_value = data.value;
    _speed_value = speed.value;
    _eta_value = eta.value;
    _files_secondary = files.secondary;
    _data_secondary = data.secondary;
    _speed_secondary = speed.secondary;
    _eta_secondary = eta.secondary;
    _files_title = files.title;
    _data_title = data.title;
    _speed_title = speed.title;
    _eta_title = eta.title;

    setStyleSheet(QStringLiteral(
        "QFrame#ProgressCard { background-color: #FFFFFF; border: 1px solid #D9E0EC;"
        " border-radius: 18px; }"
        "QLabel#ProgressTitle { font-size: 15px; font-weight: 750; color: #11172B; }"
        "QLabel#ProgressPercent { font-size: 21px; font-weight: 800; color: #5038F2; }"
        "QLabel#ProgressStatus { font-size: 13px; font-weight: normal; color: #46536D; }"
        "QFrame#ProgressMetricColumn { background: transparent; border: none; }"
        "QLabel#ProgressMetricIcon { background-color: #F1EFFF; border: none;"
        " border-radius: 10px; }"
        "QLabel#ProgressMetricTitle { font-size: 12px; font-weight: 650; color: #596A86; }"
        "QLabel#ProgressMetricValue { font-size: 14px; font-weight: 750; color: #11172B; }"
        "QLabel#ProgressMetricSecondary { font-size: 11px; font-weight: 500;"
        " color: #71809A; }"
        "QProgressBar { background-color: #F1EFFF; border: none; border-radius: 5px; }"
        "QProgressBar::chunk { background-color: #5038F2; border-radius: 5px; }"));
}

// Builds the column as a child of the card but does not place it: the caller adds out.column to a
// layout. The returned pointers own nothing and stay valid as long as the card keeps its children.
ProgressMetricsBar::MetricColumn ProgressMetricsBar::_metric_column(const QString& title_text,
                                                                    const QString& value_text,
                                                                    const QString& secondary_text,
                                                                    const QString& icon_name,
                                                                    const QString& icon_color) {
    MetricColumn out;
    out.column = new QFrame(this);
    out.column->setObjectName(QStringLiteral("ProgressMetricColumn"));
    out.column->setMinimumHeight(76);
    out.column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(out.column);
    row->setContentsMargins(0, 2, 8, 2);
    row->setSpacing(12);

    if (!icon_name.isEmpty()) {
        auto* icon = new QLabel(out.column);
        icon->setObjectName(QStringLiteral("ProgressMetricIcon"));
        icon->setFixedSize(46, 46);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(load_icon(icon_name, icon_color, 30));
        row->addWidget(icon, 0, Qt::AlignVCenter);
    }

    auto* texts = new QVBoxLayout();
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    out.title = new QLabel(title_text, out.column);
    out.title->setObjectName(QStringLiteral("ProgressMetricTitle"));
    out.value = new QLabel(value_text, out.column);
    out.value->setObjectName(QStringLiteral("ProgressMetricValue"));
    out.value->setMinimumHeight(20);
    out.secondary = new QLabel(secondary_text, out.column);
    out.secondary->setObjectName(QStringLiteral("ProgressMetricSecondary"));
    out.secondary->setMinimumHeight(14);
    for (QLabel* label : {out.title, out.value, out.secondary}) {
        label->setWordWrap(false);
        label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // A long figure ("Sans objet pour cette opération") may be clipped in a
        // narrow column, but never makes the card wider than its page.
        label->setMinimumWidth(1);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    return out;
}

// refresh is virtual, so a subclass's version runs here as well. A null context is accepted: this
// class then returns early and leaves the last texts in place.
void ProgressMetricsBar::bind_context(std::shared_ptr<const OperationContext> context) {
    _context = std::move(context);
    refresh();
}

void ProgressMetricsBar::_sync_percent_label(int value) {
    percent_label->setText(QStringLiteral("%1 %").arg(value));
}

void ProgressMetricsBar::refresh() {
    if (!_context) return;
    // One snapshot serves the whole update, so the texts written below all describe the same
    // moment.
    const OperationSnapshot s = _context->snapshot();
    const OperationCapabilities& caps = s.capabilities;

    if (s.status.has_value() && !s.status->empty()) {
        // A missing or empty status keeps the previous line and does not blank it.
        progress_label->setText(QString::fromStdString(*s.status));
    }
    // QProgressBar ignores a value outside its 0 to 100 range, and the label then stays unchanged
    // too.
    if (s.progress_percent.has_value()) progress_bar->setValue(*s.progress_percent);

    // The figure is tested before the capability, here and for the other metrics, so a reported
    // value is shown even if the operation does not announce support for it. Both byte counts are
    // needed; one alone counts as none.
    if (s.bytes_processed.has_value() && s.bytes_total.has_value()) {
        _data_value->setText(_format_bytes_pair(static_cast<double>(*s.bytes_processed),
                                                static_cast<double>(*s.bytes_total)));
    } else if (!caps.supports_byte_count) {
        _data_value->setText(not_applicable());
    } else {
        _data_value->setText(QStringLiteral("Aucune donnée traitée"));
    }

    if (s.files_processed.has_value()) {
        QString text = QString::number(*s.files_processed);
        // With 12 files of 40 the text is "12 / 40"; without a total it is just "12".
        if (s.files_total.has_value()) text += QStringLiteral(" / %1").arg(*s.files_total);
        _files_value->setText(text);
    } else if (!caps.supports_file_count) {
        _files_value->setText(not_applicable());
    } else {
        _files_value->setText(QStringLiteral("Aucun fichier analysé"));
    }

    // A speed that is infinite or not a number falls through to the texts for an absent one.
    // Example: 1536.0 gives "1.5 Ko/s".
    if (const auto speed = finite(s.instant_speed)) {
        _speed_value->setText(readable_size(*speed) + QStringLiteral("/s"));
    } else if (!caps.supports_speed) {
        _speed_value->setText(not_applicable());
    } else {
        // Not measured yet (less than a second of reports): no figure rather than a guess.
        _speed_value->setText(QStringLiteral("—"));
    }

    if (const auto remaining = finite(s.remaining_time)) {
        // The seconds are truncated and not converted to minutes: 125.8 gives "125 s restantes".
        _eta_value->setText(QStringLiteral("%1 s restantes").arg(integer_text(*remaining)));
    } else if (!caps.supports_remaining_time) {
        _eta_value->setText(not_applicable());
    } else {
        _eta_value->setText(QStringLiteral("En attente"));
    }

    // A cancelled or failed operation moves no more data and ends at no time: its last
    // speed and time left would read as if it were still going.
    if (s.phase == Phase::CANCELLED || (s.phase == Phase::FAILED && caps.supports_speed)) {
        // Runs after the branches above because it overwrites their result. A cancelled operation
        // gets the dashes in every case; a failed one without speed support keeps what was written
        // before.
        _speed_value->setText(QStringLiteral("—"));
        _eta_value->setText(QStringLiteral("—"));
    }

    // "Sans objet pour cette opération" wraps onto two lines rather than being cut, and
    // so leaves the other columns their width.
    for (QLabel* value : {_files_value, _data_value, _speed_value, _eta_value})
        value->setWordWrap(value->text() == not_applicable());
}

}  // namespace vdr::ui
