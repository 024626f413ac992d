#include "DicomViewer.h"

#include <QCloseEvent>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <cmath>

DicomViewer::DicomViewer(DcmFileFormat** dcms, int* framesPerFile, double* pixelSpacings,
                         int rows, int columns, int fileCount)
    : QScrollArea(nullptr), dcms(dcms), framesPerFile(framesPerFile),
      pixelSpacings(pixelSpacings), rows(rows), columns(columns), fileCount(fileCount),
      frameFile(nullptr), frameInFile(nullptr), totalFrames(0), currentFrame(0), seenMin(1e9),
      seenMax(-1e9), rescaleSlope(1), rescaleIntercept(0), windowWidth(NAN), windowCentre(NAN),
      zoomFactor(1), kvp(NAN), mas(NAN), image(nullptr), display(nullptr), qimage(nullptr),
      pixmap(nullptr), label(nullptr), mode(NONE), roi(), lastX(0), lastY(0), panning(false),
      windowing(false), draggingRoi(false), roiToggleState(0), header(nullptr)
{
}

DicomViewer::~DicomViewer() {}

void DicomViewer::resetView() {}
void DicomViewer::showHeader() {}
void DicomViewer::setMeasurement(int) {}
void DicomViewer::toggleRoiPosition() {}
void DicomViewer::measure() {}
void DicomViewer::showModeStatus() {}
void DicomViewer::loadFrame(int) {}
void DicomViewer::refresh() {}
void DicomViewer::autoWindow() {}
void DicomViewer::zoom(bool) {}
void DicomViewer::fitWindowToScreen() {}
void DicomViewer::pan(int, int) {}
void DicomViewer::moveRoi(int, int) {}
void DicomViewer::adjustWindow(int, int) {}
void DicomViewer::stepFrame(bool) {}
double DicomViewer::rawPixelValue(int, int) { return NAN; }
void DicomViewer::setAvailableArea(const QSize& area) { availableOverride = area; }
void DicomViewer::mousePressEvent(QMouseEvent*) {}
void DicomViewer::mouseReleaseEvent(QMouseEvent*) {}
void DicomViewer::mouseMoveEvent(QMouseEvent*) {}
void DicomViewer::wheelEvent(QWheelEvent*) {}
void DicomViewer::keyPressEvent(QKeyEvent*) {}
void DicomViewer::leaveEvent(QEvent*) {}
void DicomViewer::closeEvent(QCloseEvent* event) { event->accept(); }
void DicomViewer::buildFrameIndex() {}
void DicomViewer::initDefaultRois() {}
void DicomViewer::renderFrame() {}
void DicomViewer::drawRoi() {}
void DicomViewer::updateTitle() {}
void DicomViewer::windowFromFile() {}
QSize DicomViewer::availableSize() const { return availableOverride; }
bool DicomViewer::roiIsNull() const { return roi.isNull(); }
void DicomViewer::scrollToRoiIfHidden() {}
void DicomViewer::releaseStudy() {}
