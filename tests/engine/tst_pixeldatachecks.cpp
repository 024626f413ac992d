#include <QByteArrayList>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/oflog/oflog.h>

#include "DicomFixture.h"
#include "ForkAlone.h"
#include "PixelDataChecks.h"

Q_DECLARE_METATYPE(fixture::DicomRecipe)

namespace {

// Bytes from hex digits; anything else (spaces) only groups them.
QByteArray hex(const char* digits)
{
    return QByteArray::fromHex(digits);
}

// The byte strings as fragments; the strings must outlive the list.
std::vector<Fragment> fragmentsOf(const QByteArrayList& parts)
{
    std::vector<Fragment> fragments;
    for (const QByteArray& part : parts)
        fragments.push_back(
            {reinterpret_cast<const Uint8*>(part.constData()), Uint32(part.size())});
    return fragments;
}

// A minimal SOF segment of the given marker byte for 16 rows x 32 columns x
// 1 component.
QByteArray sof(const char* marker)
{
    return hex("ff") + hex(marker) + hex("000b 08 0010 0020 01 011100");
}

// A big-endian word.
QByteArray word(unsigned value)
{
    return QByteArray(1, char(value >> 8)) + QByteArray(1, char(value & 0xff));
}

// A JPEG-LS SOF55 of precision p for 16 x 32 x `components`.
QByteArray sof55(unsigned p, unsigned components = 1)
{
    QByteArray segment = hex("fff7") + word(8 + 3 * components) + QByteArray(1, char(p)) +
                         word(16) + word(32) + QByteArray(1, char(components));
    for (unsigned c = 1; c <= components; ++c) segment += QByteArray(1, char(c)) + hex("1100");
    return segment;
}

// A JPEG-LS preset parameters segment (LSE of type 1).
QByteArray lse(unsigned maxval, unsigned t1, unsigned t2, unsigned t3, unsigned reset)
{
    return hex("fff8 000d 01") + word(maxval) + word(t1) + word(t2) + word(t3) + word(reset);
}

// A JPEG-LS SOS of the given NEAR and interleave mode over `components`
// components, its length as the standard has it unless given.
QByteArray sos(unsigned near, unsigned ilv = 0, unsigned components = 1, int length = -1)
{
    QByteArray segment = hex("ffda") + word(length < 0 ? 6 + 2 * components : unsigned(length)) +
                         QByteArray(1, char(components));
    for (unsigned c = 1; c <= components; ++c) segment += QByteArray(1, char(c)) + hex("00");
    return segment + QByteArray(1, char(near)) + QByteArray(1, char(ilv)) + hex("00");
}

// Entropy-coded bytes and the EOI after an SOS.
const QByteArray kScan = hex("0123 4567 89ab cdef ffd9");

// The 64-byte RLE header: the segment count and up to 15 offsets.
QByteArray rleHeader(quint32 count, const QList<quint32>& offsets)
{
    QByteArray header(64, '\0');
    auto put = [&header](int at, quint32 value) {
        for (int j = 0; j < 4; ++j) header[at + j] = char((value >> (8 * j)) & 0xff);
    };
    put(0, count);
    for (int k = 0; k < offsets.size() && k < 15; ++k) put(4 + 4 * k, offsets[k]);
    return header;
}

// An RLE frame of the segments one after the other behind its header.
QByteArray rleFrame(const QByteArrayList& segments)
{
    QList<quint32> offsets;
    quint32 at = 64;
    for (const QByteArray& segment : segments) {
        offsets << at;
        at += quint32(segment.size());
    }
    return rleHeader(quint32(segments.size()), offsets) + segments.join();
}

// Segments of a 2 x 2 stripe (4 bytes) and their faults.
const QByteArray kStripe = hex("03 01020304");
const QByteArray kStripePadded = hex("04 0102030400");
const QByteArray kStripeShort = hex("02 010203");
const QByteArray kStripeLong = hex("05 010203040506");

// Loads a written file with DCMTK as the study loader opens it, before any
// check: values over 4 kB stay in the file.
std::unique_ptr<DcmFileFormat> openAsWritten(const QString& path)
{
    std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
    if (file->loadFile(path.toLocal8Bit().constData(), EXS_Unknown, EGL_noChange, 4096,
                       ERM_autoDetect)
            .bad())
        return nullptr;
    return file;
}

fixture::DicomRecipe recipeOf(fixture::Syntax syntax)
{
    fixture::DicomRecipe recipe;
    recipe.syntax = syntax;
    recipe.pixel = [](int frame, int row, int column) {
        return quint16(100 + 50 * frame + 8 * row + column);
    };
    if (syntax == fixture::Syntax::JpegBaseline) {
        recipe.bitsAllocated = 8;
        recipe.bitsStored = 8;
    }
    return recipe;
}

// Rows and Columns, and the SOF of the first frame, set to rows x columns,
// whatever the stream holds.
void forgeSof(DcmDataset* ds, Uint16 rows, Uint16 columns)
{
    DcmPixelData* pixelData = pixelDataOf(ds);
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter* params = nullptr;
    DcmPixelSequence* sequence = nullptr;
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (!pixelData) return;
    pixelData->getCurrentRepresentationKey(xfer, params);
    if (pixelData->getEncapsulatedRepresentation(xfer, params, sequence).bad() ||
        sequence->getItem(item, 1).bad() || item->getUint8Array(data).bad())
        return;
    for (Uint32 k = 2; k + 9 < item->getLength(); ++k) {
        const Uint8 marker = data[k + 1];
        if (data[k] == 0xff && ((marker >= 0xc0 && marker <= 0xc3) || marker == 0xf7)) {
            data[k + 5] = Uint8(rows >> 8);
            data[k + 6] = Uint8(rows);
            data[k + 7] = Uint8(columns >> 8);
            data[k + 8] = Uint8(columns);
            break;
        }
    }
    ds->putAndInsertUint16(DCM_Rows, rows);
    ds->putAndInsertUint16(DCM_Columns, columns);
}

// The pixel sequence of a data set as the fixture writer encoded it.
DcmPixelSequence* sequenceOf(DcmDataset* ds)
{
    DcmPixelData* pixelData = pixelDataOf(ds);
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter* params = nullptr;
    DcmPixelSequence* sequence = nullptr;
    if (!pixelData) return nullptr;
    pixelData->getCurrentRepresentationKey(xfer, params);
    if (pixelData->getEncapsulatedRepresentation(xfer, params, sequence).bad()) return nullptr;
    return sequence;
}

// NEAR in the SOS of the JPEG-LS fragment `item` (1 for the first), and
// that fragment split into two right after the NEAR byte when `split`.
std::function<void(DcmDataset*)> forgeNear(unsigned long item, Uint8 near, bool split = false)
{
    return [=](DcmDataset* ds) {
        DcmPixelSequence* sequence = sequenceOf(ds);
        DcmPixelItem* fragment = nullptr;
        Uint8* data = nullptr;
        if (!sequence || sequence->getItem(fragment, item).bad() ||
            fragment->getUint8Array(data).bad())
            return;
        const Uint32 length = fragment->getLength();
        for (Uint32 k = 2; k + 8 < length; ++k) {
            if (data[k] != 0xff || data[k + 1] != 0xda) continue;
            const Uint32 at = k + 5 + 2 * Uint32(data[k + 4]);
            data[at] = near;
            if (split) {
                // Copied first: the item frees its value when given a new one.
                const QByteArray all(reinterpret_cast<const char*>(data), int(length));
                const auto* bytes = reinterpret_cast<const Uint8*>(all.constData());
                fragment->putUint8Array(bytes, at + 1);
                auto* rest = new DcmPixelItem(DCM_PixelItemTag);
                rest->putUint8Array(bytes + at + 1, length - at - 1);
                sequence->insert(rest, item);  // after the item
            }
            return;
        }
    };
}

// A JPEG-LS frame with other scan parameters: its own LSE dropped, an LSE
// of MAXVAL, T1 to T3 and RESET put before the SOS (none for a RESET below
// 0), and NEAR set in the SOS. Empty when the frame has no SOS.
QByteArray withScanParameters(const QByteArray& frame, unsigned near, unsigned maxval, unsigned t1,
                              unsigned t2, unsigned t3, int reset)
{
    const auto at = [&frame](int k) { return unsigned(Uint8(frame[k])); };
    QByteArray out = frame.left(2);
    for (int pos = 2; pos + 4 <= frame.size();) {
        const int length = int(at(pos + 2) << 8 | at(pos + 3));
        if (at(pos + 1) == 0xda) {
            if (reset >= 0) out += lse(maxval, t1, t2, t3, unsigned(reset));
            QByteArray scan = frame.mid(pos);
            scan[5 + 2 * at(pos + 4)] = char(near);
            return out + scan;
        }
        if (at(pos + 1) != 0xf8) out += frame.mid(pos, 2 + length);
        pos += 2 + length;
    }
    return QByteArray();
}

// The first fragment of a written file's pixel data.
QByteArray firstFragment(DcmDataset* ds)
{
    DcmPixelSequence* sequence = sequenceOf(ds);
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (!sequence || sequence->getItem(item, 1).bad() || item->getUint8Array(data).bad() || !data)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(data), int(item->getLength()));
}

// An LSE of MAXVAL, T1 to T3 and RESET before the SOS of JPEG-LS fragment
// `item` (1 for the first), its NEAR kept.
std::function<void(DcmDataset*)> forgeLse(unsigned long item, unsigned maxval, unsigned reset)
{
    return [=](DcmDataset* ds) {
        DcmPixelSequence* sequence = sequenceOf(ds);
        DcmPixelItem* fragment = nullptr;
        Uint8* data = nullptr;
        if (!sequence || sequence->getItem(fragment, item).bad() ||
            fragment->getUint8Array(data).bad())
            return;
        const QByteArray frame(reinterpret_cast<const char*>(data), int(fragment->getLength()));
        const int sos = frame.indexOf(hex("ffda"));
        if (sos < 0) return;
        QByteArray forged =
            withScanParameters(frame, unsigned(Uint8(frame[sos + 7])), maxval, 0, 0, 0, int(reset));
        if (forged.size() % 2) forged += '\0';
        fragment->putUint8Array(reinterpret_cast<const Uint8*>(forged.constData()),
                                Uint32(forged.size()));
    };
}

// Noise over the whole range, a smooth field, and blocks of 0 and the
// largest value: frames that DCMTK's JPEG-LS library decodes in run mode
// rarely, mostly, and in long runs broken by the largest errors.
quint16 sweepPixel(int kind, int bits, int row, int column)
{
    const unsigned largest = (1u << bits) - 1;
    if (kind == 0) {
        quint32 h = quint32(row) * 0x9e3779b1u ^ quint32(column) * 0x85ebca77u;
        h ^= h >> 16;
        h *= 0x7feb352du;
        h ^= h >> 15;
        h *= 0x846ca68bu;
        h ^= h >> 16;
        return quint16(h & largest);
    }
    if (kind == 1) return quint16(largest / 4 + (largest / 2) * (row + column) / (200 + 256));
    return ((row / 7 + column / 11) & 1) ? quint16(largest) : quint16(0);
}

}  // namespace

class TestPixelDataChecks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void frameBytesJoinsFragments();
    void readFrameHeader_data();
    void readFrameHeader();
    void jpegScanStallsOnTem_data();
    void jpegScanStallsOnTem();
    void codedSizeFits_data();
    void codedSizeFits();
    void jpegFrameSpans_data();
    void jpegFrameSpans();
    void jpegLsHeadersFit_data();
    void jpegLsHeadersFit();

    void rleDecodedLength_data();
    void rleDecodedLength();
    void rleFrameFits_data();
    void rleFrameFits();
    void rleFramesFit_data();
    void rleFramesFit();
    void rleFrameRunningOnThroughTheNextFragmentLeavesTheLastNone();

    void encapsulatedFramesFit_data();
    void encapsulatedFramesFit();
    void acceptedScanParametersNeverEndTheDecoder();

    void deflatedFileLoadsWhateverItsLength_data();
    void deflatedFileLoadsWhateverItsLength();
    void framesHeld_data();
    void framesHeld();
    void frameCountReadable_data();
    void frameCountReadable();

private:
    QTemporaryDir dir;
    int fileNumber = 0;
    QString nextPath() { return dir.filePath(QString("f%1.dcm").arg(fileNumber++)); }
};

void TestPixelDataChecks::initTestCase()
{
    QVERIFY(dir.isValid());
    fixture::registerCodecs();
}

// Offsets run on from fragment to fragment; empty fragments take no room.
void TestPixelDataChecks::frameBytesJoinsFragments()
{
    const QByteArrayList parts{hex("0102"), QByteArray(), hex("03"), hex("0405")};
    const std::vector<Fragment> fragments = fragmentsOf(parts);
    const FrameBytes bytes(fragments, FrameSpan{0, fragments.size()});
    QCOMPARE(bytes.size(), quint64(5));
    QCOMPARE(bytes.fragmentCount(), size_t(4));
    QCOMPARE(bytes.fragmentStart(2), quint64(2));
    QCOMPARE(bytes.fragmentStart(4), bytes.size());
    QByteArray seen;
    Uint8 byte = 0;
    for (quint64 k = 0; bytes.at(k, byte); ++k) seen += char(byte);
    QCOMPARE(seen, hex("0102030405"));
    unsigned word = 0;
    QVERIFY(bytes.word(1, word));
    QCOMPARE(word, 0x0203u);
    QVERIFY(!bytes.word(4, word));
    const FrameBytes tail(fragments, FrameSpan{2, 4});
    QCOMPARE(tail.size(), quint64(3));
    QVERIFY(tail.at(0, byte));
    QCOMPARE(int(byte), 3);
}

void TestPixelDataChecks::readFrameHeader_data()
{
    QTest::addColumn<QByteArrayList>("fragments");
    QTest::addColumn<bool>("found");
    QTest::addColumn<uint>("marker");

    const QByteArray soi = hex("ffd8");
    QTest::newRow("SOF0 right after the SOI") << QByteArrayList{soi + sof("c0")} << true << 0xc0u;
    QTest::newRow("SOF3") << QByteArrayList{soi + sof("c3")} << true << 0xc3u;
    QTest::newRow("JPEG-LS SOF55") << QByteArrayList{soi + sof("f7")} << true << 0xf7u;
    // Arithmetic and hierarchical SOFs are read; codedSizeFits refuses them.
    QTest::newRow("SOF9") << QByteArrayList{soi + sof("c9")} << true << 0xc9u;
    QTest::newRow("fill bytes before the SOF")
        << QByteArrayList{soi + hex("ffff") + sof("c0")} << true << 0xc0u;
    QTest::newRow("APP0 segment before the SOF")
        << QByteArrayList{soi + hex("ffe0 0004 aaaa") + sof("c1")} << true << 0xc1u;
    QTest::newRow("DHT, JPG and DAC are no SOF")
        << QByteArrayList{soi + hex("ffc4 0004 0000 ffc8 0002 ffcc 0004 0000") + sof("c2")} << true
        << 0xc2u;
    QTest::newRow("stand-alone TEM and RST markers before the SOF")
        << QByteArrayList{soi + hex("ff01 ffd0 ffd7") + sof("c0")} << true << 0xc0u;
    QTest::newRow("SOF split over two fragments")
        << QByteArrayList{soi + hex("ffc0 00"), hex("0b 08 0010 0020 01 011100")} << true << 0xc0u;

    QTest::newRow("no SOI") << QByteArrayList{sof("c0")} << false << 0u;
    QTest::newRow("SOS before any SOF")
        << QByteArrayList{soi + hex("ffda 0008 01 0100 003f 00") + sof("c0")} << false << 0u;
    QTest::newRow("EOI before any SOF")
        << QByteArrayList{soi + hex("ffd9") + sof("c0")} << false << 0u;
    QTest::newRow("second SOI before any SOF")
        << QByteArrayList{soi + soi + sof("c0")} << false << 0u;
    QTest::newRow("stuffed zero where a marker is due")
        << QByteArrayList{soi + hex("ff00") + sof("c0")} << false << 0u;
    QTest::newRow("no marker where one is due")
        << QByteArrayList{soi + hex("00") + sof("c0")} << false << 0u;
    QTest::newRow("SOF length below 8")
        << QByteArrayList{soi + hex("ffc0 0007 08 0010 0020 01 011100")} << false << 0u;
    QTest::newRow("stream ends inside the SOF")
        << QByteArrayList{soi + hex("ffc0 000b 08 0010 00")} << false << 0u;
    QTest::newRow("segment length below 2")
        << QByteArrayList{soi + hex("ffe0 0001") + sof("c0")} << false << 0u;
    QTest::newRow("stream ends in fill bytes") << QByteArrayList{soi + hex("ffff")} << false << 0u;
    QTest::newRow("segment runs past the stream")
        << QByteArrayList{soi + hex("ffe0 0010 aaaa")} << false << 0u;
}

// The SOF's size is what the frame is checked against.
void TestPixelDataChecks::readFrameHeader()
{
    QFETCH(QByteArrayList, fragments);
    QFETCH(bool, found);
    QFETCH(uint, marker);
    const std::vector<Fragment> list = fragmentsOf(fragments);
    FrameHeader header;
    QCOMPARE(::readFrameHeader(FrameBytes(list, FrameSpan{0, list.size()}), header), found);
    if (!found) return;
    QCOMPARE(header.marker, marker);
    QCOMPARE(header.height, 16u);
    QCOMPARE(header.width, 32u);
    QCOMPARE(header.components, 1u);
}

void TestPixelDataChecks::jpegScanStallsOnTem_data()
{
    QTest::addColumn<QByteArray>("fragment");
    QTest::addColumn<bool>("stalls");

    const QByteArray soi = hex("ffd8");
    const QByteArray tail = hex("00000000");
    QTest::newRow("TEM right after the SOI") << soi + hex("ff01") + tail << true;
    QTest::newRow("TEM after an APP0 segment") << soi + hex("ffe0 0004 0000 ff01") + tail << true;
    QTest::newRow("TEM after a fill byte") << soi + hex("ffff01") + tail << true;
    QTest::newRow("TEM after a reserved marker") << soi + hex("ff30 ff01") + tail << true;
    QTest::newRow("TEM after a DHT segment") << soi + hex("ffc4 0004 0000 ff01") + tail << true;
    QTest::newRow("TEM inside a DHT segment is stepped over")
        << soi + hex("ffc4 0006 ff01 0000") + sof("c0") << false;
    QTest::newRow("TEM after the SOF is not walked to")
        << soi + sof("c0") + hex("ff01") + tail << false;
    QTest::newRow("TEM with five bytes left") << soi + hex("ff01 000000") << true;
    QTest::newRow("TEM with four bytes left is not walked to") << soi + hex("ff01 0000") << false;
    QTest::newRow("FF02 ends the walk") << soi + hex("ff02 ff01") + tail << false;
    QTest::newRow("no marker ends the walk") << soi + hex("0000 ff01") + tail << false;
}

// DCMTK's JPEG decoder would loop for ever on a TEM marker at a step of its
// walk, and only there.
void TestPixelDataChecks::jpegScanStallsOnTem()
{
    QFETCH(QByteArray, fragment);
    QFETCH(bool, stalls);
    QCOMPARE(fragmentStallsJpegScan(reinterpret_cast<const Uint8*>(fragment.constData()),
                                    Uint32(fragment.size())),
             stalls);
}

void TestPixelDataChecks::codedSizeFits_data()
{
    QTest::addColumn<uint>("marker");
    QTest::addColumn<uint>("height");
    QTest::addColumn<uint>("width");
    QTest::addColumn<uint>("components");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<bool>("fits");

    // Lossless: a bit per sample.
    QTest::newRow("SOF3 8 x 8, 64 bits") << 0xc3u << 8u << 8u << 1u << quint64(8) << true;
    QTest::newRow("SOF3 8 x 8, 56 bits") << 0xc3u << 8u << 8u << 1u << quint64(7) << false;
    QTest::newRow("SOF3 8 x 8 x 3, 192 bits") << 0xc3u << 8u << 8u << 3u << quint64(24) << true;
    QTest::newRow("SOF3 8 x 8 x 3, 184 bits") << 0xc3u << 8u << 8u << 3u << quint64(23) << false;
    // DCT: a bit per 8 x 8 block and component; 65 x 65 has 9 x 9 blocks.
    QTest::newRow("SOF0 65 x 65, 88 bits") << 0xc0u << 65u << 65u << 1u << quint64(11) << true;
    QTest::newRow("SOF0 65 x 65, 80 bits") << 0xc0u << 65u << 65u << 1u << quint64(10) << false;
    QTest::newRow("SOF0 65 x 65 x 3, 248 bits") << 0xc0u << 65u << 65u << 3u << quint64(31) << true;
    QTest::newRow("SOF0 65 x 65 x 3, 240 bits")
        << 0xc0u << 65u << 65u << 3u << quint64(30) << false;
    QTest::newRow("SOF1 65 x 65, 88 bits") << 0xc1u << 65u << 65u << 1u << quint64(11) << true;
    QTest::newRow("SOF1 65 x 65, 80 bits") << 0xc1u << 65u << 65u << 1u << quint64(10) << false;
    QTest::newRow("SOF2 65 x 65, 88 bits") << 0xc2u << 65u << 65u << 1u << quint64(11) << true;
    QTest::newRow("SOF2 65 x 65, 80 bits") << 0xc2u << 65u << 65u << 1u << quint64(10) << false;
    // JPEG-LS: a bit per line, and at most 2^15 samples per bit.
    QTest::newRow("SOF55 100 lines, 104 bits") << 0xf7u << 100u << 1u << 1u << quint64(13) << true;
    QTest::newRow("SOF55 100 lines, 96 bits") << 0xf7u << 100u << 1u << 1u << quint64(12) << false;
    QTest::newRow("SOF55 8 x 65535, 16 bits") << 0xf7u << 8u << 65535u << 1u << quint64(2) << true;
    QTest::newRow("SOF55 8 x 65535, 8 bits") << 0xf7u << 8u << 65535u << 1u << quint64(1) << false;
    // No decoder of the program reads these.
    QTest::newRow("SOF5 hierarchical") << 0xc5u << 8u << 8u << 1u << quint64(1 << 20) << false;
    QTest::newRow("SOF9 arithmetic") << 0xc9u << 8u << 8u << 1u << quint64(1 << 20) << false;
    QTest::newRow("SOF11 arithmetic lossless")
        << 0xcbu << 8u << 8u << 1u << quint64(1 << 20) << false;
}

void TestPixelDataChecks::codedSizeFits()
{
    QFETCH(uint, marker);
    QFETCH(uint, height);
    QFETCH(uint, width);
    QFETCH(uint, components);
    QFETCH(quint64, bytes);
    QFETCH(bool, fits);
    FrameHeader header;
    header.marker = marker;
    header.height = height;
    header.width = width;
    header.components = components;
    QCOMPARE(::codedSizeFits(header, bytes), fits);
}

void TestPixelDataChecks::jpegFrameSpans_data()
{
    QTest::addColumn<QByteArrayList>("fragments");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("assigned");
    QTest::addColumn<QList<int>>("bounds");  // first, end of each frame

    const QByteArray start = hex("ffd8 ffc0");
    const QByteArray rest = hex("1234 5678");
    QTest::newRow("a fragment per frame")
        << QByteArrayList{start, start} << 2 << true << QList<int>{0, 1, 1, 2};
    QTest::newRow("a frame over two fragments")
        << QByteArrayList{start, rest, start} << 2 << true << QList<int>{0, 2, 2, 3};
    QTest::newRow("fewer frames than starts: the last ends at the next start")
        << QByteArrayList{start, rest, start, rest} << 1 << true << QList<int>{0, 2};
    QTest::newRow("two frames, one start")
        << QByteArrayList{start, rest} << 2 << false << QList<int>{};
    QTest::newRow("first fragment begins no frame")
        << QByteArrayList{rest, start} << 1 << false << QList<int>{};
    QTest::newRow("a lone FF begins no frame")
        << QByteArrayList{hex("ff"), start} << 1 << false << QList<int>{};
}

// Frames against fragments: each frame begins with an SOI fragment of its own.
void TestPixelDataChecks::jpegFrameSpans()
{
    QFETCH(QByteArrayList, fragments);
    QFETCH(int, frames);
    QFETCH(bool, assigned);
    QFETCH(QList<int>, bounds);
    std::vector<FrameSpan> spans;
    QCOMPARE(::jpegFrameSpans(fragmentsOf(fragments), quint64(frames), spans), assigned);
    if (!assigned) return;
    QList<int> got;
    for (const FrameSpan& span : spans) got << int(span.first) << int(span.end);
    QCOMPARE(got, bounds);
}

void TestPixelDataChecks::jpegLsHeadersFit_data()
{
    QTest::addColumn<QByteArrayList>("fragments");
    QTest::addColumn<bool>("lossless");
    QTest::addColumn<bool>("fits");

    using L = QByteArrayList;
    const QByteArray soi = hex("ffd8");
    const QByteArray p10 = soi + sof55(10);
    QTest::newRow("P 10, NEAR 0") << L{p10 + sos(0) + kScan} << true << true;
    QTest::newRow("P 16 with DCMTK's LSE")
        << L{soi + sof55(16) + lse(65535, 18, 67, 276, 64) + sos(0) + kScan} << true << true;
    // The lossless syntax, and a NEAR whose bias can pass the asserted 2^24.
    QTest::newRow("lossless, NEAR 1") << L{p10 + sos(1) + kScan} << true << false;
    QTest::newRow("lossless, NEAR 200") << L{p10 + sos(200) + kScan} << true << false;
    QTest::newRow("near-lossless, NEAR 1") << L{p10 + sos(1) + kScan} << false << true;
    QTest::newRow("near-lossless, NEAR 127") << L{p10 + sos(127) + kScan} << false << true;
    QTest::newRow("near-lossless, NEAR 128") << L{p10 + sos(128) + kScan} << false << false;
    QTest::newRow("near-lossless, NEAR 255") << L{p10 + sos(255) + kScan} << false << false;
    QTest::newRow("NEAR follows every component's selector and tables")
        << L{p10 + sos(0, 0, 2).replace(7, 1, hex("c8")) + kScan} << true << true;
    QTest::newRow("NEAR 200 after two components' selectors and tables")
        << L{p10 + sos(200, 0, 2) + kScan} << true << false;

    // LSE: RESET counted in a byte and a short, MAXVAL against P.
    QTest::newRow("RESET 255") << L{p10 + lse(1023, 0, 0, 0, 255) + sos(0) + kScan} << true << true;
    QTest::newRow("RESET 256") << L{p10 + lse(1023, 0, 0, 0, 256) + sos(0) + kScan} << true
                               << false;
    QTest::newRow("RESET 32768") << L{p10 + lse(1023, 0, 0, 0, 32768) + sos(0) + kScan} << true
                                 << false;
    // A RESET of the scan's own: the library cuts the samples to MAXVAL and
    // follows RANGE, qbpp and LIMIT from 2^P - 1, and below 64 its contexts
    // forget too soon.
    QTest::newRow("own RESET, MAXVAL 2^P - 2")
        << L{p10 + lse(1022, 0, 0, 0, 65) + sos(0) + kScan} << true << false;
    QTest::newRow("own RESET, MAXVAL 0")
        << L{p10 + lse(0, 0, 0, 0, 65) + sos(0) + kScan} << true << false;
    QTest::newRow("RESET 65") << L{p10 + lse(1023, 0, 0, 0, 65) + sos(0) + kScan} << true << true;
    QTest::newRow("RESET 63") << L{p10 + lse(1023, 0, 0, 0, 63) + sos(0) + kScan} << true << false;
    QTest::newRow("RESET 1") << L{p10 + lse(1023, 0, 0, 0, 1) + sos(0) + kScan} << true << false;
    QTest::newRow("RESET 64, MAXVAL 3: the library takes 2^P - 1")
        << L{p10 + lse(3, 0, 0, 0, 64) + sos(0) + kScan} << true << true;
    QTest::newRow("RESET 0, MAXVAL 3: the library takes 2^P - 1")
        << L{p10 + lse(3, 1, 2, 3, 0) + sos(4) + kScan} << false << true;
    // Near-lossless scans of 256 x 200 at 10 bits and 2457 x 1996 at 12 bits,
    // with these LSEs put before their SOS, ended the program.
    const QByteArray p12 = soi + sof55(12);
    QTest::newRow("NEAR 4, LSE 3 / 1 2 3 / 1")
        << L{p10 + lse(3, 1, 2, 3, 1) + sos(4) + kScan} << false << false;
    QTest::newRow("NEAR 4, LSE 3 / 0 0 0 / 255")
        << L{p10 + lse(3, 0, 0, 0, 255) + sos(4) + kScan} << false << false;
    QTest::newRow("NEAR 4, LSE 3 / 0 0 0 / 32")
        << L{p10 + lse(3, 0, 0, 0, 32) + sos(4) + kScan} << false << false;
    QTest::newRow("NEAR 4, LSE 15 / 0 0 0 / 1")
        << L{p10 + lse(15, 0, 0, 0, 1) + sos(4) + kScan} << false << false;
    QTest::newRow("NEAR 2, LSE 9 / 0 0 0 / 1")
        << L{p10 + lse(9, 0, 0, 0, 1) + sos(2) + kScan} << false << false;
    QTest::newRow("P 12, NEAR 4, LSE 13 / 0 0 0 / 32")
        << L{p12 + lse(13, 0, 0, 0, 32) + sos(4) + kScan} << false << false;
    QTest::newRow("P 12, NEAR 4, LSE 31 / 0 0 0 / 32")
        << L{p12 + lse(31, 0, 0, 0, 32) + sos(4) + kScan} << false << false;
    // What DCMTK's encoder writes: near-lossless at 16 bits, a RESET of its own.
    QTest::newRow("P 16, NEAR 4 with DCMTK's LSE")
        << L{soi + sof55(16) + lse(65535, 30, 87, 304, 64) + sos(4) + kScan} << false << true;
    QTest::newRow("P 10, NEAR 4, DCMTK's LSE for RESET 200")
        << L{p10 + lse(1023, 18, 39, 100, 200) + sos(4) + kScan} << false << true;
    QTest::newRow("MAXVAL 2^P - 1, own RESET")
        << L{p10 + lse(1023, 0, 0, 0, 65) + sos(0) + kScan} << true << true;
    QTest::newRow("MAXVAL 2^P, own RESET")
        << L{p10 + lse(1024, 0, 0, 0, 65) + sos(0) + kScan} << true << false;
    QTest::newRow("MAXVAL 2^P") << L{p10 + lse(1024, 0, 0, 0, 0) + sos(0) + kScan} << true << false;
    QTest::newRow("thresholds out of order and above MAXVAL")
        << L{p10 + lse(1023, 2000, 30, 20, 65) + sos(0) + kScan} << true << true;
    QTest::newRow("the last LSE counts")
        << L{p10 + lse(0, 0, 0, 0, 256) + lse(0, 0, 0, 0, 64) + sos(0) + kScan} << true << true;
    QTest::newRow("the last LSE counts, refused")
        << L{p10 + lse(0, 0, 0, 0, 64) + lse(0, 0, 0, 0, 256) + sos(0) + kScan} << true << false;
    QTest::newRow("LSE of another type is not read")
        << L{p10 + hex("fff8 000d 02 ffff ffff ffff ffff ffff") + sos(0) + kScan} << true << true;
    QTest::newRow("LSE after the SOS is not read")
        << L{p10 + sos(0) + lse(0, 0, 0, 0, 256) + kScan} << true << true;
    // The decoder of one sample per pixel that an own RESET sets up.
    const QByteArray rgb = soi + sof55(8, 3);
    QTest::newRow("own RESET, sample interleaved")
        << L{rgb + lse(255, 0, 0, 0, 65) + sos(0, 2, 3) + kScan} << true << false;
    QTest::newRow("own RESET, line interleaved")
        << L{rgb + lse(255, 0, 0, 0, 65) + sos(0, 1, 3) + kScan} << true << true;
    QTest::newRow("RESET 64, sample interleaved")
        << L{rgb + lse(255, 0, 0, 0, 64) + sos(0, 2, 3) + kScan} << true << true;

    // SOF55: the last one before the SOS gives P; P of 6 to 16.
    QTest::newRow("the last SOF55 gives P")
        << L{soi + sof55(16) + sof55(10) + lse(65535, 0, 0, 0, 0) + sos(0) + kScan} << true
        << false;
    QTest::newRow("the last SOF55 gives P, accepted")
        << L{soi + sof55(10) + sof55(16) + lse(65535, 0, 0, 0, 0) + sos(0) + kScan} << true << true;
    QTest::newRow("P 6") << L{soi + sof55(6) + sos(0) + kScan} << true << true;
    QTest::newRow("P 5") << L{soi + sof55(5) + sos(0) + kScan} << true << false;
    QTest::newRow("P 17") << L{soi + sof55(17) + sos(0) + kScan} << true << false;
    QTest::newRow("no SOF55 before the SOS")
        << L{soi + sos(0) + sof55(10) + kScan} << true << false;

    // The marker walk and the scan header, as the library takes them.
    QTest::newRow("COM, APP0, APP7 and APP8 segments are passed over")
        << L{p10 + hex("fffe 0003 00 ffe0 0002 ffe7 0002 ffe8 0004 0000") + sos(0) + kScan} << true
        << true;
    QTest::newRow("fill byte before a marker")
        << L{p10 + hex("ff") + sos(0) + kScan} << true << false;
    QTest::newRow("a marker the library does not know")
        << L{p10 + hex("ffdb 0002") + sos(0) + kScan} << true << false;
    QTest::newRow("segment length below 2")
        << L{p10 + hex("fffe 0001") + sos(0) + kScan} << true << false;
    QTest::newRow("scan header ending with the frame") << L{p10 + sos(0)} << true << true;
    QTest::newRow("scan header a byte past the frame") << L{p10 + sos(0, 0, 1, 9)} << true << false;
    QTest::newRow("scan header length's high byte is not read")
        << L{p10 + sos(0, 0, 1, 0x0108)} << true << true;
    QTest::newRow("stream ends before the SOS") << L{p10} << true << false;
    QTest::newRow("no SOI") << L{sof55(10) + sos(0) + kScan} << true << false;

    // Split over fragments.
    const QByteArray forged = p10 + sos(200) + kScan;
    const QByteArray sound = p10 + sos(0) + kScan;
    const int nearAt = p10.size() + 7;
    QTest::newRow("NEAR 200 in the second fragment")
        << L{forged.left(nearAt), forged.mid(nearAt)} << true << false;
    QTest::newRow("NEAR 0 in the second fragment")
        << L{sound.left(nearAt), sound.mid(nearAt)} << true << true;
    QTest::newRow("LSE split over three fragments")
        << L{p10 + hex("fff8 000d 01 0000"), hex("0000 0000 00"), hex("00 0100") + sos(0) + kScan}
        << true << false;
}

// Header bytes on which DCMTK's JPEG-LS library would abort the program,
// or read past the frame, instead of failing: a forged NEAR in a lossless
// scan once ended it (an assertion in the library).
void TestPixelDataChecks::jpegLsHeadersFit()
{
    QFETCH(QByteArrayList, fragments);
    QFETCH(bool, lossless);
    QFETCH(bool, fits);
    const std::vector<Fragment> list = fragmentsOf(fragments);
    QCOMPARE(::jpegLsHeadersFit(FrameBytes(list, FrameSpan{0, list.size()}), lossless), fits);
}

void TestPixelDataChecks::rleDecodedLength_data()
{
    QTest::addColumn<QByteArray>("segment");
    QTest::addColumn<quint64>("enough");
    QTest::addColumn<quint64>("decoded");

    const quint64 plenty = 1000;
    QTest::newRow("empty") << QByteArray() << plenty << quint64(0);
    QTest::newRow("literal run of 3") << hex("02 aabbcc") << plenty << quint64(3);
    QTest::newRow("literal run of 128")
        << hex("7f") + QByteArray(128, 'x') << plenty << quint64(128);
    QTest::newRow("repeat run of 5") << hex("fc 07") << plenty << quint64(5);
    QTest::newRow("repeat run of 128") << hex("81 07") << plenty << quint64(128);
    // PackBits reads 80 as no operation; DCMTK repeats the next byte 129 times.
    QTest::newRow("control 80 repeats 129 times") << hex("80 07") << plenty << quint64(129);
    QTest::newRow("literal cut off by the end counts what it has")
        << hex("fc 07 05 aabb") << plenty << quint64(7);
    QTest::newRow("repeat without its byte counts nothing")
        << hex("02 aabbcc fc") << plenty << quint64(3);
    QTest::newRow("counting stops once past enough")
        << hex("81 07 81 07 81 07") << quint64(100) << quint64(128);
}

void TestPixelDataChecks::rleDecodedLength()
{
    QFETCH(QByteArray, segment);
    QFETCH(quint64, enough);
    QFETCH(quint64, decoded);
    const std::vector<Fragment> list = fragmentsOf({segment});
    const FrameBytes bytes(list, FrameSpan{0, 1});
    QCOMPARE(::rleDecodedLength(bytes, 0, bytes.size(), enough), decoded);
}

void TestPixelDataChecks::rleFrameFits_data()
{
    QTest::addColumn<QByteArrayList>("fragments");
    QTest::addColumn<int>("first");     // the frame's first fragment
    QTest::addColumn<int>("segments");  // expected from the header
    QTest::addColumn<bool>("fits");
    QTest::addColumn<int>("end");  // one past the frame's last fragment

    using L = QByteArrayList;
    // A 2 x 2 stripe per segment; the frame's segments begin at 64 and 69.
    const QByteArray s = kStripe;
    const QByteArray two = rleFrame({s, s});
    QTest::newRow("one segment, 8 bits") << L{rleFrame({s})} << 0 << 1 << true << 1;
    QTest::newRow("two segments, 16 bits") << L{two} << 0 << 2 << true << 1;
    QTest::newRow("a pad byte in each segment")
        << L{rleFrame({kStripePadded, kStripePadded})} << 0 << 2 << true << 1;
    QTest::newRow("first segment one short")
        << L{rleFrame({kStripeShort, s})} << 0 << 2 << false << 0;
    QTest::newRow("last segment one short")
        << L{rleFrame({s, kStripeShort})} << 0 << 2 << false << 0;
    QTest::newRow("first segment two long")
        << L{rleFrame({kStripeLong, s})} << 0 << 2 << false << 0;
    QTest::newRow("last segment two long") << L{rleFrame({s, kStripeLong})} << 0 << 2 << false << 0;

    QTest::newRow("segment count other than expected") << L{rleFrame({s})} << 0 << 2 << false << 0;
    QTest::newRow("segment count 0") << L{rleHeader(0, {}) + s} << 0 << 0 << false << 0;
    QTest::newRow("16 segments, one more than the header has offsets")
        << L{rleHeader(16, {}) + s} << 0 << 16 << false << 0;
    QTest::newRow("header cut short") << L{two.left(63)} << 0 << 2 << false << 0;
    QTest::newRow("header without a segment") << L{rleHeader(1, {64})} << 0 << 1 << false << 0;
    QTest::newRow("offset inside the header")
        << L{rleHeader(1, {63}) + hex("00") + s} << 0 << 1 << false << 0;
    QTest::newRow("offsets descending")
        << L{rleHeader(2, {69, 64}) + s + s} << 0 << 2 << false << 0;
    QTest::newRow("offset past the frame")
        << L{rleHeader(2, {64, 75}) + s + s} << 0 << 2 << false << 0;
    QTest::newRow("no fragment left") << L{two} << 1 << 2 << false << 0;

    // Split over fragments, read on as one stream from the frame's first.
    QTest::newRow("header alone in the first fragment")
        << L{two.left(64), two.mid(64)} << 0 << 2 << true << 2;
    QTest::newRow("segment split inside a literal run")
        << L{two.left(66), two.mid(66, 5), two.mid(71)} << 0 << 2 << true << 3;
    QTest::newRow("segment begins a fragment")
        << L{two.left(69), two.mid(69)} << 0 << 2 << true << 2;
    QTest::newRow("repeat run split from its byte")
        << L{rleFrame({s, hex("fd")}), hex("07")} << 0 << 2 << true << 2;
    QTest::newRow("last segment completed by the next fragment")
        << L{rleFrame({s, kStripeShort}), hex("00 04")} << 0 << 2 << true << 2;
    QTest::newRow("the frame ends with the fragment that completes its last stripe")
        << L{two, two} << 0 << 2 << true << 1;
    QTest::newRow("offsets count from the frame's first fragment")
        << L{two, two.left(66), two.mid(66)} << 1 << 2 << true << 3;
    QTest::newRow("header split over two fragments")
        << L{two.left(40), two.mid(40)} << 0 << 2 << false << 0;
    QTest::newRow("first segment one short across a fragment boundary")
        << L{rleFrame({kStripeShort, s}).left(66), rleFrame({kStripeShort, s}).mid(66)} << 0 << 2
        << false << 0;
    QTest::newRow("first segment two long across a fragment boundary")
        << L{rleFrame({kStripeLong, s}).left(66), rleFrame({kStripeLong, s}).mid(66)} << 0 << 2
        << false << 0;
    QTest::newRow("last segment two long across a fragment boundary")
        << L{rleFrame({s, kStripeLong}).left(71), rleFrame({s, kStripeLong}).mid(71)} << 0 << 2
        << false << 0;
    QTest::newRow("last segment one short, with nothing after it")
        << L{rleFrame({s, kStripeShort}).left(71), rleFrame({s, kStripeShort}).mid(71)} << 0 << 2
        << false << 0;
    QTest::newRow("last segment one short, run on into the next frame")
        << L{rleFrame({s, kStripeShort}), two} << 0 << 2 << false << 0;
}

// Each segment decodes to exactly a stripe, wherever the fragments cut it:
// DCMTK's decoder would pass on a short one with what its buffer held
// before, or drop what a long one holds.
void TestPixelDataChecks::rleFrameFits()
{
    QFETCH(QByteArrayList, fragments);
    QFETCH(int, first);
    QFETCH(int, segments);
    QFETCH(bool, fits);
    QFETCH(int, end);
    const std::vector<Fragment> list = fragmentsOf(fragments);
    size_t got = 0;
    QCOMPARE(::rleFrameFits(FrameBytes(list, FrameSpan{0, list.size()}), size_t(first), 4,
                            unsigned(segments), got),
             fits);
    if (fits) QCOMPARE(int(got), end);
}

void TestPixelDataChecks::rleFramesFit_data()
{
    QTest::addColumn<QByteArrayList>("fragments");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("fit");

    using L = QByteArrayList;
    const QByteArray a = rleFrame({kStripe, kStripe});
    const QByteArray b = rleFrame({kStripePadded, kStripe});
    QTest::newRow("a fragment per frame") << L{a, b} << 2 << true;
    QTest::newRow("frames split over fragments")
        << L{a.left(64), a.mid(64, 7), a.mid(71), b.left(70), b.mid(70)} << 2 << true;
    QTest::newRow("fragments after the last frame are not read")
        << L{a, b, hex("0000")} << 2 << true;
    QTest::newRow("a frame more than fragments") << L{a, b} << 3 << false;
    QTest::newRow("a split frame leaves no fragment for the last")
        << L{a.left(66), a.mid(66), b} << 3 << false;
    QTest::newRow("a fragment left over inside the frames begins the next")
        << L{a, hex("0000"), b} << 2 << false;
}

// A fragment per frame, and yet the first frame's last segment runs on
// through the whole next fragment, which is a frame in its own right: the
// frames must not be judged each in its own fragment, since DCMTK's decoder
// leaves the last frame without one. 10 x 10 stripes: a repeat run of 100
// bytes is "9d xx"; the next fragment, read on as a segment, gives 66.
void TestPixelDataChecks::rleFrameRunningOnThroughTheNextFragmentLeavesTheLastNone()
{
    const QByteArray second = rleFrame({hex("9d07"), hex("9d07")});
    const QByteArray first = rleFrame({hex("9d07"), hex("df05")});  // 34 of 100
    const QByteArrayList fragments{first, second};
    size_t end = 0;
    const std::vector<Fragment> list = fragmentsOf(fragments);
    QVERIFY(::rleFrameFits(FrameBytes(list, FrameSpan{0, 2}), 0, 100, 2, end));
    QCOMPARE(int(end), 2);
    QVERIFY(::rleFrameFits(FrameBytes(list, FrameSpan{0, 2}), 1, 100, 2, end));
    QVERIFY(!::rleFramesFit(list, 2, 100, 2));
}

// Frames against fragments: DCMTK's decoder reads no offset table; each
// frame begins with the fragment after the last one of the frame before.
void TestPixelDataChecks::rleFramesFit()
{
    QFETCH(QByteArrayList, fragments);
    QFETCH(int, frames);
    QFETCH(bool, fit);
    QCOMPARE(::rleFramesFit(fragmentsOf(fragments), quint64(frames), 4, 2), fit);
}

void TestPixelDataChecks::encapsulatedFramesFit_data()
{
    QTest::addColumn<fixture::DicomRecipe>("recipe");
    QTest::addColumn<bool>("fits");

    using fixture::Syntax;
    const Syntax codecs[] = {Syntax::Rle, Syntax::JpegLsLossless, Syntax::JpegLossless,
                             Syntax::JpegBaseline};
    const char* names[] = {"RLE", "JPEG-LS", "JPEG lossless", "JPEG baseline"};
    for (int c = 0; c < 4; ++c) {
        fixture::DicomRecipe recipe = recipeOf(codecs[c]);
        QTest::addRow("%s as written", names[c]) << recipe << true;
        recipe.frames = 3;
        QTest::addRow("%s, 3 frames as written", names[c]) << recipe << true;
        recipe.customize = [](DcmDataset* ds) { ds->putAndInsertString(DCM_NumberOfFrames, "4"); };
        QTest::addRow("%s, a frame more than fragments", names[c]) << recipe << false;
        recipe = recipeOf(codecs[c]);
        recipe.customize = [](DcmDataset* ds) { ds->putAndInsertUint16(DCM_Rows, 0); };
        QTest::addRow("%s, Rows 0", names[c]) << recipe << false;
        if (codecs[c] == Syntax::Rle) continue;
        // A stream far too short for the size that its SOF and the header agree on.
        recipe.customize = [](DcmDataset* ds) { forgeSof(ds, 65535, 65535); };
        QTest::addRow("%s, SOF and header 65535 x 65535 over an 8 x 8 stream", names[c])
            << recipe << false;
    }
    // Each frame's JPEG-LS scan header, wherever DCMTK's decoder may begin one.
    fixture::DicomRecipe jpegLs = recipeOf(Syntax::JpegLsLossless);
    jpegLs.frames = 3;
    jpegLs.customize = forgeNear(3, 200);
    QTest::newRow("JPEG-LS, NEAR 200 in the third frame") << jpegLs << false;
    jpegLs.customize = forgeNear(3, 0, true);
    QTest::newRow("JPEG-LS, the third frame split after its NEAR") << jpegLs << true;
    jpegLs.customize = forgeNear(3, 200, true);
    QTest::newRow("JPEG-LS, the third frame split after its NEAR 200") << jpegLs << false;
    jpegLs.customize = [](DcmDataset* ds) {
        forgeNear(3, 200)(ds);
        ds->putAndInsertString(DCM_NumberOfFrames, "2");
    };
    QTest::newRow("JPEG-LS, NEAR 200 in a frame start past the frames") << jpegLs << false;
    // The first frame split over two fragments, and an offset table with an
    // entry per frame: DCMTK's decoder ends the first frame where the table
    // says the second begins.
    const auto tableAfter = [](int piecesOfFirst) {
        return [piecesOfFirst](DcmDataset* ds) {
            forgeNear(1, 0, true)(ds);
            DcmPixelSequence* sequence = sequenceOf(ds);
            DcmPixelItem* table = nullptr;
            if (!sequence || sequence->getItem(table, 0).bad()) return;
            Uint8 entries[12] = {};
            Uint32 next = 0;
            for (int piece = 1, frame = 1; frame < 3; ++piece) {
                DcmPixelItem* item = nullptr;
                if (sequence->getItem(item, piece).bad()) return;
                next += item->getLength() + 8;
                if (piece < piecesOfFirst && frame == 1) continue;
                for (int j = 0; j < 4; ++j) entries[4 * frame + j] = Uint8(next >> (8 * j));
                ++frame;
            }
            table->putUint8Array(entries, sizeof entries);
        };
    };
    jpegLs.customize = tableAfter(2);
    QTest::newRow("JPEG-LS, an offset table that ends each frame at the next image")
        << jpegLs << true;
    jpegLs.customize = tableAfter(1);
    QTest::newRow("JPEG-LS, an offset table that ends the first frame inside its stream")
        << jpegLs << false;
    // NEAR 1 to 127 is refused in the lossless syntax only.
    jpegLs.customize = forgeNear(3, 4);
    QTest::newRow("JPEG-LS lossless, NEAR 4 in the third frame") << jpegLs << false;
    fixture::DicomRecipe nearLossless = recipeOf(Syntax::JpegLsNear);
    nearLossless.frames = 3;
    QTest::newRow("JPEG-LS near-lossless, NEAR 2 as written") << nearLossless << true;
    nearLossless.customize = forgeNear(3, 4);
    QTest::newRow("JPEG-LS near-lossless, NEAR 4 in the third frame") << nearLossless << true;
    nearLossless.customize = forgeLse(3, 3, 32);
    QTest::newRow("JPEG-LS near-lossless, LSE 3 / 0 0 0 / 32 in the third frame")
        << nearLossless << false;
    nearLossless.customize = forgeLse(3, 65535, 65);
    QTest::newRow("JPEG-LS near-lossless, LSE 65535 / 0 0 0 / 65 in the third frame")
        << nearLossless << true;
    // The SOF gives the frame's size: the header must agree.
    fixture::DicomRecipe other = recipeOf(Syntax::JpegLossless);
    other.customize = [](DcmDataset* ds) { ds->putAndInsertUint16(DCM_Columns, 9); };
    QTest::newRow("JPEG, Columns other than the SOF's") << other << false;
    other.customize = [](DcmDataset* ds) { ds->putAndInsertUint16(DCM_SamplesPerPixel, 3); };
    QTest::newRow("JPEG, Samples per Pixel other than the SOF's") << other << false;
    fixture::DicomRecipe rle12 = recipeOf(Syntax::Rle);
    rle12.customize = [](DcmDataset* ds) { ds->putAndInsertUint16(DCM_BitsAllocated, 12); };
    QTest::newRow("RLE, Bits Allocated 12") << rle12 << false;
    fixture::DicomRecipe rle24 = recipeOf(Syntax::Rle);
    rle24.customize = [](DcmDataset* ds) { ds->putAndInsertUint16(DCM_BitsAllocated, 24); };
    QTest::newRow("RLE, Bits Allocated 24 for 2 segments") << rle24 << false;
    QTest::newRow("JPEG 2000, left to DCMTK") << recipeOf(Syntax::Jpeg2000Fake) << true;
}

// The frames of a written file against its header.
void TestPixelDataChecks::encapsulatedFramesFit()
{
    QFETCH(fixture::DicomRecipe, recipe);
    QFETCH(bool, fits);
    const QString path = nextPath();
    QString error;
    QVERIFY2(fixture::write(recipe, path, &error), qPrintable(error));
    std::unique_ptr<DcmFileFormat> file = openAsWritten(path);
    QVERIFY(file);
    QCOMPARE(::encapsulatedFramesFit(file->getDataset(), QFileInfo(path).size()), fits);
}

// Every accepted set of scan parameters over real scans of several kinds,
// read by DCMTK's JPEG-LS decoder alone, each in a child process: none may
// end it. The scans were coded with NEAR 2 and other parameters, so that
// most of these read them as damaged data. Some refused sets do end it,
// which shows that the sweep reaches what the checks guard against.
void TestPixelDataChecks::acceptedScanParametersNeverEndTheDecoder()
{
    struct Base {
        QString name;
        std::unique_ptr<DcmFileFormat> file;
        QByteArray frame;
        unsigned full;
    };
    // The near-lossless encoder's notes on the modality transform.
    OFLog::configure(OFLogger::WARN_LOG_LEVEL);
    std::vector<Base> bases;
    const char* kinds[] = {"noise", "smooth", "extremes"};
    for (int bits : {8, 10, 12, 16})
        for (int kind = 0; kind < 3; ++kind) {
            fixture::DicomRecipe recipe;
            recipe.rows = 200;
            recipe.columns = 256;
            recipe.bitsAllocated = bits > 8 ? 16 : 8;
            recipe.bitsStored = bits;
            recipe.syntax = fixture::Syntax::JpegLsNear;
            recipe.jpegLsNear = 2;
            recipe.pixel = [kind, bits](int, int row, int column) {
                return sweepPixel(kind, bits, row, column);
            };
            const QString path = nextPath();
            QString error;
            QVERIFY2(fixture::write(recipe, path, &error), qPrintable(error));
            std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
            QVERIFY(file->loadFile(path.toLocal8Bit().constData()).good());
            const QByteArray frame = firstFragment(file->getDataset());
            QVERIFY(!frame.isEmpty());
            QCOMPARE(int(Uint8(frame[6])), bits);  // P
            bases.push_back({QString("%1 bits, %2").arg(bits).arg(kinds[kind]), std::move(file),
                             frame, (1u << bits) - 1});
        }

    struct Case {
        size_t base;
        QByteArray frame;
        QString name;
        bool accepted;
    };
    std::vector<Case> cases;
    for (size_t b = 0; b < bases.size(); ++b) {
        const unsigned full = bases[b].full;
        for (unsigned near : {0u, 2u, 4u, 127u})
            for (int reset : {-1, 0, 1, 3, 16, 32, 63, 64, 65, 128, 255})
                for (unsigned maxval : {0u, 3u, full - 1, full})
                    for (unsigned t : {0u, 1u, full}) {
                        // No LSE: nothing else to vary.
                        if (reset < 0 && (maxval != 0 || t != 0)) continue;
                        const unsigned t2 = t == 1 ? 2 : t, t3 = t == 1 ? 3 : t;
                        Case c;
                        c.base = b;
                        c.frame =
                            withScanParameters(bases[b].frame, near, maxval, t, t2, t3, reset);
                        c.name = QString("%1: NEAR %2, ").arg(bases[b].name).arg(near) +
                                 (reset < 0 ? QString("no LSE")
                                            : QString("LSE %1 / %2 %3 %4 / %5")
                                                  .arg(maxval)
                                                  .arg(t)
                                                  .arg(t2)
                                                  .arg(t3)
                                                  .arg(reset));
                        const QByteArrayList parts{c.frame};
                        const std::vector<Fragment> list = fragmentsOf(parts);
                        c.accepted = ::jpegLsHeadersFit(FrameBytes(list, FrameSpan{0, 1}), false);
                        cases.push_back(c);
                    }
    }

    // A fork takes about 10 ms here, a decode about 2: each child decodes a
    // run of cases, telling the parent through a pipe which one it takes
    // on; a child that ends inside one is followed by another for the rest.
    // One run per core, side by side.
    const size_t lanes = size_t(qMax(2, QThread::idealThreadCount()));
    struct Lane {
        size_t next, end;
        pid_t child = -1;
        int pipe = -1;
    };
    std::vector<Lane> lane;
    for (size_t l = 0; l < lanes; ++l)
        lane.push_back({cases.size() * l / lanes, cases.size() * (l + 1) / lanes});
    std::vector<QString> accepted;
    int refusedEnded = 0;
    for (;;) {
        bool any = false;
        for (Lane& run : lane) {
            if (run.next >= run.end) continue;
            any = true;
            int ends[2];
            QVERIFY(::pipe(ends) == 0);
            const pid_t child = fixture::forkAlone();
            QVERIFY(child >= 0);
            if (child == 0) {
                close(ends[0]);
                // Not the library's assertion messages, nor core files.
                const int null = open("/dev/null", O_WRONLY);
                if (null >= 0) dup2(null, 2);
                const struct rlimit none = {0, 0};
                setrlimit(RLIMIT_CORE, &none);
                alarm(120);
                for (size_t k = run.next; k < run.end; ++k) {
                    const quint32 index = quint32(k);
                    if (write(ends[1], &index, sizeof index) != sizeof index) _exit(3);
                    DcmFileFormat copy(*bases[cases[k].base].file);
                    DcmPixelItem* item = nullptr;
                    const QByteArray& frame = cases[k].frame;
                    if (sequenceOf(copy.getDataset())->getItem(item, 1).bad() ||
                        item->putUint8Array(reinterpret_cast<const Uint8*>(frame.constData()),
                                            Uint32(frame.size()))
                            .bad())
                        _exit(3);
                    copy.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
                }
                _exit(0);
            }
            close(ends[1]);
            run.child = child;
            run.pipe = ends[0];
        }
        if (!any) break;
        for (Lane& run : lane) {
            if (run.child < 0) continue;
            quint32 index = 0;
            size_t last = run.next;
            while (read(run.pipe, &index, sizeof index) == sizeof index) last = index;
            close(run.pipe);
            int status = 0;
            QCOMPARE(waitpid(run.child, &status, 0), run.child);
            run.child = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                run.next = run.end;
                continue;
            }
            QVERIFY2(!WIFEXITED(status), "a child could not set up a case");
            if (cases[last].accepted)
                accepted.push_back(cases[last].name);
            else
                ++refusedEnded;
            run.next = last + 1;
        }
    }
    if (!accepted.empty())
        QFAIL(qPrintable(QString("%1 accepted sets ended the decoder, as %2")
                             .arg(accepted.size())
                             .arg(accepted.front())));
    QVERIFY2(refusedEnded > 0, "no refused set ended the decoder: the sweep shows nothing");
    qInfo("%d sets, %d of them refused sets that ended the decoder", int(cases.size()),
          refusedEnded);
}

void TestPixelDataChecks::deflatedFileLoadsWhateverItsLength_data()
{
    QTest::addColumn<bool>("flat");
    // 64 x 64 words (8 kB): flat, they deflate to a few hundred bytes.
    QTest::newRow("deflated, pixel data longer than the file") << true;
    QTest::newRow("deflated, pixel data shorter than the file") << false;
}

// A deflated file is read whole, inflated, when it is opened, and a flat
// field deflates to a file far shorter than its pixel data: it was once
// refused for pixel data longer than the file.
void TestPixelDataChecks::deflatedFileLoadsWhateverItsLength()
{
    QFETCH(bool, flat);
    fixture::DicomRecipe recipe;
    recipe.rows = 64;
    recipe.columns = 64;
    recipe.syntax = fixture::Syntax::DeflatedLittle;
    recipe.pixel = [flat](int, int row, int column) {
        return flat ? quint16(1000)
                    : quint16(quint32(row * 7919 + column * 104729) * 2654435761u >> 16);
    };
    const QString path = nextPath();
    QString error;
    QVERIFY2(fixture::write(recipe, path, &error), qPrintable(error));
    QCOMPARE(QFileInfo(path).size() < 64 * 64 * 2, flat);
    std::unique_ptr<DcmFileFormat> file(fixture::load(path));
    QVERIFY(file);
    const Uint16* words = nullptr;
    QVERIFY(file->getDataset()->findAndGetUint16Array(DCM_PixelData, words).good() && words);
    QCOMPARE(words[64 * 64 - 1], recipe.pixel(0, 63, 63));
}

void TestPixelDataChecks::framesHeld_data()
{
    QTest::addColumn<int>("bitsAllocated");
    QTest::addColumn<int>("valueBytes");

    // 3 frames of 8 x 8: 128 bytes each at 16 bits, 64 at 8 bits, 96 at 12 bits.
    QTest::newRow("16 bits, 3 of 3 frames") << 16 << 384;
    QTest::newRow("16 bits, a byte short of 3 frames") << 16 << 382;
    QTest::newRow("16 bits, 1 of 3 frames") << 16 << 128;
    QTest::newRow("16 bits, a byte short of 1 frame") << 16 << 126;
    QTest::newRow("16 bits, more than the frames") << 16 << 512;
    QTest::newRow("8 bits, 2 of 3 frames") << 8 << 128;
    QTest::newRow("8 bits, a byte short of 2 frames") << 8 << 126;
    QTest::newRow("12 bits, 1 of 3 frames") << 12 << 96;
    QTest::newRow("12 bits, a sample into the second frame") << 12 << 98;
    QTest::newRow("12 bits, a sample short of the first frame") << 12 << 94;
}

// The frames held are those that DCMTK's image of each frame opens.
void TestPixelDataChecks::framesHeld()
{
    QFETCH(int, bitsAllocated);
    QFETCH(int, valueBytes);
    const int frames = 3;

    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    ds->putAndInsertUint16(DCM_Rows, 8);
    ds->putAndInsertUint16(DCM_Columns, 8);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_BitsAllocated, Uint16(bitsAllocated));
    ds->putAndInsertUint16(DCM_BitsStored, Uint16(bitsAllocated));
    ds->putAndInsertUint16(DCM_HighBit, Uint16(bitsAllocated - 1));
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertString(DCM_NumberOfFrames, QByteArray::number(frames).constData());
    std::vector<Uint8> bytes(size_t(valueBytes), 0x11);
    QVERIFY(ds->putAndInsertUint8Array(DCM_PixelData, bytes.data(), bytes.size()).good());

    int opened = 0;
    while (opened < frames) {
        DicomImage image(&file, EXS_LittleEndianExplicit, CIF_UsePartialAccessToPixelData, opened,
                         1);
        if (image.getStatus() != EIS_Normal) break;
        ++opened;
    }
    QCOMPARE(::framesHeld(ds, 8, 8, frames), opened);
}

void TestPixelDataChecks::frameCountReadable_data()
{
    QTest::addColumn<QString>("value");  // null: no Number of Frames
    QTest::addColumn<bool>("readable");
    QTest::newRow("absent") << QString() << true;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("2^31 - 1") << "2147483647" << true;
    QTest::newRow("padded") << " 3 " << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("-1") << "-1" << false;
    QTest::newRow("2^31") << "2147483648" << false;
    QTest::newRow("2^32 + 1, which wraps to 1") << "4294967297" << false;
    QTest::newRow("not a number") << "many" << false;
}

void TestPixelDataChecks::frameCountReadable()
{
    QFETCH(QString, value);
    QFETCH(bool, readable);
    DcmDataset ds;
    if (!value.isNull())
        QVERIFY(ds.putAndInsertString(DCM_NumberOfFrames, value.toLatin1().constData()).good());
    QCOMPARE(::frameCountReadable(&ds), readable);
}

QTEST_GUILESS_MAIN(TestPixelDataChecks)
#include "tst_pixeldatachecks.moc"
