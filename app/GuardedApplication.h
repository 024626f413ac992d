#pragma once

#include <QApplication>

#include <atomic>

// The program's exception policy, in one place:
// - The engine reports failures by return values (false, NaN, null); a
//   measurement that runs out of memory fails like any other run.
// - Where a failure has a meaning for the user, the code that meets it
//   catches it on its own path, says so in its own words and goes on: the
//   viewer's warning box for a frame that cannot be decoded, rendered or
//   read out, the loader's empty load, the header view's message.
// - Nothing else catches: no class wraps its event handling in a catch-all
//   of its own. What still leaves an event handler is caught here, the one
//   last guard, instead of unwinding through the event loop, which would
//   end the program.
//
// The program's application object, with that last guard around every
// event delivery. The event counts as not handled, and a critical box
// titled "Error" says kEscapedText. Escapes while that box is pending or
// shown add no box of their own, so a failure that repeats does not pile
// boxes up.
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
