#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <stdexcept>

#include "AddressSpace.h"
#include "GuardedApplication.h"
#include "ModalBoxes.h"

namespace {

// A widget whose key and mouse handlers throw, and whose custom events
// throw or count, as asked.
class ThrowingWidget : public QWidget {
public:
    int handled = 0;

protected:
    void keyPressEvent(QKeyEvent*) override { throw std::runtime_error("key handler failed"); }
    void mousePressEvent(QMouseEvent*) override { throw 42; }
    void customEvent(QEvent* event) override
    {
        if (event->type() == QEvent::User) throw std::bad_alloc();
        ++handled;
    }
};

const QEvent::Type kHarmless = QEvent::Type(QEvent::User + 1);

// The program's environment for a start from a test: offscreen, its
// single-instance key file in tmp, apart from any running program's.
QProcessEnvironment programEnvironment(const QTemporaryDir& tmp)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmp.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// Lives in a worker thread; its queued calls run there.
class Worker : public QObject {
public:
    std::atomic<int> calls{0};
};

}  // namespace

class TestGuardedApplication : public QObject {
    Q_OBJECT

private:
    // One box, as the guard shows it.
    static bool isTheGuardsBox(const ModalBoxes& boxes, int index)
    {
        const ModalBoxes::Box& box = boxes.boxes.at(index);
        return box.icon == QMessageBox::Critical && box.title == "Error" &&
               box.text == "An unexpected error stopped the last action.";
    }

private slots:
    // The program itself: a probe plugin (GuardProbe.cpp) throws from a
    // queued call in it, reports the box that comes up, closes it and quits.
    // Without the guard the program would end on the throw.
    void theProgramRunsOnAGuardedApplication()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QProcess program;
        QProcessEnvironment env = programEnvironment(tmp);
        env.insert("QT_PLUGIN_PATH", QString::fromLocal8Bit(GUARD_PROBE_PLUGIN_PATH));
        env.insert("QT_QPA_GENERIC_PLUGINS", "tovasiguardprobe");
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Paths compiled in by tests/CMakeLists.txt, which builds both first.
        program.start(QString::fromLocal8Bit(TOVASI_PROGRAM), QStringList());
        QVERIFY(program.waitForStarted());
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(program.readAllStandardOutput()),
                 QString("%1|Error|An unexpected error stopped the last action.\n")
                     .arg(int(QMessageBox::Critical)));
    }

    void tooLittleMemoryToStartIsSaid_data()
    {
        QTest::addColumn<int>("megabytes");
        // The address space the program may map (ulimit -v), too little for
        // its windows: as little as lets its libraries load, up to what
        // leaves room for a box.
        for (const int mb : {120, 150, 180})
            QTest::newRow(qPrintable(QString("%1 MB").arg(mb))) << mb;
    }

    // However little room there is, the program does not crash: it ends
    // with 1 after saying why on the terminal, or it is still running (in
    // its box that says the same, or started after all) when it is ended
    // here. No probe: a plugin would change what the program maps.
    void tooLittleMemoryToStartIsSaid()
    {
#ifdef TOVASI_ASAN
        QSKIP("the sanitizer's allocator maps its own address space");
#endif
        QFETCH(int, megabytes);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QProcess program;
        program.setProcessEnvironment(programEnvironment(tmp));
        program.start("prlimit", {QString("--as=%1").arg(qint64(megabytes) << 20), "--",
                                  QString::fromLocal8Bit(TOVASI_PROGRAM)});
        QVERIFY(program.waitForStarted());
        if (!program.waitForFinished(5000)) {
            program.kill();
            QVERIFY(program.waitForFinished());
            return;
        }
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(err.contains("There is not enough memory to run Tovasi."), qPrintable(err));
    }

    // A throwing handler, reached by a sent event: the sender gets "not
    // handled" back, a box says what happened, and the program goes on.
    void throwingKeyHandlerGivesAnErrorBox()
    {
        ModalBoxes boxes;
        ThrowingWidget widget;
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        QVERIFY(!QCoreApplication::sendEvent(&widget, &key));
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QVERIFY(isTheGuardsBox(boxes, 0));

        QCoreApplication::postEvent(&widget, new QEvent(kHarmless));
        QVERIFY(noModalUpWhenPostedEventsAreDone());
        QCOMPARE(widget.handled, 1);
        QCOMPARE(boxes.boxes.size(), 1);
    }

    // Anything thrown counts, not only std::exception.
    void throwingMouseHandlerWithoutAStandardException()
    {
        ModalBoxes boxes;
        ThrowingWidget widget;
        widget.resize(50, 50);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QVERIFY(isTheGuardsBox(boxes, 0));
    }

    // Events that the event loop delivers: a posted event and a timer's slot.
    void escapesFromTheEventLoop()
    {
        ModalBoxes boxes;
        ThrowingWidget widget;
        QCoreApplication::postEvent(&widget, new QEvent(QEvent::User));
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QVERIFY(isTheGuardsBox(boxes, 0));

        QTimer::singleShot(0, &widget, [] { throw std::logic_error("timer slot failed"); });
        QTRY_COMPARE(boxes.boxes.size(), 2);
        QVERIFY(isTheGuardsBox(boxes, 1));
    }

    // Escapes while the box is pending or shown add no box of their own;
    // after it is closed, the next escape gives a new one.
    void repeatedEscapesGiveOneBoxAtATime()
    {
        ThrowingWidget widget;
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        int shown = 0;
        bool thrownWhileShown = false;
        // Closes each box from a timer, after one more escape under the first.
        QTimer answer;
        connect(&answer, &QTimer::timeout, &widget, [&] {
            QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            if (!thrownWhileShown) {
                thrownWhileShown = true;
                QCoreApplication::sendEvent(&widget, &key);
                return;
            }
            QCOMPARE(box->text(), QString(GuardedApplication::kEscapedText));
            ++shown;
            box->button(QMessageBox::Ok)->click();
        });
        answer.start(5);

        for (int k = 0; k < 3; ++k) QCoreApplication::sendEvent(&widget, &key);
        QTRY_COMPARE(shown, 1);
        QVERIFY(thrownWhileShown);
        QVERIFY(noModalUpWhenPostedEventsAreDone());
        QCOMPARE(shown, 1);

        QCoreApplication::sendEvent(&widget, &key);
        QTRY_COMPARE(shown, 2);
        QVERIFY(noModalUpWhenPostedEventsAreDone());
        QCOMPARE(shown, 2);
    }

    // An escape in another thread's event loop: the box comes up on the GUI
    // thread, and the worker thread goes on.
    void escapeInAWorkerThread()
    {
        ModalBoxes boxes;
        QThread thread;
        Worker* worker = new Worker;
        worker->moveToThread(&thread);
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
        QMetaObject::invokeMethod(
            worker, [] { throw std::runtime_error("worker failed"); }, Qt::QueuedConnection);
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QVERIFY(isTheGuardsBox(boxes, 0));
        QMetaObject::invokeMethod(
            worker, [worker] { ++worker->calls; }, Qt::QueuedConnection);
        QTRY_COMPARE(worker->calls.load(), 1);
        QVERIFY(thread.isRunning());
        thread.quit();
        QVERIFY(thread.wait(5000));
    }
};

// The test constructs the guarded application itself, as main does.
int main(int argc, char* argv[])
{
    GuardedApplication app(argc, argv);
    TestGuardedApplication test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guardedapplication.moc"
