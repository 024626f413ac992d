#include "DicomViewer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "DicomAccess.h"
#include "DicomHeaderView.h"
#include "DosesMuGray.h"
#include "Linearity.h"
#include "LocalDenseArea.h"
#include "MtfEdge.h"
#include "MtfInPlane.h"
#include "Nps.h"
#include "Reproducibility.h"
#include "Sdnr.h"
#include "ZResolution.h"

namespace {

// The texts of a kind.
struct KindTexts {
    const char* ready;
    const char* title;
    const char* success;
    const char* failure;
};

KindTexts kindTexts(Measurement kind)
{
    switch (kind) {
        case NONE:
            return {"Select a measurement to set a ROI", "", "", ""};
        case LIN:
            return {"Ready to check linearity with all images", "Linearity",
                    "Image linearized to entrance dose", "Failed to check linearity!"};
        case MTF_H:
            return {"Ready to measure horizontal MTF", "MTF", "Horizontal MTF was measured",
                    "Failed to measure horizontal MTF!"};
        case MTF_V:
            return {"Ready to measure vertical MTF", "MTF", "Vertical MTF was measured",
                    "Failed to measure vertical MTF!"};
        case NPS:
            return {"Ready to measure noise power spectrum", "NPS",
                    "Noise power spectrum was measured", "Failed to measure noise power spectrum!"};
        case SNR:
            return {"Ready to measure SDNR on current image", "SDNR",
                    "SDNR on current image was measured", "Failed to measure SDNR!"};
        case REP:
            return {"Ready to measure reproducibility with all images", "Reprod",
                    "Reproducibility across all images was measured",
                    "Failed to measure reproducibility!"};
        case LDA:
            return {"Ready to measure local dense area on current image", "LDA",
                    "Local dense area on current image was measured",
                    "Failed to measure local dense area!"};
        case MXY_H:
            return {"Ready to measure horizontal MTF in-plane", "MTFxy",
                    "Horizontal MTF in-plane was measured",
                    "Failed to measure horizontal MTF in-plane!"};
        case MXY_V:
            return {"Ready to measure vertical MTF in-plane", "MTFxy",
                    "Vertical MTF in-plane was measured",
                    "Failed to measure vertical MTF in-plane!"};
        case ZRE:
            return {"Ready to measure Z-resolution", "Z-Res", "Z-resolution was measured",
                    "Failed to measure Z-resolution!"};
    }
    return {"", "", "", ""};  // not a kind
}

// The default ROI of a kind in image pixels, from the pixel spacing ps of
// the middle file (mm per pixel).
QRect defaultRoi(Measurement kind, int rows, int columns, double ps)
{
    auto px = [ps](double mm) { return mm / ps; };
    auto length = [&](double mm) { return qRound(px(mm)); };  // whole pixels
    switch (kind) {
        case NONE:
            return QRect();
        case LIN:
        case REP:
            return QRect(length(60), qRound((rows - px(5)) / 2), length(5), length(5));
        case MTF_H:
            return QRect(10, qRound((rows - px(25)) / 2), length(50), length(25));
        case MTF_V:
            return QRect(10, qRound((rows - px(50)) / 2), length(25), length(50));
        case NPS:
            return QRect(qRound((columns - 1152) / 2.0), qRound((rows - 1152) / 2.0), 1152, 1152);
        case SNR:
            return QRect(length(57.5), qRound((rows - px(5)) / 2), length(5), length(5));
        case LDA:
            return QRect(qRound((columns - px(5)) / 2), qRound((rows - px(5)) / 2), length(5),
                         length(5));
        // The in-plane kinds are placed from 15 and 25 mm, not from their own
        // sizes, so they sit off the image centre.
        case MXY_H:
            return QRect(qRound((columns - px(15)) / 2), qRound((rows - px(25)) / 2), length(25),
                         length(50));
        case MXY_V:
            return QRect(qRound((columns - px(25)) / 2), qRound((rows - px(15)) / 2), length(50),
                         length(25));
        case ZRE:
            return QRect(qRound((columns - px(10)) / 2), qRound((rows - px(10)) / 2), length(10),
                         length(10));
    }
    return QRect();  // not a kind
}

// A rounded title value; a missing (NaN) or absurd value shows as "-",
// since rounding it to an int has no meaning.
QString roundedText(double value)
{
    if (!std::isfinite(value) || std::fabs(value) > 2e9) return QStringLiteral("-");
    return QString::number(qRound(value));
}

// Image-pixel rectangle d as shown at zoom z: position and size rounded.
QRect toLabel(const QRect& d, double z)
{
    return QRect(qRound(d.x() * z), qRound(d.y() * z), qRound(d.width() * z),
                 qRound(d.height() * z));
}

void warn(Measurement kind, const QString& text)
{
    QMessageBox::warning(nullptr, QString::fromLatin1(kindTexts(kind).title), text, QMessageBox::Ok,
                         QMessageBox::NoButton);
}

// The 8-bit grey value DCMTK gives every possible sample of a file, for
// one display window: DCMTK itself renders an image that holds each sample
// value once, carrying the file's own pixel attributes, so the table is its
// output by construction.
class WindowTable {
public:
    // Null when the file's pixels are not plain unsigned monochrome samples
    // that DCMTK maps value by value with a linear window only.
    static std::unique_ptr<WindowTable> create(DcmDataset* data)
    {
        Uint16 samples = 1, allocated = 0, stored = 0, highBit = 0, representation = 0;
        OFString photometric;
        if (data->findAndGetUint16(DCM_BitsAllocated, allocated).bad() ||
            data->findAndGetUint16(DCM_BitsStored, stored).bad() ||
            data->findAndGetUint16(DCM_HighBit, highBit).bad() ||
            data->findAndGetOFString(DCM_PhotometricInterpretation, photometric).bad())
            return nullptr;
        data->findAndGetUint16(DCM_SamplesPerPixel, samples);
        data->findAndGetUint16(DCM_PixelRepresentation, representation);
        if (samples != 1 || (allocated != 8 && allocated != 16) || stored < 1 ||
            stored > allocated || highBit != stored - 1 || representation != 0)
            return nullptr;
        if (photometric != "MONOCHROME1" && photometric != "MONOCHROME2") return nullptr;
        // Lookup tables, padding and presentation shapes are DCMTK's to apply.
        for (const DcmTagKey& tag :
             {DCM_ModalityLUTSequence, DCM_VOILUTSequence, DCM_PresentationLUTSequence,
              DCM_PresentationLUTShape, DCM_PixelPaddingValue, DCM_PixelPaddingRangeLimit})
            if (data->tagExists(tag)) return nullptr;

        std::unique_ptr<WindowTable> t(new WindowTable);
        t->bits = allocated;
        t->mask = Uint16((1u << stored) - 1);
        const int values = 1 << allocated;
        t->side = allocated == 16 ? 256 : 16;
        DcmDataset& d = t->dataset;
        d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
        d.putAndInsertString(DCM_PhotometricInterpretation, photometric.c_str());
        d.putAndInsertUint16(DCM_Rows, Uint16(t->side));
        d.putAndInsertUint16(DCM_Columns, Uint16(t->side));
        d.putAndInsertUint16(DCM_BitsAllocated, allocated);
        d.putAndInsertUint16(DCM_BitsStored, stored);
        d.putAndInsertUint16(DCM_HighBit, highBit);
        d.putAndInsertUint16(DCM_PixelRepresentation, 0);
        for (const DcmTagKey& tag : {DCM_RescaleSlope, DCM_RescaleIntercept}) {
            OFString value;
            if (data->findAndGetOFStringArray(tag, value).good())
                d.putAndInsertOFStringArray(tag, value);
        }
        if (allocated == 16) {
            std::vector<Uint16> all(static_cast<size_t>(values));
            for (int v = 0; v < values; ++v) all[size_t(v)] = Uint16(v);
            d.putAndInsertUint16Array(DCM_PixelData, all.data(), unsigned(values));
        } else {
            std::vector<Uint8> all(static_cast<size_t>(values));
            for (int v = 0; v < values; ++v) all[size_t(v)] = Uint8(v);
            d.putAndInsertUint8Array(DCM_PixelData, all.data(), unsigned(values));
        }
        t->image.reset(new DicomImage(&d, EXS_LittleEndianExplicit));
        if (t->image->getStatus() != EIS_Normal || !t->image->isMonochrome()) return nullptr;
        t->grey.resize(size_t(values));
        return t;
    }

    // The table for a window; false when DCMTK gives no output.
    bool setWindow(double centre, double width)
    {
        if (haveWindow && centre == lastCentre && width == lastWidth) return true;
        haveWindow = false;
        std::vector<Uint8> bytes(grey.size());
        image->setWindow(centre, width);
        if (!image->getOutputData(bytes.data(), bytes.size(), 8, 0, 0)) return false;
        for (size_t v = 0; v < grey.size(); ++v)
            grey[v] = 0xff000000u | (Uint32(bytes[v]) * 0x010101u);
        lastCentre = centre;
        lastWidth = width;
        haveWindow = true;
        return true;
    }

    // Smallest and largest modality value of samples lo..hi (already masked),
    // as DCMTK's own min/max of a frame holding them.
    bool minMax(Uint16 lo, Uint16 hi, double& min, double& max)
    {
        DcmDataset d(dataset);
        d.putAndInsertUint16(DCM_Rows, 1);
        d.putAndInsertUint16(DCM_Columns, 2);
        if (bits == 16) {
            const Uint16 two[2] = {lo, hi};
            d.putAndInsertUint16Array(DCM_PixelData, two, 2);
        } else {
            const Uint8 two[2] = {Uint8(lo), Uint8(hi)};
            d.putAndInsertUint8Array(DCM_PixelData, two, 2);
        }
        DicomImage pair(&d, EXS_LittleEndianExplicit);
        return pair.getStatus() == EIS_Normal && pair.getMinMaxValues(min, max, 0);
    }

    int bits = 16;
    Uint16 mask = 0xffff;
    std::vector<Uint32> grey;  // RGB32 grey per sample value

private:
    WindowTable() = default;
    DcmDataset dataset;
    std::unique_ptr<DicomImage> image;
    int side = 256;
    bool haveWindow = false;
    double lastCentre = 0;
    double lastWidth = 0;
};

}  // namespace

// The current frame's samples and its window table, when the viewer maps
// the frame itself; absent for frames that DCMTK renders.
struct DicomViewer::FastFrame {
    int file = -1;
    std::unique_ptr<WindowTable> table;
    const void* samples = nullptr;  // rows * columns bytes or words
    std::vector<Uint8> buffer;      // the frame read from a file, reused
};

namespace {
}  // namespace

DicomViewer::DicomViewer(DcmFileFormat** dcms, int* framesPerFile, double* pixelSpacings, int rows,
                         int columns, int fileCount)
    : QScrollArea(nullptr),
      dcms(dcms),
      framesPerFile(framesPerFile),
      pixelSpacings(pixelSpacings),
      rows(rows),
      columns(columns),
      fileCount(fileCount),
      frameFile(nullptr),
      frameInFile(nullptr),
      totalFrames(0),
      currentFrame(0),
      seenMin(1e9),
      seenMax(-1e9),
      rescaleSlope(1),
      rescaleIntercept(0),
      windowWidth(NAN),
      windowCentre(NAN),
      zoomFactor(1),
      kvp(NAN),
      mas(NAN),
      image(nullptr),
      display(nullptr),
      qimage(nullptr),
      label(nullptr),
      mode(NONE),
      roi(),
      lastX(0),
      lastY(0),
      panning(false),
      windowing(false),
      draggingRoi(false),
      roiToggleState(0),
      header(nullptr),
      fast(new FastFrame),
      fileCache(new DcmFileCache),
      frameShown(false),
      renderedValid(false),
      readOutShown(false)
{
    buildFrameIndex();
    initDefaultRois();

    qimage = new QImage;
    display = new unsigned char[size_t(rows) * size_t(columns)]();

    label = new QLabel;
    label->setBackgroundRole(QPalette::Base);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    label->setScaledContents(true);

    setBackgroundRole(QPalette::WindowText);
    setWidget(label);
    // The bars still hold the scroll positions; they are only not drawn.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAttribute(Qt::WA_MouseTracking);
    viewport()->setAttribute(Qt::WA_MouseTracking);
    label->setAttribute(Qt::WA_MouseTracking);
    // The label paints only the part in view, rendered on demand.
    label->installEventFilter(this);
    label->setAttribute(Qt::WA_OpaquePaintEvent);

    setStyleSheet(QStringLiteral("border: none"));
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint |
                   Qt::WindowContextHelpButtonHint | Qt::WindowTitleHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // The top-left corner of the available area, not (0, 0), which may lie
    // under a task bar at the top. Moved before the window exists, this is
    // the frame's position, title bar included.
    move(QApplication::desktop()->availableGeometry(this).topLeft());
}

DicomViewer::~DicomViewer()
{
    // A viewer deleted without having been closed still owns its study.
    releaseStudy();
    delete label;
    delete fileCache;
}

void DicomViewer::buildFrameIndex()
{
    totalFrames = 0;
    for (int f = 0; f < fileCount; ++f) totalFrames += framesPerFile[f];
    frameFile = new int[totalFrames];
    frameInFile = new int[totalFrames];
    int g = 0;
    for (int f = 0; f < fileCount; ++f) {
        for (int k = 0; k < framesPerFile[f]; ++k) {
            frameFile[g] = f;
            frameInFile[g] = k;
            ++g;
        }
    }
}

void DicomViewer::initDefaultRois()
{
    const double ps = pixelSpacings[fileCount / 2];  // mm per pixel of the middle file
    defaultRois.clear();
    for (int kind = 0; kind < kMeasurementCount; ++kind)
        defaultRois << defaultRoi(Measurement(kind), rows, columns, ps);
}

QSize DicomViewer::availableSize() const
{
    if (availableOverride.isValid() && !availableOverride.isEmpty()) return availableOverride;
    if (!fitRoom.isEmpty()) return fitRoom;
    return QApplication::desktop()->availableGeometry(this).size();
}

void DicomViewer::setAvailableArea(const QSize& area)
{
    availableOverride = area;
}

void DicomViewer::setFitRoom(const QSize& room)
{
    fitRoom = room;
}

void DicomViewer::loadFrame(int previous)
{
    if (!dcms) return;
    try {
        if (decodeHook) decodeHook();
        frameShown = decodeFrame();
    } catch (const std::exception& e) {
        frameShown = false;
        fast->samples = nullptr;
        warnFailure(e);
    }
    if (previous >= 0 && frameFile[previous] == frameFile[currentFrame]) return;
    DcmFileFormat* file = dcms[frameFile[currentFrame]];
    kvp = tagDouble(file, DCM_KVP);
    mas = readExposureMas(file);
    rescaleSlope = tagDouble(file, DCM_RescaleSlope);
    rescaleIntercept = tagDouble(file, DCM_RescaleIntercept);
    if (std::isnan(rescaleSlope) || std::isnan(rescaleIntercept)) {
        rescaleSlope = 1;
        rescaleIntercept = 0;
    }
}

// Opens the current frame and widens the seen range by its extremes; false
// when the frame cannot be shown.
bool DicomViewer::decodeFrame()
{
    delete image;
    image = nullptr;
    renderedValid = false;
    if (prepareFast()) return true;
    fast->samples = nullptr;
    if (!ensureImage()) return false;
    if (image->isMonochrome()) {
        double lo = 0;
        double hi = 0;
        if (image->getMinMaxValues(lo, hi, 0)) {
            seenMin = std::min(seenMin, lo);
            seenMax = std::max(seenMax, hi);
        }
    }
    return image->getStatus() == EIS_Normal;
}

// The DCMTK image of the current frame, opened when first needed.
bool DicomViewer::ensureImage()
{
    if (image) return true;
    DcmFileFormat* file = dcms[frameFile[currentFrame]];
    // The data set's own syntax: a compressed file is held decompressed in
    // memory, and its original syntax would make the image fail to open.
    image = new DicomImage(file, file->getDataset()->getCurrentXfer(),
                           CIF_UsePartialAccessToPixelData, frameInFile[currentFrame], 1);
    return true;
}

// Takes the current frame's samples (from memory, or this frame alone
// from its file) and its min/max, for files whose pixels the window table
// maps; false leaves the frame to DCMTK.
bool DicomViewer::prepareFast()
{
    const int f = frameFile[currentFrame];
    DcmDataset* data = dcms[f]->getDataset();
    if (fast->file != f) {
        fast->file = f;
        fast->table.reset();
        if (!DcmXfer(data->getCurrentXfer()).isEncapsulated())
            fast->table = WindowTable::create(data);
    }
    fast->samples = nullptr;
    WindowTable* table = fast->table.get();
    if (!table) return false;
    DcmElement* pixels = nullptr;
    if (data->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) return false;
    const size_t bytesPerSample = size_t(table->bits / 8);
    const size_t count = size_t(rows) * size_t(columns);
    const unsigned long long offset =
        static_cast<unsigned long long>(frameInFile[currentFrame]) * count * bytesPerSample;
    if (offset + count * bytesPerSample > pixels->getLength()) return false;
    const void* samples = nullptr;
    if (pixels->valueLoaded()) {
        if (table->bits == 16) {
            Uint16* words = nullptr;
            if (pixels->getUint16Array(words).bad() || !words) return false;
            samples = words + offset / 2;
        } else {
            Uint8* bytes = nullptr;
            if (pixels->getUint8Array(bytes).bad() || !bytes) return false;
            samples = bytes + offset;
        }
    } else {
        // Only this frame is read; the rest of the value stays in the file.
        fast->buffer.resize(count * bytesPerSample);
        if (pixels
                ->getPartialValue(fast->buffer.data(), Uint32(offset),
                                  Uint32(count * bytesPerSample), fileCache)
                .bad())
            return false;
        samples = fast->buffer.data();
    }

    Uint16 lo = 0xffff;
    Uint16 hi = 0;
    const Uint16 mask = table->mask;
    if (table->bits == 16) {
        const Uint16* p = static_cast<const Uint16*>(samples);
        for (size_t i = 0; i < count; ++i) {
            const Uint16 v = p[i] & mask;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    } else {
        const Uint8* p = static_cast<const Uint8*>(samples);
        for (size_t i = 0; i < count; ++i) {
            const Uint16 v = p[i] & mask;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    double min = 0;
    double max = 0;
    if (!table->minMax(lo, hi, min, max)) return false;
    seenMin = std::min(seenMin, min);
    seenMax = std::max(seenMax, max);
    fast->samples = samples;
    return true;
}

bool DicomViewer::mapsFrameItself() const
{
    return fast && fast->samples;
}

void DicomViewer::renderFrame()
{
    if (!frameShown) return;
    if (fast->samples) {
        if (!fast->table->setWindow(windowCentre, windowWidth)) fast->samples = nullptr;
        if (fast->samples) return;
        if (!ensureImage()) return;
    }
    renderFallback();
}

// DCMTK renders the whole frame into display.
void DicomViewer::renderFallback()
{
    if (!image) return;
    if (image->isMonochrome()) image->setWindow(windowCentre, windowWidth);
    image->getOutputData(display, size_t(rows) * size_t(columns), 8, 0, 0);
}

// Which image row and column each label pixel shows: Qt's own fast scaling
// of the frame to the zoomed height, taken from probes that hold their
// own coordinates.
void DicomViewer::updateScale()
{
    const int height = int(rows * zoomFactor);
    if (height <= 0 || rows <= 0 || columns <= 0) {
        shownSize = QSize(0, 0);
        sourceColumn.clear();
        sourceRow.clear();
        return;
    }
    const qreal factor = qreal(height) / rows;
    const QTransform scale = QTransform::fromScale(factor, factor);
    // Thick enough that the scaled probe keeps a line.
    const int thick = int(std::ceil(2 / factor)) + 1;
    auto probe = [&](int length, bool across, std::vector<int>& out) {
        QImage image(across ? length : thick, across ? thick : length, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) line[x] = 0xff000000u | QRgb(across ? x : y);
        }
        const QImage scaled = QPixmap::fromImage(image)
                                  .transformed(scale, Qt::FastTransformation)
                                  .toImage()
                                  .convertToFormat(QImage::Format_RGB32);
        const int n = across ? scaled.width() : scaled.height();
        out.assign(size_t(std::max(n, 0)), 0);
        for (int i = 0; i < n; ++i) {
            const QRgb v = across ? scaled.pixel(i, 0) : scaled.pixel(0, i);
            out[size_t(i)] = std::min(int(v & 0xffffff), length - 1);
        }
    };
    if (factor == 1) {
        sourceColumn.resize(size_t(columns));
        sourceRow.resize(size_t(rows));
        for (int i = 0; i < columns; ++i) sourceColumn[size_t(i)] = i;
        for (int i = 0; i < rows; ++i) sourceRow[size_t(i)] = i;
    } else {
        probe(columns, true, sourceColumn);
        probe(rows, false, sourceRow);
    }
    shownSize = QSize(int(sourceColumn.size()), int(sourceRow.size()));
}

namespace {

template <class Sample>
void mapPart(const Sample* frame, int columns, const Uint32* grey, const int* sourceColumn,
             const int* sourceRow, const QRect& part, Uint16 mask, QImage& out)
{
    for (int y = 0; y < part.height(); ++y) {
        const Sample* line = frame + size_t(sourceRow[part.top() + y]) * size_t(columns);
        Uint32* target = reinterpret_cast<Uint32*>(out.scanLine(y));
        const int* source = sourceColumn + part.left();
        for (int x = 0; x < part.width(); ++x) target[x] = grey[line[source[x]] & mask];
    }
}

}  // namespace

// The label rectangle `part` as shown: the frame through the window at
// the zoom, with the ROI drawn; black where no frame could be shown.
QImage DicomViewer::renderPart(const QRect& part) const
{
    QImage out(part.size(), QImage::Format_RGB32);
    if (out.isNull()) throw std::bad_alloc();
    const QRect inside = part & QRect(QPoint(0, 0), shownSize);
    if (inside != part || !frameShown) out.fill(Qt::black);
    if (frameShown && !inside.isEmpty()) {
        QImage block(inside.size(), QImage::Format_RGB32);
        if (block.isNull()) throw std::bad_alloc();
        if (fast->samples) {
            const WindowTable& t = *fast->table;
            if (t.bits == 16)
                mapPart(static_cast<const Uint16*>(fast->samples), columns, t.grey.data(),
                        sourceColumn.data(), sourceRow.data(), inside, t.mask, block);
            else
                mapPart(static_cast<const Uint8*>(fast->samples), columns, t.grey.data(),
                        sourceColumn.data(), sourceRow.data(), inside, Uint16(0xff), block);
        } else {
            static const std::vector<Uint32> kIdentity = [] {
                std::vector<Uint32> g(256);
                for (Uint32 v = 0; v < 256; ++v) g[v] = 0xff000000u | (v * 0x010101u);
                return g;
            }();
            mapPart(display, columns, kIdentity.data(), sourceColumn.data(), sourceRow.data(),
                    inside, Uint16(0xff), block);
        }
        if (inside == part) {
            out = block;
        } else {
            QPainter copy(&out);
            copy.drawImage(inside.topLeft() - part.topLeft(), block);
        }
    }
    if (roi.isValid()) {
        QPainter painter(&out);
        painter.translate(-part.topLeft());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(Qt::green));
        painter.drawRect(roi);
    }
    return out;
}

// The label rectangle in view.
QRect DicomViewer::visiblePart() const
{
    const QRect view(horizontalScrollBar()->value(), verticalScrollBar()->value(),
                     viewport()->width(), viewport()->height());
    return view & QRect(QPoint(0, 0), shownSize);
}

void DicomViewer::paintLabel(QPaintEvent* event)
{
    QPainter painter(label);
    const QRect wanted = (visiblePart() | event->rect()) & label->rect();
    if (!wanted.isEmpty() && (!renderedValid || !renderedPart.contains(wanted))) {
        try {
            *qimage = renderPart(wanted);
            renderedPart = wanted;
            renderedValid = true;
        } catch (const std::exception&) {
            // Painting must not raise; the next refresh tries again.
            *qimage = QImage();
            renderedValid = false;
        }
    }
    if (!renderedValid || !renderedPart.contains(event->rect()))
        painter.fillRect(event->rect(), Qt::black);
    if (renderedValid) painter.drawImage(renderedPart.topLeft(), *qimage);
}

// No exception leaves an event handler: the user is told, and the viewer
// goes on.
bool DicomViewer::event(QEvent* event)
{
    try {
        return QScrollArea::event(event);
    } catch (const std::exception& e) {
        warnFailure(e);
        return true;
    }
}

bool DicomViewer::viewportEvent(QEvent* event)
{
    try {
        return QScrollArea::viewportEvent(event);
    } catch (const std::exception& e) {
        warnFailure(e);
        return true;
    }
}

bool DicomViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == label && event->type() == QEvent::Paint && dcms) {
        paintLabel(static_cast<QPaintEvent*>(event));
        return true;
    }
    return QScrollArea::eventFilter(watched, event);
}

void DicomViewer::refresh()
{
    if (!dcms) return;
    try {
        renderFrame();
        const double zoomed = int(rows * zoomFactor);
        if (shownSize.height() != zoomed || sourceColumn.empty()) updateScale();
        label->resize(shownSize);
        renderedValid = false;
        label->update();
    } catch (const std::exception& e) {
        renderedValid = false;
        warnFailure(e);
    }
    activateWindow();
    updateTitle();
}

void DicomViewer::warnFailure(const std::exception& e)
{
    const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    QMessageBox::warning(nullptr, QStringLiteral("Dicom viewer"),
                         memory ? QStringLiteral("Not enough memory to show this frame.")
                                : QStringLiteral("This frame cannot be shown."),
                         QMessageBox::Ok, QMessageBox::NoButton);
}

// The ROI is drawn with the picture whenever the label is painted.
void DicomViewer::drawRoi()
{
    renderedValid = false;
    label->update();
}

void DicomViewer::updateTitle()
{
    setWindowTitle(QStringLiteral("Dicom viewer: %1/%2, %3%, [%4,%5], %6kV, %7mAs")
                       .arg(QString::number(currentFrame + 1), QString::number(totalFrames),
                            QString::number(qRound(100 * zoomFactor)),
                            roundedText(windowCentre - windowWidth / 2),
                            roundedText(windowCentre + windowWidth / 2), roundedText(kvp),
                            roundedText(mas)));
}

// The area the viewer keeps its frame in: the test hook's size at (0, 0),
// else the available area of the viewer's screen with its origin.
static QRect fitArea(const QWidget* viewer, const QSize& override)
{
    if (override.isValid() && !override.isEmpty()) return QRect(QPoint(0, 0), override);
    return QApplication::desktop()->availableGeometry(viewer);
}

void DicomViewer::fitWindowToScreen()
{
    const QRect area = fitArea(this, availableOverride);
    const int extraW = frameGeometry().width() - width();
    const int extraH = frameGeometry().height() - height();
    const int labelW = label->width();
    const int labelH = label->height();
    const double s = std::min(
        {1.0, double(area.width() - extraW) / labelW, double(area.height() - extraH) / labelH});
    resize(int(labelW * s), int(labelH * s));
    // The frame is kept left of and above the area's far edges, and never
    // left of or above its origin, so that the title bar stays on screen.
    const QRect frame = frameGeometry();
    int x = frame.x();
    if (x + frame.width() > area.x() + area.width()) x = area.x() + area.width() - frame.width();
    x = std::max(x, area.x());
    int y = frame.y();
    if (y + frame.height() > area.y() + area.height())
        y = area.y() + area.height() - frame.height();
    y = std::max(y, area.y());
    move(x, y);
    // Right after the first show the window manager may not have told the
    // frame yet: the resize and move above then place the client area, title
    // bar above it, at (x, y). Asking for the frame's position puts the
    // frame there whether its size is known yet or not.
    if (QWindow* handle = windowHandle()) handle->setFramePosition(QPoint(x, y));
}

double fittedZoom(int rows, int columns, const QSize& room)
{
    double zoom = 1;
    // An image exactly as tall or wide as the room is still reduced once.
    if (room.width() > 0 && room.height() > 0) {
        while (rows * zoom >= room.height() || columns * zoom >= room.width()) zoom *= 0.8;
    }
    return zoom;
}

void DicomViewer::resetView()
{
    if (!dcms) return;
    zoomFactor = fittedZoom(rows, columns, availableSize());
    currentFrame = totalFrames / 2;
    loadFrame(-1);
    windowFromFile();
    mode = NONE;
    panning = false;
    windowing = false;
    draggingRoi = false;
    roi = QRect();
    refresh();
    fitWindowToScreen();
    showModeStatus();
}

void DicomViewer::windowFromFile()
{
    readWindow(dcms[frameFile[currentFrame]], windowWidth, windowCentre);
    if (!std::isnan(windowWidth) && !std::isnan(windowCentre)) return;
    try {
        if (!frameShown || !ensureImage()) return;
        if (image->isMonochrome()) {
            image->setMinMaxWindow(0);
            image->getWindow(windowCentre, windowWidth);
        }
    } catch (const std::exception& e) {
        warnFailure(e);
    }
}

void DicomViewer::autoWindow()
{
    if (!dcms) return;
    if (roi.isValid()) {
        try {
            if (frameShown && ensureImage() && image->isMonochrome()) {
                // Truncated to ints first; a ROI reaching past the image is
                // DCMTK's to handle (it refuses a corner outside the frame).
                const int left = int(roi.left() / zoomFactor);
                const int top = int(roi.top() / zoomFactor);
                const int w = int(roi.width() / zoomFactor);
                const int h = int(roi.height() / zoomFactor);
                image->setRoiWindow(static_cast<unsigned long>(left),
                                    static_cast<unsigned long>(top), static_cast<unsigned long>(w),
                                    static_cast<unsigned long>(h), 0);
                image->getWindow(windowCentre, windowWidth);
            }
        } catch (const std::exception& e) {
            warnFailure(e);
        }
    } else {
        windowFromFile();
    }
    refresh();
}

void DicomViewer::zoom(bool in)
{
    const double f = in ? 1.25 : 0.8;
    const double z = zoomFactor * f;
    if (z < 0.1 || z > 2.5) return;
    QScrollBar* hbar = horizontalScrollBar();
    QScrollBar* vbar = verticalScrollBar();
    double cx;
    double cy;
    if (mode != NONE) {
        cx = ((roi.left() + roi.right()) / 2) / zoomFactor;
        cy = ((roi.top() + roi.bottom()) / 2) / zoomFactor;
    } else {
        cx = (hbar->value() + hbar->pageStep() * 0.5) / zoomFactor;
        cy = (vbar->value() + vbar->pageStep() * 0.5) / zoomFactor;
    }
    zoomFactor = z;
    // The ROI always returns to its kind's default size.
    const QRect d = defaultRois[mode];
    roi = QRect(qRound(roi.left() * f), qRound(roi.top() * f), qRound(d.width() * z),
                qRound(d.height() * z));
    refresh();
    fitWindowToScreen();
    hbar->setValue(int(cx * zoomFactor - hbar->pageStep() * 0.5));
    vbar->setValue(int(cy * zoomFactor - vbar->pageStep() * 0.5));
    refreshReadOut();
}

void DicomViewer::showHeader()
{
    if (!dcms) return;
    if (header)
        header->activateWindow();
    else
        header = new DicomHeaderView(
            QSize(frameGeometry().width() - width(), frameGeometry().height() - height()));
    header->showFile(dcms[frameFile[currentFrame]]);
}

void DicomViewer::releaseStudy()
{
    if (header) {
        if (header->isVisible()) header->close();
        delete header;
        header = nullptr;
    }
    delete image;
    image = nullptr;
    if (dcms) {
        for (int f = 0; f < fileCount; ++f) delete dcms[f];
        delete[] dcms;
        dcms = nullptr;
    }
    delete[] framesPerFile;
    framesPerFile = nullptr;
    delete[] pixelSpacings;
    pixelSpacings = nullptr;
    delete[] frameFile;
    frameFile = nullptr;
    delete[] frameInFile;
    frameInFile = nullptr;
    delete qimage;
    qimage = nullptr;
    delete[] display;
    display = nullptr;
    fast.reset(new FastFrame);
    renderedValid = false;
    frameShown = false;
}

void DicomViewer::closeEvent(QCloseEvent* event)
{
    showStatus(QStringLiteral("No images"));
    // Everything freed is set to null, so a second close frees nothing.
    releaseStudy();
    event->accept();
}

// ---- Measurement selection, ROI and the measure action ----

// Every status text leaves here, so the viewer knows whether a read-out
// is on show.
void DicomViewer::showStatus(const QString& text)
{
    readOutShown = false;
    emit updateStatusSignal(text);
}

void DicomViewer::showModeStatus()
{
    showStatus(QString::fromLatin1(kindTexts(mode).ready));
}

void DicomViewer::scrollToRoiIfHidden()
{
    QScrollBar* hbar = horizontalScrollBar();
    QScrollBar* vbar = verticalScrollBar();
    const QRect visible(hbar->value(), vbar->value(), hbar->pageStep(), vbar->pageStep());
    if (!visible.contains(roi, true)) {
        hbar->setValue((roi.left() + roi.right()) / 2 - hbar->pageStep() / 2);
        vbar->setValue((roi.top() + roi.bottom()) / 2 - vbar->pageStep() / 2);
    }
}

void DicomViewer::setMeasurement(int id)
{
    if (!dcms) return;
    Measurement kind;
    if (id == kEdgeMtfButtonId)
        kind = mode == MTF_H ? MTF_V : mode == MTF_V ? NONE : MTF_H;
    else if (id == kInPlaneMtfButtonId)
        kind = mode == MXY_H ? MXY_V : mode == MXY_V ? NONE : MXY_H;
    else if (id >= 0 && id < kMeasurementCount)
        kind = id == mode ? NONE : Measurement(id);
    else
        return;  // no such button
    mode = kind;
    roi = toLabel(defaultRois[kind], zoomFactor);
    roiToggleState = 0;
    if (kind == SNR || kind == LDA) {
        // These two always start on the study's first frame.
        const int previous = currentFrame;
        currentFrame = 0;
        loadFrame(previous);
    }
    autoWindow();
    scrollToRoiIfHidden();
    showModeStatus();
}

void DicomViewer::toggleRoiPosition()
{
    if (roi.isNull()) {
        showStatus(QStringLiteral("Choose a measurement first!"));
        return;
    }
    const int cx = (roi.left() + roi.right()) / 2;
    const int cy = (roi.top() + roi.bottom()) / 2;
    switch (roiToggleState) {
        case 0:
        case 1:
            roi.translate(label->width() - 2 * cx, 0);
            break;
        default:
            roi.translate(0, label->height() - 2 * cy);
            break;
    }
    roiToggleState = (roiToggleState + 1) % 4;
    refresh();
    scrollToRoiIfHidden();
    showModeStatus();
}

// The ROI in image pixels: the shown corner scaled back, and always the
// kind's default size, whatever the zoom.
QRect DicomViewer::imageRoi() const
{
    const QRect d = defaultRois[mode];
    return QRect(qRound(roi.left() / zoomFactor), qRound(roi.top() / zoomFactor), d.width(),
                 d.height());
}

void DicomViewer::measure()
{
    if (!dcms) return;
    if (roi.isNull()) {
        showStatus(QStringLiteral("Set a ROI first!"));
        return;
    }
    const Measurement kind = mode;
    const QRect area = imageRoi();
    // The measurements read the ROI's pixels unchecked.
    if (area.left() < 0 || area.top() < 0 || area.right() < area.left() ||
        area.bottom() < area.top() || area.right() >= columns || area.bottom() >= rows) {
        warn(kind, QStringLiteral("The ROI lies outside the image!"));
        return;
    }

    const int f = frameFile[currentFrame];
    const int k = frameInFile[currentFrame];
    QStringList* resl = new QStringList;
    bool ok = false;
    switch (kind) {
        case LIN: {
            QList<double> doses;
            int model = 0;
            int accepted;
            {
                DosesMuGray dialog(dcms, fileCount, &doses, &model);
                accepted = dialog.exec();
            }
            if (accepted != QDialog::Accepted) {
                delete resl;
                return;
            }
            Linearity m(dcms, fileCount, rows, columns, area);
            ok = m.measure(&doses, model, resl);
            break;
        }
        case MTF_H:
        case MTF_V: {
            MtfEdge m(dcms[f], k, pixelSpacings[f], rows, columns, area);
            ok = m.measure(resl);
            break;
        }
        case NPS: {
            Nps m(dcms[f], k, pixelSpacings[f], rows, columns, area);
            ok = m.measure(resl);
            break;
        }
        case SNR: {
            Sdnr m(dcms[f], k, pixelSpacings[f], rows, columns, area);
            ok = m.measure(resl);
            break;
        }
        case REP: {
            Reproducibility m(dcms, framesPerFile, fileCount, rows, columns, area);
            ok = m.measure(resl);
            break;
        }
        case LDA: {
            LocalDenseArea m(dcms[f], k, rows, columns, area);
            ok = m.measure(resl);
            break;
        }
        case MXY_H:
        case MXY_V: {
            MtfInPlane m(dcms[f], k, pixelSpacings[f], rows, columns, area);
            ok = m.measure(resl);
            break;
        }
        case ZRE: {
            ZResolution m(dcms, framesPerFile, fileCount, rows, columns, area);
            ok = m.measure(resl);
            break;
        }
        case NONE:
            break;
    }

    if (ok) {
        emit measuredSignal(kind, resl);  // the receiver owns resl from here
        showStatus(QString::fromLatin1(kindTexts(kind).success));
    } else {
        delete resl;
        warn(kind, QString::fromLatin1(kindTexts(kind).failure));
    }
}

// ---- Mouse and keyboard ----

void DicomViewer::pan(int dx, int dy)
{
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - dx);
    verticalScrollBar()->setValue(verticalScrollBar()->value() - dy);
    refreshReadOut();
}

void DicomViewer::moveRoi(int dx, int dy)
{
    if (!roi.isValid() || !dcms) return;
    const QRect r = roi.translated(dx, dy);
    // Strictly inside: the ROI never reaches the outermost label pixels.
    if (!QRect(QPoint(0, 0), shownSize).contains(r, true)) return;
    roi = r;
    refresh();
    const double ps = pixelSpacings[frameFile[currentFrame]];
    showStatus(QStringLiteral("ROI(%1,%2)")
                   .arg(((roi.left() + roi.right()) / 2) / zoomFactor * ps, 0, 'f', 2)
                   .arg(((roi.top() + roi.bottom()) / 2) / zoomFactor * ps, 0, 'f', 2));
}

void DicomViewer::adjustWindow(int dx, int dy)
{
    const double w = windowWidth;
    const double m = windowCentre;
    const double range = seenMax - seenMin;
    bool changed = false;
    // Inside (1, range] a value moves freely; outside it only back toward it.
    const double w2 = w + 2 * dx;
    if ((w2 > 1 && w2 <= range) || (w2 < 1 && w2 > w) || (w2 > range && w2 < w)) {
        windowWidth = w2;
        changed = true;
    }
    const double m2 = m + 2 * dy;
    if ((m2 > seenMin && m2 < seenMax) || (m2 <= seenMin && m2 > m) || (m2 >= seenMax && m2 < m)) {
        windowCentre = m2;
        changed = true;
    }
    if (changed) refresh();
}

void DicomViewer::stepFrame(bool back)
{
    const int n = back ? currentFrame - 1 : currentFrame + 1;
    if (n < 0 || n >= totalFrames) return;
    const int previous = currentFrame;
    currentFrame = n;
    loadFrame(previous);
    refresh();
    refreshReadOut();
}

double DicomViewer::rawPixelValue(int column, int row)
{
    if (!dcms || column < 0 || column >= columns || row < 0 || row >= rows) return NAN;
    DcmDataset* data = dcms[frameFile[currentFrame]]->getDataset();
    if (DcmXfer(data->getCurrentXfer()).isEncapsulated()) return NAN;
    DcmElement* pixels = nullptr;
    if (data->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) return NAN;
    const unsigned long long index =
        (static_cast<unsigned long long>(frameInFile[currentFrame]) * rows + row) * columns +
        column;
    // One word, from memory or straight from the file: a value left in its
    // file is never pulled in whole for a read-out.
    if ((index + 1) * 2 > pixels->getLength()) return NAN;
    Uint16 word = 0;
    if (pixels->getPartialValue(&word, Uint32(index * 2), 2, fileCache).bad()) return NAN;
    return word;
}

// The status read-out of the pixel under the viewport position (lastX, lastY).
void DicomViewer::readOut()
{
    int column = qRound((lastX + horizontalScrollBar()->value()) / zoomFactor);
    int row = qRound((lastY + verticalScrollBar()->value()) / zoomFactor);
    // Above zoom 2 the last label pixel can round to one past the image.
    column = qBound(0, column, columns - 1);
    row = qBound(0, row, rows - 1);
    double v = NAN;
    try {
        v = rawPixelValue(column, row);
    } catch (const std::exception& e) {
        warnFailure(e);
    }
    const double ps = pixelSpacings[frameFile[currentFrame]];
    const QString text = QStringLiteral("%1,%2 (%3,%4) = %5 (%6)")
                             .arg(column + 1)
                             .arg(row + 1)
                             .arg((column + 0.5) * ps, 0, 'f', 2)
                             .arg((row + 0.5) * ps, 0, 'f', 2)
                             .arg(v, 0, 'g', -1)
                             .arg(rescaleSlope * v + rescaleIntercept, 0, 'g', -1);
    emit updateStatusSignal(text);
    readOutShown = true;
}

// A read-out on show follows the frame, zoom or scroll under a still mouse.
void DicomViewer::refreshReadOut()
{
    if (readOutShown && dcms && !panning && !windowing && !draggingRoi) readOut();
}

void DicomViewer::mousePressEvent(QMouseEvent* event)
{
    const QPoint p = event->pos();
    if (event->button() == Qt::LeftButton) {
        const QPoint s(horizontalScrollBar()->value(), verticalScrollBar()->value());
        if (roi.contains(p + s))
            draggingRoi = true;
        else
            panning = true;
    } else if (event->button() == Qt::RightButton) {
        windowing = true;
    }
    lastX = p.x();
    lastY = p.y();
}

void DicomViewer::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        if (panning)
            panning = false;
        else
            draggingRoi = false;
    } else if (event->button() == Qt::RightButton && windowing) {
        windowing = false;
    }
}

void DicomViewer::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint p = event->pos();
    const int dx = p.x() - lastX;
    const int dy = p.y() - lastY;
    if (event->buttons() & Qt::LeftButton) {
        if (panning)
            pan(dx, dy);
        else
            moveRoi(dx, dy);
    } else if (windowing && (event->buttons() & Qt::RightButton)) {
        adjustWindow(dx, dy);
    } else if (dcms) {
        lastX = p.x();
        lastY = p.y();
        readOut();
    }
    lastX = p.x();
    lastY = p.y();
}

void DicomViewer::wheelEvent(QWheelEvent* event)
{
    // One event is one step, whatever the size of the turn.
    stepFrame(event->angleDelta().y() > 0);
    event->accept();
}

void DicomViewer::keyPressEvent(QKeyEvent* event)
{
    // The base class is never asked, so arrows and page keys do not scroll.
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            zoom(true);
            break;
        case Qt::Key_Minus:
        case Qt::Key_hyphen:
            zoom(false);
            break;
        case Qt::Key_H:
        case Qt::Key_I:
            showHeader();
            break;
        case Qt::Key_M:
            measure();
            break;
        case Qt::Key_R:
            resetView();
            break;
        case Qt::Key_W:
            autoWindow();
            break;
        case Qt::Key_Left:
            moveRoi(-1, 0);
            break;
        case Qt::Key_Up:
            moveRoi(0, -1);
            break;
        case Qt::Key_Right:
            moveRoi(1, 0);
            break;
        case Qt::Key_Down:
            moveRoi(0, 1);
            break;
        case Qt::Key_PageUp:
            stepFrame(true);
            break;
        case Qt::Key_PageDown:
            stepFrame(false);
            break;
        default:
            break;
    }
}

void DicomViewer::leaveEvent(QEvent*)
{
    showModeStatus();
}
