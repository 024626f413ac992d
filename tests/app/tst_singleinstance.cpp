#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/ipc.h>
#include <sys/shm.h>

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
    process->start(qEnvironmentVariable("TOVASI_TEST_BINARY_DIR") + "/app/tovasi", QStringList());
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

// Start, SIGKILL, start: the killed program's segment stays behind on Linux
// and once locked every later start out.
void TestSingleInstance::segmentOfKilledInstanceIsReclaimed()
{
    qint64 creator = 0;
    int attached = 0;
    std::unique_ptr<QProcess> first = startProgram();
    QVERIFY(first->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(segmentState("Tovasi", &creator, &attached), 10000);
    QCOMPARE(creator, first->processId());
    QCOMPARE(attached, 1);

    first->kill();
    QVERIFY(first->waitForFinished());
    QVERIFY(segmentState("Tovasi", &creator, &attached));
    QCOMPARE(attached, 0);

    std::unique_ptr<QProcess> second = startProgram();
    QVERIFY(second->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        segmentState("Tovasi", &creator, &attached) && creator == second->processId(), 10000);
    QCOMPARE(attached, 1);
    // While it runs, the guard refuses another claim.
    QSharedMemory third;
    QVERIFY(!claimSingleInstance(third, "Tovasi"));
    QCOMPARE(second->state(), QProcess::Running);

    second->kill();
    QVERIFY(second->waitForFinished());
    QSharedMemory cleanup;
    QVERIFY(claimSingleInstance(cleanup, "Tovasi"));
}

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
