/*
 * Provides small styled widgets for assembling pages: a rule, a form row, a chip and a page
 * header. GroupedRow can take over input widgets that already sit in another layout, and for that
 * it uses detach_from_layout(), which searches the parent's layout tree through take_from(). The
 * widgets are set up in their constructors, each with its own style sheet, mostly keyed by object
 * name.
 */
#include "widgets/building_blocks.hpp"

#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>

#include "theme/theme.hpp"

namespace vdr::ui {

namespace {

// Searches depth first and stops at the first match. It follows nested layouts only, not the
// layouts of child widgets, and returns whether the widget was found.
bool take_from(QLayout* layout, QWidget* widget) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget) {
            // takeAt() hands the item over to the caller, so it is deleted here; the widget it
            // refers to survives and keeps its parent.
            delete layout->takeAt(i);
            layout->invalidate();
            return true;
        }
        if (QLayout* inner = item->layout(); inner != nullptr && take_from(inner, widget)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Does nothing for a null widget, one without a parent, or a parent without a layout.
void detach_from_layout(QWidget* widget) {
    if (widget == nullptr) return;
    QWidget* parent = widget->parentWidget();
    if (parent == nullptr || parent->layout() == nullptr) return;
    (void)take_from(parent->layout(), widget);
}

Divider::Divider(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::HLine);
    setFixedHeight(1);
    setStyleSheet(QStringLiteral("background-color: #D9E0EC; border: none;"));
}

// Either widget may be null, and its place is then left out. A widget that is passed in ends up as
// a child of this row, which from then on owns it.
GroupedRow::GroupedRow(const QString& icon_name, const QString& title, QWidget* field_widget,
                       QWidget* action_widget, int icon_size, QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("GroupedRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 2, 10, 2);
    row->setSpacing(12);

    icon_tile_ = new QFrame(this);
    icon_tile_->setObjectName(QStringLiteral("IconTile"));
    icon_tile_->setFixedSize(54, 54);
    auto* tile_layout = new QVBoxLayout(icon_tile_);
    tile_layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(icon_tile_);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(load_icon(icon_name, QStringLiteral("#5038F2"), icon_size));
    tile_layout->addWidget(icon, 0, Qt::AlignCenter);
    row->addWidget(icon_tile_);

    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    title_label_ = new QLabel(title, this);
    title_label_->setObjectName(QStringLiteral("RowTitle"));
    column->addWidget(title_label_);
    if (field_widget != nullptr) {
        // The old layout is found through the widget's current parent, so this must run before the
        // row's layout reparents it.
        detach_from_layout(field_widget);
        column->addWidget(field_widget);
    }
    // The stretch gives spare width to the title and field, while the icon and the action keep
    // their own.
    row->addLayout(column, 1);

    if (action_widget != nullptr) {
        detach_from_layout(action_widget);
        row->addWidget(action_widget);
    }

    setStyleSheet(QStringLiteral(
        "QFrame#GroupedRow { background: transparent; border: none; }"
        "QFrame#IconTile { background-color: #F1EFFF; border: none; border-radius: 10px; }"
        "QLabel#RowTitle { font-size: 15px; font-weight: 650; color: #11172B;"
        " background: transparent; }"));
}

JargonChip::JargonChip(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setObjectName(QStringLiteral("JargonChip"));
    setStyleSheet(QStringLiteral(
        "QLabel#JargonChip { background-color: #EAF8EF; border: none; border-radius: 7px;"
        " font-size: 11px; font-weight: 600; color: #19A85B; padding: 5px 11px; }"));
}

HeaderV2::HeaderV2(const QString& title, const QString& subtitle, bool show_badges, QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("HeaderV2"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 10);
    row->setSpacing(14);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    title_label_ = new QLabel(title, this);
    title_label_->setObjectName(QStringLiteral("PageTitle"));
    subtitle_label_ = new QLabel(subtitle, this);
    subtitle_label_->setObjectName(QStringLiteral("PageSubtitle"));
    texts->addWidget(title_label_);
    texts->addWidget(subtitle_label_);
    row->addLayout(texts);
    // Takes the spare width between the texts and the badges, which pushes the chips to the right
    // edge.
    row->addStretch(1);

    if (show_badges) {
        // The length is passed along with the data because a string_view need not end in a null
        // character.
        for (std::string_view badge : HEADER_JARGON_BADGES) {
            // Centred at their own height: a chip never stretches to the title column.
            row->addWidget(
                new JargonChip(
                    QString::fromUtf8(badge.data(), static_cast<qsizetype>(badge.size())), this),
                0, Qt::AlignVCenter);
        }
    }

    setStyleSheet(QStringLiteral(
        "QFrame#HeaderV2 { background: transparent; border: none; }"
        "QLabel#PageTitle { font-size: 24px; font-weight: 750; color: #11172B; }"
        "QLabel#PageSubtitle { font-size: 13px; font-weight: normal; color: #46536D; }"));
}

}  // namespace vdr::ui
