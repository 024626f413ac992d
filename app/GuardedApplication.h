#pragma once

#include <QApplication>

#include <atomic>

// The program's application object, with the last guard around every event
// delivery. No exception should leave an event handler (the handlers catch
// on their own paths); one that still does is caught here instead of
// unwinding through the event loop, which would end the program. The event
// counts as not handled, and a critical box titled "Error" says
// kEscapedText. Escapes while that box is pending or shown add no box of
// their own, so a failure that repeats does not pile boxes up.
class GuardedApplication : public QApplication {
    Q_OBJECT

public:
    GuardedApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The text of the box, plain and short.
    static const char* const kEscapedText;

private slots:
    void reportEscapedSlot();

private:
    void escaped();

    // True from an escape until its box is closed.
    std::atomic<bool> reporting{false};
};
