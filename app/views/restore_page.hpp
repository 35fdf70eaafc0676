// The restore form (its input widgets), the page that arranges them, and the
// restore variant of the progress card.
#pragma once

#include <QSize>
#include <QWidget>

#include "views/progress_metrics_bar.hpp"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vdr::ui {

class ContentTree;
class HeaderV2;

class RestoreTab : public QWidget {
    Q_OBJECT
  public:
    explicit RestoreTab(QWidget* parent = nullptr);

    QLineEdit* backup_edit = nullptr;
    QPushButton* btn_browse_backup = nullptr;
    QLineEdit* restore_edit = nullptr;
    QPushButton* btn_browse_restore = nullptr;
    QLineEdit* restore_password = nullptr;
    QPushButton* btn_toggle_restore_pw = nullptr;
    QPushButton* btn_restore = nullptr;
    // "Vérifier" beside btn_restore; "Annuler" before both while either runs.
    QPushButton* btn_verify = nullptr;
    QPushButton* btn_cancel_restore = nullptr;
    // The chosen container's content, from its clear manifest, with check boxes;
    // "Restaurer la sélection" restores only what is checked.
    ContentTree* content_tree = nullptr;
    QLabel* content_summary = nullptr;
    QPushButton* btn_check_all = nullptr;
    QPushButton* btn_check_none = nullptr;
    QPushButton* btn_restore_selection = nullptr;

    void _toggle_restore_password_visibility();
};

// The progress card of the restore page: restore titles, and a file-count value
// that tells the state of the restore when no count is known.
class RestoreProgressBar : public ProgressMetricsBar {
    Q_OBJECT
  public:
    explicit RestoreProgressBar(QWidget* parent = nullptr);
    // A verification context renames the columns and shows its own figures.
    void refresh() override;
};

class RestorePageV2 : public QWidget {
    Q_OBJECT
  public:
    explicit RestorePageV2(RestoreTab* restore_tab, QWidget* parent = nullptr);

    // The layout's minimum, so that a scroll area scrolls rather than squeezes.
    [[nodiscard]] QSize minimumSizeHint() const override;

    RestoreTab* _restore_tab = nullptr;
    HeaderV2* header = nullptr;
    QFrame* form_card = nullptr;
    RestoreProgressBar* restore_progress_card = nullptr;
    // Shown while the restore form names a readable container.
    QFrame* content_card = nullptr;
};

}  // namespace vdr::ui
