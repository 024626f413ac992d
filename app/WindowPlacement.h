#pragma once

#include <QList>
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QVector>

#include <functional>

class QTimer;
class QWidget;

// Where the program puts its top-level windows. Rectangles are in screen
// pixels; a window's frame is its client area with the window manager's
// border and title bar around it, and the area is the screen's available
// area (without panels).

// The side of the tool window that a room lies on; None: the whole area.
enum class RoomSide { Right, Below, Left, Above, None };

// A room for a window's frame beside the tool window.
struct Room {
    QRect rect;  // inside the area
    RoomSide side;
};

// The room right of, below, left of and above the frame `tool` inside `area`
// whose client part (the room less `frame`) gives the largest `value` (the
// first of equals; rooms with no client part are left out); the whole area
// when there is no room beside the tool window at all.
Room roomBeside(const QRect& area, const QRect& tool, const QMargins& frame,
                const std::function<double(const QSize&)>& value);
// The part of `room` left for the client area inside a frame of `frame`.
QSize clientRoom(const QRect& room, const QMargins& frame);
// The top-left corner of a frame of `size` in `room`, against the tool
// window: at the room's right end left of it, at its bottom above it.
QPoint cornerInRoom(const Room& room, const QSize& size);

// The top-left corner of a frame of `size` inside `area` that overlaps none
// of `clear` (not empty): below, right of, above or left of each of them in
// turn, along its left or top edge. Where there is no such place, the
// area's corner farthest from the first of them, never above or left of the
// area.
QPoint freePlace(const QRect& area, const QSize& size, const QList<QRect>& clear);

// The top-left corner that keeps the frame `frame` left of and above the
// far edges of `area`, and never left of or above its origin, so that the
// title bar stays on screen.
QPoint cornerKeptInside(const QRect& frame, const QRect& area);

// The extents of a shown window's frame as the window system reports them
// now; null while it has reported none (or the window is not shown).
// QWidget::frameGeometry() keeps the first extents it was given until the
// window is moved, which a window manager still framing the window may
// have reported wrongly.
QMargins reportedFrameOf(const QWidget* window);
// The frame of a top-level window as the program knows it: its client area
// with the frame's extents counted, as its WindowPlacement counts them when
// it has one (estimated while the window manager has reported none), else as
// reported.
QRect knownFrameOf(const QWidget* window);

// Places a top-level window, its owner, by its frame. The window is placed
// by its client area only: a frame position (QWidget::move on a shown
// window, QWindow::setFramePosition) is told to the window manager through
// the window's gravity hint, which every client-area request turns back; a
// window manager that reads the hint while it frames the window and misses
// the change that follows (fluxbox) takes a frame position for the
// client's, and the title bar ends above the screen.
class WindowPlacement : public QObject {
    Q_OBJECT

public:
    // The placement of `window`: the one it owns, or a new one made its child.
    static WindowPlacement* of(QWidget* window);

    // The placement of `window` (a top-level window), which owns it.
    explicit WindowPlacement(QWidget* window);

    // The extents of the frame to count on while the window manager has
    // reported none (another window's of the program); none by default.
    void setFrameEstimate(const QMargins& margins);
    // The frame's extents as reported, or else as estimated.
    QMargins frameExtents() const;
    // The window's frame: its client area with frameExtents() counted.
    QRect frame() const;

    // Puts the frame's top-left corner at corner, with the frame's extents
    // counted. Once the frame is reported, or if it changes, within a few
    // seconds, a window that has not been moved since is placed again with
    // the reported extents.
    void place(const QPoint& corner);
    // True while the window stands where it was last placed: false before
    // its first placement and once it has been moved elsewhere (by the user).
    bool standsWherePlaced() const;

protected:
    // The extents of the frame around the client area as the window manager
    // has reported them; null while it has reported none (tests report late
    // or wrongly).
    virtual QMargins reportedFrame() const;

private:
    void checkReportedFrame();

    QWidget* window;
    QMargins estimate;
    // The last placement: the corner asked for and the frame extents
    // counted; the client positions asked for since the frame watch started.
    QPoint placedCorner;
    QMargins placedWith;
    QVector<QPoint> placedClients;
    QTimer* watch;   // child; runs checkReportedFrame after a placement
    int checks = 0;  // since the watch started
};
