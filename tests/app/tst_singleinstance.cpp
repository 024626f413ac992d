#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <memory>

#include "ModalBoxes.h"
#include "SingleInstance.h"

namespace {

// Creator and attachment count of the System V segment behind key, as the
// kernel sees them; false when there is no such segment.
bool segmentState(const QString& key, qint64* creator, int* attached)
{
    QSharedMemory probe;
    probe.setKey(key);
    const key_t native = ftok(QFile::encodeName(probe.nativeKey()).constData(), 'Q');
    if (native == -1) return false;
    const int id = shmget(native, 0, 0400);
    shmid_ds state;
    if (id == -1 || shmctl(id, IPC_STAT, &state) == -1) return false;
    *creator = state.shm_cpid;
    *attached = int(state.shm_nattch);
    return true;
}

}  // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void secondInstanceIsWarned();
    void everyUserHasAKeyOfTheirOwn();
    void segmentOfKilledInstanceIsReclaimed();

private:
    std::unique_ptr<QProcess> startProgram();
    QTemporaryDir tmp;
};

void TestSingleInstance::initTestCase()
{
    QVERIFY(tmp.isValid());
    // The segment's key file lives in the temporary directory: a directory
    // of our own keeps these tests apart from any running program.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    QCOMPARE(QDir::tempPath(), tmp.path());
}

std::unique_ptr<QProcess> TestSingleInstance::startProgram()
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmp.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The program's path is compiled in (tests/CMakeLists.txt), which also
    // builds the program before this test.
    process->start(QString::fromLocal8Bit(TOVASI_PROGRAM), QStringList());
    return process;
}

void TestSingleInstance::secondInstanceIsWarned()
{
    {
        QSharedMemory first;
        QVERIFY(claimSingleInstance(first, "TovasiTest"));
        QSharedMemory second;
        QVERIFY(!claimSingleInstance(second, "TovasiTest"));
        QVERIFY(first.isAttached());

        ModalBoxes boxes;
        warnAlreadyRunning();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().icon, QMessageBox::Warning);
        QCOMPARE(boxes.boxes.first().title, QString("Tovasi"));
        QCOMPARE(boxes.boxes.first().text, QString("Tovasi is already running!"));
    }
    // After a normal end the next start succeeds.
    QSharedMemory later;
    QVERIFY(claimSingleInstance(later, "TovasiTest"));
}

// Two users' claims are two keys, so one user's segment (held by a running
// instance, or left behind by a crashed one with mode 600) is never the one
// another user's start asks for.
void TestSingleInstance::everyUserHasAKeyOfTheirOwn()
{
    QCOMPARE(singleInstanceKey(1000), QString("Tovasi-1000"));
    QVERIFY(singleInstanceKey(1000) != singleInstanceKey(1001));
    QCOMPARE(singleInstanceKey(), singleInstanceKey(getuid()));

    QSharedMemory firstUser;
    QVERIFY(claimSingleInstance(firstUser, singleInstanceKey(1000)));
    QSharedMemory secondUser;
    QVERIFY(claimSingleInstance(secondUser, singleInstanceKey(1001)));
    QVERIFY(firstUser.isAttached());
    QVERIFY(secondUser.isAttached());
    // Each user's guard still refuses that user's second instance.
    QSharedMemory again;
    QVERIFY(!claimSingleInstance(again, singleInstanceKey(1001)));
}

// Start, SIGKILL, start: the killed program's segment stays behind on Linux
// and once locked every later start out.
void TestSingleInstance::segmentOfKilledInstanceIsReclaimed()
{
    const QString key = singleInstanceKey();
    qint64 creator = 0;
    int attached = 0;
    std::unique_ptr<QProcess> first = startProgram();
    QVERIFY(first->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(segmentState(key, &creator, &attached), 10000);
    QCOMPARE(creator, first->processId());
    QCOMPARE(attached, 1);

    first->kill();
    QVERIFY(first->waitForFinished());
    QVERIFY(segmentState(key, &creator, &attached));
    QCOMPARE(attached, 0);

    std::unique_ptr<QProcess> second = startProgram();
    QVERIFY(second->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        segmentState(key, &creator, &attached) && creator == second->processId(), 10000);
    QCOMPARE(attached, 1);
    // While it runs, the guard refuses another claim.
    QSharedMemory third;
    QVERIFY(!claimSingleInstance(third, key));
    QCOMPARE(second->state(), QProcess::Running);

    second->kill();
    QVERIFY(second->waitForFinished());
    QSharedMemory cleanup;
    QVERIFY(claimSingleInstance(cleanup, key));
}

// QTEST_MAIN, but runnable outside CTest without a display too.
int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestSingleInstance test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_singleinstance.moc"
