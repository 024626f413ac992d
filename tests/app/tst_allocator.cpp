#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>
#include <new>
#include <vector>

#include "Allocator.h"
#include "DicomFixture.h"
#include "DicomLoadThread.h"
#include "StudyFile.h"

namespace {

const size_t kMiB = size_t(1) << 20;

// The VmFlags of the mapping of /proc/self/smaps that holds address p, or
// "none" when no mapping holds it.
QByteArray flagsAt(quintptr at)
{
    QFile smaps("/proc/self/smaps");
    if (!smaps.open(QIODevice::ReadOnly)) return "unreadable";
    bool inside = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        if (dash > 0 && space > dash && !line.startsWith("VmFlags")) {
            bool ok1 = false, ok2 = false;
            const quintptr begin = line.left(dash).toULongLong(&ok1, 16);
            const quintptr end = line.mid(dash + 1, space - dash - 1).toULongLong(&ok2, 16);
            if (ok1 && ok2) {
                inside = begin <= at && at < end;
                continue;
            }
        }
        if (inside && line.startsWith("VmFlags:")) return line.mid(8).trimmed();
    }
    return "none";
}

QByteArray flagsAt(const void* p)
{
    return flagsAt(quintptr(p));
}

bool hugePagesAsked(const void* p)
{
    return flagsAt(p).split(' ').contains("hg");
}

}  // namespace

// Frame-sized blocks of operator new are mappings of their own, in 2 MiB
// pages where they fill them, given back or kept for the next block of
// their size; everything else goes to the C library.
class TestAllocator : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void largeBlockIsAMappingOfItsOwn();
    void freedBlockIsKeptThenGivenBack();
    void keptBlocksAreBounded();
    void failuresAreReportedAsTheStandardSays();
    void aLoadGivesBackWhatItKept();
};

void TestAllocator::initTestCase()
{
    const bool settingsTaken = configureAllocator();
    if (!allocatorMapsLargeBlocks()) QSKIP("a sanitizer owns allocation in this build");
    // The C library takes every setting (a refused one would only cost speed).
    QVERIFY(settingsTaken);
}

void TestAllocator::largeBlockIsAMappingOfItsOwn()
{
    // 5 MiB: two whole 2 MiB pages and a part of one.
    char* block = new char[5 * kMiB];
    QCOMPARE(quintptr(block) % (2 * kMiB), quintptr(0));
    for (size_t k = 0; k < 5 * kMiB; k += 4096) block[k] = char(k);
    QCOMPARE(block[5 * kMiB - 4096], char(5 * kMiB - 4096));
    QVERIFY2(hugePagesAsked(block), flagsAt(block).constData());
    // The last, partly used 2 MiB would hold memory that nothing uses.
    QVERIFY2(!hugePagesAsked(block + 4 * kMiB), flagsAt(block + 4 * kMiB).constData());
    const quintptr at = quintptr(block);
    delete[] block;
    releaseKeptBlocks();
    QCOMPARE(flagsAt(at), QByteArray("none"));
}

void TestAllocator::freedBlockIsKeptThenGivenBack()
{
    char* first = new char[6 * kMiB];
    first[0] = 1;
    const quintptr at = quintptr(first);
    delete[] first;
    // A block of another size is not given the kept one: a larger one would
    // not fit in it, a smaller one would hold memory that nothing uses.
    for (size_t bytes : {4 * kMiB, 12 * kMiB}) {
        char* other = new char[bytes];
        QVERIFY2(quintptr(other) != at, qPrintable(QString::number(bytes)));
        other[bytes - 1] = 1;
        delete[] other;
    }
    // The next block of its size comes from the kept one, without a fault.
    char* second = new (std::nothrow) char[6 * kMiB];
    QCOMPARE(quintptr(second), at);
    operator delete[](second, std::nothrow);
    QVERIFY(flagsAt(at) != "none");
    releaseKeptBlocks();
    QCOMPARE(flagsAt(at), QByteArray("none"));
}

void TestAllocator::keptBlocksAreBounded()
{
    // Forty freed blocks of 12 MiB (14 MiB mapped): no more than 192 MiB of
    // them wait.
    std::vector<quintptr> blocks;
    for (int k = 0; k < 40; ++k) {
        char* b = new char[12 * kMiB];
        b[0] = 1;
        blocks.push_back(quintptr(b));
    }
    for (quintptr b : blocks) delete[] reinterpret_cast<char*>(b);
    int mapped = 0;
    for (quintptr b : blocks) mapped += flagsAt(b) != "none";
    QVERIFY2(mapped > 0 && mapped * 14 <= 192, qPrintable(QString::number(mapped)));
    releaseKeptBlocks();
    for (quintptr b : blocks) QCOMPARE(flagsAt(b), QByteArray("none"));
}

void TestAllocator::failuresAreReportedAsTheStandardSays()
{
    // Called as functions: a new-expression whose result is unused may be
    // left out by the compiler.
    const size_t absurd = size_t(1) << 62;
    QVERIFY(!operator new[](absurd, std::nothrow));
    bool thrown = false;
    try {
        operator delete[](operator new[](absurd));
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    QVERIFY(thrown);
}

// The images that validate a study's files free frame-sized blocks, which
// wait for the next file; once the load is over they go back.
void TestAllocator::aLoadGivesBackWhatItKept()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    fixture::DicomRecipe recipe;
    recipe.rows = 1500;  // 4.5 MB frames
    recipe.columns = 1500;
    recipe.pixel = [](int, int r, int c) { return quint16(r + c); };
    recipe.spacing(0.1);
    QStringList paths;
    for (int k = 0; k < 3; ++k) {
        paths << dir.filePath(QString("%1.dcm").arg(k));
        QVERIFY(fixture::write(recipe, paths.last()));
    }
    releaseKeptBlocks();
    class InlineLoader : public DicomLoadThread {
    public:
        using DicomLoadThread::DicomLoadThread;
        void runHere() { run(); }
    } loader(&paths, false);
    int count = 0;
    QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                     [&count](DcmFileFormat** d, int* f, double* s, int, int, int p) {
                         count = p;
                         freeStudy(d, f, s, p);
                     });
    loader.runHere();
    QCOMPARE(count, 3);
    QCOMPARE(keptBlockBytes(), size_t(0));
}

QTEST_GUILESS_MAIN(TestAllocator)
#include "tst_allocator.moc"
