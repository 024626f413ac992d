#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "AddressSpace.h"
#include "DicomAccess.h"
#include "DicomFixture.h"
#include "DicomLoadThread.h"
#include "ForkAlone.h"
#include "Parallel.h"
#include "StudyFile.h"

// The loader on fewer threads than it asks for: under a limit on the
// process's threads (as RLIMIT_NPROC sets one for users other than root),
// under a limit on its address space, and with the pool held to one thread.

namespace {

// Threads the process may have alive at once, every thread counted; 0: no
// limit. Set in a child process only.
std::atomic<int> liveThreadLimit{0};

int liveThreads()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

}  // namespace

#ifndef TOVASI_ASAN
// Every thread of the process is made here first (the sanitizer's own
// pthread_create must not be passed by).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int limit = liveThreadLimit.load();
    if (limit > 0 && liveThreads() >= limit) return EAGAIN;
    return create(thread, attributes, routine, argument);
}
#endif

namespace {

// What one load told, recorded in the loader's thread.
struct Told {
    QList<qint64> values;
    QList<qint64> maxima;
    QStringList comments;  // of the files handed over, in order
    int finished = 0;
    int skippedForMemory = 0;
};

// Runs a loader over paths on a thread of its own, as the main window does,
// and waits until it has ended.
bool load(QStringList* paths, Told& told)
{
    qint64 value = 0, maximum = 0;
    auto* loader = new DicomLoadThread(paths, false);
    QObject::connect(
        loader, &DicomLoadThread::resetProgressSignal, loader,
        [&](bool add, int n) {
            maximum = add ? maximum + n : n;
            if (!add) value = 0;
            told.values << value;
            told.maxima << maximum;
        },
        Qt::DirectConnection);
    QObject::connect(
        loader, &DicomLoadThread::setProgressSignal, loader,
        [&](int delta) {
            value += delta;
            told.values << value;
            told.maxima << maximum;
        },
        Qt::DirectConnection);
    QObject::connect(
        loader, &DicomLoadThread::skippedForMemorySignal, loader,
        [&](int count) { told.skippedForMemory = count; }, Qt::DirectConnection);
    QObject::connect(
        loader, &DicomLoadThread::loadFinishedSignal, loader,
        [&](DcmFileFormat** dcms, int* frames, double* spacings, int, int, int count) {
            ++told.finished;
            for (int k = 0; k < count; ++k) {
                OFString comment;
                dcms[k]->getDataset()->findAndGetOFString(DCM_ImageComments, comment);
                told.comments << QString::fromLatin1(comment.c_str());
            }
            freeStudy(dcms, frames, spacings, count);
        },
        Qt::DirectConnection);
    QObject::connect(loader, &QThread::finished, loader, &QObject::deleteLater);
    loader->start();
    // Never started (no thread could be made): nothing to wait for.
    if (!loader->isRunning() && !loader->isFinished()) {
        delete loader;
        return false;
    }
    const bool ended = loader->wait(120000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ended && told.finished == 1;
}

quint16 noise(int frame, int row, int column)
{
    return quint16(quint32((frame + 1) * 65537 + row * 7919 + column * 104729) * 2654435761u >> 22);
}

// A study of every kind of work on the pool: a JPEG-LS volume decoded frame
// by frame side by side, an RLE volume, a native volume read in shares, a
// single-frame file, and files skipped on the way.
QList<fixture::DicomRecipe> study()
{
    QList<fixture::DicomRecipe> recipes;
    const auto add = [&](fixture::Syntax syntax, int frames, int rows, const char* comment) {
        fixture::DicomRecipe recipe;
        recipe.rows = rows;
        recipe.columns = 256;
        recipe.frames = frames;
        recipe.bitsStored = 10;
        recipe.pixel = noise;
        recipe.syntax = syntax;
        recipe.spacing(0.1);
        recipe.set(DCM_ImageComments, comment);
        recipes << recipe;
    };
    add(fixture::Syntax::JpegLsLossless, 7, 200, "jpeg-ls");
    add(fixture::Syntax::Rle, 3, 200, "rle");
    add(fixture::Syntax::ExplicitLittle, 2, 100, "other size");
    add(fixture::Syntax::ExplicitLittle, 24, 200, "native");
    add(fixture::Syntax::ExplicitLittle, 1, 200, "single");
    return recipes;
}

}  // namespace

class TestFewThreads : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsOnTheThreadsThereAre_data();
    void loadsOnTheThreadsThereAre();
    void poolThreadsAreMadeAtItsStart();
    void loadsUnderAnAddressSpaceLimit_data();
    void loadsUnderAnAddressSpaceLimit();

private:
    QTemporaryDir dir;
    QStringList paths;
    Told full;  // the load with every thread it asks for
};

void TestFewThreads::initTestCase()
{
    fixture::registerCodecs();
    QVERIFY(dir.isValid());
    const QList<fixture::DicomRecipe> recipes = study();
    for (int k = 0; k < recipes.size(); ++k) {
        const QString path = dir.filePath(QString("f%1.dcm").arg(k));
        QString error;
        QVERIFY2(fixture::write(recipes[k], path, &error), qPrintable(error));
        paths << path;
    }
    paths << dir.filePath("missing.dcm");
    QVERIFY(load(&paths, full));
    QCOMPARE(full.comments, (QStringList{"jpeg-ls", "rle", "native", "single"}));
    QCOMPARE(full.skippedForMemory, 0);
}

void TestFewThreads::loadsOnTheThreadsThereAre_data()
{
    QTest::addColumn<int>("liveThreads");
    QTest::addColumn<bool>("serial");
    // The child's main thread and the loader's thread, and room for none to
    // four more.
    QTest::newRow("room for the loader's thread only") << 2 << false;
    QTest::newRow("room for one more") << 3 << false;
    QTest::newRow("room for two more") << 4 << false;
    QTest::newRow("room for four more") << 6 << false;
    // A developer's limit of the library's own.
    QTest::newRow("pool held to one thread") << 0 << true;
}

// The good files load, in order, with the progress of a load on every
// thread it asks for.
void TestFewThreads::loadsOnTheThreadsThereAre()
{
#ifdef TOVASI_ASAN
    QSKIP("the sanitizer makes the threads itself");
#endif
    QFETCH(int, liveThreads);
    QFETCH(bool, serial);
    const int code = fixture::inChild([&] {
        std::unique_ptr<tbb::global_control> limit(
            serial ? new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1)
                   : nullptr);
        liveThreadLimit = liveThreads;
        Told told;
        if (!load(&paths, told)) return 10;
        if (told.comments != full.comments) return 11;
        if (told.values != full.values || told.maxima != full.maxima) return 12;
        return 0;
    });
    QCOMPARE(code, 0);
}

// The pool makes its threads when it starts, while there is room for them:
// threads made later (others of the process) may take the room that is
// left, and the pool's work still runs.
void TestFewThreads::poolThreadsAreMadeAtItsStart()
{
#ifdef TOVASI_ASAN
    QSKIP("the sanitizer makes the threads itself");
#endif
    const int code = fixture::inChild([] {
        liveThreadLimit = liveThreads() + 3;
        const int working = cores();
        if (working < 2) return 30;
        // Every thread that can still be made, until the pool's work is done.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::vector<std::thread> others;
        for (;;) {
            try {
                others.emplace_back([&] {
                    std::unique_lock<std::mutex> lock(mutex);
                    done.wait(lock, [&] { return finished; });
                });
            } catch (const std::system_error&) {
                break;
            }
        }
        std::atomic<int> ran{0};
        const bool whole = parallelAll(1000, [&](std::size_t) {
            ++ran;
            return true;
        });
        {
            const std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        done.notify_all();
        for (std::thread& t : others) t.join();
        return whole && ran == 1000 ? 0 : 31;
    });
    QCOMPARE(code, 0);
}

void TestFewThreads::loadsUnderAnAddressSpaceLimit_data()
{
    QTest::addColumn<int>("megabytes");
    // The address space the loading process may map (ulimit -v): from room
    // for its libraries and little else to room for the whole study.
    for (const int mb : {120, 160, 180, 190, 200, 210, 220, 300})
        QTest::newRow(qPrintable(QString("%1 MB").arg(mb))) << mb;
}

// However little room there is, the load ends, in a fresh process: the
// good files it could hold loaded, in order, the progress level, and files
// skipped for want of memory said so; or, with no room for the load
// itself, every file counted so.
void TestFewThreads::loadsUnderAnAddressSpaceLimit()
{
#ifdef TOVASI_ASAN
    QSKIP("the sanitizer's allocator maps its own address space");
#endif
    QFETCH(int, megabytes);
    // The study without its file of another size, which would set the size
    // when the files before it are skipped.
    QStringList study = paths;
    study.removeAt(2);
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(
        "prlimit",
        QStringList{QString("--as=%1").arg(qint64(megabytes) << 20), "--", LOAD_PROBE} + study);
    QVERIFY(probe.waitForFinished(120000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    const QStringList told =
        QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed().split('|');
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(told.size(), 3);
    const QStringList loaded = told[0].isEmpty() ? QStringList() : told[0].split(',');
    const int skippedForMemory = told[1].toInt();
    if (loaded.isEmpty() && skippedForMemory == study.size()) return;  // no room for the load
    QStringList expected = full.comments;
    for (const QString& comment : full.comments)
        if (!loaded.contains(comment)) expected.removeOne(comment);
    QCOMPARE(loaded, expected);
    // A file that DCMTK fails to convert while others take the memory is not
    // always known to have failed for want of it; but some are said to.
    QVERIFY(loaded.size() + skippedForMemory <= full.comments.size());
    if (loaded.size() < full.comments.size()) QVERIFY(skippedForMemory > 0);
    const QStringList progress = told[2].split('/');
    QCOMPARE(progress.first(), progress.last());
}

QTEST_GUILESS_MAIN(TestFewThreads)
#include "tst_fewthreads.moc"
