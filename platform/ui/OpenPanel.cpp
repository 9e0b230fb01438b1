/*
 * Turns the panel's settings into a file dialog and reports the choice through a callback. If a
 * responder is set, it answers before any dialog is created, and done runs before
 * beginSheetModalForWindow() returns. Otherwise the call returns with the dialog open, and done
 * runs from its finished signal. Panels share the responder, which a mutex guards.
 */
#include "platform/ui/OpenPanel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <mutex>

#include "platform/ui/Window.h"

namespace zv {

namespace {
std::mutex g_responderMutex;
OpenPanel::Responder& responder() {
    static OpenPanel::Responder r;
    return r;
}
}  // namespace

void OpenPanel::setResponderForTesting(Responder r) {
    std::lock_guard lock(g_responderMutex);
    responder() = std::move(r);
}

void OpenPanel::beginSheetModalForWindow(
    Window* window, std::function<void(int response, const std::vector<std::string>& paths)> done) {
    Responder r;
    {
        std::lock_guard lock(g_responderMutex);
        // Copied so that the lock is released before the responder runs; a responder that itself
        // calls setResponderForTesting() would otherwise block on this mutex.
        r = responder();
    }
    if (r) {
        auto [response, paths] = r(*this);
        if (done) done(response, paths);
        return;
    }
    auto* dialog = new QFileDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    if (directories_ && !files_)
        dialog->setFileMode(QFileDialog::Directory);
    else
        dialog->setFileMode(multiple_ ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!resolves_) dialog->setOption(QFileDialog::DontResolveSymlinks);
    if (!types_.empty()) {
        QStringList patterns;
        // The types "ipa" and "zip" become the single filter "*.ipa *.zip".
        for (const auto& t : types_) patterns << "*." + QString::fromStdString(t);
        dialog->setNameFilter(patterns.join(' '));
    }
    // A local copy, because the panel may be destroyed before the dialog finishes.
    bool resolves = resolves_;
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, resolves](int result) {
        std::vector<std::string> paths;
        if (result == QDialog::Accepted) {
            for (const QString& f : dialog->selectedFiles())
                paths.push_back((resolves ? QFileInfo(f).canonicalFilePath() : f).toStdString());
        }
        if (done) done(result == QDialog::Accepted ? kOKButton : kCancelButton, paths);
    });
    dialog->open();
}

}  // namespace zv
