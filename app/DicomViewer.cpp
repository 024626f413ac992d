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
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>
#include <cmath>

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

// The texts of each kind, indexed by its Measurement value.
struct KindTexts {
    const char* ready;
    const char* title;
    const char* success;
    const char* failure;
};

const KindTexts kindTexts[] = {
    {"Select a measurement to set a ROI", "", "", ""},
    {"Ready to check linearity with all images", "Linearity", "Image linearized to entrance dose",
     "Failed to check linearity!"},
    {"Ready to measure horizontal MTF", "MTF", "Horizontal MTF was measured",
     "Failed to measure horizontal MTF!"},
    {"Ready to measure vertical MTF", "MTF", "Vertical MTF was measured",
     "Failed to measure vertical MTF!"},
    {"Ready to measure noise power spectrum", "NPS", "Noise power spectrum was measured",
     "Failed to measure noise power spectrum!"},
    {"Ready to measure SDNR on current image", "SDNR", "SDNR on current image was measured",
     "Failed to measure SDNR!"},
    {"Ready to measure reproducibility with all images", "Reprod",
     "Reproducibility across all images was measured", "Failed to measure reproducibility!"},
    {"Ready to measure local dense area on current image", "LDA",
     "Local dense area on current image was measured", "Failed to measure local dense area!"},
    {"Ready to measure horizontal MTF in-plane", "MTFxy", "Horizontal MTF in-plane was measured",
     "Failed to measure horizontal MTF in-plane!"},
    {"Ready to measure vertical MTF in-plane", "MTFxy", "Vertical MTF in-plane was measured",
     "Failed to measure vertical MTF in-plane!"},
    {"Ready to measure Z-resolution", "Z-Res", "Z-resolution was measured",
     "Failed to measure Z-resolution!"},
};
const int kindCount = int(sizeof(kindTexts) / sizeof(kindTexts[0]));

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
    QMessageBox::warning(nullptr, QString::fromLatin1(kindTexts[kind].title), text, QMessageBox::Ok,
                         QMessageBox::NoButton);
}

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
      pixmap(nullptr),
      label(nullptr),
      mode(NONE),
      roi(),
      lastX(0),
      lastY(0),
      panning(false),
      windowing(false),
      draggingRoi(false),
      roiToggleState(0),
      header(nullptr)
{
    buildFrameIndex();
    initDefaultRois();

    qimage = new QImage;
    pixmap = new QPixmap;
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
    auto px = [ps](double mm) { return mm / ps; };
    auto length = [&](double mm) { return qRound(px(mm)); };  // whole pixels
    defaultRois.clear();
    defaultRois << QRect()                                                              // NONE
                << QRect(length(60), qRound((rows - px(5)) / 2), length(5), length(5))  // LIN
                << QRect(10, qRound((rows - px(25)) / 2), length(50), length(25))       // MTF_H
                << QRect(10, qRound((rows - px(50)) / 2), length(25), length(50))       // MTF_V
                << QRect(qRound((columns - 1152) / 2.0), qRound((rows - 1152) / 2.0), 1152,
                         1152)                                                            // NPS
                << QRect(length(57.5), qRound((rows - px(5)) / 2), length(5), length(5))  // SNR
                << QRect(length(60), qRound((rows - px(5)) / 2), length(5), length(5))    // REP
                << QRect(qRound((columns - px(5)) / 2), qRound((rows - px(5)) / 2), length(5),
                         length(5))  // LDA
                // The in-plane kinds are placed from 15 and 25 mm, not from their own
                // sizes, so they sit off the image centre.
                << QRect(qRound((columns - px(15)) / 2), qRound((rows - px(25)) / 2), length(25),
                         length(50))  // MXY_H
                << QRect(qRound((columns - px(25)) / 2), qRound((rows - px(15)) / 2), length(50),
                         length(25))  // MXY_V
                << QRect(qRound((columns - px(10)) / 2), qRound((rows - px(10)) / 2), length(10),
                         length(10));  // ZRE
}

QSize DicomViewer::availableSize() const
{
    if (availableOverride.isValid() && !availableOverride.isEmpty()) return availableOverride;
    return QApplication::desktop()->availableGeometry(this).size();
}

void DicomViewer::setAvailableArea(const QSize& area)
{
    availableOverride = area;
}

void DicomViewer::loadFrame(int previous)
{
    if (!dcms) return;
    delete image;
    DcmFileFormat* file = dcms[frameFile[currentFrame]];
    // The data set's own syntax: a compressed file is held decompressed in
    // memory, and its original syntax would make the image fail to open.
    image = new DicomImage(file, file->getDataset()->getCurrentXfer(),
                           CIF_UsePartialAccessToPixelData, frameInFile[currentFrame], 1);
    if (image->isMonochrome()) {
        double lo = 0;
        double hi = 0;
        if (image->getMinMaxValues(lo, hi, 0)) {
            seenMin = std::min(seenMin, lo);
            seenMax = std::max(seenMax, hi);
        }
    }
    if (previous >= 0 && frameFile[previous] == frameFile[currentFrame]) return;
    kvp = tagDouble(file, DCM_KVP);
    mas = readExposureMas(file);
    rescaleSlope = tagDouble(file, DCM_RescaleSlope);
    rescaleIntercept = tagDouble(file, DCM_RescaleIntercept);
    if (std::isnan(rescaleSlope) || std::isnan(rescaleIntercept)) {
        rescaleSlope = 1;
        rescaleIntercept = 0;
    }
}

void DicomViewer::renderFrame()
{
    if (image->isMonochrome()) image->setWindow(windowCentre, windowWidth);
    image->getOutputData(display, size_t(rows) * size_t(columns), 8, 0, 0);
}

void DicomViewer::refresh()
{
    if (!dcms || !image) return;
    renderFrame();
    delete qimage;
    // No colour table: Qt shows index v as grey level v.
    qimage = new QImage(display, columns, rows, columns, QImage::Format_Indexed8);
    pixmap->convertFromImage(*qimage, Qt::AutoColor);
    QPixmap* shown =
        new QPixmap(pixmap->scaledToHeight(int(rows * zoomFactor), Qt::FastTransformation));
    delete pixmap;
    pixmap = shown;
    label->setPixmap(*pixmap);
    label->adjustSize();
    if (roi.isValid()) drawRoi();
    activateWindow();
    updateTitle();
}

void DicomViewer::drawRoi()
{
    QPainter painter(pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(Qt::green));
    painter.drawRect(roi);
    painter.end();
    label->setPixmap(*pixmap);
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

void DicomViewer::resetView()
{
    if (!dcms) return;
    zoomFactor = 1;
    const QSize avail = availableSize();
    // An image exactly as tall or wide as the area is still reduced once.
    if (avail.width() > 0 && avail.height() > 0) {
        while (rows * zoomFactor >= avail.height() || columns * zoomFactor >= avail.width())
            zoomFactor *= 0.8;
    }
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
    if (image->isMonochrome()) {
        image->setMinMaxWindow(0);
        image->getWindow(windowCentre, windowWidth);
    }
}

void DicomViewer::autoWindow()
{
    if (!dcms) return;
    if (roi.isValid()) {
        if (image->isMonochrome()) {
            // Truncated to ints first; a ROI reaching past the image is
            // DCMTK's to handle (it refuses a corner outside the frame).
            const int left = int(roi.left() / zoomFactor);
            const int top = int(roi.top() / zoomFactor);
            const int w = int(roi.width() / zoomFactor);
            const int h = int(roi.height() / zoomFactor);
            image->setRoiWindow(static_cast<unsigned long>(left), static_cast<unsigned long>(top),
                                static_cast<unsigned long>(w), static_cast<unsigned long>(h), 0);
            image->getWindow(windowCentre, windowWidth);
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
    delete qimage;  // it only points into display
    qimage = nullptr;
    delete[] display;
    display = nullptr;
    delete pixmap;
    pixmap = nullptr;
}

void DicomViewer::closeEvent(QCloseEvent* event)
{
    emit updateStatusSignal(QStringLiteral("No images"));
    // Everything freed is set to null, so a second close frees nothing.
    releaseStudy();
    event->accept();
}

// ---- Measurement selection, ROI and the measure action ----

void DicomViewer::showModeStatus()
{
    emit updateStatusSignal(QString::fromLatin1(kindTexts[mode].ready));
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
    if (id == 23)
        kind = mode == MTF_H ? MTF_V : mode == MTF_V ? NONE : MTF_H;
    else if (id == 89)
        kind = mode == MXY_H ? MXY_V : mode == MXY_V ? NONE : MXY_H;
    else if (id >= 0 && id < kindCount)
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
        emit updateStatusSignal(QStringLiteral("Choose a measurement first!"));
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
        emit updateStatusSignal(QStringLiteral("Set a ROI first!"));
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
        emit updateStatusSignal(QString::fromLatin1(kindTexts[kind].success));
    } else {
        delete resl;
        warn(kind, QString::fromLatin1(kindTexts[kind].failure));
    }
}

// ---- Mouse and keyboard ----

void DicomViewer::pan(int dx, int dy)
{
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - dx);
    verticalScrollBar()->setValue(verticalScrollBar()->value() - dy);
}

void DicomViewer::moveRoi(int dx, int dy)
{
    if (!roi.isValid() || !pixmap) return;
    const QRect r = roi.translated(dx, dy);
    // Strictly inside: the ROI never reaches the outermost label pixels.
    if (!pixmap->rect().contains(r, true)) return;
    roi = r;
    refresh();
    const double ps = pixelSpacings[frameFile[currentFrame]];
    emit updateStatusSignal(
        QStringLiteral("ROI(%1,%2)")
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
}

double DicomViewer::rawPixelValue(int column, int row)
{
    if (!dcms || column < 0 || column >= columns || row < 0 || row >= rows) return NAN;
    const Uint16* words = nullptr;
    unsigned long count = 0;
    DcmDataset* data = dcms[frameFile[currentFrame]]->getDataset();
    if (data->findAndGetUint16Array(DCM_PixelData, words, &count, false).bad() || !words)
        return NAN;
    const unsigned long index =
        (static_cast<unsigned long>(frameInFile[currentFrame]) * rows + row) * columns + column;
    if (index >= count) return NAN;
    return words[index];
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
        int column = qRound((p.x() + horizontalScrollBar()->value()) / zoomFactor);
        int row = qRound((p.y() + verticalScrollBar()->value()) / zoomFactor);
        // Above zoom 2 the last label pixel can round to one past the image.
        column = qBound(0, column, columns - 1);
        row = qBound(0, row, rows - 1);
        const double v = rawPixelValue(column, row);
        const double ps = pixelSpacings[frameFile[currentFrame]];
        emit updateStatusSignal(QStringLiteral("%1,%2 (%3,%4) = %5 (%6)")
                                    .arg(column + 1)
                                    .arg(row + 1)
                                    .arg((column + 0.5) * ps, 0, 'f', 2)
                                    .arg((row + 0.5) * ps, 0, 'f', 2)
                                    .arg(v, 0, 'g', -1)
                                    .arg(rescaleSlope * v + rescaleIntercept, 0, 'g', -1));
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
