#include "GuardedApplication.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

const char* const GuardedApplication::kEscapedText = "An unexpected error stopped the last action.";

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        // A cancelled thread (QThread::terminate) unwinds with this; it must
        // go on, or the runtime aborts.
        throw;
#endif
    } catch (...) {
        // Whatever it was, the handler that threw has given up its action.
    }
    escaped();
    return false;
}

void GuardedApplication::escaped()
{
    if (reporting.exchange(true)) return;
    try {
        // The box comes up from the event loop once this delivery is over,
        // and on the GUI thread also when the escape was on another one.
        if (QMetaObject::invokeMethod(this, &GuardedApplication::reportEscapedSlot,
                                      Qt::QueuedConnection))
            return;
    } catch (...) {
    }
    reporting = false;
}

void GuardedApplication::reportEscapedSlot()
{
    try {
        QMessageBox::critical(nullptr, "Error", kEscapedText, QMessageBox::Ok,
                              QMessageBox::NoButton);
    } catch (...) {
        // Not even the box could be made (memory is short): the program
        // goes on without it.
    }
    reporting = false;
}
