/*
 * Replaces Qt's warning, information and error boxes with the application's own dialog, once an
 * install call has swapped the function pointers that the public wrappers go through. Until then
 * the wrappers reach Qt's boxes directly. After it, the three kinds differ only in the kind they
 * record: each passes its text and buttons to one builder. A mutex-guarded state sits beside it;
 * an answer queued there is returned without opening the dialog, and boxes can be kept with their
 * text, labels and answer.
 */
#include "shell/message_box.hpp"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMutex>
#include <QMutexLocker>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>
#include <deque>
#include <utility>

#include "theme/theme.hpp"

namespace vdr::ui {

namespace {

using BoxFunction = StandardButton (*)(QWidget*, const QString&, const QString&, StandardButtons,
                                       StandardButton);

// The BoxFunction type picks the matching overload of each Qt function; with these defaults,
// queued answers and recording have no effect.
struct Dispatch {
    BoxFunction warning = &QMessageBox::warning;
    BoxFunction information = &QMessageBox::information;
    BoxFunction critical = &QMessageBox::critical;
};

Dispatch& dispatch() {
    static Dispatch d;
    return d;
}

// The mutex guards the other three members. Answers leave in the order they were queued, one per
// box.
struct SeamState {
    QMutex mutex;
    std::deque<StandardButton> answers;
    std::vector<ShownBox> shown;
    bool recording = false;
};

SeamState& seam() {
    static SeamState s;
    return s;
}

// The mutex is not recursive, so this must not be called by code that already holds it.
bool seam_recording() {
    QMutexLocker lock(&seam().mutex);
    return seam().recording;
}

// The primary field selects the button's style and makes it a candidate for Return; a flag without
// an entry in the table below gets no button.
struct ButtonSpec {
    StandardButton flag;
    const char* label;
    bool primary;
};

// Placement order, left to right.
constexpr std::array<ButtonSpec, 7> BUTTONS{{
    {QMessageBox::Open, "Ouvrir le dossier", false},
    {QMessageBox::Cancel, "Annuler", false},
    {QMessageBox::No, "Non", false},
    {QMessageBox::YesToAll, "Tout restaurer", false},
    {QMessageBox::Apply, "Restaurer la sélection", true},
    {QMessageBox::Yes, "Continuer", true},
    {QMessageBox::Ok, "OK", true},
}};

// The # selectors must match the object names set in _veldran_message_box, or the rules stop
// applying. Colours are looked up on each call, once per box.
QString dialog_style() {
    return QStringLiteral(
               "QFrame#MessageBoxHeader { background: %1; border-top-left-radius: 12px;"
               " border-top-right-radius: 12px; }"
               "QLabel#MessageBoxBrand { color: white; font-size: 18px; font-weight: 700;"
               " background: transparent; }"
               "QFrame#MessageBoxBody { background: %2; border-bottom-left-radius: 12px;"
               " border-bottom-right-radius: 12px; }"
               "QFrame#MessageBoxBody QLabel { color: %3; font-size: 14px; font-weight: 500;"
               " background: transparent; }"
               "QPushButton#MessageBoxPrimary { background: %1; color: white; border: none;"
               " border-radius: 10px; padding: 8px 22px; font-weight: 700; }"
               "QPushButton#MessageBoxPrimary:hover { background: %4; }"
               "QPushButton#MessageBoxSecondary { background: %5; color: %3; border: none;"
               " border-radius: 10px; padding: 8px 22px; font-weight: 600; }"
               "QPushButton#MessageBoxSecondary:hover { background: %6; }")
        .arg(color("primary"), color("bg_main"), color("text_dark"), color("primary_dark"),
             color("border_light"), color("border"));
}

}  // namespace

// Builds the dialog, then either returns a queued answer or runs it and returns the clicked
// button's flag. Kind and title are not displayed: they go only into the record, and the window
// shows APP_TITLE.
StandardButton _veldran_message_box(QWidget* parent, const QString& kind, const QString& title,
                                    const QString& text, std::optional<StandardButtons> buttons,
                                    StandardButton default_button) {
    static_cast<void>(default_button);  // the rightmost primary button is the default
    const StandardButtons wanted = buttons.value_or(StandardButtons(QMessageBox::Ok));

    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("VeldranMessageBox"));
    dialog.setWindowTitle(QString::fromUtf8(APP_TITLE));
    dialog.setModal(true);
    dialog.setMinimumWidth(420);
    dialog.setStyleSheet(dialog_style());

    auto* root = new QVBoxLayout(&dialog);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QFrame(&dialog);
    header->setObjectName(QStringLiteral("MessageBoxHeader"));
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(20, 14, 20, 14);
    auto* brand = new QLabel(QString::fromUtf8(APP_TITLE), header);
    brand->setObjectName(QStringLiteral("MessageBoxBrand"));
    header_layout->addWidget(brand);
    root->addWidget(header);

    auto* body = new QFrame(&dialog);
    body->setObjectName(QStringLiteral("MessageBoxBody"));
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(22, 18, 22, 18);
    body_layout->setSpacing(16);
    auto* message = new QLabel(body);
    message->setObjectName(QStringLiteral("MessageBoxText"));
    // Paths and engine messages are shown as they are, never interpreted as markup.
    message->setTextFormat(Qt::PlainText);
    message->setText(text);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body_layout->addWidget(message);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    StandardButton result = QMessageBox::Ok;
    QStringList labels;
    QPushButton* primary = nullptr;  // the rightmost primary button: Return's answer
    // Walking the table rather than the request fixes the order: Yes with Cancel gives "Annuler"
    // then "Continuer", whichever way round the caller wrote them.
    for (const auto& spec : BUTTONS) {
        if (!wanted.testFlag(spec.flag)) continue;
        auto* button = new QPushButton(QString::fromUtf8(spec.label), body);
        button->setObjectName(spec.primary ? QStringLiteral("MessageBoxPrimary")
                                           : QStringLiteral("MessageBoxSecondary"));
        // Return activates the focused button, else the primary one (see below).
        button->setAutoDefault(true);
        button->setDefault(false);
        if (spec.primary) primary = button;
        button->setProperty("standard_button", static_cast<int>(spec.flag));
        const StandardButton code = spec.flag;
        // The box and `result` outlive the connection: it goes with the box, and
        // the box's loop ends before either does.
        QObject::connect(button, &QPushButton::clicked, &dialog,
                         [&dialog, &result, code] {  // clazy:exclude=lambda-in-connect
                             result = code;
                             dialog.accept();
                         });
        row->addWidget(button);
        labels << button->text();
    }
    body_layout->addLayout(row);
    root->addWidget(body);
    // Stays null when only secondary buttons are wanted, such as No with Cancel; no default is
    // then set here.
    if (primary != nullptr) {
        primary->setDefault(true);
        primary->setFocus(Qt::OtherFocusReason);
    }

    ShownBox box{kind, title, text, labels, QMessageBox::Ok};
    // Tested after the dialog is built, so the record lists the labels a user would have seen. The
    // answer is not compared with the buttons offered.
    if (const auto answer = MessageBoxSeam::takeNextAnswer()) {
        box.answer = *answer;
        MessageBoxSeam::record(std::move(box));
        return *answer;
    }
    // Runs a nested event loop until the box closes, so the application's timers and queued events
    // are still handled meanwhile.
    dialog.exec();
    if (seam_recording()) {
        box.answer = result;
        MessageBoxSeam::record(std::move(box));
    }
    return result;
}

// Takes the place of QMessageBox::warning, so its signature has to fit BoxFunction. The caller's
// title is dropped, and the record too holds APP_TITLE.
StandardButton _veldran_qwarning(QWidget* parent, const QString& title, const QString& text,
                                 StandardButtons buttons, StandardButton defaultButton) {
    static_cast<void>(title);
    // NoButton would reach the builder as a present but empty set, which value_or keeps, and the
    // box would have no button.
    const StandardButtons chosen = buttons == QMessageBox::NoButton ? QMessageBox::Ok : buttons;
    return _veldran_message_box(parent, QStringLiteral("warning"), QString::fromUtf8(APP_TITLE),
                                text, chosen, defaultButton);
}

StandardButton _veldran_qinformation(QWidget* parent, const QString& title, const QString& text,
                                     StandardButtons buttons, StandardButton defaultButton) {
    static_cast<void>(title);
    const StandardButtons chosen = buttons == QMessageBox::NoButton ? QMessageBox::Ok : buttons;
    return _veldran_message_box(parent, QStringLiteral("information"), QString::fromUtf8(APP_TITLE),
                                text, chosen, defaultButton);
}

// Only the recorded kind sets this apart from the other two; the dialog looks the same.
StandardButton _veldran_qcritical(QWidget* parent, const QString& title, const QString& text,
                                  StandardButtons buttons, StandardButton defaultButton) {
    static_cast<void>(title);
    const StandardButtons chosen = buttons == QMessageBox::NoButton ? QMessageBox::Ok : buttons;
    return _veldran_message_box(parent, QStringLiteral("critical"), QString::fromUtf8(APP_TITLE),
                                text, chosen, defaultButton);
}

void _veldran_install_messagebox_override() {
    // The order must follow Dispatch's fields: all three share one type, so a swap would still
    // compile.
    dispatch() = Dispatch{&_veldran_qwarning, &_veldran_qinformation, &_veldran_qcritical};
}

StandardButton MessageBox::warning(QWidget* parent, const QString& title, const QString& text,
                                   StandardButtons buttons, StandardButton defaultButton) {
    return dispatch().warning(parent, title, text, buttons, defaultButton);
}

StandardButton MessageBox::information(QWidget* parent, const QString& title, const QString& text,
                                       StandardButtons buttons, StandardButton defaultButton) {
    return dispatch().information(parent, title, text, buttons, defaultButton);
}

StandardButton MessageBox::critical(QWidget* parent, const QString& title, const QString& text,
                                    StandardButtons buttons, StandardButton defaultButton) {
    return dispatch().critical(parent, title, text, buttons, defaultButton);
}

// Queues rather than replaces: after Yes then Cancel, the next box answers Yes and the one after
// it Cancel, whatever their kind.
void MessageBoxSeam::setNextAnswer(StandardButton answer) {
    QMutexLocker lock(&seam().mutex);
    seam().answers.push_back(answer);
}

// Governs only boxes that were really opened; those answered from the queue are recorded anyway.
void MessageBoxSeam::setRecording(bool on) {
    QMutexLocker lock(&seam().mutex);
    seam().recording = on;
}

std::vector<ShownBox> MessageBoxSeam::shown() {
    QMutexLocker lock(&seam().mutex);
    return seam().shown;
}

// Also drops unused answers, which would otherwise answer a later box before it opens. The
// installed functions stay in place.
void MessageBoxSeam::reset() {
    QMutexLocker lock(&seam().mutex);
    seam().answers.clear();
    seam().shown.clear();
    seam().recording = false;
}

// Test and removal share one lock, so two callers cannot take the same answer. An empty queue
// gives nullopt, and the dialog is then run.
std::optional<StandardButton> MessageBoxSeam::takeNextAnswer() {
    QMutexLocker lock(&seam().mutex);
    if (seam().answers.empty()) return std::nullopt;
    const StandardButton answer = seam().answers.front();
    seam().answers.pop_front();
    return answer;
}

// Does not look at the recording setting; that decision belongs to the caller. The list grows
// until reset().
void MessageBoxSeam::record(ShownBox box) {
    QMutexLocker lock(&seam().mutex);
    seam().shown.push_back(std::move(box));
}

}  // namespace vdr::ui
