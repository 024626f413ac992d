#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

// Bounds the time modal windows stay up while a test answers them: a modal
// window that its handler misses (or that none answers) would otherwise run
// its event loop until the test's time-out. The time adds up over the polls
// that find a modal window up, so windows that keep coming back count too.
class ModalLimit {
public:
    // In all; every answer takes a poll or two.
    static constexpr qint64 kLimitMs = 20000;

    // Called by every poll with the active modal window, or null. False once
    // the limit is past: the test has failed then, and the window is closed.
    bool allows(QWidget* modal)
    {
        if (!modal || !modal->isVisible()) {
            clock.invalidate();
            return true;
        }
        if (clock.isValid())
            elapsed += clock.restart();
        else
            clock.start();
        if (elapsed <= kLimitMs) return true;
        if (!failed) {
            failed = true;
            QTest::qFail(qPrintable(QString("a modal %1 \"%2\" was still open after %3 ms")
                                        .arg(modal->metaObject()->className())
                                        .arg(modal->windowTitle())
                                        .arg(kLimitMs)),
                         __FILE__, __LINE__);
        }
        if (QDialog* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        return false;
    }

private:
    QElapsedTimer clock;
    qint64 elapsed = 0;
    bool failed = false;
};

// Answers the modal windows that come up while it lives. Every message box
// is recorded (icon, title, text) and closed with `answer` (or its escape
// button when it lacks that one); any other modal window goes to `other`.
// Modal windows left up past ModalLimit fail the test and are closed.
class ModalBoxes : public QObject {
public:
    struct Box {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    explicit ModalBoxes(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer(answer)
    {
        connect(&timer, &QTimer::timeout, this, &ModalBoxes::poll);
        timer.start(5);
    }

    QList<Box> boxes;
    QMessageBox::StandardButton answer;
    std::function<void(QWidget*)> other;

    QStringList texts() const
    {
        QStringList out;
        for (const Box& box : boxes) out << box.text;
        return out;
    }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!limit.allows(modal) || !modal || !modal->isVisible()) return;
        if (QMessageBox* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.append({box->icon(), box->windowTitle(), box->text()});
            QAbstractButton* button = box->button(answer);
            if (!button) button = box->escapeButton();
            if (!button && !box->buttons().isEmpty()) button = box->buttons().first();
            if (button) button->click();
        } else if (other) {
            other(modal);
        }
    }

    QTimer timer;
    ModalLimit limit;
};

// Waits for a marker posted behind every event posted so far. A box that
// those events bring up (queued calls and zero-time single shots included)
// is queued before the marker, so it is up, or already answered, when the
// marker arrives. False when the marker came while a modal window was up,
// or did not come within timeoutMs.
inline bool noModalUpWhenPostedEventsAreDone(int timeoutMs = 5000)
{
    // Owns the marker: a marker still queued at a time-out goes with it.
    QObject context;
    bool arrived = false;
    bool modalUp = false;
    QMetaObject::invokeMethod(
        &context,
        [&] {
            modalUp = QApplication::activeModalWidget() != nullptr;
            arrived = true;
        },
        Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return arrived; }, timeoutMs) && !modalUp;
}
