/*
 * Builds a card of key-figure tiles and fixed fact rows, and fills the tiles from a snapshot of
 * the bound operation. The constructor creates the value labels with placeholders; bind_context()
 * stores the context, clears the figures and calls refresh(), which has to be called again for
 * later progress to show. Tile text goes through _set_elided_value(), which keeps the uncut string
 * in a dynamic property of the label, so that eventFilter() can cut it again when the width or the
 * font changes.
 */
#include "views/summary_card.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "model/clock.hpp"
#include "theme/theme.hpp"

namespace vdr::ui {

namespace {

const QChar kNarrowNbsp(0x202F);
[[nodiscard]] QString dash() {
    return QString(QChar(0x2014));
}
// Dynamic property holding a label's uncut text. Its presence also tells eventFilter() which
// labels it may rewrite.
const char* const kFullTextProperty = "vdrFullText";

// With 0 decimals 2.5 gives "2" and 3.5 gives "4". The longest result summary_size() can ask for
// is a sign and 16 digits, well within the buffer.
QString fixed(double value, int decimals) {
    // printf rounds the exact binary value to nearest, ties to even.
    std::array<char, 64> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, value);
    return QString::fromLatin1(buf.data(), n > 0 ? n : 0);
}

QString hours_minutes(const QDateTime& dt) {
    return dt.toLocalTime().toString(QStringLiteral("HH:mm"));
}

// Seconds since the epoch as a local date-time; absent when not representable.
std::optional<QDateTime> from_epoch(double seconds) {
    // The bound is checked before the conversion: 1.0e13 seconds are 1.0e16 milliseconds, which
    // still fit in 64 bits, while llround() has no defined result for NaN or infinity.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1.0e13) return std::nullopt;
    const QDateTime dt =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)));
    if (!dt.isValid()) return std::nullopt;
    return dt.toLocalTime();
}

// Integer part of an optional real, 0 when absent or not a number.
double whole(const std::optional<double>& value) {
    // Truncation makes a fraction of a second count as nothing: 0.4 gives 0, 59.9 gives 59.
    return value.has_value() && std::isfinite(*value) ? std::trunc(*value) : 0.0;
}

}  // namespace

// The unit is chosen before rounding, so one byte less than a GiB reads "1024 Mo", not "1.0 Go".
// Below 1 MiB the value is in Ko, and 512 bytes give "0 Ko" because 0.5 is rounded to even.
QString summary_size(std::int64_t bytes) {
    constexpr double kGiB = 1073741824.0;
    constexpr double kMiB = 1048576.0;
    const double b = static_cast<double>(bytes);
    if (b >= kGiB) return fixed(b / kGiB, 1) + kNarrowNbsp + QStringLiteral("Go");
    if (b >= kMiB) return fixed(b / kMiB, 0) + kNarrowNbsp + QStringLiteral("Mo");
    return fixed(b / 1024.0, 0) + kNarrowNbsp + QStringLiteral("Ko");
}

QString group_digits(std::int64_t value) {
    const QString digits = QString::number(value);
    // The sign is split off as text, so the lowest 64-bit value needs no negation, and -123456
    // does not get a separator right after its minus.
    const bool negative = digits.startsWith(QLatin1Char('-'));
    const QString body = negative ? digits.mid(1) : digits;
    QString out;
    for (qsizetype i = 0; i < body.size(); ++i) {
        // A separator goes where a multiple of three digits remains: in 1234567 before index 1 (6
        // left) and index 4 (3 left). The test on i keeps 123456 from starting with one.
        if (i > 0 && (body.size() - i) % 3 == 0) out += kNarrowNbsp;
        out += body[i];
    }
    return negative ? QLatin1Char('-') + out : out;
}

// Matches fragments anywhere in the lower-cased text, so "termin" covers "Terminé" and "terminée".
// Success is tested first and wins when both kinds occur; text matching neither gets the dark
// default.
QString status_color(const QString& text) {
    const QString lower = text.toLower();
    if (lower.contains(QStringLiteral("termin")) || lower.contains(QStringLiteral("réussi")) ||
        lower.contains(QStringLiteral("ok"))) {
        return QStringLiteral("#19A85B");
    }
    if (lower.contains(QStringLiteral("erreur")) || lower.contains(QStringLiteral("échou"))) {
        return QStringLiteral("#FF3B30");
    }
    return QStringLiteral("#11172B");
}

SummaryCard::SummaryCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("SummaryCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(4);

    auto* title = new QLabel(QStringLiteral("Résumé de la sauvegarde"), this);
    title->setObjectName(QStringLiteral("SummaryTitle"));
    layout->addWidget(title);

    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(8);
    // Each call yields the frame, which goes into the row below, and the value label, which the
    // setters and refresh() write to later.
    std::tie(_files_tile, _files_value) =
        _kpi_tile(QStringLiteral("Fichiers analysés"), dash(), QStringLiteral("file-text"),
                  QStringLiteral("#263352"));
    std::tie(_data_tile, _data_value) =
        _kpi_tile(QStringLiteral("Données traitées"), dash(), QStringLiteral("database"),
                  QStringLiteral("#19A85B"));
    std::tie(_start_tile, _start_value) = _kpi_tile(
        QStringLiteral("Début"), dash(), QStringLiteral("clock"), QStringLiteral("#D97706"));
    std::tie(_end_tile, _end_value) = _kpi_tile(QStringLiteral("Fin estimée"), dash(),
                                                QStringLiteral("clock"), QStringLiteral("#5038F2"));
    std::tie(_status_tile, _status_value) =
        _kpi_tile(QStringLiteral("Statut"), QStringLiteral("Prêt"), QStringLiteral("shield-check"),
                  QStringLiteral("#19A85B"));
    for (QFrame* tile : {_files_tile, _data_tile, _start_tile, _end_tile, _status_tile}) {
        tiles->addWidget(tile, 1);
    }
    layout->addLayout(tiles);

    auto* panels = new QHBoxLayout();
    panels->setSpacing(10);
    // These rows are literals set once; refresh() does not touch them, so they do not follow the
    // bound operation.
    _tech_security_panel = _tech_panel({
        {QStringLiteral("Méthode de chiffrement"), QStringLiteral("AES-256-GCM")},
        {QStringLiteral("Authentification"), QStringLiteral("GCM par trame de 4 Mio")},
        {QStringLiteral("Vérification"), QStringLiteral("Disponible")},
    });
    _tech_controls_panel = _tech_panel({
        {QStringLiteral("Compression"), QStringLiteral("Non active (V2)")},
        {QStringLiteral("Déduplication"), QStringLiteral("Non disponible")},
        {QStringLiteral("Intégrité"), QStringLiteral("Liée à la vérification")},
    });
    panels->addWidget(_tech_security_panel, 2);
    panels->addWidget(_tech_controls_panel, 3);
    layout->addLayout(panels);

    // The selectors match the object names set in this file; renaming one there without changing
    // it here drops its styling.
    setStyleSheet(QStringLiteral(
        "QFrame#SummaryCard { background-color: #FFFFFF; border: 1px solid #D9E0EC;"
        " border-radius: 0px; }"
        "QFrame#SummaryCard QLabel { background: transparent; border: none; font-size: 12px; }"
        "QLabel#SummaryTitle { font-size: 12px; font-weight: 750; color: #11172B; }"
        "QFrame#SummaryKPITile { background-color: #FFFFFF; border: 1px solid #D9E0EC;"
        " border-radius: 0px; }"
        "QLabel#SummaryKPILabel { font-weight: 700; color: #596A86; }"
        "QLabel#SummaryKPIValue { font-weight: 750; color: #11172B; }"
        "QFrame#TechPanel { background-color: #FFFFFF; border: 1px solid #D9E0EC;"
        " border-radius: 0px; }"
        "QLabel#TechLabel { font-weight: normal; color: #46536D; }"
        "QLabel#TechValue { font-weight: 750; color: #5038F2; border-radius: 0px;"
        " padding: 0px; }"));
}

// Returns the tile and its value label. The caption and the value both carry their full text as a
// property and are watched by this card, so both are cut again once the layout gives them a width.
std::pair<QFrame*, QLabel*> SummaryCard::_kpi_tile(const QString& label_text,
                                                   const QString& value_text,
                                                   const QString& icon_name,
                                                   const QString& icon_color) {
    auto* tile = new QFrame(this);
    tile->setObjectName(QStringLiteral("SummaryKPITile"));
    tile->setFixedHeight(74);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(11, 7, 11, 6);
    layout->setSpacing(4);

    auto* head = new QHBoxLayout();
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(7);
    auto* icon = new QLabel(tile);
    icon->setObjectName(QStringLiteral("SummaryKPIIcon"));
    icon->setFixedSize(40, 40);
    icon->setPixmap(load_icon(icon_name, icon_color, 32));
    head->addWidget(icon);
    auto* label = new QLabel(tile);
    label->setObjectName(QStringLiteral("SummaryKPILabel"));
    label->setWordWrap(false);
    // Five tiles share the row: a label that does not fit is cut like the values,
    // so the row never needs more than the page's width.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->installEventFilter(this);
    head->addWidget(label, 1);
    // The capitals become the stored full text, so the tool tip shows them too.
    _set_elided_value(label, label_text.toUpper());
    layout->addLayout(head);

    auto* value = new QLabel(tile);
    value->setObjectName(QStringLiteral("SummaryKPIValue"));
    value->setMinimumHeight(28);
    // The tiles share the row equally: a long value is cut, never widens its tile.
    value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    value->installEventFilter(this);
    layout->addWidget(value);
    layout->addStretch(1);
    _set_elided_value(value, value_text);
    return {tile, value};
}

// Lays the rows out from top to bottom in the order given. The value labels returned by
// _fact_row() are dropped, so a panel cannot be updated through them.
QFrame* SummaryCard::_tech_panel(const std::vector<std::pair<QString, QString>>& rows) {
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("TechPanel"));
    panel->setFixedHeight(122);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(10);
    auto* body = new QHBoxLayout();
    body->setSpacing(8);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    for (const auto& [label, value] : rows) {
        column->addWidget(_fact_row(label, value).first);
    }
    body->addLayout(column);
    layout->addLayout(body);
    // Three rows of 26 with two gaps of 2 take 82 of the 110 pixels inside the margins; the
    // stretch collects the rest below them.
    layout->addStretch(1);
    return panel;
}

std::pair<QFrame*, QLabel*> SummaryCard::_fact_row(const QString& label_text,
                                                   const QString& value_text) {
    auto* row = new QFrame(this);
    row->setFixedHeight(26);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* label = new QLabel(label_text, row);
    label->setObjectName(QStringLiteral("TechLabel"));
    auto* value = new QLabel(value_text, row);
    value->setObjectName(QStringLiteral("TechValue"));
    layout->addWidget(label);
    layout->addStretch(1);
    layout->addWidget(value);
    return {row, value};
}

void SummaryCard::elide_into(QLabel* label) {
    // Cuts from the stored text, not from what the label shows, so a label that grows gets its
    // lost characters back.
    const QString full = label->property(kFullTextProperty).toString();
    // Applies the style sheet's font now; otherwise the text could be measured with the default
    // font before the first show.
    label->ensurePolished();
    // A width of 20 or less is taken as not laid out yet, and 220 serves until a resize event
    // brings the real width.
    const int budget = label->width() > 20 ? label->width() : 220;
    label->setText(QFontMetrics(label->font()).elidedText(full, Qt::ElideRight, budget));
}

void SummaryCard::_set_elided_value(QLabel* label, const QString& text) {
    if (label == nullptr) return;
    // Must come before elide_into(), which reads the text back from this property.
    label->setProperty(kFullTextProperty, text);
    elide_into(label);
    label->setToolTip(text);
}

// Recuts a watched label, then passes the event on so the label still handles it. Rewriting the
// text here does not set off further resizing in width, since the labels ignore their horizontal
// size hint.
bool SummaryCard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::FontChange) {
        if (auto* label = qobject_cast<QLabel*>(watched);
            label != nullptr && label->property(kFullTextProperty).isValid()) {
            elide_into(label);
        }
    }
    return QFrame::eventFilter(watched, event);
}

// An invalid date leaves the tile as it is.
void SummaryCard::set_start_time(const QDateTime& dt) {
    if (!dt.isValid()) return;
    _set_elided_value(_start_value, hours_minutes(dt));
}

void SummaryCard::set_status(const QString& text) {
    _set_elided_value(_status_value, text);
    _status_value->setStyleSheet(
        QStringLiteral("color: %1; font-size: 13px; font-weight: 700;").arg(status_color(text)));
    elide_into(_status_value);  // the larger font needs its own cut
}

// A null context is accepted: the four figures go back to dashes and refresh() returns at once,
// leaving the status tile with its previous text.
void SummaryCard::bind_context(std::shared_ptr<const OperationContext> context) {
    _context = std::move(context);
    // A new operation starts with empty tiles, never with the last one's figures.
    for (QLabel* value : {_files_value, _data_value, _start_value, _end_value})
        _set_elided_value(value, dash());
    refresh();
}

// Reads one snapshot, so the tiles are filled from the same state. An absent start, file count or
// byte count leaves its tile unchanged, whereas the end and the status are worked out afresh on
// each call.
void SummaryCard::refresh() {
    if (!_context) return;
    const OperationSnapshot s = _context->snapshot();

    if (s.operation_started_at.has_value()) {
        if (const auto start = from_epoch(*s.operation_started_at)) {
            _set_elided_value(_start_value, hours_minutes(*start));
        }
    }
    if (s.files_processed.has_value()) {
        _set_elided_value(_files_value, group_digits(*s.files_processed));
    }
    // The total must be above zero, so an amount is not shown against a total still unknown.
    if (s.bytes_processed.has_value() && s.bytes_total.has_value() && *s.bytes_total > 0) {
        _set_elided_value(_data_value, summary_size(*s.bytes_processed) + QStringLiteral(" / ") +
                                           summary_size(*s.bytes_total));
    }

    QString end = dash();
    // A finished operation shows its recorded end, or the present time when none was recorded. A
    // recorded time that cannot be represented leaves the dash.
    if (s.phase.has_value() && is_terminal(*s.phase)) {
        std::optional<QDateTime> when;
        if (s.completion_time.has_value())
            when = from_epoch(*s.completion_time);
        else
            when = Clock::now();
        if (when.has_value()) end = hours_minutes(*when);
    } else if (whole(s.remaining_time) > 0.0 && whole(s.remaining_time) < 1.0e12) {
        // With 90.7 seconds left at 14:00:00 this adds 90 and shows 14:01. The upper limit tested
        // above keeps the cast in range.
        end = hours_minutes(Clock::now().addSecs(static_cast<qint64>(whole(s.remaining_time))));
    }
    _set_elided_value(_end_value, end);

    QString status;
    // A text supplied by the operation takes precedence over the phase; the progress figures
    // decide only when neither settles it.
    if (s.status.has_value() && !s.status->empty()) {
        status = QString::fromStdString(*s.status);
    } else if (s.phase == Phase::VERIFYING) {
        status = QStringLiteral("Vérification");
    } else if (s.phase == Phase::COMPLETED) {
        status = QStringLiteral("Sauvegarde terminée");
    } else if (s.phase == Phase::FAILED) {
        status = QStringLiteral("Échec");
    } else {
        const bool started = s.bytes_processed.value_or(0) > 0 ||
                             s.files_processed.value_or(0) > 0 ||
                             s.progress_percent.value_or(0) > 0;
        status = started ? QStringLiteral("Sauvegarde en cours") : QStringLiteral("Préparation");
    }
    // Has to precede the tone below, because it installs a style sheet coloured by the words,
    // which the tone then replaces. Both use 13px, so the cut made here stays right.
    set_status(status);
    // The outcome's colour comes from the phase and the severity, never from the words:
    // a backup that left something out is amber, shield included.
    QString tone;
    // For a completed backup only INFO counts as full success; other severities get the warning
    // colour. In phases other than these two the tone stays empty and the word-based colour
    // remains.
    if (s.phase == Phase::COMPLETED)
        tone = s.severity == Severity::INFO ? color("success") : color("warning");
    else if (s.phase == Phase::FAILED)
        tone = to_qstring(STATUS_ERROR);
    if (!tone.isEmpty()) {
        _status_value->setStyleSheet(
            QStringLiteral("color: %1; font-size: 13px; font-weight: 700;").arg(tone));
    }
    // Redrawn on each refresh, so the shield returns to the success colour when a new operation
    // follows a failed one.
    if (auto* icon = _status_tile->findChild<QLabel*>(QStringLiteral("SummaryKPIIcon"))) {
        icon->setPixmap(load_icon(QStringLiteral("shield-check"),
                                  tone.isEmpty() ? color("success") : tone, 32));
    }
}

}  // namespace vdr::ui
