#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <memory>
#include <vector>

class DcmFileFormat;
class DicomImage;
class WindowTable;

// The picture of one frame of a loaded study at a display window and a
// zoom, as the viewer's label shows it: DCMTK's 8-bit output of the frame
// through the window (a window table where the file's pixels allow it,
// else DCMTK's rendering of the whole frame), scaled to the zoomed height
// as Qt's fast scaling scales it, with the ROI drawn on it. Needs no window.
class FrameRenderer {
public:
    // rows x columns: the frame size of every file of the study.
    FrameRenderer(int rows, int columns);
    virtual ~FrameRenderer();

    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // Opens frame `frame` (counted within the file) of `file` (not owned,
    // kept until the next load or release) and widens the seen range by
    // its extremes; false when the frame cannot be shown, and it then shows
    // black. What the decode step throws (std::bad_alloc) goes through,
    // with the frame not shown.
    bool loadFrame(DcmFileFormat* file, int frame);
    // Lets go of the file, which is about to be freed: no frame is shown.
    void release();

    bool frameShown() const { return shown; }
    // The lowest and highest modality value of all frames opened so far;
    // 1e9 and -1e9 before the first.
    double seenMin() const { return seenLow; }
    double seenMax() const { return seenHigh; }
    // Whether the frame goes through the window table, not through DCMTK's rendering.
    bool mapsFrameItself() const { return samples != nullptr; }

    // Renders the frame through the window (centre and width in modality values).
    void renderFrame(double centre, double width);
    // The zoom (screen pixels per image pixel) the picture is shown at.
    // Throws std::bad_alloc when the memory to work out the scale cannot be
    // had; the zoom shown before stays.
    void setZoom(double zoom);
    // The zoomed frame: the label's size.
    QSize shownSize() const { return zoomedSize; }

    // The label rectangle `part` as shown, with `roi` (label pixels) drawn
    // in green when it is valid; black where no frame could be shown.
    // Throws std::bad_alloc when the picture cannot be had.
    QImage renderPart(const QRect& part, const QRect& roi) const;

    // DCMTK's window over the frame's smallest to largest value; false
    // (nothing written) when the frame is not shown or not monochrome.
    bool minMaxWindow(double& centre, double& width);
    // DCMTK's window over the value range of `area` (image pixels); false
    // (nothing written) when the frame is not shown or not monochrome. An
    // area that DCMTK refuses (a corner outside the frame) gives the window
    // DCMTK had before, if any.
    bool roiWindow(const QRect& area, double& centre, double& width);

protected:
    // The decode step of loadFrame: takes the frame's samples for the
    // window table, or else opens it through DCMTK, and widens the seen
    // range; true when it can be shown.
    virtual bool decodeFrame();

private:
    bool prepareFast();
    void ensureImage();
    void updateScale(double zoom);

    const int rows;
    const int columns;
    DcmFileFormat* file = nullptr;  // the current frame's file
    int frame = 0;                  // within the file
    bool shown = false;             // the current frame could be decoded
    double seenLow = 1e9;
    double seenHigh = -1e9;

    std::unique_ptr<DicomImage> image;   // the current frame through DCMTK, opened on demand
    std::vector<unsigned char> display;  // rows * columns grey bytes, for frames DCMTK renders

    // The window table of the last file that had one looked for, and the
    // current frame's samples when it goes through that table.
    const DcmFileFormat* tableFile = nullptr;
    std::unique_ptr<WindowTable> table;
    const void* samples = nullptr;  // rows * columns bytes or words, in the file's value

    QSize zoomedSize;               // the zoomed frame
    std::vector<int> sourceColumn;  // per label column, the image column shown
    std::vector<int> sourceRow;     // per label row, the image row shown
};
