#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djrplol.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "DicomFixture.h"
#include "FrameDecoder.h"
#include "Parallel.h"
#include "PixelDataChecks.h"
#include "Rendezvous.h"

Q_DECLARE_METATYPE(fixture::Syntax)

namespace {

using FilePtr = std::unique_ptr<DcmFileFormat>;

// The file as DCMTK opens it, long values left in the file.
FilePtr open(const QString& path)
{
    FilePtr file(new DcmFileFormat);
    if (file->loadFile(path.toLocal8Bit().constData(), EXS_Unknown, EGL_noChange, 4096).bad())
        return nullptr;
    return file;
}

// The whole data set as DCMTK prints it, values in full.
std::string dump(DcmDataset* dataset)
{
    std::ostringstream out;
    dataset->print(out);
    return out.str();
}

QByteArray pixelBytes(DcmDataset* dataset)
{
    DcmPixelData* pixels = pixelDataOf(dataset);
    Uint8* bytes = nullptr;
    if (!pixels || pixels->getUint8Array(bytes).bad() || !bytes) return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(bytes), int(pixels->getLength()));
}

// The fragment of the second frame of a JPEG lossless data set as the
// fixture writer encodes it, or null.
DcmPixelItem* secondFrame(DcmDataset* dataset)
{
    const DJ_RPLossless params(1, 0);
    DcmPixelSequence* frames = nullptr;
    DcmPixelItem* second = nullptr;
    if (pixelDataOf(dataset)
            ->getEncapsulatedRepresentation(EXS_JPEGProcess14SV1, &params, frames)
            .bad() ||
        frames->getItem(second, 2).bad())
        return nullptr;
    return second;
}

quint16 pattern(int frame, int row, int column)
{
    return quint16(37 * frame + 11 * row + 5 * column + (row * column) % 13);
}

// Image Type, the data set's first element, as a meeting point: each copy
// of the data set that holds its first clone (the one-frame header that the
// frame decoder copies for every frame) arrives at the rendezvous.
class MeetingPoint : public DcmCodeString {
public:
    explicit MeetingPoint(fixture::Rendezvous& rendezvous)
        : DcmCodeString(DcmTag(DCM_ImageType)), rendezvous(rendezvous)
    {
        putString("ORIGINAL\\PRIMARY");
    }
    MeetingPoint(const MeetingPoint& other) = default;
    DcmObject* clone() const override
    {
        if (generation == 1) rendezvous.arrive();
        MeetingPoint* copy = new MeetingPoint(*this);
        ++copy->generation;
        return copy;
    }

private:
    fixture::Rendezvous& rendezvous;
    int generation = 0;  // clones between the file's element and this one
};

// frames RLE frames of 8 x 8, one fragment each.
fixture::DicomRecipe rleVolume(int frames)
{
    fixture::DicomRecipe recipe;
    recipe.rows = 8;
    recipe.columns = 8;
    recipe.frames = frames;
    recipe.syntax = fixture::Syntax::Rle;
    recipe.pixel = pattern;
    return recipe;
}

}  // namespace

// Decoding the frames of a file side by side must leave the data set
// exactly as DCMTK's decoder leaves it, frame after frame: the same pixel
// bytes, the same header (the decoders rewrite some of it), the same
// transfer syntaxes.
class TestFrameDecoder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sameAsDcmtk_data();
    void sameAsDcmtk();
    void framesOfAnotherBitDepthAreDecodedInOneGo();
    void cancelStopsTheDecoding();
    void valueDroppedLaterIsNotDecodedAgain();
    void frameThatThrowsFailsTheDecoding();
    void decodedInsideALoopThatFails();
    void segmentOffsetPastItsFragmentIsRefused();
    void headerIsCopiedForOneFrameAtATime();

private:
    QString write(const fixture::DicomRecipe& recipe);
    QTemporaryDir dir;
    int written = 0;
};

void TestFrameDecoder::initTestCase()
{
    QVERIFY(dir.isValid());
    fixture::registerCodecs();
}

QString TestFrameDecoder::write(const fixture::DicomRecipe& recipe)
{
    const QString path = dir.filePath(QString("f%1.dcm").arg(++written));
    QString error;
    if (!fixture::write(recipe, path, &error)) qWarning() << error;
    return path;
}

void TestFrameDecoder::sameAsDcmtk_data()
{
    QTest::addColumn<fixture::Syntax>("syntax");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("bitsStored");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QString>("photometric");
    QTest::addColumn<bool>("sideBySide");
    QTest::addColumn<QString>("headerEdit");  // what the decoders rewrite, set up after encoding

    using fixture::Syntax;
    QTest::newRow("RLE, 16 bits, 3 frames")
        << Syntax::Rle << 16 << 16 << 12 << 16 << 3 << "MONOCHROME2" << true << QString();
    QTest::newRow("RLE, 8 bits, 4 frames")
        << Syntax::Rle << 8 << 8 << 10 << 8 << 4 << "MONOCHROME2" << true << QString();
    QTest::newRow("RLE, 8 bits, odd frames: one go")
        << Syntax::Rle << 8 << 8 << 7 << 9 << 3 << "MONOCHROME2" << false << QString();
    QTest::newRow("JPEG lossless, 16 bits")
        << Syntax::JpegLossless << 16 << 16 << 12 << 16 << 3 << "MONOCHROME2" << true << QString();
    QTest::newRow("JPEG lossless, 12 of 16 bits, MONOCHROME1")
        << Syntax::JpegLossless << 16 << 12 << 12 << 16 << 3 << "MONOCHROME1" << true << QString();
    QTest::newRow("JPEG baseline, 8 bits (the decoder marks it lossy)")
        << Syntax::JpegBaseline << 8 << 8 << 16 << 16 << 3 << "MONOCHROME2" << true << QString();
    QTest::newRow("JPEG-LS, 16 bits") << Syntax::JpegLsLossless << 16 << 16 << 12 << 16 << 5
                                      << "MONOCHROME2" << true << QString();
    QTest::newRow("JPEG-LS, 8 bits")
        << Syntax::JpegLsLossless << 8 << 8 << 12 << 16 << 2 << "MONOCHROME2" << true << QString();
    QTest::newRow("JPEG-LS, Number of Frames rewritten")
        << Syntax::JpegLsLossless << 16 << 16 << 12 << 16 << 3 << "MONOCHROME2" << true
        << "frames 003";
    QTest::newRow("JPEG lossless, Bits Stored above the stream's depth")
        << Syntax::JpegLossless << 8 << 8 << 12 << 16 << 3 << "MONOCHROME2" << true << "bits 12";
    QTest::newRow("JPEG baseline, not marked lossy yet")
        << Syntax::JpegBaseline << 8 << 8 << 16 << 16 << 3 << "MONOCHROME2" << true << "not lossy";
    QTest::newRow("JPEG-LS, one frame: one go") << Syntax::JpegLsLossless << 16 << 16 << 12 << 16
                                                << 1 << "MONOCHROME2" << false << QString();
}

void TestFrameDecoder::sameAsDcmtk()
{
    QFETCH(QString, headerEdit);
    QFETCH(fixture::Syntax, syntax);
    QFETCH(int, bits);
    QFETCH(int, bitsStored);
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(int, frames);
    QFETCH(QString, photometric);
    QFETCH(bool, sideBySide);

    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = columns;
    recipe.frames = frames;
    recipe.bitsAllocated = bits;
    recipe.bitsStored = bitsStored;
    recipe.photometric = photometric;
    recipe.syntax = syntax;
    const int top = (1 << bitsStored) - 1;
    recipe.pixel = [top](int f, int r, int c) { return quint16(pattern(f, r, c) & top); };
    recipe.customize = [headerEdit](DcmDataset* ds) {
        if (headerEdit == "frames 003") ds->putAndInsertString(DCM_NumberOfFrames, "003");
        if (headerEdit == "bits 12") {
            ds->putAndInsertUint16(DCM_BitsStored, 12);
            ds->putAndInsertUint16(DCM_HighBit, 11);
        }
        if (headerEdit == "not lossy") ds->findAndDeleteElement(DCM_LossyImageCompression);
    };
    const QString path = write(recipe);

    FilePtr dcmtk = open(path);
    FilePtr ours = open(path);
    QVERIFY(dcmtk && ours);
    DcmDataset* expected = dcmtk->getDataset();
    DcmDataset* got = ours->getDataset();
    QVERIFY(expected->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    pixelDataOf(expected)->removeAllButCurrentRepresentations();

    std::atomic<int> done{0};
    QVERIFY(decompressPixelData(got, QFileInfo(path).size(), [&done] { ++done; }));
    QCOMPARE(done.load(), sideBySide ? frames : 0);
    QCOMPARE(int(got->getCurrentXfer()), int(expected->getCurrentXfer()));
    QCOMPARE(int(got->getOriginalXfer()), int(expected->getOriginalXfer()));
    QCOMPARE(pixelBytes(got), pixelBytes(expected));
    QCOMPARE(QString::fromStdString(dump(got)), QString::fromStdString(dump(expected)));
}

// DCMTK's JPEG decoder picks its decompressor by the first frame's bit
// depth and decodes every frame with it: a frame of another depth could
// not be decoded alone as it is within the file.
void TestFrameDecoder::framesOfAnotherBitDepthAreDecodedInOneGo()
{
    fixture::DicomRecipe recipe;
    recipe.rows = 8;
    recipe.columns = 8;
    recipe.frames = 2;
    recipe.syntax = fixture::Syntax::JpegLossless;
    recipe.pixel = [](int f, int r, int c) { return quint16(pattern(f, r, c) & 0xff); };
    fixture::DicomRecipe eight = recipe;
    eight.bitsAllocated = 8;
    eight.bitsStored = 8;
    FilePtr other(fixture::build(eight));
    QVERIFY(other);
    DcmPixelItem* otherSecond = secondFrame(other->getDataset());
    QVERIFY(otherSecond);
    Uint8* otherBytes = nullptr;
    QVERIFY(otherSecond->getUint8Array(otherBytes).good());
    const QByteArray eightBitFrame(reinterpret_cast<const char*>(otherBytes),
                                   int(otherSecond->getLength()));
    recipe.customize = [eightBitFrame](DcmDataset* ds) {
        if (DcmPixelItem* second = secondFrame(ds))
            second->putUint8Array(reinterpret_cast<const Uint8*>(eightBitFrame.constData()),
                                  Uint32(eightBitFrame.size()));
    };
    const QString path = write(recipe);
    FilePtr dcmtk = open(path);
    FilePtr ours = open(path);
    QVERIFY(dcmtk && ours);
    const bool decoded =
        dcmtk->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good();
    std::atomic<int> done{0};
    QCOMPARE(decompressPixelData(ours->getDataset(), QFileInfo(path).size(), [&done] { ++done; }),
             decoded);
    QCOMPARE(done.load(), 0);
    if (decoded) QCOMPARE(pixelBytes(ours->getDataset()), pixelBytes(dcmtk->getDataset()));
}

void TestFrameDecoder::cancelStopsTheDecoding()
{
    const QString path = write(rleVolume(4));
    FilePtr file = open(path);
    QVERIFY(file);
    const std::atomic<bool> cancel{true};
    QVERIFY(!decompressPixelData(file->getDataset(), QFileInfo(path).size(), {}, &cancel));
}

// DCMTK may drop a loaded value that it could read again (compact) and read
// it anew from the element's stream on the next access; the decoding that
// filled it has returned by then, and the read fails instead of reaching it.
void TestFrameDecoder::valueDroppedLaterIsNotDecodedAgain()
{
    const QString path = write(rleVolume(3));
    FilePtr file = open(path);
    QVERIFY(file);
    std::atomic<int> done{0};
    QVERIFY(decompressPixelData(file->getDataset(), QFileInfo(path).size(), [&done] { ++done; }));
    QCOMPARE(done.load(), 3);
    DcmPixelData* pixels = pixelDataOf(file->getDataset());
    pixels->compact();
    Uint8* bytes = nullptr;
    QVERIFY(pixels->getUint8Array(bytes).bad() || !bytes);
    QCOMPARE(done.load(), 3);
}

// std::bad_alloc while one frame is decoded on a thread of the pool: the
// decoding fails, and the process goes on.
void TestFrameDecoder::frameThatThrowsFailsTheDecoding()
{
    const QString path = write(rleVolume(6));
    FilePtr file = open(path);
    QVERIFY(file);
    std::atomic<int> done{0};
    QVERIFY(!decompressPixelData(file->getDataset(), QFileInfo(path).size(), [&done] {
        if (++done == 3) throw std::bad_alloc();
    }));
}

// Decoded inside an iteration of a loop whose other iteration fails, the
// frames' loop is cut short: the decoding fails, or it ran whole and holds
// DCMTK's pixels. It once took the cut loop for a whole one and read a
// frame that was never decoded (a null dereference).
void TestFrameDecoder::decodedInsideALoopThatFails()
{
    const QString path = write(rleVolume(64));
    FilePtr reference = open(path);
    QVERIFY(reference);
    QVERIFY(
        reference->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    const QByteArray expected = pixelBytes(reference->getDataset());
    const qint64 size = QFileInfo(path).size();
    std::atomic<int> failed{0}, wrong{0};
    parallelAll(32, [&](std::size_t k) {
        if (k == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return false;
        }
        FilePtr file = open(path);
        if (!file) return true;
        if (!decompressPixelData(file->getDataset(), size, [] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }))
            ++failed;
        else if (pixelBytes(file->getDataset()) != expected)
            ++wrong;
        return true;
    });
    QCOMPARE(wrong.load(), 0);
    QVERIFY(failed > 0);
}

// DCMTK's per-frame RLE decoder reads a segment wherever its offset points:
// the frames are checked before anything is decoded, by the decoder itself.
void TestFrameDecoder::segmentOffsetPastItsFragmentIsRefused()
{
    const QString path = write(rleVolume(3));
    FilePtr file = open(path);
    QVERIFY(file);
    DcmPixelSequence* frames = nullptr;
    DcmPixelItem* second = nullptr;
    Uint8* bytes = nullptr;
    QVERIFY(pixelDataOf(file->getDataset())
                ->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, frames)
                .good());
    QVERIFY(frames->getItem(second, 2).good() && second->getUint8Array(bytes).good() && bytes);
    // The second segment's offset in the frame's header (little endian),
    // far past its fragment.
    const Uint8 farAway[4] = {0x00, 0x00, 0xf0, 0x7f};
    std::memcpy(bytes + 8, farAway, sizeof farAway);
    QVERIFY(!decompressPixelData(file->getDataset(), QFileInfo(path).size()));
}

// DCMTK's copy of a data set walks the original's list with the list's own
// cursor: the frames decoded side by side copy the one-frame header one at a
// time, or a frame is decoded with a part of it. The first copy waits for a
// second one, so that two copies made at once certainly meet.
void TestFrameDecoder::headerIsCopiedForOneFrameAtATime()
{
    fixture::Rendezvous rendezvous;
    const QString path = write(rleVolume(16));
    FilePtr dcmtk = open(path);
    FilePtr ours = open(path);
    QVERIFY(dcmtk && ours);
    QVERIFY(dcmtk->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    QVERIFY(ours->getDataset()->insert(new MeetingPoint(rendezvous), OFTrue).good());
    std::atomic<int> done{0};
    QVERIFY(decompressPixelData(ours->getDataset(), QFileInfo(path).size(), [&done] { ++done; }));
    QCOMPARE(done.load(), 16);
    QVERIFY2(rendezvous.waited, "the header's copies did not come by");
    QVERIFY2(!rendezvous.met, "two copies of the header were made at once");
    QCOMPARE(pixelBytes(ours->getDataset()), pixelBytes(dcmtk->getDataset()));
}

QTEST_GUILESS_MAIN(TestFrameDecoder)
#include "tst_framedecoder.moc"
