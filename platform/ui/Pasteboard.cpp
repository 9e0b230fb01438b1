/*
 * Passes text and images to and from the system clipboard through Qt. The clipboard is fetched
 * anew on each call; without a GUI application, writes return false, reads give empty values and
 * clearing does nothing.
 */
#include "platform/ui/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "platform/ui/Image.h"

namespace zv {

namespace {
QClipboard* clipboard() {
    // The cast gives null both when no application exists and when it is a plain QCoreApplication
    // without a clipboard.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}
}  // namespace

Pasteboard& Pasteboard::generalPasteboard() {
    static Pasteboard board;
    return board;
}

void Pasteboard::clearContents() {
    if (QClipboard* c = clipboard()) c->clear();
}

bool Pasteboard::writeImage(const QImage& image) {
    QClipboard* c = clipboard();
    // Refused before the clipboard is touched, so its earlier contents stay.
    if (!c || image.isNull()) return false;
    c->setImage(image);
    return true;
}

bool Pasteboard::writeImage(const Image& image) { return writeImage(image.toQImage()); }

bool Pasteboard::writeString(const std::string& text) {
    QClipboard* c = clipboard();
    if (!c) return false;
    c->setText(QString::fromStdString(text));
    return true;
}

QImage Pasteboard::readImage() const {
    QClipboard* c = clipboard();
    return c ? c->image() : QImage();
}

std::string Pasteboard::readString() const {
    QClipboard* c = clipboard();
    return c ? c->text().toStdString() : std::string();
}

}  // namespace zv
