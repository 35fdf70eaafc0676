// Left navigation column: brand, one item per page, protection card. A click calls the
// window's callback; the window then marks the item with set_active().
#pragma once

#include <QFrame>
#include <array>
#include <functional>
#include <map>
#include <utility>

class QLabel;
class QPushButton;

namespace vdr::ui {

// `index` is the page's number, independent of the entry's place in the array. `label` is read as
// UTF-8 and `icon` as Latin-1; the latter is an icon name without folder or extension.
struct NavItem {
    int index;
    const char* label;
    const char* icon;
};

// Entries may be reordered freely to change the display, but each index must stay unique, as it is
// the key of the button map.
inline constexpr std::array<NavItem, 6> NAV_ITEMS{{
    {0, "Sauvegarde", "lock"},
    {1, "Restauration", "history"},
    {4, "Historique", "list-details"},
    {5, "Plans", "clock"},
    {2, "Journal", "terminal-2"},
    {3, "Paramètres", "settings"},
}};

class SidebarV2 : public QFrame {
    Q_OBJECT

  public:
    using NavCallback = std::function<void(int)>;

    explicit SidebarV2(const NavCallback& nav_callback, QWidget* parent = nullptr);

    // Changes only the look of the items; it does not call the callback.
    void set_active(int index);

    // Iterates by page index, not in display order: "Journal" (2) comes before "Historique" (4).
    [[nodiscard]] const std::map<int, QPushButton*>& nav_buttons() const { return _nav_buttons; }
    [[nodiscard]] QLabel* brand_shield() const { return _brand_shield; }
    [[nodiscard]] QFrame* protection_card() const { return _protection_card; }
    [[nodiscard]] QLabel* protection_label() const { return _protection_label; }

  private:
    [[nodiscard]] QPushButton* _build_nav_button(const QString& label, const QString& icon_name,
                                                 int index, const NavCallback& nav_callback);
    [[nodiscard]] std::pair<QFrame*, QLabel*> _build_protection_card();

    // Page index to button; the buttons belong to the widget tree.
    std::map<int, QPushButton*> _nav_buttons;
    QLabel* _brand_shield = nullptr;
    QFrame* _protection_card = nullptr;
    QLabel* _protection_label = nullptr;
};

}  // namespace vdr::ui
