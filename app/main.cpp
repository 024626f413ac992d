#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSharedMemory>
#include <QSplashScreen>
#include <QThread>

#include "Allocator.h"
#include "GuardedApplication.h"
#include "MainWindow.h"
#include "MeasurementState.h"
#include "SingleInstance.h"

int main(int argc, char* argv[])
{
    // Before anything is allocated for a study: frame-sized buffers are
    // reused instead of given back to the kernel after every frame. A
    // setting the C library refuses costs speed only: the program goes on.
    configureAllocator();

    // The resources live in the app library, whose static initialiser the
    // linker would otherwise leave out.
    Q_INIT_RESOURCE(icons);
    // A QApplication whose last guard turns an exception that escapes an
    // event handler into an error box.
    GuardedApplication app(argc, argv);
    // Where Segoe UI is not installed, Qt falls back to the default font.
    app.setStyleSheet("* {font-family: Segoe UI}");
    app.setWindowIcon(QIcon(":/icons/tovasi.png"));

    QSharedMemory guard;
    if (!claimSingleInstance(guard, singleInstanceKey())) {
        warnAlreadyRunning();
        return 0;
    }

    initListSeparator();

    QPixmap splashPicture(":/icons/splash.png");
    QSplashScreen splash(splashPicture);
    splash.show();
    // On X11 the splash is mapped and painted through events: let them
    // through once before the wait blocks the thread.
    app.processEvents();
    QThread::sleep(2);

    MainWindow window;
    window.show();
    splash.finish(&window);
    return app.exec();
}
