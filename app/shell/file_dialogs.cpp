/*
 * Opens Qt's folder and open-file dialogs, unless an answer is queued for the next one. Both calls
 * first try take_answer, which hands out the queued text once and records the request; with
 * nothing queued they go on to QFileDialog. The queue and the record share one static state,
 * without a lock.
 */
#include "shell/file_dialogs.hpp"

#include <QFileDialog>

namespace vdr::ui {

namespace {
struct SeamState {
    std::optional<QString> next_answer;
    std::optional<FileDialog::Request> last_request;
};
SeamState& seam() {
    static SeamState state;
    return state;
}

std::optional<QString> take_answer(FileDialog::Request request) {
    SeamState& s = seam();
    // A real dialog is not recorded: lastRequest() keeps what it held before.
    if (!s.next_answer.has_value()) return std::nullopt;
    s.last_request = std::move(request);
    std::optional<QString> answer = std::move(s.next_answer);
    // Moving out of an optional leaves it engaged, so without the reset the next dialog would be
    // answered too.
    s.next_answer.reset();
    return answer;
}
}  // namespace

QString FileDialog::getExistingDirectory(QWidget* parent, const QString& caption,
                                         const QString& directory) {
    if (auto answer = take_answer({Kind::ExistingDirectory, caption, directory, {}})) {
        return *answer;
    }
    return QFileDialog::getExistingDirectory(parent, caption, directory);
}

QString FileDialog::getOpenFileName(QWidget* parent, const QString& caption,
                                    const QString& directory, const QString& filter) {
    if (auto answer = take_answer({Kind::OpenFile, caption, directory, filter})) return *answer;
    return QFileDialog::getOpenFileName(parent, caption, directory, filter);
}

void FileDialog::setNextFileName(const QString& answer) {
    seam().next_answer = answer.isNull() ? QString(QLatin1String("")) : answer;
}

void FileDialog::reset() {
    seam() = SeamState{};
}

std::optional<FileDialog::Request> FileDialog::lastRequest() {
    return seam().last_request;
}

}  // namespace vdr::ui
