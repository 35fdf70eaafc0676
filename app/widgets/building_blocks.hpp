// Small pieces the form pages are assembled from: a one-pixel rule, a
// settings-style row around an existing input widget, a technical badge and the
// page header. Each styles itself through object names; none holds data.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <array>
#include <string_view>

class QWidget;

namespace vdr::ui {

// Badge texts of the page headers, left to right. Only true facts about the
// containers belong here.
inline constexpr std::array<std::string_view, 3> HEADER_JARGON_BADGES{
    "AES-256-GCM", "PBKDF2-SHA256", "Trames authentifiées"};

// Takes `widget` out of whatever layout of its parent holds it (nested layouts
// included), leaving the widget itself, its parent and its connections alone.
void detach_from_layout(QWidget* widget);

class Divider : public QFrame {
    Q_OBJECT
  public:
    explicit Divider(QWidget* parent = nullptr);
};

// A row: icon tile, then the title above `field_widget`, then `action_widget`
// (optional) at the right end. The row never creates, copies or restyles the
// two widgets; it only moves them into its own layout.
class GroupedRow : public QFrame {
    Q_OBJECT
  public:
    GroupedRow(const QString& icon_name, const QString& title, QWidget* field_widget,
               QWidget* action_widget = nullptr, int icon_size = 32, QWidget* parent = nullptr);

    [[nodiscard]] QFrame* icon_tile() const { return icon_tile_; }
    [[nodiscard]] QLabel* title_label() const { return title_label_; }

  private:
    QFrame* icon_tile_ = nullptr;
    QLabel* title_label_ = nullptr;
};

class JargonChip : public QLabel {
    Q_OBJECT
  public:
    explicit JargonChip(const QString& text, QWidget* parent = nullptr);
};

class HeaderV2 : public QFrame {
    Q_OBJECT
  public:
    HeaderV2(const QString& title, const QString& subtitle, bool show_badges = true,
             QWidget* parent = nullptr);

    [[nodiscard]] QLabel* title_label() const { return title_label_; }
    [[nodiscard]] QLabel* subtitle_label() const { return subtitle_label_; }

  private:
    QLabel* title_label_ = nullptr;
    QLabel* subtitle_label_ = nullptr;
};

}  // namespace vdr::ui
