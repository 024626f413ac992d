/*
 * Shows a loaded study frame by frame. The constructor takes over the loader's arrays and builds a
 * flat frame index, so one number, currentFrame, reaches every frame of every file. Frame steps,
 * zoom and window changes update that state, then call loadFrame and refresh. refresh sizes the
 * label and marks the cached rendering stale; the label's paint event, caught in eventFilter,
 * renders only the part in view through the FrameRenderer. Mouse and key events map to pan, ROI
 * moves, window drags and frame steps, and measure hands the ROI and the study to runMeasurement.
 * releaseStudy frees the study and nulls its pointers, which each public action checks through
 * dcms.
 */
#include "DicomViewer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "Allocator.h"
#include "DicomAccess.h"
#include "DicomHeaderView.h"
#include "DosesMuGray.h"
#include "FrameRenderer.h"
#include "MeasurementRun.h"
#include "StudyFile.h"
#include "WindowPlacement.h"

namespace {

// The texts of a kind.
struct KindTexts {
    // Status text while the kind is selected (showModeStatus).
    const char* ready;
    // Message box title used by warn; the MTF pairs share one.
    const char* title;
    // Status text after runMeasurement succeeds.
    const char* success;
    // Warning text after runMeasurement fails.
    const char* failure;
};

// Every enumerator returns from its case, so the final return is reached only for a value outside
// the enum.
KindTexts kindTexts(Measurement kind)
{
    switch (kind) {
        // NONE only prompts for a kind and has no other texts.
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

// A rounded title value; a missing (NaN) or absurd value shows as "-",
// since rounding it to an int has no meaning.
QString roundedText(double value)
{
    // Example: a NaN width makes both window bounds NaN and both show "-"; a bound of 3e9 also
    // shows "-", since qRound's int result cannot hold it.
    if (!std::isfinite(value) || std::fabs(value) > 2e9) return QStringLiteral("-");
    return QString::number(qRound(value));
}

void warn(Measurement kind, const QString& text)
{
    // A modal box with the kind's title and only an Ok button; it returns once dismissed.
    QMessageBox::warning(nullptr, QString::fromLatin1(kindTexts(kind).title), text, QMessageBox::Ok,
                         QMessageBox::NoButton);
}

}  // namespace

// Stores the study pointers as given; window, kV and mAs start as NaN, so the title shows "-"
// until resetView loads a frame.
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
      rescaleSlope(1),
      rescaleIntercept(0),
      windowWidth(NAN),
      windowCentre(NAN),
      zoomFactor(1),
      kvp(NAN),
      mas(NAN),
      renderer(new FrameRenderer(rows, columns)),
      renderedValid(false),
      label(nullptr),
      mode(NONE),
      // The default ROIs are sized with the middle file's pixel spacing.
      roiTool(rows, columns, pixelSpacings[fileCount / 2]),
      lastX(0),
      lastY(0),
      panning(false),
      windowing(false),
      draggingRoi(false),
      header(nullptr),
      readOutShown(false)
{
    // The index must exist before any frame is loaded, since loadFrame and every per-file lookup
    // go through frameFile and frameInFile.
    buildFrameIndex();

    label = new QLabel;
    label->setBackgroundRole(QPalette::Base);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // With scaled contents and the Ignored size policy, refresh can set the label to the zoomed
    // frame size directly.
    label->setScaledContents(true);

    setBackgroundRole(QPalette::WindowText);
    setWidget(label);
    // The bars still hold the scroll positions; they are only not drawn.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tracking on the area, its viewport and the label delivers moves with no button pressed,
    // which drive the pixel read-out.
    setAttribute(Qt::WA_MouseTracking);
    viewport()->setAttribute(Qt::WA_MouseTracking);
    label->setAttribute(Qt::WA_MouseTracking);
    // The label paints only the part in view, rendered on demand.
    label->installEventFilter(this);
    // Qt does not erase the label before painting, because paintLabel covers every pixel of the
    // event rectangle with the image or with black.
    label->setAttribute(Qt::WA_OpaquePaintEvent);

    setStyleSheet(QStringLiteral("border: none"));
    // A title bar with close and help buttons and no minimize or maximize; fitWindowToScreen gives
    // the window its size.
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint |
                   Qt::WindowContextHelpButtonHint | Qt::WindowTitleHint |
                   Qt::MSWindowsFixedSizeDialogHint);
}

DicomViewer::~DicomViewer()
{
    // A viewer deleted without having been closed still owns its study.
    releaseStudy();
    delete label;
}

void DicomViewer::buildFrameIndex()
{
    // Flattens the files' frames: frame g is frame frameInFile[g] of file frameFile[g]. Example:
    // framesPerFile {1, 3} gives totalFrames 4, frameFile {0,1,1,1} and frameInFile {0,0,1,2}.
    totalFrames = 0;
    for (int f = 0; f < fileCount; ++f) totalFrames += framesPerFile[f];
    // Both arrays are freed and nulled in releaseStudy.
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

QSize DicomViewer::availableSize() const
{
    // A room set through setFitRoom wins; an empty one falls back to the screen's available area.
    if (!fitRoom.isEmpty()) return fitRoom;
    return availableArea().size();
}

QRect DicomViewer::availableArea() const
{
    return QApplication::desktop()->availableGeometry(this);
}

void DicomViewer::setFitRoom(const QSize& room)
{
    fitRoom = room;
}

// A frame that cannot be decoded, rendered or read out is reported here
// and the viewer goes on; anything else follows the program's exception
// policy (GuardedApplication.h).
void DicomViewer::warnFailure(const std::exception& e)
{
    // Only std::bad_alloc gets its own text; any other exception gets the generic one.
    const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    QMessageBox::warning(nullptr, QStringLiteral("Dicom viewer"),
                         memory ? QStringLiteral("Not enough memory to show this frame.")
                                : QStringLiteral("This frame cannot be shown."),
                         QMessageBox::Ok, QMessageBox::NoButton);
}

// ---- Display, windowing and zoom ----

void DicomViewer::loadFrame(int previous)
{
    // After releaseStudy there is nothing to load.
    if (!dcms) return;
    // The cached label part belongs to the old frame, so the next paint renders anew.
    renderedValid = false;
    try {
        renderer->loadFrame(dcms[frameFile[currentFrame]], frameInFile[currentFrame]);
    } catch (const std::exception& e) {
        warnFailure(e);  // the frame shows black
    }
    // Frames of one file share kV, mAs and rescale values, so these are read only when the file
    // changes or previous is -1.
    if (previous >= 0 && frameFile[previous] == frameFile[currentFrame]) return;
    DcmFileFormat* file = dcms[frameFile[currentFrame]];
    kvp = tagDouble(file, DCM_KVP);
    mas = readExposureMas(file);
    rescaleSlope = tagDouble(file, DCM_RescaleSlope);
    rescaleIntercept = tagDouble(file, DCM_RescaleIntercept);
    // A file lacking either rescale value gets the identity rescale, so the read-out's second
    // value equals the stored one.
    if (std::isnan(rescaleSlope) || std::isnan(rescaleIntercept)) {
        rescaleSlope = 1;
        rescaleIntercept = 0;
    }
}

void DicomViewer::renderFrame()
{
    renderer->renderFrame(windowCentre, windowWidth);
}

// The label rectangle in view.
QRect DicomViewer::visiblePart() const
{
    // The viewport in label coordinates, offset by the scroll positions and clipped to the zoomed
    // frame size.
    const QRect view(horizontalScrollBar()->value(), verticalScrollBar()->value(),
                     viewport()->width(), viewport()->height());
    return view & QRect(QPoint(0, 0), renderer->shownSize());
}

void DicomViewer::paintLabel(QPaintEvent* event)
{
    QPainter painter(label);
    // Asking for the view plus the event rectangle lets the cached part serve later partial
    // repaints without rendering again.
    const QRect wanted = (visiblePart() | event->rect()) & label->rect();
    // Renders only when the cache is stale or does not cover what is wanted; the ROI is drawn into
    // the same image.
    if (!wanted.isEmpty() && (!renderedValid || !renderedPart.contains(wanted))) {
        try {
            qimage = renderer->renderPart(wanted, roiTool.rect());
            renderedPart = wanted;
            renderedValid = true;
        } catch (const std::exception&) {
            // Painting must not raise; the next refresh tries again.
            qimage = QImage();
            renderedValid = false;
        }
    }
    // Whatever the cache does not cover is painted black, so the opaque label never shows leftover
    // pixels.
    if (!renderedValid || !renderedPart.contains(event->rect()))
        painter.fillRect(event->rect(), Qt::black);
    if (renderedValid) painter.drawImage(renderedPart.topLeft(), qimage);
}

bool DicomViewer::eventFilter(QObject* watched, QEvent* event)
{
    // Only paint events while a study is loaded are taken over; anything else goes on to the base
    // class.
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
        // The frame is rendered through the window before the zoom is set, and the label then
        // takes the zoomed size that paintLabel renders into.
        renderFrame();
        renderer->setZoom(zoomFactor);
        label->resize(renderer->shownSize());
        renderedValid = false;
        label->update();
    } catch (const std::exception& e) {
        renderedValid = false;
        warnFailure(e);
    }
    // Runs even when rendering failed, so the title still shows the new frame, zoom and window.
    activateWindow();
    updateTitle();
}

// The ROI is drawn with the picture whenever the label is painted.
void DicomViewer::drawRoi()
{
    // Only marks the cache stale; the next paint takes the ROI from roiTool.
    renderedValid = false;
    label->update();
}

void DicomViewer::updateTitle()
{
    // Example: frame 5 of 40 at zoom 0.64, centre 500 and width 200 gives "5/40, 64%, [400,600]";
    // kV and mAs read "-" when the file has none.
    setWindowTitle(QStringLiteral("Dicom viewer: %1/%2, %3%, [%4,%5], %6kV, %7mAs")
                       .arg(QString::number(currentFrame + 1), QString::number(totalFrames),
                            QString::number(qRound(100 * zoomFactor)),
                            roundedText(windowCentre - windowWidth / 2),
                            roundedText(windowCentre + windowWidth / 2), roundedText(kvp),
                            roundedText(mas)));
}

void DicomViewer::fitWindowToScreen()
{
    const QRect area = availableArea();
    WindowPlacement* placement = WindowPlacement::of(this);
    const QMargins frame = placement->frameExtents();
    const int extraW = frame.left() + frame.right();
    const int extraH = frame.top() + frame.bottom();
    const int labelW = label->width();
    const int labelH = label->height();
    // The scale never exceeds 1. Example: label 2000 x 1000, area 1600 x 1200, borders 16 x 40: s
    // = min(1, 1584/2000, 1160/1000) = 0.792, window 1584 x 792.
    const double s = std::min(
        {1.0, double(area.width() - extraW) / labelW, double(area.height() - extraH) / labelH});
    resize(int(labelW * s), int(labelH * s));
    // The outer geometry, frame margins added, goes to cornerKeptInside with the area, and
    // WindowPlacement places the result.
    placement->place(cornerKeptInside(geometry().marginsAdded(frame), area));
}

double fittedZoom(int rows, int columns, const QSize& room)
{
    // Example: 1000 rows, 800 columns in a room 800 wide and 1200 high: 800 >= 800 reduces once to
    // 0.8, then 640 < 800 and 800 < 1200 stop the loop.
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
    // The zoom is set first, because refresh sizes the label with it and fitWindowToScreen then
    // reads that size.
    zoomFactor = fittedZoom(rows, columns, availableSize());
    currentFrame = totalFrames / 2;
    loadFrame(-1);
    windowFromFile();
    // Clearing the drag flags ends any pan, ROI drag or window drag under way.
    mode = NONE;
    panning = false;
    windowing = false;
    draggingRoi = false;
    roiTool.clear();
    refresh();
    fitWindowToScreen();
    showModeStatus();
}

void DicomViewer::windowFromFile()
{
    // readWindow fills both values from the file; when either is NaN, the renderer's frame minimum
    // and maximum give both.
    readWindow(dcms[frameFile[currentFrame]], windowWidth, windowCentre);
    if (!std::isnan(windowWidth) && !std::isnan(windowCentre)) return;
    try {
        renderer->minMaxWindow(windowCentre, windowWidth);
    } catch (const std::exception& e) {
        warnFailure(e);
    }
}

void DicomViewer::autoWindow()
{
    if (!dcms) return;
    const QRect& roi = roiTool.rect();
    // A valid ROI, in label pixels, is scaled back to image pixels. Example: ROI at (100, 60), 50
    // x 40, at zoom 0.8 gives (125, 75), 62 x 50.
    if (roi.isValid()) {
        try {
            // Truncated to ints first; a ROI reaching past the image is
            // DCMTK's to handle (it refuses a corner outside the frame).
            const QRect area(int(roi.left() / zoomFactor), int(roi.top() / zoomFactor),
                             int(roi.width() / zoomFactor), int(roi.height() / zoomFactor));
            renderer->roiWindow(area, windowCentre, windowWidth);
        } catch (const std::exception& e) {
            warnFailure(e);
        }
    } else {
        windowFromFile();
    }
    // Refreshes even after a failure, so the picture and title show the window in use.
    refresh();
}

void DicomViewer::zoom(bool in)
{
    const double f = in ? 1.25 : 0.8;
    const double z = zoomFactor * f;
    // Example: 1.25 to the 4th power, about 2.44, cannot zoom in again, since the next step gives
    // about 3.05.
    if (z < 0.1 || z > 2.5) return;
    QScrollBar* hbar = horizontalScrollBar();
    QScrollBar* vbar = verticalScrollBar();
    double cx;
    double cy;
    // The point to keep centred, in image pixels: the ROI's centre when a kind is selected, else
    // the middle of the view.
    if (mode != NONE) {
        cx = roiTool.centre().x() / zoomFactor;
        cy = roiTool.centre().y() / zoomFactor;
    } else {
        cx = (hbar->value() + hbar->pageStep() * 0.5) / zoomFactor;
        cy = (vbar->value() + vbar->pageStep() * 0.5) / zoomFactor;
    }
    zoomFactor = z;
    // The ROI always returns to its kind's default size.
    roiTool.rezoom(mode, f, z);
    refresh();
    fitWindowToScreen();
    // Set only after the label and window have their new sizes, so the same image point returns to
    // the middle of the view.
    hbar->setValue(int(cx * zoomFactor - hbar->pageStep() * 0.5));
    vbar->setValue(int(cy * zoomFactor - vbar->pageStep() * 0.5));
    refreshReadOut();
}

void DicomViewer::showHeader()
{
    if (!dcms) return;
    // One header window at a time; a later request activates it and shows the current file.
    if (header) {
        header->activateWindow();
    } else {
        const QMargins frame = WindowPlacement::of(this)->frameExtents();
        // The header view gets the total width and height of the viewer's frame borders.
        header =
            new DicomHeaderView(QSize(frame.left() + frame.right(), frame.top() + frame.bottom()));
    }
    header->showFile(dcms[frameFile[currentFrame]]);
}

void DicomViewer::releaseStudy()
{
    // The header window is closed and deleted before the files it shows are freed.
    if (header) {
        if (header->isVisible()) header->close();
        delete header;
        header = nullptr;
    }
    // The renderer lets go of the frame before freeStudy frees the DcmFileFormats.
    renderer->release();
    freeStudy(dcms, framesPerFile, pixelSpacings, fileCount);
    // With dcms null, each action that checks dcms does nothing, and a second release frees
    // nothing.
    dcms = nullptr;
    framesPerFile = nullptr;
    pixelSpacings = nullptr;
    delete[] frameFile;
    frameFile = nullptr;
    delete[] frameInFile;
    frameInFile = nullptr;
    qimage = QImage();
    renderedValid = false;
    // The study's frame-sized blocks would wait for reuse: they go back.
    releaseKeptBlocks();
}

void DicomViewer::closeEvent(QCloseEvent* event)
{
    // The status says no images are shown once the study is gone.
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
    // Any status text other than a read-out clears readOutShown, so refreshReadOut leaves that
    // text alone.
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
    // Scrolls only when the ROI is not wholly in view, and then centres it.
    if (!visible.contains(roiTool.rect(), true)) {
        hbar->setValue(roiTool.centre().x() - hbar->pageStep() / 2);
        vbar->setValue(roiTool.centre().y() - vbar->pageStep() / 2);
    }
}

void DicomViewer::setMeasurement(int id)
{
    if (!dcms) return;
    Measurement kind;
    // Example for the edge MTF button: from NONE or any other kind to MTF_H, then MTF_V, then
    // NONE.
    if (id == kEdgeMtfButtonId)
        kind = mode == MTF_H ? MTF_V : mode == MTF_V ? NONE : MTF_H;
    else if (id == kInPlaneMtfButtonId)
        kind = mode == MXY_H ? MXY_V : mode == MXY_V ? NONE : MXY_H;
    else if (id >= 0 && id < kMeasurementCount)
        kind = id == mode ? NONE : Measurement(id);
    else
        return;  // no such button
    mode = kind;
    // roiTool puts the new kind's ROI at the current zoom.
    roiTool.place(kind, zoomFactor);
    if (kind == SNR || kind == LDA) {
        // These two always start on the study's first frame.
        const int previous = currentFrame;
        currentFrame = 0;
        loadFrame(previous);
    }
    // Each change of kind takes the window from the new ROI, or from the file when there is none.
    autoWindow();
    scrollToRoiIfHidden();
    showModeStatus();
}

void DicomViewer::toggleRoiPosition()
{
    // A null ROI has nothing to mirror.
    if (roiTool.rect().isNull()) {
        showStatus(QStringLiteral("Choose a measurement first!"));
        return;
    }
    // Mirrored within the label's size, that is in zoomed pixels.
    roiTool.mirror(label->size());
    refresh();
    scrollToRoiIfHidden();
    showModeStatus();
}

QRect DicomViewer::imageRoi() const
{
    // The ROI in image pixels for the current kind and zoom; the bounds check and the measurement
    // use it.
    return roiTool.imageRect(mode, zoomFactor);
}

void DicomViewer::measure()
{
    if (!dcms) return;
    if (roiTool.rect().isNull()) {
        showStatus(QStringLiteral("Set a ROI first!"));
        return;
    }
    const Measurement kind = mode;
    MeasurementInput input;
    // The measurement gets the file and its frame within it, not the flat frame number.
    input.file = frameFile[currentFrame];
    input.frame = frameInFile[currentFrame];
    input.roi = imageRoi();
    // Example: with 512 columns, a ROI whose right edge is 512 is refused; 511 is the last column
    // accepted.
    const QRect& area = input.roi;
    // The measurements read the ROI's pixels unchecked.
    if (area.left() < 0 || area.top() < 0 || area.right() < area.left() ||
        area.bottom() < area.top() || area.right() >= columns || area.bottom() >= rows) {
        warn(kind, QStringLiteral("The ROI lies outside the image!"));
        return;
    }

    QList<double> doses;
    // Linearity first asks for the doses; a cancelled dialog ends the measure with no message.
    if (kind == LIN) {
        int accepted;
        {
            // The dialog lives only in this block; it writes the doses and the model through the
            // pointers.
            DosesMuGray dialog(dcms, fileCount, &doses, &input.model);
            accepted = dialog.exec();
        }
        if (accepted != QDialog::Accepted) return;
        input.doses = &doses;
    }
    // The study is lent by pointer; the viewer keeps owning it.
    const LoadedStudy study{dcms, framesPerFile, pixelSpacings, rows, columns, fileCount};
    // Held by unique_ptr, so the list is freed when runMeasurement fails.
    std::unique_ptr<QStringList> resl(new QStringList);
    if (runMeasurement(kind, study, input, resl.get())) {
        emit measuredSignal(kind, resl.release());  // the receiver owns the block from here
        showStatus(QString::fromLatin1(kindTexts(kind).success));
    } else {
        warn(kind, QString::fromLatin1(kindTexts(kind).failure));
    }
}

// ---- Mouse and keyboard ----

void DicomViewer::pan(int dx, int dy)
{
    // Dragging right moves the view left, hence the subtraction; QScrollBar keeps each value
    // within its range.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - dx);
    verticalScrollBar()->setValue(verticalScrollBar()->value() - dy);
    refreshReadOut();
}

void DicomViewer::moveRoi(int dx, int dy)
{
    // Without a ROI or a study nothing moves; a move roiTool refuses redraws nothing.
    if (!roiTool.rect().isValid() || !dcms) return;
    if (!roiTool.move(dx, dy, renderer->shownSize())) return;
    refresh();
    const double ps = pixelSpacings[frameFile[currentFrame]];
    const QPoint c = roiTool.centre();
    // The ROI centre in mm. Example: centre (200, 100) at zoom 0.8 with spacing 0.1 shows (25.00,
    // 12.50).
    showStatus(QStringLiteral("ROI(%1,%2)")
                   .arg(c.x() / zoomFactor * ps, 0, 'f', 2)
                   .arg(c.y() / zoomFactor * ps, 0, 'f', 2));
}

void DicomViewer::adjustWindow(int dx, int dy)
{
    const double w = windowWidth;
    const double m = windowCentre;
    // The range the renderer has seen in the frame bounds the drag.
    const double seenMin = renderer->seenMin();
    const double seenMax = renderer->seenMax();
    const double range = seenMax - seenMin;
    bool changed = false;
    // Inside (1, range] a value moves freely; outside it only back toward it.
    const double w2 = w + 2 * dx;
    // Each mouse pixel changes the width by 2. Example: seen range 0 to 4000 and width 4100: dx 10
    // gives 4120 and is refused, dx -10 gives 4080 and is taken.
    if ((w2 > 1 && w2 <= range) || (w2 < 1 && w2 > w) || (w2 > range && w2 < w)) {
        windowWidth = w2;
        changed = true;
    }
    const double m2 = m + 2 * dy;
    // The centre moves freely strictly between the seen minimum and maximum, and from outside only
    // back toward them.
    if ((m2 > seenMin && m2 < seenMax) || (m2 <= seenMin && m2 > m) || (m2 >= seenMax && m2 < m)) {
        windowCentre = m2;
        changed = true;
    }
    if (changed) refresh();
}

void DicomViewer::stepFrame(bool back)
{
    const int n = back ? currentFrame - 1 : currentFrame + 1;
    // A step past either end does nothing; the frames do not wrap.
    if (n < 0 || n >= totalFrames) return;
    const int previous = currentFrame;
    currentFrame = n;
    loadFrame(previous);
    refresh();
    refreshReadOut();
}

double DicomViewer::rawPixelValue(int column, int row)
{
    // No study, or coordinates outside the frame, give NaN instead of a read.
    if (!dcms || column < 0 || column >= columns || row < 0 || row >= rows) return NAN;
    DcmDataset* data = dcms[frameFile[currentFrame]]->getDataset();
    // Encapsulated (compressed) pixel data has no words to read in place, so it reads as NaN.
    if (DcmXfer(data->getCurrentXfer()).isEncapsulated()) return NAN;
    DcmElement* pixels = nullptr;
    // OFFalse searches only the dataset's top level, not inside sequences.
    if (data->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) return NAN;
    // A word index over stacked frames. Example: frame 2 of a 100 x 200 image, row 10, column 5:
    // (2*100+10)*200+5 = 42005, bytes 84010 and 84011; the whole word must lie within the
    // element's length.
    const unsigned long long index =
        (static_cast<unsigned long long>(frameInFile[currentFrame]) * rows + row) * columns +
        column;
    // One word copied out of the value the study holds in memory; 8-bit
    // data gives a pair of bytes.
    if ((index + 1) * 2 > pixels->getLength()) return NAN;
    Uint16 word = 0;
    // Copies 2 bytes at the byte offset; a failing copy also reads as NaN.
    if (pixels->getPartialValue(&word, Uint32(index * 2), 2).bad()) return NAN;
    return word;
}

// The status read-out of the pixel under the viewport position (lastX, lastY).
void DicomViewer::readOut()
{
    // Viewport position plus scroll offset, divided by the zoom. Example: x 120 and scroll 80 at
    // zoom 0.5 give column 400.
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
    // The mm position is that of the pixel's centre, hence the 0.5; the shown indices are 1-based.
    const double ps = pixelSpacings[frameFile[currentFrame]];
    const QString text = QStringLiteral("%1,%2 (%3,%4) = %5 (%6)")
                             .arg(column + 1)
                             .arg(row + 1)
                             .arg((column + 0.5) * ps, 0, 'f', 2)
                             .arg((row + 0.5) * ps, 0, 'f', 2)
                             .arg(v, 0, 'g', -1)
                             .arg(rescaleSlope * v + rescaleIntercept, 0, 'g', -1);
    // The second value is slope * v + intercept; a NaN v shows as nan in both.
    emit updateStatusSignal(text);
    readOutShown = true;
}

// A read-out on show follows the frame, zoom or scroll under a still mouse.
void DicomViewer::refreshReadOut()
{
    // No read-out during a pan, ROI drag or window drag.
    if (readOutShown && dcms && !panning && !windowing && !draggingRoi) readOut();
}

void DicomViewer::mousePressEvent(QMouseEvent* event)
{
    const QPoint p = event->pos();
    if (event->button() == Qt::LeftButton) {
        const QPoint s(horizontalScrollBar()->value(), verticalScrollBar()->value());
        // The ROI is in label coordinates, so the viewport point is offset by the scroll
        // positions; a press inside it drags the ROI, anywhere else pans.
        if (roiTool.rect().contains(p + s))
            draggingRoi = true;
        else
            panning = true;
    } else if (event->button() == Qt::RightButton) {
        windowing = true;
    }
    // The press point starts the first move's delta.
    lastX = p.x();
    lastY = p.y();
}

void DicomViewer::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // A left release ends whichever of pan or ROI drag the press started.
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
    // With the left button held, the delta pans or moves the ROI, as chosen at the press; a move
    // with no button only updates the read-out.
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
    // Stored in every case, so each move's delta counts from the move before.
    lastX = p.x();
    lastY = p.y();
}

void DicomViewer::wheelEvent(QWheelEvent* event)
{
    // One event is one step, whatever the size of the turn.
    stepFrame(event->angleDelta().y() > 0);
    // The base class is not called, so the wheel never scrolls the view.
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
        // Arrow keys move the ROI by one label pixel, not the view.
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
        // Page Up steps back a frame and Page Down forward, as the wheel does.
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
    // Leaving the window replaces any read-out with the kind's ready text.
    showModeStatus();
}
