#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleccd.h>
#include <dcmtk/dcmdata/dcrlecp.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/djrplol.h>

#include "AddressSpace.h"
#include "Allocator.h"
#include "DicomAccess.h"
#include "DicomFixture.h"
#include "DicomLoadThread.h"
#include "ForkAlone.h"
#include "Matrix.h"
#include "MeasurementStateGuard.h"
#include "PreadHook.h"
#include "Reproducibility.h"
#include "StudyFile.h"

Q_DECLARE_METATYPE(QList<fixture::DicomRecipe>)
Q_DECLARE_METATYPE(fixture::DicomRecipe)
Q_DECLARE_METATYPE(fixture::Syntax)

namespace {

// What one load handed over, plus the progress as the main window sees it,
// counted in 64 bits so that a step past int shows.
class Recorder : public QObject {
    Q_OBJECT

public:
    ~Recorder() override { freeStudy(); }

    struct Step {
        qint64 value;
        qint64 maximum;
    };
    QList<Step> steps;
    qint64 value = 0;
    qint64 maximum = 0;
    int finishedCount = 0;
    DcmFileFormat** dcms = nullptr;
    int* frames = nullptr;
    double* spacings = nullptr;
    int rows = -1;
    int columns = -1;
    int count = -1;
    int skippedForMemory = 0;

    void freeStudy()
    {
        ::freeStudy(dcms, frames, spacings, count);
        dcms = nullptr;
        frames = nullptr;
        spacings = nullptr;
    }

public slots:
    void reset(bool add, int n)
    {
        if (add) {
            maximum += n;
        } else {
            maximum = n;
            value = 0;
        }
        steps.append({value, maximum});
    }
    void set(int delta)
    {
        value += delta;
        steps.append({value, maximum});
    }
    void finished(DcmFileFormat** d, int* f, double* s, int h, int w, int p)
    {
        ++finishedCount;
        dcms = d;
        frames = f;
        spacings = s;
        rows = h;
        columns = w;
        count = p;
    }
};

// Runs one loader over paths and waits until it has deleted itself;
// `prepare` is given the loader before it starts.
bool runLoader(QStringList* paths, bool sort, Recorder& recorder,
               const std::function<void(DicomLoadThread*)>& prepare = {})
{
    auto* loader = new DicomLoadThread(paths, sort);
    QObject::connect(loader, &DicomLoadThread::resetProgressSignal, &recorder, &Recorder::reset);
    QObject::connect(loader, &DicomLoadThread::setProgressSignal, &recorder, &Recorder::set);
    QObject::connect(loader, &DicomLoadThread::loadFinishedSignal, &recorder, &Recorder::finished);
    QObject::connect(loader, &DicomLoadThread::skippedForMemorySignal, &recorder,
                     [&recorder](int count) { recorder.skippedForMemory = count; });
    if (prepare) prepare(loader);
    QSignalSpy destroyed(loader, &QObject::destroyed);
    loader->start();
    return destroyed.wait(20000) && recorder.finishedCount == 1;
}

// The loader's progress as its own thread emits it, for a worker thread that
// waits until the loader has got so far.
class LoaderWatch {
public:
    void attach(DicomLoadThread* loader)
    {
        QObject::connect(
            loader, &DicomLoadThread::setProgressSignal, loader,
            [this](int delta) { change([&] { value += delta; }); }, Qt::DirectConnection);
        QObject::connect(
            loader, &DicomLoadThread::resetProgressSignal, loader,
            [this](bool add, int n) {
                if (add && n == -1) change([&] { ++refusals; });
            },
            Qt::DirectConnection);
    }
    // Waits until the loader has counted `frames` frames (the value); false
    // when it has not within 10 s.
    bool waitForValue(qint64 frames)
    {
        return waitFor([&] { return value >= frames; });
    }
    // Waits until the loader has refused a file before its first frame
    // counted; false when it has not within 10 s.
    bool waitForRefusal()
    {
        return waitFor([&] { return refusals > 0; });
    }

private:
    void change(const std::function<void()>& step)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            step();
        }
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), done);
    }

    std::mutex mutex;
    std::condition_variable changed;
    qint64 value = 0;
    int refusals = 0;
};

// DCMTK's RLE decoder with a hook before and after each frame it decodes (a
// frame of a volume decoded side by side, or a file's whole pixel data), on
// the decoding thread, told the data set the frame is decoded from.
class WatchedRleDecoder : public DcmRLECodecDecoder {
public:
    std::function<void(DcmItem*)> before;
    std::function<void(DcmItem*)> after;

    OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                       DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                       const DcmStack& objStack, OFBool& removeOldRep) const override
    {
        // Below the pixel data on the stack: its data set.
        DcmItem* dataset = objStack.card() > 1 ? dynamic_cast<DcmItem*>(objStack.elem(1)) : nullptr;
        if (before) before(dataset);
        const OFCondition result = DcmRLECodecDecoder::decode(
            fromRepParam, pixSeq, uncompressedPixelData, cp, objStack, removeOldRep);
        if (after) after(dataset);
        return result;
    }
    OFCondition decodeFrame(const DcmRepresentationParameter* fromParam,
                            DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                            DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer,
                            Uint32 bufSize, OFString& decompressedColorModel) const override
    {
        if (before) before(dataset);
        const OFCondition result =
            DcmRLECodecDecoder::decodeFrame(fromParam, fromPixSeq, cp, dataset, frameNo,
                                            startFragment, buffer, bufSize, decompressedColorModel);
        if (after) after(dataset);
        return result;
    }
};

// The watched decoder in place of the registered RLE decoder, while it exists.
struct RleDecoderSwap {
    WatchedRleDecoder codec;
    DcmRLECodecParameter parameter;

    RleDecoderSwap()
    {
        DcmRLEDecoderRegistration::cleanup();
        DcmCodecList::registerCodec(&codec, nullptr, &parameter);
    }
    ~RleDecoderSwap()
    {
        DcmCodecList::deregisterCodec(&codec);
        DcmRLEDecoderRegistration::registerCodecs();
    }
    RleDecoderSwap(const RleDecoderSwap&) = delete;
    RleDecoderSwap& operator=(const RleDecoderSwap&) = delete;
};

quint16 ramp(int frame, int row, int column)
{
    return quint16(100 + 1000 * frame + 8 * row + column);
}

fixture::DicomRecipe image(int rows = 8, int columns = 8)
{
    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = columns;
    recipe.pixel = ramp;
    recipe.spacing(0.1);
    return recipe;
}

fixture::DicomRecipe withSyntax(fixture::Syntax syntax)
{
    fixture::DicomRecipe recipe = image();
    recipe.syntax = syntax;
    return recipe;
}

// A TEM marker (FF01) right after the SOI of the first JPEG fragment.
void insertTemMarker(DcmDataset* ds)
{
    DcmElement* element = nullptr;
    DcmPixelSequence* sequence = nullptr;
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    const DJ_RPLossless params(1, 0);  // as the fixture writer encodes
    if (ds->findAndGetElement(DCM_PixelData, element).good() &&
        static_cast<DcmPixelData*>(element)
            ->getEncapsulatedRepresentation(EXS_JPEGProcess14SV1, &params, sequence)
            .good() &&
        sequence->getItem(item, 1).good() && item->getUint8Array(data).good()) {
        data[2] = 0xff;
        data[3] = 0x01;
    }
}

// Runs the loader in the calling thread (a forked child has no other).
class InlineLoader : public DicomLoadThread {
public:
    using DicomLoadThread::DicomLoadThread;
    void runHere() { run(); }
};

// Rows and Columns as given, whatever the pixel data holds.
std::function<void(DcmDataset*)> forgeSize(Uint16 rows, Uint16 columns)
{
    return [rows, columns](DcmDataset* ds) {
        ds->putAndInsertUint16(DCM_Rows, rows);
        ds->putAndInsertUint16(DCM_Columns, columns);
    };
}

std::function<void(DcmDataset*)> forgeFrames(const char* frames)
{
    return [frames](DcmDataset* ds) { ds->putAndInsertString(DCM_NumberOfFrames, frames); };
}

fixture::DicomRecipe forged(fixture::Syntax syntax, std::function<void(DcmDataset*)> forge)
{
    fixture::DicomRecipe recipe = withSyntax(syntax);
    if (syntax == fixture::Syntax::JpegBaseline) {
        recipe.bitsAllocated = 8;
        recipe.bitsStored = 8;
        recipe.pixel = [](int, int row, int column) { return quint16(8 * row + column); };
    }
    recipe.customize = forge;
    return recipe;
}

// The JPEG-LS fragment `item` (1 for the first) of a data set as the
// fixture writer encoded it; null when there is none.
DcmPixelItem* jpegLsFragment(DcmDataset* ds, unsigned long item)
{
    DcmElement* element = nullptr;
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter* params = nullptr;
    DcmPixelSequence* sequence = nullptr;
    DcmPixelItem* fragment = nullptr;
    if (ds->findAndGetElement(DCM_PixelData, element).bad()) return nullptr;
    auto* pixelData = static_cast<DcmPixelData*>(element);
    pixelData->getCurrentRepresentationKey(xfer, params);
    if (pixelData->getEncapsulatedRepresentation(xfer, params, sequence).bad() ||
        sequence->getItem(fragment, item).bad())
        return nullptr;
    return fragment;
}

// NEAR `near` in the scan header of JPEG-LS fragment `item`.
void forgeJpegLsNear(DcmDataset* ds, unsigned long item, Uint8 near)
{
    DcmPixelItem* fragment = jpegLsFragment(ds, item);
    Uint8* data = nullptr;
    if (!fragment || fragment->getUint8Array(data).bad() || !data) return;
    for (Uint32 k = 2; k + 8 < fragment->getLength(); ++k)
        if (data[k] == 0xff && data[k + 1] == 0xda) {
            data[k + 5 + 2 * Uint32(data[k + 4])] = near;
            return;
        }
}

// Frames of 256 x 200 noise, 10 bits stored, JPEG-LS coded: DCMTK's JPEG-LS
// library, reading their scans with a NEAR of 200 for 0, aborts on them.
fixture::DicomRecipe jpegLsNoise(int frames)
{
    fixture::DicomRecipe recipe = image(200, 256);
    recipe.frames = frames;
    recipe.bitsStored = 10;
    recipe.pixel = [](int frame, int row, int column) {
        return quint16(quint32((frame + 1) * 65537 + row * 7919 + column * 104729) * 2654435761u >>
                       22);
    };
    recipe.syntax = fixture::Syntax::JpegLsLossless;
    return recipe;
}

// Pixels that RLE cannot pack: a frame of 64 x 64 words takes about 8.3 kB.
quint16 noise(int frame, int row, int column)
{
    return quint16((quint32(frame * 65537 + row * 7919 + column * 104729) * 2654435761u) >> 16);
}

// Three such frames, RLE coded in fragments of at most `kBytes` kB (0: one
// fragment per frame).
fixture::DicomRecipe rleNoise(int kBytes)
{
    fixture::DicomRecipe recipe = image(64, 64);
    recipe.frames = 3;
    recipe.pixel = noise;
    recipe.syntax = fixture::Syntax::Rle;
    recipe.rleFragmentKBytes = kBytes;
    return recipe;
}

// Fragments of the file's pixel data as written, the offset table left out.
int fragmentCount(const QString& path)
{
    DcmFileFormat file;
    DcmElement* element = nullptr;
    DcmPixelSequence* sequence = nullptr;
    if (file.loadFile(path.toLocal8Bit().constData()).bad() ||
        file.getDataset()->findAndGetElement(DCM_PixelData, element).bad() ||
        static_cast<DcmPixelData*>(element)
            ->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, sequence)
            .bad())
        return -1;
    return int(sequence->card()) - 1;
}

// The Reproducibility block over every frame of one loaded file.
QStringList reproducibility(DcmFileFormat* file, int frames)
{
    DcmFileFormat* dcms[] = {file};
    int framesPerFile[] = {frames};
    Reproducibility measurement(dcms, framesPerFile, 1, 64, 64, QRect(8, 8, 32, 32));
    QStringList block;
    if (!measurement.measure(&block)) return {};
    return block;
}

// Whether every value of the data set, in sequences too, is in memory.
bool allValuesInMemory(DcmFileFormat* file)
{
    DcmStack stack;
    while (file->getDataset()->nextObject(stack, OFTrue).good()) {
        auto* object = stack.top();
        if (!object->isLeaf()) continue;
        if (!static_cast<DcmElement*>(object)->valueLoaded()) return false;
    }
    return true;
}

QString comment(DcmFileFormat* file)
{
    OFString text;
    file->getDataset()->findAndGetOFString(DCM_ImageComments, text);
    return QString::fromLatin1(text.c_str());
}

}  // namespace

class TestLoader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void outcome_data();
    void outcome();
    void progress_data();
    void progress();
    void instanceOrder_data();
    void instanceOrder();
    void fileChangedAfterLoad_data();
    void fileChangedAfterLoad();
    void progressMaximumStaysInInt_data();
    void progressMaximumStaysInInt();
    void rleFramesSplitOverFragments_data();
    void rleFramesSplitOverFragments();
    void forgedFile_data();
    void forgedFile();
    void headerNestedTooDeep_data();
    void headerNestedTooDeep();
    void fragmentLongerThanTheFile();
    void framesHeldAsDicomImageReadsThem_data();
    void framesHeldAsDicomImageReadsThem();
    void failureOnTheWayEndsTheLoad();
    void volumeThatFailsToDecodeTakesBackItsProgress();
    void decoderOutOfMemory();
    void fifoInStudy();
    void progressMovesAsAVolumeIsHeld_data();
    void progressMovesAsAVolumeIsHeld();
    void volumeRefusedFromItsHeaderIsNotDecoded();
    void lookAheadIsBounded();

private:
    QStringList writeFiles(const QList<fixture::DicomRecipe>& recipes, const QByteArray& rawFirst);
    QTemporaryDir dir;
    int fileCounter = 0;
};

void TestLoader::initTestCase()
{
    configureAllocator();  // as the program runs
    QVERIFY(dir.isValid());
    fixture::registerCodecs();
}

QStringList TestLoader::writeFiles(const QList<fixture::DicomRecipe>& recipes,
                                   const QByteArray& rawFirst)
{
    QStringList paths;
    if (!rawFirst.isEmpty()) {
        paths << dir.filePath(QString("raw%1.dcm").arg(fileCounter++));
        if (!fixture::writeBytes(paths.last(), rawFirst)) return {};
    }
    for (const fixture::DicomRecipe& recipe : recipes) {
        paths << dir.filePath(QString("f%1.dcm").arg(fileCounter++));
        QString error;
        if (!fixture::write(recipe, paths.last(), &error)) {
            qWarning() << error;
            return {};
        }
    }
    return paths;
}

void TestLoader::outcome_data()
{
    QTest::addColumn<QByteArray>("rawFirst");
    QTest::addColumn<QList<fixture::DicomRecipe>>("recipes");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QList<int>>("frames");

    using S = QList<fixture::DicomRecipe>;
    QByteArray brokenDicom(128, '\0');
    brokenDicom += "DICM";
    brokenDicom += QByteArray(64, '\xff');

    fixture::DicomRecipe noPixelData = image();
    noPixelData.withPixelData = false;
    fixture::DicomRecipe emptyPixelData = image();
    emptyPixelData.emptyPixelData = true;
    fixture::DicomRecipe rgb = image();
    rgb.photometric = "RGB";
    rgb.samplesPerPixel = 3;
    rgb.bitsAllocated = 8;
    rgb.bitsStored = 8;
    rgb.pixel = [](int, int row, int column) { return quint16(row * 8 + column); };
    fixture::DicomRecipe noSpacing = image();
    noSpacing.attributes.clear();
    fixture::DicomRecipe zeroSpacing = image();
    zeroSpacing.attributes.clear();
    zeroSpacing.spacing(0);
    fixture::DicomRecipe threeFrames = image();
    threeFrames.frames = 3;
    // Pixel Data holds two of the three frames: the third cannot be decoded.
    fixture::DicomRecipe brokenThirdFrame = threeFrames;
    brokenThirdFrame.customize = [](DcmDataset* ds) {
        Uint16 words[2 * 64] = {};
        ds->putAndInsertUint16Array(DCM_PixelData, words, 2 * 64);
    };
    fixture::DicomRecipe jpegWithTem = withSyntax(fixture::Syntax::JpegLossless);
    jpegWithTem.customize = insertTemMarker;
    fixture::DicomRecipe bigNoSpacing = image(10, 10);
    bigNoSpacing.attributes.clear();

    QTest::newRow("not DICOM") << QByteArray("not a DICOM file") << S{} << 0 << 0 << 0
                               << QList<int>{};
    QTest::newRow("DICM marker over a broken data set")
        << brokenDicom << S{} << 0 << 0 << 0 << QList<int>{};
    QTest::newRow("no Pixel Data") << QByteArray() << S{noPixelData} << 0 << 0 << 0 << QList<int>{};
    QTest::newRow("empty Pixel Data")
        << QByteArray() << S{emptyPixelData} << 0 << 0 << 0 << QList<int>{};
    QTest::newRow("RGB") << QByteArray() << S{rgb} << 0 << 0 << 0 << QList<int>{};
    QTest::newRow("no pixel spacing")
        << QByteArray() << S{noSpacing} << 0 << 0 << 0 << QList<int>{};
    QTest::newRow("pixel spacing 0")
        << QByteArray() << S{zeroSpacing} << 0 << 0 << 0 << QList<int>{};
    QTest::newRow("JPEG 2000 without a decoder")
        << QByteArray() << S{withSyntax(fixture::Syntax::Jpeg2000Fake)} << 0 << 0 << 0
        << QList<int>{};
    // DCMTK's JPEG decoder loops for ever over a TEM marker.
    QTest::newRow("JPEG with a TEM marker in its stream")
        << QByteArray() << S{jpegWithTem, image()} << 1 << 8 << 8 << QList<int>{1};
    QTest::newRow("multi-frame with an undecodable frame")
        << QByteArray() << S{brokenThirdFrame, image()} << 1 << 8 << 8 << QList<int>{1};
    QTest::newRow("second file of another size")
        << QByteArray() << S{image(), image(10, 8)} << 1 << 8 << 8 << QList<int>{1};
    QTest::newRow("second file of another width only")
        << QByteArray() << S{image(), image(8, 10)} << 1 << 8 << 8 << QList<int>{1};
    QTest::newRow("first file rejected for spacing, the next sets the size")
        << QByteArray() << S{bigNoSpacing, image(), image(10, 10), image()} << 2 << 8 << 8
        << QList<int>{1, 1};
    QTest::newRow("three frames, implicit VR")
        << QByteArray("junk") << S{withSyntax(fixture::Syntax::ImplicitLittle), threeFrames} << 2
        << 8 << 8 << QList<int>{1, 3};
    QTest::newRow("native, pixel data over 4 kB")
        << QByteArray() << S{image(64, 64)} << 1 << 64 << 64 << QList<int>{1};
    QTest::newRow("RLE") << QByteArray() << S{withSyntax(fixture::Syntax::Rle)} << 1 << 8 << 8
                         << QList<int>{1};
    QTest::newRow("JPEG-LS lossless")
        << QByteArray() << S{withSyntax(fixture::Syntax::JpegLsLossless)} << 1 << 8 << 8
        << QList<int>{1};
    QTest::newRow("JPEG lossless") << QByteArray() << S{withSyntax(fixture::Syntax::JpegLossless)}
                                   << 1 << 8 << 8 << QList<int>{1};
    fixture::DicomRecipe rleVolume = withSyntax(fixture::Syntax::Rle);
    rleVolume.frames = 3;
    fixture::DicomRecipe jpegLsVolume = withSyntax(fixture::Syntax::JpegLsLossless);
    jpegLsVolume.frames = 4;
    QTest::newRow("RLE volume, frames decoded side by side")
        << QByteArray() << S{rleVolume, image()} << 2 << 8 << 8 << QList<int>{3, 1};
    QTest::newRow("JPEG-LS volume, frames decoded side by side")
        << QByteArray() << S{jpegLsVolume} << 1 << 8 << 8 << QList<int>{4};
    fixture::DicomRecipe wideVolume = jpegLsVolume;
    wideVolume.columns = 10;
    QTest::newRow("JPEG-LS volume of another size, refused from its header")
        << QByteArray() << S{image(), wideVolume, image()} << 2 << 8 << 8 << QList<int>{1, 1};
}

// Every accepted file is held with native pixel data (an encapsulated one as
// Explicit VR Little Endian), opens with its current syntax and gives back
// the words that were written. JPEG and JPEG-LS files were once all skipped:
// their frames were opened with the file's original, compressed syntax.
void TestLoader::outcome()
{
    QFETCH(QByteArray, rawFirst);
    QFETCH(QList<fixture::DicomRecipe>, recipes);
    QFETCH(int, count);
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(QList<int>, frames);

    QStringList paths = writeFiles(recipes, rawFirst);
    QVERIFY(!paths.isEmpty());
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));

    QCOMPARE(recorder.count, count);
    QCOMPARE(recorder.rows, rows);
    QCOMPARE(recorder.columns, columns);
    QCOMPARE(recorder.value, recorder.maximum);
    if (count == 0) {
        QVERIFY(!recorder.dcms && !recorder.frames && !recorder.spacings);
        QCOMPARE(recorder.maximum, 0);
        return;
    }
    QList<int> gotFrames;
    int total = 0;
    for (int k = 0; k < count; ++k) {
        DcmFileFormat* file = recorder.dcms[k];
        gotFrames << recorder.frames[k];
        total += recorder.frames[k];
        QCOMPARE(recorder.spacings[k], 0.1);
        DcmDataset* ds = file->getDataset();
        const E_TransferSyntax held = DcmXfer(ds->getOriginalXfer()).isEncapsulated()
                                          ? EXS_LittleEndianExplicit
                                          : ds->getOriginalXfer();
        QCOMPARE(int(ds->getCurrentXfer()), int(held));
        // Nothing is left to be read from the file later.
        QVERIFY(allValuesInMemory(file));
        const int last = recorder.frames[k] - 1;
        DicomImage frame(file, ds->getCurrentXfer(), CIF_UsePartialAccessToPixelData, last, 1);
        QCOMPARE(int(frame.getStatus()), int(EIS_Normal));
        double** roi = readRoi(file, last, rows, columns, QRect(0, 0, columns, rows));
        QVERIFY(roi);
        const double corner = roi[rows - 1][columns - 1];
        freeMatrix(roi, rows);
        QCOMPARE(corner, double(ramp(last, rows - 1, columns - 1)));
    }
    QCOMPARE(gotFrames, frames);
    QCOMPARE(recorder.maximum, total);
}

void TestLoader::progress_data()
{
    QTest::addColumn<QList<fixture::DicomRecipe>>("recipes");
    QTest::addColumn<QList<int>>("values");
    QTest::addColumn<QList<int>>("maxima");

    fixture::DicomRecipe three = image();
    three.frames = 3;
    fixture::DicomRecipe brokenThird = three;
    brokenThird.customize = [](DcmDataset* ds) {
        Uint16 words[2 * 64] = {};
        ds->putAndInsertUint16Array(DCM_PixelData, words, 2 * 64);
    };
    QTest::newRow("3 frames then 1 frame")
        << QList<fixture::DicomRecipe>{three, image()} << QList<int>{0, 1, 1, 2, 3, 4}
        << QList<int>{2, 2, 4, 4, 4, 4};
    fixture::DicomRecipe rleThree = three;
    rleThree.syntax = fixture::Syntax::Rle;
    QTest::newRow("3 RLE frames decoded side by side, then 1 frame")
        << QList<fixture::DicomRecipe>{rleThree, image()} << QList<int>{0, 1, 1, 2, 3, 4}
        << QList<int>{2, 2, 4, 4, 4, 4};
    QTest::newRow("3 frames, the third undecodable, then 1 frame")
        << QList<fixture::DicomRecipe>{brokenThird, image()}
        << QList<int>{0, 1, 1, 2, 1, 1, 0, 0, 1} << QList<int>{2, 2, 4, 4, 4, 2, 2, 1, 1};
}

// The bar's value and maximum after every signal, as the main window applies them.
void TestLoader::progress()
{
    QFETCH(QList<fixture::DicomRecipe>, recipes);
    QFETCH(QList<int>, values);
    QFETCH(QList<int>, maxima);

    QStringList paths = writeFiles(recipes, QByteArray());
    QVERIFY(!paths.isEmpty());
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QList<int> gotValues;
    QList<int> gotMaxima;
    for (const Recorder::Step& step : recorder.steps) {
        gotValues << int(step.value);
        gotMaxima << int(step.maximum);
    }
    QCOMPARE(gotValues, values);
    QCOMPARE(gotMaxima, maxima);
}

void TestLoader::instanceOrder_data()
{
    QTest::addColumn<bool>("sort");
    QTest::addColumn<QString>("order");
    QTest::newRow("sorted, as after a drop") << true << "BDCA";
    QTest::newRow("list order, as from the dialog") << false << "ABCD";
}

// Instance numbers 3, 1, 2, 1; equal numbers keep their list order. Each
// file's frame count and pixel spacing go with it (a sort that left them
// behind would index frames a file does not hold, or measure a file with
// another file's spacing).
void TestLoader::instanceOrder()
{
    QFETCH(bool, sort);
    QFETCH(QString, order);

    QList<fixture::DicomRecipe> recipes;
    const QStringList numbers{"3", "1", "2", "1"};
    const QList<int> frames{2, 1, 3, 4};
    const QList<double> spacings{0.1, 0.085, 0.07, 0.12};
    for (int k = 0; k < 4; ++k) {
        fixture::DicomRecipe recipe = image();
        recipe.frames = frames[k];
        recipe.attributes.clear();
        recipe.spacing(spacings[k])
            .set(DCM_InstanceNumber, numbers[k])
            .set(DCM_ImageComments, QString(QChar('A' + k)));
        recipes << recipe;
    }
    QStringList paths = writeFiles(recipes, QByteArray());
    QVERIFY(!paths.isEmpty());
    Recorder recorder;
    QVERIFY(runLoader(&paths, sort, recorder));
    QCOMPARE(recorder.count, 4);
    QString got;
    for (int k = 0; k < 4; ++k) got += comment(recorder.dcms[k]);
    QCOMPARE(got, order);
    for (int k = 0; k < 4; ++k) {
        const int written = got.at(k).unicode() - 'A';
        QCOMPARE(recorder.frames[k], frames[written]);
        QCOMPARE(recorder.spacings[k], spacings[written]);
    }
}

void TestLoader::fileChangedAfterLoad_data()
{
    QTest::addColumn<int>("keptBytes");
    QTest::newRow("removed") << -1;
    QTest::newRow("cut short inside the pixel data") << 4000;
    QTest::newRow("cut short before the pixel data") << 200;
    QTest::newRow("overwritten with other pixels") << 0;
}

// The pixel data is read once, at the load: a file removed, cut short or
// replaced afterwards does not change the study (a replaced file was once
// measured with its new pixels under its old header).
void TestLoader::fileChangedAfterLoad()
{
    QFETCH(int, keptBytes);
    fixture::DicomRecipe recipe = image(64, 64);
    QStringList paths = writeFiles({recipe}, QByteArray());
    QVERIFY(!paths.isEmpty());
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, 1);
    if (keptBytes < 0) {
        QVERIFY(QFile::remove(paths.first()));
    } else if (keptBytes == 0) {
        fixture::DicomRecipe other = recipe;
        other.pixel = [](int, int, int) { return quint16(7); };
        QVERIFY(fixture::write(other, paths.first()));
    } else {
        QFile file(paths.first());
        QVERIFY(file.resize(keptBytes));
    }

    DcmFileFormat* file = recorder.dcms[0];
    {
        DicomImage frame(file, file->getDataset()->getCurrentXfer(),
                         CIF_UsePartialAccessToPixelData, 0, 1);
        QCOMPARE(int(frame.getStatus()), int(EIS_Normal));
    }
    double** roi = readRoi(file, 0, 64, 64, QRect(0, 0, 64, 64));
    QVERIFY(roi);
    const double corner = roi[63][63];
    freeMatrix(roi, 64);
    QCOMPARE(corner, double(ramp(0, 63, 63)));
}

void TestLoader::progressMaximumStaysInInt_data()
{
    QTest::addColumn<QString>("frames");
    QTest::addColumn<qint64>("highest");
    // Two paths: the maximum starts at 2 and the first file adds frames - 1.
    QTest::newRow("frames that take the maximum to INT_MAX")
        << QString::number(INT_MAX - 1) << qint64(INT_MAX);
    QTest::newRow("one frame more than int holds") << QString::number(INT_MAX) << qint64(2);
}

// A frame count that would take the receiver's maximum past int is refused
// before its frames are counted; one that just fits is counted (and then
// dropped: its pixel data holds one frame).
void TestLoader::progressMaximumStaysInInt()
{
    QFETCH(QString, frames);
    QFETCH(qint64, highest);
    fixture::DicomRecipe huge = image();
    huge.set(DCM_NumberOfFrames, frames);
    QStringList paths = writeFiles({huge, image()}, QByteArray());
    QVERIFY(!paths.isEmpty());
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, 1);
    qint64 top = 0;
    for (const Recorder::Step& step : recorder.steps) {
        QVERIFY2(step.maximum >= 0 && step.maximum <= INT_MAX,
                 qPrintable(QString::number(step.maximum)));
        QVERIFY(step.value >= 0 && step.value <= step.maximum);
        top = qMax(top, step.maximum);
    }
    QCOMPARE(top, highest);
    QCOMPARE(recorder.value, qint64(1));
    QCOMPARE(recorder.maximum, qint64(1));
}

void TestLoader::rleFramesSplitOverFragments_data()
{
    QTest::addColumn<int>("kBytes");
    QTest::addColumn<bool>("offsetTable");
    QTest::addColumn<int>("fragments");
    QTest::newRow("1 kB fragments, no offset table") << 1 << false << 27;
    QTest::newRow("4 kB fragments, with an offset table") << 4 << true << 9;
}

// RLE frames split over several fragments (as some writers store them, and
// DCMTK reads them) were once skipped without a word. They load with the
// pixels and the measurement block of their one-fragment twin.
void TestLoader::rleFramesSplitOverFragments()
{
    QFETCH(int, kBytes);
    QFETCH(bool, offsetTable);
    QFETCH(int, fragments);
    const fixture::MeasurementStateGuard state(";");
    fixture::DicomRecipe split = rleNoise(kBytes);
    split.rleOffsetTable = offsetTable;
    QStringList paths = writeFiles({rleNoise(0), split}, QByteArray());
    QVERIFY(!paths.isEmpty());
    QCOMPARE(fragmentCount(paths[0]), 3);
    QCOMPARE(fragmentCount(paths[1]), fragments);

    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, 2);
    QCOMPARE(recorder.frames[1], 3);
    const Uint16* words[2] = {};
    for (int k = 0; k < 2; ++k) {
        unsigned long count = 0;
        QVERIFY(recorder.dcms[k]
                    ->getDataset()
                    ->findAndGetUint16Array(DCM_PixelData, words[k], &count)
                    .good());
        QCOMPARE(count, 3ul * 64 * 64);
    }
    for (int f = 0; f < 3; ++f)
        for (int r = 0; r < 64; ++r)
            for (int c = 0; c < 64; ++c) {
                const int at = (f * 64 + r) * 64 + c;
                QCOMPARE(words[1][at], noise(f, r, c));
                QCOMPARE(words[1][at], words[0][at]);
            }
    const QStringList block = reproducibility(recorder.dcms[1], 3);
    QCOMPARE(block.size(), 6);
    QCOMPARE(block, reproducibility(recorder.dcms[0], 3));
}

void TestLoader::forgedFile_data()
{
    QTest::addColumn<fixture::DicomRecipe>("recipe");
    using fixture::Syntax;
    const Syntax codecs[] = {Syntax::Rle, Syntax::JpegLsLossless, Syntax::JpegLossless,
                             Syntax::JpegBaseline};
    const char* names[] = {"RLE", "JPEG-LS", "JPEG lossless", "JPEG baseline"};
    for (int c = 0; c < 4; ++c) {
        QTest::addRow("%s, header 65535 x 65535", names[c])
            << forged(codecs[c], forgeSize(65535, 65535));
        QTest::addRow("%s, header larger than its stream", names[c])
            << forged(codecs[c], forgeSize(16, 8));
        QTest::addRow("%s, header smaller than its stream", names[c])
            << forged(codecs[c], forgeSize(8, 4));
        QTest::addRow("%s, 2^31 - 1 frames", names[c])
            << forged(codecs[c], forgeFrames("2147483647"));
        QTest::addRow("%s, 2 frames in one fragment", names[c])
            << forged(codecs[c], forgeFrames("2"));
    }
    // Each segment of these spans several fragments.
    fixture::DicomRecipe split = rleNoise(1);
    split.customize = forgeSize(65, 64);
    QTest::newRow("RLE in 1 kB fragments, segments a row short of the header") << split;
    split.customize = forgeSize(63, 64);
    QTest::newRow("RLE in 1 kB fragments, segments a row longer than the header") << split;
    split.customize = forgeFrames("4");
    QTest::newRow("RLE in 1 kB fragments, a frame more than they hold") << split;
    // DCMTK's JPEG-LS library aborted the program on these.
    fixture::DicomRecipe jpegLs = jpegLsNoise(7);
    jpegLs.customize = [](DcmDataset* ds) { forgeJpegLsNear(ds, 3, 200); };
    QTest::newRow("JPEG-LS, 7 frames, NEAR 200 in the third frame's scan") << jpegLs;
    // Two frames, the first over fragments 1 and 2 as the offset table has
    // it: DCMTK's decoder takes the second from fragment 3.
    jpegLs = jpegLsNoise(3);
    jpegLs.customize = [](DcmDataset* ds) {
        forgeJpegLsNear(ds, 3, 200);
        DcmPixelItem* table = jpegLsFragment(ds, 0);
        DcmPixelItem* first = jpegLsFragment(ds, 1);
        DcmPixelItem* second = jpegLsFragment(ds, 2);
        if (!table || !first || !second) return;
        const Uint32 next = first->getLength() + 8 + second->getLength() + 8;
        Uint8 offsets[8] = {0, 0, 0, 0};  // little endian
        for (int j = 0; j < 4; ++j) offsets[4 + j] = Uint8(next >> (8 * j));
        table->putUint8Array(offsets, sizeof offsets);
        ds->putAndInsertString(DCM_NumberOfFrames, "2");
    };
    QTest::newRow("JPEG-LS, 2 frames over 3 fragments by the offset table, NEAR 200 in the third")
        << jpegLs;
    fixture::DicomRecipe native = image();
    native.customize = forgeFrames("2147483647");
    QTest::newRow("native, 2^31 - 1 frames") << native;
    native.customize = forgeFrames("2147483648");
    QTest::newRow("native, 2^31 frames") << native;
    native.customize = forgeFrames("1000000");
    QTest::newRow("native, a million frames over one") << native;
    native.customize = forgeSize(65535, 65535);
    QTest::newRow("native, header 65535 x 65535 over 8 x 8 pixels") << native;
}

// A forged header is skipped before anything of its size is decoded or
// allocated, and the next file of the study still loads; the progress ends
// with the frames of the study. A row whose forged file reaches a decoder
// that aborts ends this test program.
void TestLoader::forgedFile()
{
    QFETCH(fixture::DicomRecipe, recipe);
    QStringList paths = writeFiles({recipe, image()}, QByteArray());
    QVERIFY(!paths.isEmpty());
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, 1);
    QCOMPARE(recorder.frames[0], 1);
    QCOMPARE(recorder.value, 1);
    QCOMPARE(recorder.maximum, 1);
    // Refused for its header, not for want of memory.
    QCOMPARE(recorder.skippedForMemory, 0);
}

void TestLoader::headerNestedTooDeep_data()
{
    QTest::addColumn<fixture::Syntax>("syntax");
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("loads");
    using fixture::Syntax;
    QTest::newRow("nested 10 deep, as real files are, loads")
        << Syntax::ExplicitLittle << 10 << true;
    QTest::newRow("nested 3000 deep") << Syntax::ExplicitLittle << 3000 << false;
    QTest::newRow("nested 3000 deep, implicit VR") << Syntax::ImplicitLittle << 3000 << false;
    QTest::newRow("nested 3000 deep, RLE") << Syntax::Rle << 3000 << false;
    QTest::newRow("nested 100000 deep") << Syntax::ExplicitLittle << 100000 << false;
}

// DCMTK's parser recurses once per nested sequence: a forged header nested
// thousands deep overflowed the stack of the thread that read it (the
// pool's or the caller's). It is skipped as any unreadable file, on the
// pool and when read here.
void TestLoader::headerNestedTooDeep()
{
    QFETCH(fixture::Syntax, syntax);
    QFETCH(int, depth);
    QFETCH(bool, loads);
    fixture::DicomRecipe nested = withSyntax(syntax);
    const QString path = dir.filePath(QString("nested%1.dcm").arg(fileCounter++));
    QString error;
    QVERIFY2(fixture::writeNested(nested, path, depth, &error), qPrintable(error));
    QStringList paths = writeFiles({image()}, QByteArray());
    QVERIFY(!paths.isEmpty());
    paths.prepend(path);
    Recorder recorder;
    QVERIFY(runLoader(&paths, true, recorder));
    QCOMPARE(recorder.count, loads ? 2 : 1);
    std::unique_ptr<DcmFileFormat> here(fixture::load(path));
    QCOMPARE(bool(here), loads);
}

// A fragment whose length runs past the end of the file is not read.
void TestLoader::fragmentLongerThanTheFile()
{
    QStringList paths = writeFiles({rleNoise(1), image()}, QByteArray());
    QVERIFY(!paths.isEmpty());
    QFile file(paths.first());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // Items 0 and 1 of the pixel sequence: the offset table, then the first
    // fragment, whose length becomes that of the whole file.
    const QByteArray itemTag("\xfe\xff\x00\xe0", 4);
    const int table = bytes.indexOf(itemTag, bytes.indexOf(QByteArray("\xe0\x7f\x10\x00", 4)));
    const int first = bytes.indexOf(itemTag, table + 8);
    QVERIFY(table > 0 && first > table);
    const quint32 length = quint32(bytes.size());
    for (int j = 0; j < 4; ++j) bytes[first + 4 + j] = char((length >> (8 * j)) & 0xff);
    QVERIFY(file.seek(0) && file.write(bytes) == bytes.size());
    file.close();

    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, 1);
    QCOMPARE(recorder.frames[0], 1);
}

void TestLoader::framesHeldAsDicomImageReadsThem_data()
{
    QTest::addColumn<int>("heldWords");
    QTest::newRow("1 of 3 frames") << 64;
    QTest::newRow("1.5 of 3 frames") << 96;
    QTest::newRow("2 of 3 frames") << 128;
    QTest::newRow("2.5 of 3 frames") << 160;
    QTest::newRow("3 of 3 frames") << 192;
    QTest::newRow("3 frames and a word") << 193;
}

// The frames of a multi-frame file are judged from the pixel data's length,
// not by one image object per frame: the verdict and the first frame that
// fails must be those of DCMTK's image of each frame.
void TestLoader::framesHeldAsDicomImageReadsThem()
{
    QFETCH(int, heldWords);
    fixture::DicomRecipe recipe = image();
    recipe.frames = 3;
    recipe.customize = [heldWords](DcmDataset* ds) {
        std::vector<Uint16> words(size_t(heldWords), 100);
        ds->putAndInsertUint16Array(DCM_PixelData, words.data(),
                                    static_cast<unsigned long>(heldWords));
    };
    QStringList paths = writeFiles({recipe}, QByteArray());
    QVERIFY(!paths.isEmpty());

    int firstFailing = 3;
    {
        std::unique_ptr<DcmFileFormat> file(fixture::load(paths.first()));
        QVERIFY(file);
        for (int f = 0; f < 3; ++f) {
            DicomImage frame(file.get(), file->getDataset()->getCurrentXfer(),
                             CIF_UsePartialAccessToPixelData, f, 1);
            if (frame.getStatus() != EIS_Normal) {
                firstFailing = f;
                break;
            }
        }
    }
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, firstFailing == 3 ? 1 : 0);
    qint64 highest = 0;
    for (const Recorder::Step& step : recorder.steps) highest = qMax(highest, step.value);
    // Frames before the failing one count as done before the file is dropped.
    QCOMPARE(highest, firstFailing == 0 ? 0 : firstFailing);
    QCOMPARE(recorder.value, recorder.maximum);
}

// A volume decoded side by side counts its frames as they come; when a
// frame then fails to decode, the file is skipped and the progress taken
// back as for any file that fails after its first frame.
void TestLoader::volumeThatFailsToDecodeTakesBackItsProgress()
{
    fixture::DicomRecipe volume = withSyntax(fixture::Syntax::JpegLossless);
    volume.rows = 16;
    volume.columns = 16;
    volume.frames = 5;
    volume.pixel = [](int f, int r, int c) { return quint16(997 * f + 31 * r + 7 * c); };
    // Frame 3's stream cut to half: DCMTK's decoder runs out of data in it.
    volume.customize = [](DcmDataset* ds) {
        const DJ_RPLossless params(1, 0);  // as the fixture writer encodes
        DcmElement* element = nullptr;
        DcmPixelSequence* sequence = nullptr;
        DcmPixelItem* item = nullptr;
        Uint8* data = nullptr;
        if (ds->findAndGetElement(DCM_PixelData, element).good() &&
            static_cast<DcmPixelData*>(element)
                ->getEncapsulatedRepresentation(EXS_JPEGProcess14SV1, &params, sequence)
                .good() &&
            sequence->getItem(item, 4).good() && item->getUint8Array(data).good()) {
            const QByteArray half(reinterpret_cast<const char*>(data),
                                  int(item->getLength() / 4 * 2));
            item->putUint8Array(reinterpret_cast<const Uint8*>(half.constData()),
                                Uint32(half.size()));
        }
    };
    QStringList paths = writeFiles({volume, image()}, QByteArray());
    QVERIFY(!paths.isEmpty());
    {
        std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
        QVERIFY(file->loadFile(paths.first().toLocal8Bit().constData()).good());
        QVERIFY2(file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad(),
                 "the cut frame must not decode");
    }
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, 1);
    QCOMPARE(recorder.value, 1);
    QCOMPARE(recorder.maximum, 1);
    qint64 highestMaximum = 0;
    for (const Recorder::Step& step : recorder.steps) {
        QVERIFY(step.value >= 0 && step.value <= step.maximum);
        highestMaximum = qMax(highestMaximum, step.maximum);
    }
    QCOMPARE(highestMaximum, 6);  // the volume's five frames were counted on
}

// An exception on the way (here from a progress receiver; in the program an
// event that cannot be posted) once left the pool's threads unjoined, which
// ends the process. The load ends as one that found nothing, once.
void TestLoader::failureOnTheWayEndsTheLoad()
{
    QStringList paths = writeFiles({image(), image(), image(), image()}, QByteArray());
    QVERIFY(!paths.isEmpty());
    InlineLoader loader(&paths, false);
    int steps = 0;
    QObject::connect(
        &loader, &DicomLoadThread::setProgressSignal, &loader,
        [&steps](int) {
            if (++steps == 2) throw std::bad_alloc();
        },
        Qt::DirectConnection);
    QList<int> counts;
    QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                     [&counts](DcmFileFormat** d, int* f, double* s, int, int, int p) {
                         counts << p;
                         freeStudy(d, f, s, p);
                     });
    loader.runHere();
    QCOMPARE(steps, 2);
    QCOMPARE(counts, QList<int>{0});
}

// std::bad_alloc from a decoder (RLE allocates its stripe with a throwing
// new) once ended the process from the loader's thread. Under a reduced
// address-space limit, in a child process whose pool starts under it, the
// file is skipped and the next one loads.
void TestLoader::decoderOutOfMemory()
{
#ifdef TOVASI_ASAN
    QSKIP("AddressSanitizer reserves more address space than the limit allows");
#else
    // 4096 x 4096 bytes decoded, a few kB compressed.
    fixture::DicomRecipe big;
    big.rows = 4096;
    big.columns = 4096;
    big.bitsAllocated = 8;
    big.bitsStored = 8;
    big.syntax = fixture::Syntax::Rle;
    big.spacing(0.1);
    QStringList paths = writeFiles({big, image()}, QByteArray());
    QVERIFY(!paths.isEmpty());

    const int code = fixture::inChild([&] {
        // Room for the small file, not for the big one's 16 MB stripe.
        const qint64 mapped = fixture::mappedBytes();
        const rlim_t limit = rlim_t(mapped) + (12u << 20);
        const struct rlimit rl = {limit, limit};
        if (mapped == 0 || setrlimit(RLIMIT_AS, &rl) != 0) return 3;
        int count = -1;
        InlineLoader loader(&paths, false);
        QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                         [&count](DcmFileFormat** d, int*, double*, int, int, int p) {
                             count = p;
                             for (int k = 0; k < p; ++k) delete d[k];
                         });
        loader.runHere();
        return count == 1 ? 0 : 1;
    });
    QVERIFY2(code != fixture::kChildHung,
             "the loading child process was still running after 120 s");
    QVERIFY2(code != fixture::kChildSignalled, "the loader ended the process");
    QCOMPARE(code, 0);
#endif
}

// A FIFO named like a DICOM file once blocked the loader for good: it waited
// in open() for a writer.
void TestLoader::fifoInStudy()
{
    const QString fifo = dir.filePath("pipe.dcm");
    QVERIFY(mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
    QStringList paths = writeFiles({image()}, QByteArray());
    QVERIFY(!paths.isEmpty());
    paths.prepend(fifo);
    Recorder recorder;
    QVERIFY(runLoader(&paths, false, recorder));
    QCOMPARE(recorder.count, 1);
    QCOMPARE(recorder.value, 1);
    QCOMPARE(recorder.maximum, 1);
}

void TestLoader::progressMovesAsAVolumeIsHeld_data()
{
    QTest::addColumn<bool>("native");
    QTest::newRow("RLE volume, frames decoded side by side") << false;
    QTest::newRow("native volume, read in two shares") << true;
}

// The bar moves while a volume is decoded or read, not in one jump at the
// end: the frame decoded last, or the second share of the value read, waits
// until the loader has counted a frame past the first.
void TestLoader::progressMovesAsAVolumeIsHeld()
{
    QFETCH(bool, native);
    const int frames = 8;
    // Native: 8 frames of 2 MiB, read in two shares of 8 MiB.
    fixture::DicomRecipe volume = native ? image(1024, 1024) : image(64, 64);
    volume.frames = frames;
    if (!native) {
        volume.syntax = fixture::Syntax::Rle;
        volume.pixel = noise;
    }
    QStringList paths = writeFiles({volume}, QByteArray());
    QVERIFY(!paths.isEmpty());

    LoaderWatch watch;
    std::atomic<bool> held{false};
    std::atomic<bool> countedBefore{false};
    auto holdTheRest = [&] {
        held = true;
        countedBefore = watch.waitForValue(2);
    };
    std::atomic<int> decoded{0};
    std::mutex readsMutex;
    std::vector<std::pair<off_t, off_t>> shares;  // the ranges read so far
    std::unique_ptr<RleDecoderSwap> decoder;
    std::unique_ptr<fixture::PreadHook> reads;
    if (native) {
        reads.reset(new fixture::PreadHook([&](int, size_t count, off_t offset) {
            if (count < (1u << 20)) return;  // not a share of the value
            {
                std::lock_guard<std::mutex> lock(readsMutex);
                for (const auto& share : shares)
                    if (offset >= share.first && offset < share.second) return;
                shares.emplace_back(offset, offset + off_t(count));
                if (shares.size() != 2) return;
            }
            holdTheRest();
        }));
    } else {
        decoder.reset(new RleDecoderSwap);
        decoder->codec.after = [&](DcmItem*) {
            if (++decoded == frames) holdTheRest();
        };
    }
    Recorder recorder;
    const bool loaded =
        runLoader(&paths, false, recorder, [&](DicomLoadThread* loader) { watch.attach(loader); });
    reads.reset();
    decoder.reset();
    QVERIFY(loaded);
    QCOMPARE(recorder.count, 1);
    QCOMPARE(recorder.frames[0], frames);
    QCOMPARE(recorder.value, frames);
    QCOMPARE(recorder.maximum, frames);
    QVERIFY2(held, "the volume was not held back");
    QVERIFY2(countedBefore, "no frame past the first was counted before the volume was held");
}

// A volume refused from its header is not decoded: the decoding of its
// frames waits until the loader has refused it, and no frame begun after
// that is decoded.
void TestLoader::volumeRefusedFromItsHeaderIsNotDecoded()
{
    const int frames = 8 * qMax(1, QThread::idealThreadCount());
    fixture::DicomRecipe wide = withSyntax(fixture::Syntax::Rle);
    wide.columns = 10;
    wide.frames = frames;
    QStringList paths = writeFiles({image(), wide, image()}, QByteArray());
    QVERIFY(!paths.isEmpty());

    LoaderWatch watch;
    std::atomic<bool> refusedFirst{true};
    std::atomic<int> decoded{0};
    std::unique_ptr<RleDecoderSwap> decoder(new RleDecoderSwap);
    decoder->codec.before = [&](DcmItem*) {
        if (!watch.waitForRefusal()) refusedFirst = false;
    };
    decoder->codec.after = [&](DcmItem*) { ++decoded; };
    Recorder recorder;
    const bool loaded =
        runLoader(&paths, false, recorder, [&](DicomLoadThread* loader) { watch.attach(loader); });
    decoder.reset();
    QVERIFY(loaded);
    QCOMPARE(recorder.count, 2);
    QVERIFY2(refusedFirst, "the volume was not refused while its frames waited");
    // At most the frames begun before the refusal, one per thread.
    QVERIFY2(decoded < frames / 2,
             qPrintable(QString("%1 of %2 frames decoded").arg(decoded.load()).arg(frames)));
}

// The files are examined ahead of the one judged, but only so far: while
// the first file's decoding is held, some later files are examined and not
// all of them (which would hold every file of a large study in memory).
void TestLoader::lookAheadIsBounded()
{
    if (QThread::idealThreadCount() < 2) QSKIP("one core: nothing is examined side by side");
    const int files = 16 * QThread::idealThreadCount();
    QList<fixture::DicomRecipe> recipes;
    recipes << withSyntax(fixture::Syntax::Rle).set(DCM_ImageComments, "held");
    for (int k = 1; k < files; ++k) recipes << withSyntax(fixture::Syntax::Rle);
    QStringList paths = writeFiles(recipes, QByteArray());
    QVERIFY(!paths.isEmpty());

    std::mutex mutex;
    std::condition_variable changed;
    int others = 0;  // later files decoded
    int whileHeld = -1;
    auto isHeld = [](DcmItem* dataset) {
        OFString comment;
        return dataset && dataset->findAndGetOFString(DCM_ImageComments, comment).good() &&
               comment == "held";
    };
    std::unique_ptr<RleDecoderSwap> decoder(new RleDecoderSwap);
    decoder->codec.before = [&](DcmItem* dataset) {
        if (!isHeld(dataset)) return;
        // Held until another file has been examined, then until no more are
        // for 300 ms.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return others > 0; });
        int seen = -1;
        while (seen != others) {
            seen = others;
            changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return others != seen; });
        }
        whileHeld = others;
    };
    decoder->codec.after = [&](DcmItem* dataset) {
        if (isHeld(dataset)) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++others;
        }
        changed.notify_all();
    };
    Recorder recorder;
    const bool loaded = runLoader(&paths, false, recorder);
    decoder.reset();
    QVERIFY(loaded);
    QCOMPARE(recorder.count, files);
    QVERIFY2(whileHeld > 0, "no file was examined ahead of the one judged");
    QVERIFY2(whileHeld < files - 1,
             qPrintable(QString("all %1 later files were examined ahead").arg(whileHeld)));
}

QTEST_GUILESS_MAIN(TestLoader)
#include "tst_loader.moc"
