#include <QWidget>
#include <QtTest>

#include "TestPlacement.h"
#include "WindowPlacement.h"

Q_DECLARE_METATYPE(QMargins)

class TestWindowPlacement : public QObject {
    Q_OBJECT

private slots:
    void placedByTheClientArea_data();
    void placedByTheClientArea();
    void knownFrameCountsTheExtentsOfThePlacement();
};

void TestWindowPlacement::placedByTheClientArea_data()
{
    QTest::addColumn<QMargins>("estimate");  // the tool window's frame
    QTest::addColumn<QMargins>("first");     // reported when placed; null: not yet
    QTest::addColumn<QMargins>("later");     // reported afterwards; null: never
    QTest::addColumn<QString>("meanwhile");  // "moved", "late answer" or nothing
    QTest::addColumn<QPoint>("offset");      // of the client from the frame's corner, at the end
    const QMargins none;
    const QMargins tool(1, 20, 1, 4);
    QTest::newRow("reported before placing: its extents")
        << none << tool << tool << "" << QPoint(1, 20);
    QTest::newRow("never reported: the estimate") << tool << none << none << "" << QPoint(1, 20);
    QTest::newRow("reported late as estimated") << tool << none << tool << "" << QPoint(1, 20);
    QTest::newRow("reported late unlike the estimate: placed again")
        << tool << none << QMargins(4, 30, 4, 6) << "" << QPoint(4, 30);
    // The client area stood at the frame's corner, the title bar above it.
    QTest::newRow("reported late with no estimate: placed again")
        << none << none << tool << "" << QPoint(1, 20);
    QTest::newRow("reported wrongly, then rightly: the last report")
        << none << QMargins(0, 0, 3, 3) << tool << "" << QPoint(1, 20);
    QTest::newRow("moved before the report: left where moved")
        << none << none << tool << "moved" << QPoint();
    // The window manager answers an earlier placement after the last one.
    QTest::newRow("an earlier place answered late: no move")
        << none << none << tool << "late answer" << QPoint(1, 20);
}

// The frame's corner is reached by placing the client area with the frame
// counted (a frame position asked for while the window manager framed the
// window put the client area there, title bar above the screen), whether
// the frame is reported before, late, wrongly or never; a window moved
// meanwhile is left where it was moved.
void TestWindowPlacement::placedByTheClientArea()
{
    QFETCH(QMargins, estimate);
    QFETCH(QMargins, first);
    QFETCH(QMargins, later);
    QFETCH(QString, meanwhile);
    QFETCH(QPoint, offset);
    QWidget window;
    window.resize(120, 90);
    auto* placement = new TestPlacement(&window);
    QCOMPARE(WindowPlacement::of(&window), placement);
    placement->reported = first;
    placement->setFrameEstimate(estimate);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!placement->standsWherePlaced());

    const QPoint corner(100, 50);
    const QPoint earlier(300, 200);
    if (meanwhile == "late answer") placement->place(earlier);
    placement->place(corner);
    const QMargins counted = first.isNull() ? estimate : first;
    QCOMPARE(window.geometry().topLeft(), corner + QPoint(counted.left(), counted.top()));
    QVERIFY(placement->standsWherePlaced());

    QPoint end = corner + offset;
    if (meanwhile == "moved") {
        end = QPoint(400, 300);
        window.setGeometry(QRect(end, window.size()));
    } else if (meanwhile == "late answer") {
        window.setGeometry(QRect(earlier + QPoint(estimate.left(), estimate.top()), window.size()));
    }
    placement->reported = later;
    QTRY_COMPARE(window.geometry().topLeft(), end);
    // Settled: a few more checks leave it there.
    QTest::qWait(200);
    QCOMPARE(window.geometry().topLeft(), end);
    QCOMPARE(placement->standsWherePlaced(), meanwhile != "moved");
}

// Another window keeps clear of a placed window by the frame counted in its
// placement, estimated while none is reported; frameGeometry() then has no
// frame, or a stale one.
void TestWindowPlacement::knownFrameCountsTheExtentsOfThePlacement()
{
    QWidget placed;
    placed.resize(200, 100);
    auto* placement = new TestPlacement(&placed);
    placement->setFrameEstimate(QMargins(2, 25, 2, 3));
    placement->place(QPoint(10, 40));
    QCOMPARE(knownFrameOf(&placed), QRect(10, 40, 204, 128));
    placed.show();
    QVERIFY(QTest::qWaitForWindowExposed(&placed));
    QCOMPARE(knownFrameOf(&placed), QRect(10, 40, 204, 128));
    placement->reported = QMargins(4, 30, 4, 5);
    QCOMPARE(knownFrameOf(&placed), QRect(8, 35, 208, 135));

    // Without a placement: as the platform reports it.
    QWidget other;
    other.setGeometry(300, 200, 50, 40);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QCOMPARE(knownFrameOf(&other), other.geometry().marginsAdded(reportedFrameOf(&other)));
}

QTEST_MAIN(TestWindowPlacement)
#include "tst_windowplacement.moc"
