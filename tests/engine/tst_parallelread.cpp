#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "DicomFixture.h"
#include "FrameDecoder.h"
#include "ParallelRead.h"
#include "PixelDataChecks.h"
#include "PreadHook.h"
#include "Rendezvous.h"
#include "StudyFile.h"

namespace {
// While watching, the largest array that a new[] was asked for (DCMTK's
// buffers for values).
std::atomic<bool> watchingArrays{false};
std::atomic<std::size_t> largestArray{0};

void* newArray(std::size_t size) noexcept
{
    if (watchingArrays) {
        std::size_t was = largestArray;
        while (size > was && !largestArray.compare_exchange_weak(was, size)) {
        }
    }
    return std::malloc(size ? size : 1);
}
}  // namespace

// Every array allocation of the program passes here, so that a test can see
// how large they get.
void* operator new[](std::size_t size)
{
    if (void* p = newArray(size)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return newArray(size);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

using FilePtr = std::unique_ptr<DcmFileFormat>;

quint16 pattern(int frame, int row, int column)
{
    return quint16(40503u * quint32(frame * 7 + 1) ^ quint32(row) * 2654435761u ^
                   quint32(column) * 97u);
}

// frames of 1024 x 1024 words, 2 MiB each.
fixture::DicomRecipe volume(int frames)
{
    fixture::DicomRecipe recipe;
    recipe.rows = 1024;
    recipe.columns = 1024;
    recipe.frames = frames;
    recipe.pixel = pattern;
    recipe.spacing(0.1);
    return recipe;
}

// The file as DCMTK's own read leaves it, every value in memory; null when
// that fails.
FilePtr readByDcmtk(const QString& path)
{
    FilePtr file(new DcmFileFormat);
    if (file->loadFile(path.toLocal8Bit().constData()).bad() || file->loadAllDataIntoMemory().bad())
        return nullptr;
    return file;
}

// Everything DCMTK prints of the data set, values in full.
std::string dump(DcmFileFormat* file)
{
    std::ostringstream out;
    file->getDataset()->print(out);
    return out.str();
}

QByteArray pixelBytes(DcmFileFormat* file)
{
    DcmPixelData* pixels = pixelDataOf(file->getDataset());
    Uint8* bytes = nullptr;
    if (!pixels || pixels->getUint8Array(bytes).bad() || !bytes) return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(bytes), int(pixels->getLength()));
}

}  // namespace

// A study's native pixel data is read by one thread per share of the value;
// what the element then holds must be what DCMTK's own read gives.
class TestParallelRead : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sameAsDcmtk_data();
    void sameAsDcmtk();
    void fileCutShortAfterItsHeaderFailsTheLoad_data();
    void fileCutShortAfterItsHeaderFailsTheLoad();
    void readThatThrowsReachesTheCaller();
    void arrangedTwiceReadsTheSameBytes();
    void volumeReadThatStopsFailsTheLoad_data();
    void volumeReadThatStopsFailsTheLoad();
    void volumeTellsEachFrameAsItIsRead_data();
    void volumeTellsEachFrameAsItIsRead();
    void fragmentsAgainstFileSize_data();
    void fragmentsAgainstFileSize();
    void sharesAreReadSideBySide();
    void fragmentCutOffIsNotAllocated();

private:
    QString write(const fixture::DicomRecipe& recipe, E_TransferSyntax xfer = EXS_Unknown);
    QTemporaryDir dir;
    int written = 0;
};

void TestParallelRead::initTestCase()
{
    QVERIFY(dir.isValid());
    fixture::registerCodecs();
}

// The recipe's file, saved in xfer when it is given.
QString TestParallelRead::write(const fixture::DicomRecipe& recipe, E_TransferSyntax xfer)
{
    const QString path = dir.filePath(QString("f%1.dcm").arg(++written));
    if (xfer == EXS_Unknown) {
        if (!fixture::write(recipe, path)) return QString();
        return path;
    }
    FilePtr file(fixture::build(recipe));
    if (!file || file->saveFile(path.toLocal8Bit().constData(), xfer).bad()) return QString();
    return path;
}

void TestParallelRead::sameAsDcmtk_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("xfer");
    QTest::addColumn<bool>("parallel");

    // 1024 x 1024 x 16 bits: 2 MiB a frame; from 8 MiB on a value is read in shares.
    QTest::newRow("one share, 2 MiB") << 1024 << 1024 << 1 << 16 << int(EXS_Unknown) << true;
    QTest::newRow("three shares, 24 MiB") << 1024 << 1024 << 12 << 16 << int(EXS_Unknown) << true;
    QTest::newRow("three shares that do not divide the value")
        << 97 << 101 << 1300 << 16 << int(EXS_Unknown) << true;
    QTest::newRow("implicit VR") << 1024 << 1024 << 9 << 16 << int(EXS_LittleEndianImplicit)
                                 << true;
    QTest::newRow("big endian words, swapped as DCMTK swaps them")
        << 1024 << 1024 << 9 << 16 << int(EXS_BigEndianExplicit) << true;
    QTest::newRow("odd length: left to DCMTK") << 7 << 9 << 1 << 8 << int(EXS_Unknown) << false;
}

void TestParallelRead::sameAsDcmtk()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(int, frames);
    QFETCH(int, bits);
    QFETCH(int, xfer);
    QFETCH(bool, parallel);

    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = columns;
    recipe.frames = frames;
    recipe.bitsAllocated = bits;
    recipe.bitsStored = bits;
    recipe.pixel = [bits](int f, int r, int c) { return quint16(pattern(f, r, c) >> (16 - bits)); };
    recipe.spacing(0.1);
    const QString path = write(recipe, E_TransferSyntax(xfer));
    QVERIFY(!path.isEmpty());

    FilePtr dcmtk = readByDcmtk(path);
    QVERIFY(dcmtk);

    FilePtr ours(openStudyFile(path));
    QVERIFY(ours);
    DcmDataset* dataset = ours->getDataset();
    QCOMPARE(arrangeParallelRead(pixelDataOf(dataset), path,
                                 DcmXfer(dataset->getOriginalXfer()).getByteOrder()),
             parallel);
    QVERIFY(ours->loadAllDataIntoMemory().good());
    QCOMPARE(pixelBytes(ours.get()), pixelBytes(dcmtk.get()));
    QCOMPARE(QString::fromStdString(dump(ours.get())), QString::fromStdString(dump(dcmtk.get())));
}

void TestParallelRead::fileCutShortAfterItsHeaderFailsTheLoad_data()
{
    QTest::addColumn<int>("syntax");
    QTest::addColumn<int>("cut");  // bytes cut off the end
    QTest::addColumn<bool>("sizeBeforeCut");
    using S = fixture::Syntax;
    QTest::newRow("native, read in shares") << int(S::ExplicitLittle) << 6 << false;
    QTest::newRow("RLE, cut before the size is taken") << int(S::Rle) << 6 << false;
    // The fragments fit the file as it was, and the last is read short by
    // its last two bytes (the sequence's 8-byte delimiter goes first): the
    // part read was once decoded as if it were the whole fragment.
    QTest::newRow("RLE, read short") << int(S::Rle) << 10 << true;
    QTest::newRow("JPEG lossless, read short") << int(S::JpegLossless) << 10 << true;
    QTest::newRow("JPEG-LS, read short") << int(S::JpegLsLossless) << 10 << true;
}

// The file is opened (its header read), then cut short inside its pixel
// data before that is read: the read fails and so does the load, as
// DCMTK's own read of a file cut short does. `cut` 6 takes a third.
void TestParallelRead::fileCutShortAfterItsHeaderFailsTheLoad()
{
    QFETCH(int, syntax);
    QFETCH(int, cut);
    QFETCH(bool, sizeBeforeCut);
    fixture::DicomRecipe recipe = volume(9);
    recipe.syntax = fixture::Syntax(syntax);
    const QString path = write(recipe);
    QVERIFY(!path.isEmpty());
    FilePtr file(openStudyFile(path));
    QVERIFY(file);
    QFile shortened(path);
    const qint64 size = shortened.size();
    QVERIFY(shortened.resize(cut == 6 ? size * 2 / 3 : size - cut));
    if (sizeBeforeCut)
        QVERIFY(!decompressPixelData(file->getDataset(), size));
    else
        QVERIFY(!holdStudyFile(file.get(), path));
}

// An element that cannot get the memory for its value.
class ElementOutOfMemory : public DcmOtherByteOtherWord {
public:
    ElementOutOfMemory() : DcmOtherByteOtherWord(DcmTag(DCM_PixelData)) {}
    OFCondition loadAllDataIntoMemory() override { throw std::bad_alloc(); }
};

// What a read throws reaches the caller, which skips the file, when the
// others have been read: it never ends the process.
void TestParallelRead::readThatThrowsReachesTheCaller()
{
    std::vector<std::unique_ptr<DcmElement>> owned;
    std::vector<DcmElement*> elements;
    for (int k = 0; k < 32; ++k) {
        if (k == 17)
            owned.emplace_back(new ElementOutOfMemory);
        else
            owned.emplace_back(new DcmOtherByteOtherWord(DcmTag(DCM_PixelData)));
        elements.push_back(owned.back().get());
    }
    QVERIFY_EXCEPTION_THROWN(loadValuesSideBySide(elements), std::bad_alloc);
}

// A second arrangement before the load leaves the value as the first one
// arranged it: it once took the stream that reads in shares for DCMTK's
// file stream, and read its offset from the wrong object.
void TestParallelRead::arrangedTwiceReadsTheSameBytes()
{
    const QString path = write(volume(5));
    QVERIFY(!path.isEmpty());
    FilePtr dcmtk = readByDcmtk(path);
    QVERIFY(dcmtk);

    FilePtr ours(openStudyFile(path));
    QVERIFY(ours);
    DcmPixelData* pixels = pixelDataOf(ours->getDataset());
    const E_ByteOrder order = DcmXfer(ours->getDataset()->getOriginalXfer()).getByteOrder();
    QVERIFY(arrangeParallelRead(pixels, path, order));
    QVERIFY(!arrangeParallelRead(pixels, path, order));
    QVERIFY(ours->loadAllDataIntoMemory().good());
    QCOMPARE(pixelBytes(ours.get()), pixelBytes(dcmtk.get()));
}

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

void TestParallelRead::volumeReadThatStopsFailsTheLoad_data()
{
    QTest::addColumn<bool>("cancelled");
    // A volume refused from its header: not a share of it is read.
    QTest::newRow("cancelled before the read") << true;
    // What the read's progress throws (std::bad_alloc) stays inside DCMTK's
    // read, which would otherwise leave its stream, and the file, open.
    QTest::newRow("progress that throws") << false;
}

void TestParallelRead::volumeReadThatStopsFailsTheLoad()
{
    QFETCH(bool, cancelled);
    const QString path = write(volume(24));
    QVERIFY(!path.isEmpty());
    const int descriptors = openDescriptors();
    {
        FilePtr file(openStudyFile(path));
        QVERIFY(file);
        const std::atomic<bool> cancel{cancelled};
        std::atomic<int> told{0};
        QVERIFY(!holdStudyFile(
            file.get(), path,
            [&told, cancelled] {
                ++told;
                if (!cancelled) throw std::bad_alloc();
            },
            &cancel));
        if (cancelled) QCOMPARE(told.load(), 0);
    }
    QCOMPARE(openDescriptors(), descriptors);
}

void TestParallelRead::volumeTellsEachFrameAsItIsRead_data()
{
    QTest::addColumn<int>("frames");
    QTest::newRow("12 frames of 2 MiB in 3 shares") << 12;
    QTest::newRow("3 frames in one share") << 3;
}

// The progress of a native volume moves as its shares are read: each frame
// once, and none before the load began or after it ended.
void TestParallelRead::volumeTellsEachFrameAsItIsRead()
{
    QFETCH(int, frames);
    const QString path = write(volume(frames));
    QVERIFY(!path.isEmpty());
    FilePtr file(openStudyFile(path));
    QVERIFY(file);
    std::atomic<int> told{0};
    QVERIFY(holdStudyFile(file.get(), path, [&told] { ++told; }));
    QCOMPARE(told.load(), frames);
    DcmPixelData* pixels = pixelDataOf(file->getDataset());
    pixels->compact();
    Uint8* bytes = nullptr;
    QVERIFY(pixels->getUint8Array(bytes).good() && bytes);  // read again, telling nobody
    QCOMPARE(told.load(), frames);
}

void TestParallelRead::fragmentsAgainstFileSize_data()
{
    QTest::addColumn<QByteArrayList>("items");
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<bool>("read");

    const QByteArrayList two{QByteArray(10, 'a'), QByteArray(6, 'b')};
    QTest::newRow("fragments as long as the file") << two << qint64(16) << true;
    QTest::newRow("fragments a byte longer than the file") << two << qint64(15) << false;
    QTest::newRow("first fragment longer than the file")
        << QByteArrayList{QByteArray(20, 'a')} << qint64(16) << false;
    QTest::newRow("empty fragment")
        << QByteArrayList{QByteArray(), QByteArray(4, 'a')} << qint64(4) << true;
    QTest::newRow("no fragments") << QByteArrayList{} << qint64(0) << true;
}

// No fragment is read for a length the file cannot hold.
void TestParallelRead::fragmentsAgainstFileSize()
{
    QFETCH(QByteArrayList, items);
    QFETCH(qint64, fileSize);
    QFETCH(bool, read);
    DcmPixelSequence sequence(DCM_PixelSequenceTag);
    sequence.insert(new DcmPixelItem(DCM_PixelItemTag));  // the offset table
    for (const QByteArray& bytes : items) {
        auto* item = new DcmPixelItem(DCM_PixelItemTag);
        if (!bytes.isEmpty())
            item->putUint8Array(reinterpret_cast<const Uint8*>(bytes.constData()),
                                static_cast<unsigned long>(bytes.size()));
        sequence.insert(item);
    }
    std::vector<Fragment> fragments;
    QCOMPARE(readFragments(&sequence, fileSize, fragments), read);
    if (!read) return;
    QCOMPARE(int(fragments.size()), items.size());
    for (int k = 0; k < items.size(); ++k) {
        QCOMPARE(int(fragments[size_t(k)].length), items[k].size());
        if (!items[k].isEmpty())
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(fragments[size_t(k)].data),
                                int(fragments[size_t(k)].length)),
                     items[k]);
    }
}

// The shares of a value are read by threads of their own: the read of the
// first share to begin waits until another one has begun.
void TestParallelRead::sharesAreReadSideBySide()
{
    if (QThread::idealThreadCount() < 2) QSKIP("one core: the shares are read one by one");
    const QString path = write(volume(8));  // 16 MiB, two shares
    QVERIFY(!path.isEmpty());
    FilePtr dcmtk = readByDcmtk(path);
    FilePtr ours(openStudyFile(path));
    QVERIFY(dcmtk && ours);
    fixture::Rendezvous shares;
    shares.patience = std::chrono::seconds(5);
    {
        const fixture::PreadHook hook([&](int, size_t count, off_t) {
            if (count >= (1u << 20)) shares.arrive();  // a share's read, not the marker's
        });
        QVERIFY(holdStudyFile(ours.get(), path));
    }
    QVERIFY2(shares.waited, "no share was read");
    QVERIFY2(shares.met, "the shares were read one by one");
    QCOMPARE(pixelBytes(ours.get()), pixelBytes(dcmtk.get()));
}

// A fragment that runs past the end of its file, cut short after its header
// was read, is refused before anything of its length is allocated (DCMTK
// would allocate it whole, then fail the short read). The fragment is
// forged to 1 GiB, over a sparse file that holds it when it is opened.
void TestParallelRead::fragmentCutOffIsNotAllocated()
{
    fixture::DicomRecipe recipe = volume(1);
    recipe.rows = 8;
    recipe.columns = 8;
    recipe.syntax = fixture::Syntax::Rle;
    const QString path = write(recipe);
    QVERIFY(!path.isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    // Items 0 and 1 of the pixel sequence: the offset table, then the frame's
    // fragment, which the sequence's delimiter follows.
    const QByteArray itemTag("\xfe\xff\x00\xe0", 4);
    const int table = bytes.indexOf(itemTag, bytes.indexOf(QByteArray("\xe0\x7f\x10\x00", 4)));
    const int fragment = bytes.indexOf(itemTag, table + 8);
    QVERIFY(table > 0 && fragment > table);
    quint32 length = 0;
    for (int j = 3; j >= 0; --j) length = (length << 8) | quint8(bytes[fragment + 4 + j]);
    const qint64 value = fragment + 8;
    const QByteArray delimiter = bytes.mid(int(value + length));
    QCOMPARE(delimiter.size(), 8);
    const quint32 forged = 1u << 30;
    QByteArray head = bytes.left(int(value));
    for (int j = 0; j < 4; ++j) head[fragment + 4 + j] = char((forged >> (8 * j)) & 0xff);
    QVERIFY(file.seek(0) && file.write(head) == head.size());
    QVERIFY(file.resize(value + forged) && file.seek(value + forged));
    QVERIFY(file.write(delimiter) == delimiter.size() && file.flush());
    FilePtr opened(openStudyFile(path));
    QVERIFY(opened);
    QVERIFY(file.resize(bytes.size()));
    file.close();

    largestArray = 0;
    watchingArrays = true;
    const bool held = holdStudyFile(opened.get(), path);
    watchingArrays = false;
    QVERIFY(!held);
    QVERIFY2(largestArray < forged / 2,
             qPrintable(QString("an array of %1 bytes was allocated").arg(largestArray)));
}

QTEST_GUILESS_MAIN(TestParallelRead)
#include "tst_parallelread.moc"
