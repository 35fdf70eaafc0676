/*
 * Builds the left column and keeps its buttons' look in step with the page shown. The constructor
 * applies a style sheet filled with theme colours, then stacks the brand row, one button per entry
 * of NAV_ITEMS and the protection card. A click only passes the page's index to the callback; the
 * look changes when set_active() is called. That method finds the buttons in the map filled by the
 * constructor, sets the "active" property that the style sheet selects on, and draws each icon
 * again in the matching colour.
 */
#include "shell/sidebar.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSizePolicy>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariant>

#include "theme/theme.hpp"

namespace vdr::ui {

namespace {

// In pixels. The layout's side margins of 22 leave 286 - 44 = 242 for the items.
constexpr int SIDEBAR_WIDTH = 286;

QString nav_icon_color(bool active) {
    // White on the active item's violet background, where the violet icon vanished.
    return active ? QStringLiteral("#FFFFFF") : color("text_muted");
}

// The selectors match the object names set below, so a name must change in both places. The left
// border and padding add up to 16 px in each button state (0 + 16, active 3 + 13, focus 2 + 14),
// which keeps the label from shifting. The first arg() call fills %1 to %9 in one pass, and the
// second fills the remaining %10.
QString sidebar_style() {
    return QStringLiteral(
               "QFrame#SidebarV2 { background: %1; border: none; border-right: 0.5px solid %2; }"
               "QLabel#BrandShield { background: transparent; border: none; }"
               "QLabel#BrandLabel { background: transparent; border: none; font-size: 20px;"
               " font-weight: 800; color: %3; letter-spacing: 0.5px; }"
               "QPushButton#NavButton { background: transparent; border: none;"
               " border-radius: 10px; font-size: 17px; font-weight: 650; color: %4;"
               " text-align: left; padding-left: 16px; }"
               "QPushButton#NavButton[active=\"true\"] { background: %5; color: #FFFFFF;"
               " border-left: 3px solid %6; border-radius: 10px; padding-left: 13px; }"
               "QPushButton#NavButton:hover { background: %7; }"
               // The active item keeps its violet under the pointer: white text stays readable.
               "QPushButton#NavButton[active=\"true\"]:hover { background: %5; }"
               "QPushButton#NavButton:focus { border: 2px solid %6; padding-left: 14px; }"
               "QFrame#ProtectionCard { background: %8; border: 0.5px solid %2;"
               " border-radius: 8px; }"
               "QLabel#ProtectionTitle { background: transparent; border: none;"
               " font-size: 14px; font-weight: 800; color: %9; }"
               "QLabel#ProtectionLabel { background: transparent; border: none;"
               " font-size: 12px; font-weight: normal; color: %10; }"
               "QLabel#ProtectionIcon { background: transparent; border: none; }")
        .arg(color("bg_sidebar"), color("border"), color("navy"), color("text_dark"),
             color("primary"), color("primary_dark"), to_qstring(NAV_HOVER), color("bg_card"),
             color("success"))
        .arg(color("text_muted"));
}

}  // namespace

// Widgets created here get a Qt parent that deletes them, so the pointers kept in members do not
// own anything.
SidebarV2::SidebarV2(const NavCallback& nav_callback, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("SidebarV2"));
    setFixedWidth(SIDEBAR_WIDTH);
    setStyleSheet(sidebar_style());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 28, 22, 16);
    layout->setSpacing(10);

    auto* brand_row = new QHBoxLayout();
    brand_row->setContentsMargins(2, 0, 0, 0);
    brand_row->setSpacing(10);
    _brand_shield = new QLabel(this);
    _brand_shield->setObjectName(QStringLiteral("BrandShield"));
    _brand_shield->setFixedSize(46, 52);
    _brand_shield->setAlignment(Qt::AlignCenter);
    // A missing or unreadable image gives a null pixmap, and a tinted icon takes its place. The
    // image is fitted into 42 x 48, which leaves at least 2 px on each side of the 46 x 52 label.
    const QPixmap brand(asset_path(QStringLiteral("resources/branding/veldran_shield.png")));
    if (!brand.isNull()) {
        _brand_shield->setPixmap(
            brand.scaled(42, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        _brand_shield->setPixmap(load_icon(QStringLiteral("shield-lock"), color("accent"), 38));
    }
    brand_row->addWidget(_brand_shield, 0, Qt::AlignVCenter);
    auto* brand_label = new QLabel(QString::fromUtf8(APP_TITLE), this);
    brand_label->setObjectName(QStringLiteral("BrandLabel"));
    brand_row->addWidget(brand_label, 0, Qt::AlignVCenter);
    brand_row->addStretch(1);
    layout->addLayout(brand_row);

    layout->addSpacing(18);
    // The array's order is the order on screen, while `item.index` names the page: the third
    // button, "Historique", calls the callback with 4.
    for (const auto& item : NAV_ITEMS) {
        QPushButton* button =
            _build_nav_button(QString::fromUtf8(item.label), QString::fromLatin1(item.icon),
                              item.index, nav_callback);
        // emplace() keeps the first entry of a key, so two items with the same index would leave
        // the second button out of reach of set_active().
        _nav_buttons.emplace(item.index, button);
        layout->addWidget(button);
    }

    layout->addSpacing(20);
    // The two stretches share the spare height 2 to 1 around the card: of 300 spare pixels, 200 go
    // above it and 100 below.
    layout->addStretch(2);
    auto [card, label] = _build_protection_card();
    _protection_card = card;
    _protection_label = label;
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(card);
    layout->addStretch(1);
}

QPushButton* SidebarV2::_build_nav_button(const QString& label, const QString& icon_name, int index,
                                          const NavCallback& nav_callback) {
    auto* button = new QPushButton(label, this);
    button->setObjectName(QStringLiteral("NavButton"));
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(44);
    // Page 0 starts as the active one, so the column is right before any call of set_active() if
    // the window opens on that page.
    button->setProperty("active", index == 0);
    // Kept on the button so that set_active() can load the same icon again in another colour.
    button->setProperty("icon_name", icon_name);
    button->setIcon(QIcon(load_icon(icon_name, nav_icon_color(index == 0))));
    button->setIconSize(QSize(22, 22));
    // The click handler needs its own copy, because `nav_callback` refers to the caller's object,
    // which may be gone when a click comes. With an empty callback a click does nothing.
    NavCallback callback = nav_callback;
    connect(button, &QPushButton::clicked, this, [callback, index] {
        if (callback) callback(index);
    });
    return button;
}

// Returns the card with its message label, the two widgets that the constructor keeps in members.
std::pair<QFrame*, QLabel*> SidebarV2::_build_protection_card() {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("ProtectionCard"));
    // The height does not follow the text: margins (8 + 8) and spacing (6) leave 58 px for the
    // title row and the wrapped message together.
    card->setFixedHeight(80);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(6);

    auto* title_row = new QHBoxLayout();
    title_row->setSpacing(7);
    auto* icon = new QLabel(card);
    icon->setObjectName(QStringLiteral("ProtectionIcon"));
    icon->setPixmap(load_icon(QStringLiteral("shield-check"), color("success")));
    title_row->addWidget(icon);
    auto* title = new QLabel(QStringLiteral("Protection active"), card);
    title->setObjectName(QStringLiteral("ProtectionTitle"));
    title_row->addWidget(title);
    title_row->addStretch(1);
    layout->addLayout(title_row);

    auto* message = new QLabel(QStringLiteral("Vos données sont chiffrées et sécurisées"), card);
    message->setObjectName(QStringLiteral("ProtectionLabel"));
    message->setWordWrap(true);
    layout->addWidget(message);
    return {card, message};
}

// Updates every button, so the previous item loses its mark in the same pass. An index without a
// button, such as 7, leaves no item marked. The callback is not called.
void SidebarV2::set_active(int index) {
    for (auto& [page, button] : _nav_buttons) {
        const bool active = page == index;
        button->setProperty("active", active);
        const QString icon_name = button->property("icon_name").toString();
        if (!icon_name.isEmpty()) {
            button->setIcon(QIcon(load_icon(icon_name, nav_icon_color(active))));
        }
        // Qt does not evaluate property selectors again when a dynamic property changes. Without
        // this pair the button would keep the style of its former state.
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
}

}  // namespace vdr::ui
