#include <QApplication>
#include <QMainWindow>

#include "platform/Dispatch.h"

int main(int argc, char* argv[]) {
    zv::dispatch::setMainThread();
    QApplication app(argc, argv);
    app.setApplicationName("Zorvel");
    QMainWindow window;
    window.setWindowTitle("Zorvel");
    window.resize(480, 640);
    window.show();
    return app.exec();
}
