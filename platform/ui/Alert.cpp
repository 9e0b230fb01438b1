/*
 * Builds Qt message boxes from an Alert and turns the clicked button into a return code. An alert
 * runs either blocking, through runModal, or without waiting, through openBox, which serves both
 * sheets and free-standing boxes. Both paths ask for a test responder first and create no box when
 * one is set. The responder is the only state shared between alerts, and a mutex guards it.
 */
#include "platform/ui/Alert.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <mutex>

#include "platform/ui/Window.h"

namespace zv {

namespace {
std::mutex g_responderMutex;
Alert::Responder& responder() {
    static Alert::Responder r;
    return r;
}
// Returns a copy, so the lock is released before the responder runs and a responder may itself
// call setResponderForTesting without deadlock.
Alert::Responder currentResponder() {
    std::lock_guard<std::mutex> lock(g_responderMutex);
    return responder();
}

QMessageBox* makeBox(const Alert& alert, QWidget* parent, std::vector<QAbstractButton*>& buttons) {
    auto* box = new QMessageBox(parent);
    box->setText(QString::fromStdString(alert.messageText()));
    box->setInformativeText(QString::fromStdString(alert.informativeText()));
    switch (alert.alertStyle()) {
        case Alert::Style::Critical:
            box->setIcon(QMessageBox::Critical);
            break;
        case Alert::Style::Informational:
            box->setIcon(QMessageBox::Information);
            break;
        default:
            box->setIcon(QMessageBox::Warning);
    }
    std::vector<std::string> titles = alert.buttonTitles();
    // An alert without titles still needs a button to end it; as index 0 it yields
    // kFirstButtonReturn.
    if (titles.empty()) titles.push_back("OK");
    for (size_t i = 0; i < titles.size(); ++i) {
        auto* b = box->addButton(QString::fromStdString(titles[i]),
                                 i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (i == 0) box->setDefaultButton(b);
        buttons.push_back(b);
    }
    return box;
}

// Needs the buttons in the order makeBox added them: index 2 gives 1000 + 2 = 1002. When no listed
// button was clicked, the answer is that of the first.
int answerOf(QMessageBox* box, const std::vector<QAbstractButton*>& buttons) {
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box->clickedButton() == buttons[i]) return Alert::kFirstButtonReturn + static_cast<int>(i);
    return Alert::kFirstButtonReturn;
}

// Shows the box without waiting, over `parent` (none: on its own); `done` gets the answer. The
// returned function takes the box away unanswered.
std::function<void()> openBox(const Alert& alert, QWidget* parent, std::function<void(int)> done) {
    // With a responder, `done` runs before this function returns, so there is nothing left to take
    // away.
    if (Alert::Responder r = currentResponder()) {
        const int answer = r(alert);
        if (done) done(answer);
        return [] {};
    }
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    // The box deletes itself on close and can also go with its parent, hence the QPointer, which
    // then becomes null.
    QPointer<QMessageBox> box = makeBox(alert, parent, *buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done, answered](int) {
        if (*answered) return;
        *answered = true;
        if (done) done(answerOf(box, *buttons));
    });
    box->open();
    // Marking the box answered before close() matters: close() emits finished, and the handler
    // would otherwise call `done`.
    return [box, answered] {
        if (*answered || !box) return;
        *answered = true;
        box->close();
    };
}
}  // namespace

void Alert::setResponderForTesting(Responder r) {
    std::lock_guard<std::mutex> lock(g_responderMutex);
    responder() = std::move(r);
}

int Alert::runModal() {
    if (Responder r = currentResponder()) return r(*this);
    std::vector<QAbstractButton*> buttons;
    // The box has no parent and is owned here, so it stays alive until answerOf has read the
    // clicked button.
    std::unique_ptr<QMessageBox> box(makeBox(*this, nullptr, buttons));
    box->exec();
    return answerOf(box.get(), buttons);
}

void Alert::beginSheetModalForWindow(Window* window, std::function<void(int)> done) {
    openBox(*this, window, std::move(done));
}

std::function<void()> Alert::show(std::function<void(int)> done) {
    return openBox(*this, nullptr, std::move(done));
}

}  // namespace zv
