#include "DicomLoadThread.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <memory>

#include "DicomAccess.h"

namespace {

// Values longer than this stay in the file until first accessed, so native
// pixel data is not read at load time.
const Uint32 maxReadLength = 4096;

bool isMonochrome(const DicomImage& image)
{
    const EP_Interpretation photometric = image.getPhotometricInterpretation();
    return photometric == EPI_Monochrome1 || photometric == EPI_Monochrome2;
}

// One frame alone, decoded with partial access. The data set's current
// syntax is given: after a decompression in memory the original syntax
// would describe pixel data that is no longer there.
std::unique_ptr<DicomImage> openFrame(DcmFileFormat* file, int frame)
{
    return std::make_unique<DicomImage>(file, file->getDataset()->getCurrentXfer(),
                                        CIF_UsePartialAccessToPixelData, frame, 1);
}

// DCMTK 3.6.7's JPEG decoder first walks each fragment from marker to
// marker for the SOF's bit depth, and never steps past a TEM marker (FF01):
// a file with one at a step of that walk would hold the loader for good.
// The walk below takes the decoder's steps and reports whether it meets one.
bool fragmentStallsJpegScan(const Uint8* data, Uint32 length)
{
    Uint32 offset = 0;
    while (offset + 4 < length) {
        const Uint16 marker = Uint16((data[offset] << 8) | data[offset + 1]);
        if (marker == 0xff01) return true;
        if (marker == 0xffff) {
            offset += 1;
        } else if (marker >= 0xffd0 && marker <= 0xffd9) {
            offset += 2;
        } else if (marker == 0xffc4 || marker == 0xffc8 || marker == 0xffcc ||
                   (marker >= 0xffda && marker <= 0xfffe)) {
            offset += Uint32((data[offset + 2] << 8) | data[offset + 3]) + 2;
        } else if (marker >= 0xffc0) {
            return false;  // a start of frame: the walk ends
        } else if (data[offset] == 0xff && data[offset + 1] >= 0x03) {
            offset += 2;
        } else {
            return false;  // not a marker: the decoder gives up here
        }
    }
    return false;
}

bool jpegScanWouldStall(DcmDataset* dataset)
{
    const E_TransferSyntax xfer = dataset->getOriginalXfer();
    if (DcmXfer(xfer).getJPEGProcess8Bit() == 0) return false;
    DcmElement* element = nullptr;
    DcmPixelSequence* sequence = nullptr;
    if (dataset->findAndGetElement(DCM_PixelData, element, OFFalse).bad() || !element ||
        static_cast<DcmPixelData*>(element)
            ->getEncapsulatedRepresentation(xfer, nullptr, sequence)
            .bad() ||
        !sequence)
        return false;
    // Item 0 is the offset table.
    for (unsigned long k = 1; k < sequence->card(); ++k) {
        DcmPixelItem* item = nullptr;
        Uint8* data = nullptr;
        if (sequence->getItem(item, k).good() && item && item->getUint8Array(data).good() && data &&
            fragmentStallsJpegScan(data, item->getLength()))
            return true;
    }
    return false;
}

}  // namespace

DicomLoadThread::DicomLoadThread(QStringList* files, bool sortByInstance)
    : QThread(nullptr), files(files), sortByInstance(sortByInstance)
{
    connect(this, SIGNAL(finished()), this, SLOT(deleteLater()));
}

DicomLoadThread::~DicomLoadThread() = default;

void DicomLoadThread::run()
{
    // Read only, by index: the list belongs to the GUI thread.
    const QStringList& paths = *files;
    emit resetProgressSignal(false, paths.size());
    for (int k = 0; k < paths.size(); ++k) {
        const QString& path = paths.at(k);
        if (!isDicomFile(path)) {
            emit resetProgressSignal(true, -1);
            continue;
        }
        DcmFileFormat* file = loadDataset(path);
        if (!file) {
            emit resetProgressSignal(true, -1);
            continue;
        }
        if (checkFile(file))
            loaded.append(file);
        else
            delete file;
    }

    if (loaded.isEmpty()) {
        emit loadFinishedSignal(nullptr, nullptr, nullptr, 0, 0, 0);
        return;
    }
    if (sortByInstance) sortByInstanceNumber();

    const int count = loaded.size();
    auto** dcms = new DcmFileFormat*[count];
    auto* framesPerFile = new int[count];
    auto* spacings = new double[count];
    for (int k = 0; k < count; ++k) {
        dcms[k] = loaded.at(k);
        framesPerFile[k] = frameCounts.at(k);
        spacings[k] = pixelSpacings.at(k);
    }
    emit loadFinishedSignal(dcms, framesPerFile, spacings, rows, columns, count);
}

DcmFileFormat* DicomLoadThread::loadDataset(const QString& path)
{
    auto* file = new DcmFileFormat;
    const OFFilename name(path.toLocal8Bit().constData());
    if (file->loadFile(name, EXS_Unknown, EGL_noChange, maxReadLength, ERM_autoDetect).good()) {
        DcmDataset* dataset = file->getDataset();
        if (dataset->tagExistsWithValue(DCM_PixelData, OFFalse)) {
            const DcmXfer original(dataset->getOriginalXfer());
            if (!original.isEncapsulated() ||
                (!jpegScanWouldStall(dataset) &&
                 dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good()))
                return file;
        }
    }
    delete file;
    return nullptr;
}

bool DicomLoadThread::checkFile(DcmFileFormat* file)
{
    int frames = 0;
    double spacing = 0.0;
    int instance = 0;
    bool ok;
    {
        const std::unique_ptr<DicomImage> image = openFrame(file, 0);
        ok = image->getStatus() == EIS_Normal && isMonochrome(*image);
        if (ok) {
            const int height = static_cast<int>(image->getHeight());
            const int width = static_cast<int>(image->getWidth());
            if (loaded.isEmpty()) {
                rows = height;
                columns = width;
            } else {
                ok = height == rows && width == columns;
            }
        }
        if (ok) {
            frames = static_cast<int>(image->getNumberOfFrames());
            spacing = readPixelSpacing(file);
            instance = tagInt(file, DCM_InstanceNumber);
        }
    }
    // !(spacing > 0) also refuses NaN.
    if (!ok || frames <= 0 || !(spacing > 0.0)) {
        emit resetProgressSignal(true, -1);
        return false;
    }

    emit setProgressSignal(1);
    if (frames > 1 && !checkFrames(file, frames)) {
        emit setProgressSignal(-1);
        emit resetProgressSignal(true, -1);
        return false;
    }
    frameCounts.append(frames);
    pixelSpacings.append(spacing);
    instanceNumbers.append(instance);
    return true;
}

bool DicomLoadThread::checkFrames(DcmFileFormat* file, int frames)
{
    emit resetProgressSignal(true, frames - 1);
    for (int i = 1; i < frames; ++i) {
        const std::unique_ptr<DicomImage> image = openFrame(file, i);
        if (image->getStatus() != EIS_Normal || !isMonochrome(*image)) {
            emit setProgressSignal(1 - i);
            emit resetProgressSignal(true, 1 - frames);
            return false;
        }
        emit setProgressSignal(1);
    }
    return true;
}

void DicomLoadThread::sortByInstanceNumber()
{
    const int n = loaded.size();
    for (int j = 0; j < n; ++j) {
        for (int i = n - 1; i > j; --i) {
            if (instanceNumbers.at(i) < instanceNumbers.at(i - 1)) {
                loaded.swapItemsAt(i, i - 1);
                frameCounts.swapItemsAt(i, i - 1);
                pixelSpacings.swapItemsAt(i, i - 1);
                instanceNumbers.swapItemsAt(i, i - 1);
            }
        }
    }
}
