#include "WindowPlacement.h"

#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// How long a placed window waits for its frame to be reported (or to change)
// before its place is left as it is: kWatchChecks checks kWatchMs apart.
constexpr int kWatchMs = 50;
constexpr int kWatchChecks = 60;

}  // namespace

QSize clientRoom(const QRect& room, const QMargins& frame)
{
    return room.marginsRemoved(frame).size();
}

Room roomBeside(const QRect& area, const QRect& tool, const QMargins& frame,
                const std::function<double(const QSize&)>& value)
{
    // Beside the tool window, not the whole area: on a screen barely wider
    // than the tool window, a window fitted to the whole area has room on
    // no side of it.
    const Room sides[] = {
        {QRect(QPoint(tool.right() + 1, area.top()), area.bottomRight()), RoomSide::Right},
        {QRect(QPoint(area.left(), tool.bottom() + 1), area.bottomRight()), RoomSide::Below},
        {QRect(area.topLeft(), QPoint(tool.left() - 1, area.bottom())), RoomSide::Left},
        {QRect(area.topLeft(), QPoint(area.right(), tool.top() - 1)), RoomSide::Above},
    };
    Room best{area, RoomSide::None};
    double bestValue = 0;
    for (const Room& side : sides) {
        const QRect room = side.rect.intersected(area);
        const QSize client = clientRoom(room, frame);
        if (client.isEmpty()) continue;
        const double v = value(client);
        if (best.side == RoomSide::None || v > bestValue) {
            best = {room, side.side};
            bestValue = v;
        }
    }
    return best;
}

QPoint cornerInRoom(const Room& room, const QSize& size)
{
    QPoint corner = room.rect.topLeft();
    if (room.side == RoomSide::Left) corner.setX(room.rect.right() + 1 - size.width());
    if (room.side == RoomSide::Above) corner.setY(room.rect.bottom() + 1 - size.height());
    return corner;
}

QPoint freePlace(const QRect& area, const QSize& size, const QList<QRect>& clear)
{
    for (const QRect& r : clear) {
        const QPoint sides[] = {
            QPoint(r.left(), r.bottom() + 1),
            QPoint(r.right() + 1, r.top()),
            QPoint(r.left(), r.top() - size.height()),
            QPoint(r.left() - size.width(), r.top()),
        };
        for (const QPoint& corner : sides) {
            const QRect place(corner, size);
            if (area.contains(place) &&
                std::none_of(clear.begin(), clear.end(),
                             [&place](const QRect& c) { return c.intersects(place); }))
                return corner;
        }
    }
    const QPoint centre = clear.first().center();
    const int x = centre.x() < area.center().x() ? area.right() + 1 - size.width() : area.left();
    const int y = centre.y() < area.center().y() ? area.bottom() + 1 - size.height() : area.top();
    return QPoint(std::max(x, area.left()), std::max(y, area.top()));
}

QPoint cornerKeptInside(const QRect& frame, const QRect& area)
{
    int x = frame.x();
    if (x + frame.width() > area.x() + area.width()) x = area.x() + area.width() - frame.width();
    int y = frame.y();
    if (y + frame.height() > area.y() + area.height())
        y = area.y() + area.height() - frame.height();
    return QPoint(std::max(x, area.x()), std::max(y, area.y()));
}

QMargins reportedFrameOf(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

QRect knownFrameOf(const QWidget* window)
{
    const auto* placement =
        window->findChild<const WindowPlacement*>(QString(), Qt::FindDirectChildrenOnly);
    return placement ? placement->frame()
                     : window->geometry().marginsAdded(reportedFrameOf(window));
}

WindowPlacement* WindowPlacement::of(QWidget* window)
{
    if (auto* placement =
            window->findChild<WindowPlacement*>(QString(), Qt::FindDirectChildrenOnly))
        return placement;
    return new WindowPlacement(window);
}

WindowPlacement::WindowPlacement(QWidget* window)
    : QObject(window), window(window), watch(new QTimer(this))
{
    watch->setInterval(kWatchMs);
    connect(watch, &QTimer::timeout, this, &WindowPlacement::checkReportedFrame);
}

void WindowPlacement::setFrameEstimate(const QMargins& margins)
{
    estimate = margins;
}

QMargins WindowPlacement::frameExtents() const
{
    const QMargins reported = reportedFrame();
    return reported.isNull() ? estimate : reported;
}

QRect WindowPlacement::frame() const
{
    return window->geometry().marginsAdded(frameExtents());
}

QMargins WindowPlacement::reportedFrame() const
{
    return reportedFrameOf(window);
}

void WindowPlacement::place(const QPoint& corner)
{
    placedCorner = corner;
    placedWith = frameExtents();
    const QPoint client = corner + QPoint(placedWith.left(), placedWith.top());
    // Until the frame is reported, its extents are estimated; it is put
    // right when they are, or if they change, unless it has been moved. The
    // window manager may still answer an earlier placement of this round
    // afterwards: only a place not asked for in it is a move.
    if (!watch->isActive()) {
        placedClients.clear();
        checks = 0;
        watch->start();
    }
    placedClients.append(client);
    window->setGeometry(QRect(client, window->size()));
}

bool WindowPlacement::standsWherePlaced() const
{
    return placedClients.contains(window->geometry().topLeft());
}

void WindowPlacement::checkReportedFrame()
{
    if (!standsWherePlaced() || ++checks >= kWatchChecks) {
        watch->stop();
        return;
    }
    if (frameExtents() != placedWith) place(placedCorner);
}
