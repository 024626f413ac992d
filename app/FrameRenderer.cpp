#include "FrameRenderer.h"

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QTransform>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "WindowTable.h"

namespace {

// Label pixels of `part` from the frame's samples, each through the grey table.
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

FrameRenderer::FrameRenderer(int rows, int columns)
    : rows(rows), columns(columns), display(size_t(rows) * size_t(columns))
{
}

FrameRenderer::~FrameRenderer() = default;

bool FrameRenderer::loadFrame(DcmFileFormat* frameFile, int frameInFile)
{
    image.reset();
    samples = nullptr;
    shown = false;
    file = frameFile;
    frame = frameInFile;
    display.resize(size_t(rows) * size_t(columns));  // again after a release
    shown = decodeFrame();
    return shown;
}

void FrameRenderer::release()
{
    image.reset();
    table.reset();
    tableFile = nullptr;
    samples = nullptr;
    file = nullptr;
    shown = false;
    std::vector<unsigned char>().swap(display);
}

bool FrameRenderer::decodeFrame()
{
    if (prepareFast()) return true;
    samples = nullptr;
    ensureImage();
    if (image->isMonochrome()) {
        double lo = 0;
        double hi = 0;
        if (image->getMinMaxValues(lo, hi, 0)) {
            seenLow = std::min(seenLow, lo);
            seenHigh = std::max(seenHigh, hi);
        }
    }
    return image->getStatus() == EIS_Normal;
}

// The DCMTK image of the current frame, opened when first needed.
void FrameRenderer::ensureImage()
{
    if (image) return;
    // The data set's own syntax: a compressed file is held decompressed in
    // memory, and its original syntax would make the image fail to open.
    image.reset(new DicomImage(file, file->getDataset()->getCurrentXfer(),
                               CIF_UsePartialAccessToPixelData, frame, 1));
}

// Takes the current frame's samples, which the study holds in memory
// (loadStudyFile), and its min/max, for files whose pixels the window table
// maps; false leaves the frame to DCMTK.
bool FrameRenderer::prepareFast()
{
    DcmDataset* data = file->getDataset();
    if (tableFile != file) {
        // Every file has its own pixel attributes, so its own table.
        tableFile = file;
        table.reset();
        if (!DcmXfer(data->getCurrentXfer()).isEncapsulated()) table = WindowTable::create(data);
    }
    samples = nullptr;
    if (!table) return false;
    DcmElement* pixels = nullptr;
    if (data->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) return false;
    const size_t bytesPerSample = size_t(table->bits() / 8);
    const size_t count = size_t(rows) * size_t(columns);
    const unsigned long long offset =
        static_cast<unsigned long long>(frame) * count * bytesPerSample;
    if (offset + count * bytesPerSample > pixels->getLength()) return false;
    const void* frameSamples = nullptr;
    if (table->bits() == 16) {
        Uint16* words = nullptr;
        if (pixels->getUint16Array(words).bad() || !words) return false;
        frameSamples = words + offset / 2;
    } else {
        Uint8* bytes = nullptr;
        if (pixels->getUint8Array(bytes).bad() || !bytes) return false;
        frameSamples = bytes + offset;
    }
    double min = 0;
    double max = 0;
    if (!table->frameMinMax(frameSamples, count, min, max)) return false;
    seenLow = std::min(seenLow, min);
    seenHigh = std::max(seenHigh, max);
    samples = frameSamples;
    return true;
}

void FrameRenderer::renderFrame(double centre, double width)
{
    if (!shown) return;
    if (samples) {
        if (table->setWindow(centre, width)) return;
        // No table for this window: DCMTK renders the frame from here on.
        samples = nullptr;
        ensureImage();
    }
    // DCMTK renders the whole frame into display.
    if (!image) return;
    if (image->isMonochrome()) image->setWindow(centre, width);
    image->getOutputData(display.data(), display.size(), 8, 0, 0);
}

void FrameRenderer::setZoom(double zoom)
{
    if (zoomedSize.height() != int(rows * zoom) || sourceColumn.empty()) updateScale(zoom);
}

// Which image row and column each label pixel shows: Qt's own fast scaling
// of the frame to the zoomed height, taken from probes that hold their
// own coordinates.
void FrameRenderer::updateScale(double zoom)
{
    const int height = int(rows * zoom);
    if (height <= 0 || rows <= 0 || columns <= 0) {
        zoomedSize = QSize(0, 0);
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
        // Null when its memory cannot be had.
        if (image.isNull()) throw std::bad_alloc();
        for (int y = 0; y < image.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) line[x] = 0xff000000u | QRgb(across ? x : y);
        }
        const QImage scaled = QPixmap::fromImage(image)
                                  .transformed(scale, Qt::FastTransformation)
                                  .toImage()
                                  .convertToFormat(QImage::Format_RGB32);
        // Null also when the probe scales to nothing.
        if (scaled.isNull() && length * factor >= 2) throw std::bad_alloc();
        const int n = across ? scaled.width() : scaled.height();
        out.assign(size_t(std::max(n, 0)), 0);
        for (int i = 0; i < n; ++i) {
            const QRgb v = across ? scaled.pixel(i, 0) : scaled.pixel(0, i);
            out[size_t(i)] = std::min(int(v & 0xffffff), length - 1);
        }
    };
    // Worked out aside, so that a failure leaves the scale shown before whole.
    std::vector<int> newColumns;
    std::vector<int> newRows;
    if (factor == 1) {
        newColumns.resize(size_t(columns));
        newRows.resize(size_t(rows));
        for (int i = 0; i < columns; ++i) newColumns[size_t(i)] = i;
        for (int i = 0; i < rows; ++i) newRows[size_t(i)] = i;
    } else {
        probe(columns, true, newColumns);
        probe(rows, false, newRows);
    }
    sourceColumn.swap(newColumns);
    sourceRow.swap(newRows);
    zoomedSize = QSize(int(sourceColumn.size()), int(sourceRow.size()));
}

QImage FrameRenderer::renderPart(const QRect& part, const QRect& roi) const
{
    QImage out(part.size(), QImage::Format_RGB32);
    if (out.isNull()) throw std::bad_alloc();
    const QRect inside = part & QRect(QPoint(0, 0), zoomedSize);
    if (inside != part || !shown) out.fill(Qt::black);
    if (shown && !inside.isEmpty()) {
        QImage block(inside.size(), QImage::Format_RGB32);
        if (block.isNull()) throw std::bad_alloc();
        if (samples) {
            const WindowTable& t = *table;
            if (t.bits() == 16)
                mapPart(static_cast<const Uint16*>(samples), columns, t.grey(), sourceColumn.data(),
                        sourceRow.data(), inside, t.mask(), block);
            else
                mapPart(static_cast<const Uint8*>(samples), columns, t.grey(), sourceColumn.data(),
                        sourceRow.data(), inside, Uint16(0xff), block);
        } else {
            static const std::vector<Uint32> kIdentity = [] {
                std::vector<Uint32> g(256);
                for (Uint32 v = 0; v < 256; ++v) g[v] = 0xff000000u | (v * 0x010101u);
                return g;
            }();
            mapPart(display.data(), columns, kIdentity.data(), sourceColumn.data(),
                    sourceRow.data(), inside, Uint16(0xff), block);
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

bool FrameRenderer::minMaxWindow(double& centre, double& width)
{
    if (!shown) return false;
    ensureImage();
    if (!image->isMonochrome()) return false;
    image->setMinMaxWindow(0);
    image->getWindow(centre, width);
    return true;
}

bool FrameRenderer::roiWindow(const QRect& area, double& centre, double& width)
{
    if (!shown) return false;
    ensureImage();
    if (!image->isMonochrome()) return false;
    image->setRoiWindow(
        static_cast<unsigned long>(area.left()), static_cast<unsigned long>(area.top()),
        static_cast<unsigned long>(area.width()), static_cast<unsigned long>(area.height()), 0);
    image->getWindow(centre, width);
    return true;
}
