#pragma once

#include <QImage>
#include <QRect>
#include <QScrollArea>
#include <QSize>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>

#include "Measurement.h"
#include "RoiTool.h"

// The ids of the main window's kind buttons: a kind's own value, except
// for the two buttons that each cycle a pair of kinds (horizontal,
// vertical, none).
constexpr int kEdgeMtfButtonId = 23;     // MTF_H, MTF_V
constexpr int kInPlaneMtfButtonId = 89;  // MXY_H, MXY_V
static_assert(kEdgeMtfButtonId >= kMeasurementCount && kInPlaneMtfButtonId >= kMeasurementCount,
              "a cycling button's id must not be the value of a kind");

// The id of the button that selects kind; 0 for NONE, which has no button.
constexpr int kindButtonId(Measurement kind)
{
    switch (kind) {
        case MTF_H:
        case MTF_V:
            return kEdgeMtfButtonId;
        case MXY_H:
        case MXY_V:
            return kInPlaneMtfButtonId;
        case LIN:
        case NPS:
        case SNR:
        case REP:
        case LDA:
        case ZRE:
            return kind;
        case NONE:
            break;
    }
    return 0;
}

// The zoom that fits an image of rows x columns into room (pixels): the
// largest power of 0.8, at most 1, at which the image is smaller than room
// both ways; 1 for an empty room.
double fittedZoom(int rows, int columns, const QSize& room);

class DcmFileFormat;
class DicomHeaderView;
class FrameRenderer;
class QCloseEvent;
class QEvent;
class QKeyEvent;
class QLabel;
class QMouseEvent;
class QPaintEvent;
class QWheelEvent;

// The top-level window that shows a loaded study frame by frame, with a
// display window, zoom, the ROI of the selected measurement kind and the
// measure action. It takes over the study at construction: the arrays and
// every DcmFileFormat are freed when the window is closed. The picture
// comes from a FrameRenderer, the ROI is a RoiTool's, a measurement runs
// through runMeasurement; the viewer handles the events and holds the
// state they change.
class DicomViewer : public QScrollArea {
    Q_OBJECT

public:
    // The loader's result: dcms and the two arrays of fileCount elements
    // (array new), each DcmFileFormat allocated singly; pixel spacings in mm.
    DicomViewer(DcmFileFormat** dcms, int* framesPerFile, double* pixelSpacings, int rows,
                int columns, int fileCount);
    ~DicomViewer() override;

    DicomViewer(const DicomViewer&) = delete;
    DicomViewer& operator=(const DicomViewer&) = delete;

    // Fit, middle frame, window from the file, no kind selected (also R).
    void resetView();
    // Opens or activates the header window on the current file (also H, I).
    void showHeader();

    // A kind button's id (kindButtonId): kEdgeMtfButtonId and
    // kInPlaneMtfButtonId cycle horizontal, vertical, none; the others
    // toggle their kind.
    void setMeasurement(int id);
    // One step of the ROI mirror cycle about the image centre.
    void toggleRoiPosition();
    // Runs the selected kind's measurement on the ROI (also M).
    void measure();
    // Emits the ready text of the selected kind.
    void showModeStatus();

    // Opens frame currentFrame; previous is the frame shown before, or -1.
    void loadFrame(int previous);
    // Renders the current frame through the window, redraws the ROI and the title.
    void refresh();
    // Window from the ROI when there is one, else from the file (also W).
    void autoWindow();
    // One zoom step in (x 1.25) or out (x 0.8), within 0.1 .. 2.5.
    void zoom(bool in);
    void fitWindowToScreen();

    // Mouse and keyboard operations.
    void pan(int dx, int dy);
    void moveRoi(int dx, int dy);  // label pixels
    void adjustWindow(int dx, int dy);
    void stepFrame(bool back);
    // Stored value of a pixel of the current frame; NaN when the pixel
    // data cannot be had as 16-bit words or the pixel is not in the frame.
    double rawPixelValue(int column, int row);

    // The room, frame excluded, that resetView fits the image into (the
    // main window gives the room beside itself); an empty size (the
    // default) means the available area.
    void setFitRoom(const QSize& room);

signals:
    void updateStatusSignal(QString txt);
    // On success only; the receiver takes ownership of resl.
    void measuredSignal(Measurement m, QStringList* resl);

protected:
    // The screen area the viewer keeps its frame in: the available area of
    // its screen (a test gives one of its own).
    virtual QRect availableArea() const;

    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class TestDicomViewer;  // the GUI tests inspect the state
    friend class MainWindowTest;

    void buildFrameIndex();
    QRect visiblePart() const;
    void paintLabel(QPaintEvent* event);
    void readOut();
    void refreshReadOut();
    void showStatus(const QString& text);
    void warnFailure(const std::exception& e);
    void renderFrame();
    void drawRoi();
    void updateTitle();
    void windowFromFile();
    QSize availableSize() const;
    QRect imageRoi() const;
    void scrollToRoiIfHidden();
    void releaseStudy();

    DcmFileFormat** dcms;
    int* framesPerFile;
    double* pixelSpacings;
    int rows;
    int columns;
    int fileCount;
    int* frameFile;
    int* frameInFile;
    int totalFrames;
    int currentFrame;
    double rescaleSlope;
    double rescaleIntercept;
    double windowWidth;
    double windowCentre;
    double zoomFactor;
    double kvp;                               // kV, NaN when the file has none
    double mas;                               // mAs, NaN when the file has none
    std::unique_ptr<FrameRenderer> renderer;  // the current frame as shown
    QImage qimage;                            // the rendered part of the label (RGB32, ROI drawn)
    QRect renderedPart;                       // label rectangle that qimage holds
    bool renderedValid;
    QLabel* label;
    Measurement mode;
    RoiTool roiTool;
    int lastX;
    int lastY;
    bool panning;
    bool windowing;
    bool draggingRoi;
    DicomHeaderView* header;

    QSize fitRoom;
    bool readOutShown;  // the last status text is a pixel read-out
};
