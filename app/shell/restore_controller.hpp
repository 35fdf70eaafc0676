// The restore page's controller: it owns the restore form and page (the progress card
// and the content tree), the runner of its restore or verification, the runner that
// lists a container's contents, and the state of the operation running.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/content_index.hpp"
#include "model/progress_model.hpp"
#include "model/speed_meter.hpp"
#include "shell/main_window.hpp"
#include "veldran/api.hpp"
#include "veldran/operation_progress.hpp"

class QWidget;

namespace vdr::ui {

class RestoreTab;
class RestorePageV2;
class OperationRunner;
struct HistoryEntry;

// The reason of a failed verification, for a person ("mot de passe incorrect",
// "sauvegarde endommagée (trame 1)", "sauvegarde tronquée", ...).
[[nodiscard]] QString verify_failure_reason(const vdr::OperationError& e);

class RestoreController : public QObject {
    Q_OBJECT

  public:
    explicit RestoreController(MainWindow& window);
    ~RestoreController() override;
    RestoreController(const RestoreController&) = delete;
    RestoreController& operator=(const RestoreController&) = delete;

    [[nodiscard]] RestoreTab* tab() const { return _tab; }
    [[nodiscard]] RestorePageV2* page() const { return _page; }
    // The page inside its scroll area, as the stack holds it.
    [[nodiscard]] QWidget* container() const { return _container; }

    // One restore: its id, context and figures.
    struct RestoreRun {
        RestoreRun(std::string id, std::int64_t size)
            : operation_id(std::move(id)), container_size(size) {}

        const std::string operation_id;
        // Bytes of the container, for the completion's figures.
        const std::int64_t container_size;
        std::shared_ptr<OperationContext> context;
        // False once the outcome has been shown.
        bool running = true;
        // A selective restore's members (empty: everything); a salvage restore.
        std::vector<std::string> include;
        bool salvage = false;
        // Speed and time left from the engine's reports; the highest percent shown.
        SpeedMeter meter;
        int percent_shown = 0;
        bool reported = false;

        // One report of the engine (user-interface thread): its figures on the card.
        void _on_progress(RestoreController& c, const vdr::OperationProgress& snapshot);
        // The engine's report: the card, the journal and the box.
        void _on_finished(RestoreController& c, const vdr::RestoreReport& report);
        // Applies an event with the engine's latest figures (a completion when `done`).
        void _show(RestoreController& c, int pct, const QString& msg, bool done = false,
                   std::optional<bool> success = std::nullopt);
    };

    // One verification: its id, container and context.
    struct VerifyRun {
        VerifyRun(std::string id, QString container_path)
            : operation_id(std::move(id)), container(std::move(container_path)) {}

        const std::string operation_id;
        const QString container;
        std::shared_ptr<OperationContext> context;
        // False once the outcome has been shown.
        bool running = true;

        void _on_progress(RestoreController& c, const vdr::OperationProgress& snapshot);
        void _on_finished(RestoreController& c, const vdr::VerifyReport& report);
    };

    // Handler of "Restaurer" (everything) and of "Restaurer la sélection" (`include`:
    // the checked members). `salvage`: skip damaged frames and restore what they spare.
    void _vdr_run_real_restore(std::vector<std::string> include = {}, bool salvage = false);
    // Handler of "Vérifier": checks the container of the form end to end with its
    // password, on the page's runner.
    void _start_verify();
    // Handler of "Annuler": asks, then cancels the restore or verification.
    void _cancel_restore_page();
    void _request_restore_cancel();
    void _request_verify_cancel();
    // True from the click on "Restaurer" until the outcome has been shown.
    [[nodiscard]] bool restore_running() const;
    [[nodiscard]] bool verify_running() const;

    // Reads the clear content of the container named in the form into the content tree
    // (shown only for a readable container), on its own runner; emits
    // contents_loaded() once the tree shows it.
    void _load_restore_contents();
    // True while the tree does not yet show the container named in the form.
    [[nodiscard]] bool restore_contents_pending() const;

    // Fills the form with a recorded container and shows the restore page.
    void _use_history_entry(const HistoryEntry& entry, bool for_verification);

    // The running (or last) restore and verification; null before the first.
    [[nodiscard]] RestoreRun* current_restore() const { return _restore.get(); }
    [[nodiscard]] VerifyRun* current_verify() const { return _verify.get(); }
    // A restore run bound to the card, as a start makes it (without running it).
    RestoreRun& _new_restore_run(std::string operation_id, std::int64_t container_size);

  Q_SIGNALS:
    // The content tree shows the container named in the form.
    void contents_loaded();

  private:
    // Shows "Annuler" and disables both start buttons while either operation runs.
    void _sync_restore_page_buttons();
    void _on_restore_clicked();
    [[nodiscard]] WindowSeams& seams() const { return _w.seams(); }

    MainWindow& _w;
    RestoreTab* _tab = nullptr;
    RestorePageV2* _page = nullptr;
    QWidget* _container = nullptr;
    // Runs the page's engine calls (its restore or its verification).
    OperationRunner* _runner = nullptr;
    OperationRunner* _contents_runner = nullptr;
    QTimer* _contents_timer = nullptr;
    QString _contents_loaded_for;
    qsizetype _contents_text_size = 0;  // of the form's container name, as last seen
    bool _restore_registered = false;
    bool _verify_registered = false;
    std::shared_ptr<RestoreRun> _restore;
    std::shared_ptr<VerifyRun> _verify;
};

}  // namespace vdr::ui

Q_DECLARE_METATYPE(std::shared_ptr<const vdr::ui::ContentIndex>)
