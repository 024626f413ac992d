#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QSharedMemory>
#include <QSplashScreen>
#include <QThread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <sys/mman.h>

#include <cstdio>
#include <new>

#include "Allocator.h"
#include "GuardedApplication.h"
#include "MainWindow.h"
#include "MeasurementState.h"
#include "SingleInstance.h"

namespace {

// Said when the program cannot start for want of memory: on the terminal,
// and in a box once there is an application to show one.
const char kTooLittleMemory[] = "There is not enough memory to run Tovasi.";

// Address space the windows need to come up, with room to spare for a
// study, and what a box alone needs (its fonts above all). Under a limit
// that leaves less (ulimit -v), the start, or the box, would fail somewhere
// in Qt, where a failure to allocate ends the process.
const size_t kStartRoom = size_t(128) << 20;
const size_t kBoxRoom = size_t(96) << 20;

bool roomFor(size_t bytes)
{
    void* room =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}

int tooLittleMemory()
{
    std::fprintf(stderr, "%s\n", kTooLittleMemory);
    if (roomFor(kBoxRoom))
        QMessageBox::critical(nullptr, "Tovasi", kTooLittleMemory, QMessageBox::Ok,
                              QMessageBox::NoButton);
    return 1;
}

int run(GuardedApplication& app)
{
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

    // DCMTK makes its data dictionary on first use, under a lock that it
    // leaves held when that fails for want of memory: made here, where a
    // failure ends the program with a word, not in a load that would then
    // wait for ever.
    dcmDataDict.isDictionaryLoaded();
    MainWindow window;
    window.show();
    splash.finish(&window);
    return app.exec();
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything is allocated for a study: frame-sized buffers are
    // reused instead of given back to the kernel after every frame. A
    // setting the C library refuses costs speed only: the program goes on.
    configureAllocator();

    // The resources live in the app library, whose static initialiser the
    // linker would otherwise leave out.
    Q_INIT_RESOURCE(icons);
    try {
        // A QApplication whose last guard turns an exception that escapes an
        // event handler into an error box.
        GuardedApplication app(argc, argv);
        if (!roomFor(kStartRoom)) return tooLittleMemory();
        try {
            return run(app);
        } catch (const std::bad_alloc&) {
            // What the start had made is gone again: room for the box.
            return tooLittleMemory();
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s\n", kTooLittleMemory);
        return 1;
    }
}
