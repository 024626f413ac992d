#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "ModalBoxes.h"
#include "ResultsManager.h"

namespace {

// Answers the save dialog with a fixed path and remembers where it opened;
// placed in `area` when it is set, else in the test screen's.
class TestManager : public ResultsManager {
public:
    QString answer;
    QStringList startDirs;
    QRect area;

protected:
    QString chooseExportFile(const QString& startDir) override
    {
        startDirs << startDir;
        return answer;
    }
    QRect availableArea() const override
    {
        return area.isNull() ? ResultsManager::availableArea() : area;
    }
};

// Shows `window` with its frame at `frame` (the offscreen platform frames
// windows too); a null frame leaves it hidden. False when it does not get
// there.
bool showFramedAt(QWidget& window, const QRect& frame)
{
    if (frame.isNull()) return true;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    const QRect f = window.frameGeometry();
    const QRect g = window.geometry();
    window.setGeometry(frame.marginsRemoved(QMargins(
        g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom())));
    return QTest::qWaitFor([&] { return window.frameGeometry() == frame; }, 2000);
}
// A block of `count` two-field lines: "<name>0;a;", "<name>1;b;", ... and
// the closing line ";;".
QStringList* block(const QString& name, int count)
{
    QStringList* lines = new QStringList;
    for (int i = 0; i < count - 1; ++i)
        *lines << QString("%1%2;%3;").arg(name).arg(i).arg(QChar('a' + i));
    *lines << ";;";
    return lines;
}

// The tool window framed at the top left of a 1366 x 768 area, the viewer
// framed at `viewerFrame`, and the first result shown clear of both. False
// when a window does not get there.
bool firstResultBeside(TestManager& m, QWidget& toolWindow, QWidget& viewerWindow,
                       const QRect& viewerFrame)
{
    if (!showFramedAt(toolWindow, QRect(0, 0, 656, 82)) || !showFramedAt(viewerWindow, viewerFrame))
        return false;
    m.area = QRect(0, 0, 1366, 768);
    m.setWindowsToKeepClear({&toolWindow, &viewerWindow});
    m.addResultSlot(NPS, block("N", 2));
    return QTest::qWaitForWindowExposed(&m);
}

// An SDNR or local dense area block: title, header, one data row, closing.
QStringList* seriesBlock(const QString& title, int value)
{
    return new QStringList{title + ";;", "Mean;SD;", QString("%1;1;").arg(value), ";;"};
}

// While it lives, the calling thread passes permission checks as its
// owner's permission bits say, even as root: it drops CAP_DAC_OVERRIDE
// from the thread's effective capabilities and restores them at the end.
class PermissionBitsApply {
public:
    PermissionBitsApply()
    {
        if (syscall(SYS_capget, &header, saved) != 0) return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        changed = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~PermissionBitsApply()
    {
        if (changed) syscall(SYS_capset, &header, saved);
    }

private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    bool changed = false;
};

// Gives a folder back its write permission at the end of the scope, so the
// temporary directory can be removed.
struct WritableAgain {
    QString path;
    ~WritableAgain() { chmod(QFile::encodeName(path).constData(), 0755); }
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

}  // namespace

class TestResultsManager : public QObject {
    Q_OBJECT

private:
    QListWidget* list(ResultsManager& m) { return m.findChild<QListWidget*>(); }
    QCheckBox* row(ResultsManager& m, int r)
    {
        return qobject_cast<QCheckBox*>(list(m)->itemWidget(list(m)->item(r)));
    }
    QCheckBox* root(ResultsManager& m)
    {
        for (QCheckBox* box : m.findChildren<QCheckBox*>())
            if (box->text() == "Measurements") return box;
        return nullptr;
    }
    QPushButton* button(ResultsManager& m, const QString& text)
    {
        for (QPushButton* b : m.findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // Exports every ticked entry into a fresh file and returns its bytes.
    QByteArray exportText(TestManager& m)
    {
        m.answer = dir.filePath(QString("export%1.csv").arg(++exports));
        button(m, "export")->click();
        return readAll(m.answer);
    }
    // After a removal: the model back at its start values with one status
    // text, or the model the test set (2, 3.5, 0.25) kept without a word.
    static void checkCalibration(bool reset, const QSignalSpy& status)
    {
        if (reset) {
            QCOMPARE(linearModel, 0);
            QCOMPARE(linearC0, 1.0);
            QCOMPARE(linearC1, 0.0);
            QCOMPARE(status.count(), 1);
            QCOMPARE(status.at(0).at(0).toString(), QString("Pixel value calibration is removed"));
        } else {
            QCOMPARE(linearModel, 2);
            QCOMPARE(linearC0, 3.5);
            QCOMPARE(linearC1, 0.25);
            QCOMPARE(status.count(), 0);
        }
    }
    void removeTicked(ResultsManager& m, QMessageBox::StandardButton answer = QMessageBox::Yes)
    {
        ModalBoxes boxes(answer);
        button(m, "remove")->click();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].title, QString("Remove"));
        QCOMPARE(boxes.boxes[0].text, QString("Would you like to remove the selected?"));
    }

    // The scroll bar and the rows shown agree: every row's box stands where
    // the bar's value puts it (the value counts rows or pixels, as the list
    // scrolls), and the bar is at its end exactly when the last row shows
    // whole.
    void checkBarAgreesWithRows(ResultsManager& m)
    {
        QListWidget* l = list(m);
        const QScrollBar* bar = l->verticalScrollBar();
        QVERIFY(l->count() > 1);
        QVERIFY(bar->minimum() <= bar->value() && bar->value() <= bar->maximum());
        const int h = row(m, 0)->height();
        QVERIFY(h > 0);
        const bool perItem = l->verticalScrollMode() == QAbstractItemView::ScrollPerItem;
        const int offset = perItem ? bar->value() * h : bar->value();
        for (int r = 0; r < l->count(); ++r) QCOMPARE(row(m, r)->y(), r * h - offset);
        const bool lastWhole =
            row(m, l->count() - 1)->geometry().bottom() < l->viewport()->height();
        QCOMPARE(bar->value() == bar->maximum(), lastWhole);
    }

    QTemporaryDir dir;
    int exports = 0;
    // The export tests expect ";"; the model the tests set is put back.
    fixture::MeasurementStateGuard state{";"};

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void init() { resetLinearModel(); }

    void constructionLeavesTheWindowHiddenAndEmpty()
    {
        TestManager m;
        QVERIFY(!m.isVisible());
        QCOMPARE(m.windowTitle(), QString("Results"));
        QCOMPARE(list(m)->count(), 0);
        QCOMPARE(root(m)->checkState(), Qt::Unchecked);
        QVERIFY(root(m)->isTristate());
        QVERIFY(!button(m, "remove")->isEnabled());
        QVERIFY(!button(m, "export")->isEnabled());
        QVERIFY(button(m, "export")->isDefault());
    }

    void labelsNameTheKind_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("linearization") << int(LIN) << "  Lin";
        QTest::newRow("edge MTF horizontal") << int(MTF_H) << "  MTF(H)";
        QTest::newRow("edge MTF vertical") << int(MTF_V) << "  MTF(V)";
        QTest::newRow("NPS") << int(NPS) << "  NPS";
        QTest::newRow("SDNR") << int(SNR) << "  SDNR";
        QTest::newRow("reproducibility") << int(REP) << "  Reprod";
        QTest::newRow("local dense area") << int(LDA) << "  LDA";
        QTest::newRow("in-plane MTF horizontal") << int(MXY_H) << "  MTFxy(H)";
        QTest::newRow("in-plane MTF vertical") << int(MXY_V) << "  MTFxy(V)";
        QTest::newRow("Z-resolution") << int(ZRE) << "  Z-Res";
    }
    void labelsNameTheKind()
    {
        QFETCH(int, kind);
        QFETCH(QString, suffix);
        TestManager m;
        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        m.addResultSlot(Measurement(kind), block("x", 3));
        QCOMPARE(list(m)->count(), 1);
        const QString label = row(m, 0)->text();
        QVERIFY2(
            QRegularExpression("^\\d\\d:\\d\\d:\\d\\d" + QRegularExpression::escape(suffix) + "$")
                .match(label)
                .hasMatch(),
            qPrintable(label));
        QVERIFY(row(m, 0)->isChecked());
        QVERIFY(m.isVisible());
        QCOMPARE(root(m)->checkState(), Qt::Checked);
        QVERIFY(button(m, "remove")->isEnabled());
        QVERIFY(button(m, "export")->isEnabled());
        if (kind == LIN) {
            QCOMPARE(status.count(), 1);
            QCOMPARE(status.at(0).at(0).toString(), QString("Pixel value was calibrated"));
        } else {
            QCOMPARE(status.count(), 0);
        }
    }

    void threeSdnrResultsFormOneTable()
    {
        TestManager m;
        m.addResultSlot(SNR, seriesBlock("SDNR", 1));
        m.addResultSlot(SNR, seriesBlock("SDNR", 2));
        m.addResultSlot(SNR, seriesBlock("SDNR", 3));
        QCOMPARE(list(m)->count(), 1);
        QVERIFY(row(m, 0)->text().endsWith("  SDNR"));
        QCOMPARE(exportText(m), QByteArray("SDNR;;;\nMean;SD;;\n1;1;;\n2;1;;\n3;1;;\n;;;\n"));
    }

    void seriesMerge_data()
    {
        QTest::addColumn<QList<int>>("kinds");
        QTest::addColumn<int>("rows");
        QTest::newRow("SDNR, NPS, SDNR") << QList<int>{SNR, NPS, SNR} << 3;
        QTest::newRow("SDNR, LDA, SDNR") << QList<int>{SNR, LDA, SNR} << 3;
        QTest::newRow("LDA, LDA, LDA") << QList<int>{LDA, LDA, LDA} << 1;
        QTest::newRow("LDA, SDNR, SDNR, LDA") << QList<int>{LDA, SNR, SNR, LDA} << 3;
    }
    void seriesMerge()
    {
        QFETCH(QList<int>, kinds);
        QFETCH(int, rows);
        TestManager m;
        for (int kind : kinds) m.addResultSlot(Measurement(kind), seriesBlock("T", kind));
        QCOMPARE(list(m)->count(), rows);
    }

    void theListShowsTheNewestEntry_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("rows");
        QTest::newRow("new entry") << int(NPS) << 22;
        QTest::newRow("SDNR merged into the last entry") << int(SNR) << 21;
    }
    // After a dozen results the newest entry was added below the visible
    // part of the list; the list now shows the entry just added or merged
    // into, also when the user had scrolled up.
    void theListShowsTheNewestEntry()
    {
        QFETCH(int, kind);
        QFETCH(int, rows);
        TestManager m;
        for (int k = 0; k < 20; ++k) m.addResultSlot(NPS, block("N", 2));
        m.addResultSlot(SNR, seriesBlock("SDNR", 1));
        list(m)->scrollToTop();
        QVERIFY(!list(m)->viewport()->rect().contains(list(m)->visualItemRect(list(m)->item(20))));

        m.addResultSlot(Measurement(kind), seriesBlock("T", 2));
        QCOMPARE(list(m)->count(), rows);
        QCOMPARE(list(m)->currentRow(), rows - 1);
        QVERIFY(
            list(m)->viewport()->rect().contains(list(m)->visualItemRect(list(m)->currentItem())));
    }

    void theScrollBarAgreesWithTheRows_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("atEnd");
        QTest::newRow("20 results") << "" << 20 << true;
        QTest::newRow("SDNR merged into the last entry") << "merge" << 21 << true;
        QTest::newRow("newest 5 removed") << "remove newest" << 15 << true;
        QTest::newRow("oldest 15 removed") << "remove oldest" << 5 << true;
        QTest::newRow("window made taller") << "taller" << 20 << true;
        // The top row stays: the newest rows go out of view.
        QTest::newRow("window made shorter") << "shorter" << 20 << false;
        QTest::newRow("wheel one notch down from the top") << "wheel down" << 20 << false;
        QTest::newRow("wheel one notch up from the end") << "wheel up" << 20 << false;
    }
    // With 14 results and more the bar seemed to run against the rows. Its
    // value and the rows shown agree after each change, and a wheel notch
    // moves the list by whole rows.
    void theScrollBarAgreesWithTheRows()
    {
        QFETCH(QString, action);
        QFETCH(int, rows);
        QFETCH(bool, atEnd);
        TestManager m;
        for (int k = 0; k < 20; ++k) m.addResultSlot(k == 19 ? SNR : REP, seriesBlock("T", k));
        QVERIFY(QTest::qWaitForWindowExposed(&m));
        QListWidget* l = list(m);
        QScrollBar* bar = l->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        const int lines = QApplication::wheelScrollLines();
        auto wheel = [&](int angle) {
            const QPointF at(l->viewport()->rect().center());
            QWheelEvent event(at, QPointF(l->viewport()->mapToGlobal(at.toPoint())), QPoint(),
                              QPoint(0, angle), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                              false);
            QApplication::sendEvent(l->viewport(), &event);
        };
        int shownFirst = -1;  // the row a wheel notch brings to the top

        if (action == "merge") {
            m.addResultSlot(SNR, seriesBlock("T", 20));
            m.addResultSlot(NPS, block("N", 2));
        } else if (action.startsWith("remove")) {
            for (int r = 0; r < 20; ++r)
                row(m, r)->setChecked(action == "remove newest" ? r >= 15 : r < 15);
            removeTicked(m);
        } else if (action == "taller" || action == "shorter") {
            const int before = l->viewport()->height();
            m.resize(m.width(), m.height() + (action == "taller" ? 60 : -60));
            QTRY_VERIFY(l->viewport()->height() != before);
        } else if (action == "wheel down") {
            l->scrollToTop();
            wheel(-120);
            shownFirst = lines;
        } else if (action == "wheel up") {
            wheel(120);
            shownFirst = l->count() - 1 - lines;
            while (row(m, shownFirst)->y() > 0) --shownFirst;
        }
        QCoreApplication::processEvents();

        QCOMPARE(l->count(), rows);
        QCOMPARE(bar->value() == bar->maximum(), atEnd);
        checkBarAgreesWithRows(m);
        if (QTest::currentTestFailed()) return;
        if (action == "wheel down") QCOMPARE(row(m, shownFirst)->y(), 0);
        if (action == "wheel up") {
            // One notch up from the end: the rows shown start `lines` rows higher.
            l->scrollToBottom();
            int endFirst = 0;
            while (row(m, endFirst)->y() < 0) ++endFirst;
            wheel(120);
            QCOMPARE(row(m, endFirst - lines)->y(), 0);
            checkBarAgreesWithRows(m);
        }
    }

    // The handle reads as the handle: darker than the rest of its groove.
    // Drawn lighter (as Fusion draws it), the handle of a list that shows
    // most of its rows filled most of the track, and the rest of the groove
    // looked like the handle: the bar seemed to run against the rows.
    void theScrollBarHandleIsDarkerThanItsGroove()
    {
        TestManager m;
        QScrollBar* bar = list(m)->verticalScrollBar();
        // Three rows more than the list shows.
        for (int k = 0; k < 40 && bar->maximum() < 3; ++k) {
            m.addResultSlot(REP, block("R", 2));
            QCoreApplication::processEvents();
        }
        QVERIFY(QTest::qWaitForWindowExposed(&m));
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->value(), bar->maximum());

        QStyleOptionSlider option;
        option.initFrom(bar);
        option.subControls = QStyle::SC_All;
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.singleStep = bar->singleStep();
        option.pageStep = bar->pageStep();
        option.upsideDown = bar->invertedAppearance();
        const QStyle* style = bar->style();
        const QRect handle =
            style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        const QRect groove =
            style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
        // At the end the handle stands at the bottom, the rest of the groove above it.
        const QRect rest(groove.topLeft(), QPoint(groove.right(), handle.top() - 1));
        QVERIFY2(rest.height() > 8 && handle.height() > 2 * rest.height(),
                 qPrintable(
                     QString("handle %1 px, rest %2 px").arg(handle.height()).arg(rest.height())));

        const QImage image = bar->grab().toImage();
        auto meanLightness = [&image](const QRect& r) {
            long sum = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) sum += qGray(image.pixel(x, y));
            return double(sum) / (r.width() * r.height());
        };
        const double inHandle = meanLightness(handle.adjusted(3, 3, -3, -3));
        const double inRest = meanLightness(rest.adjusted(3, 3, -3, -3));
        QVERIFY2(inHandle + 40 < inRest,
                 qPrintable(QString("handle %1, groove %2").arg(inHandle).arg(inRest)));
    }

    void firstPlacementKeepsClearOfTheToolWindowAndTheViewer_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QRect>("tool");
        QTest::addColumn<QRect>("viewer");  // null: none shown
        QTest::addColumn<QString>("where");
        const QRect small(0, 0, 1366, 768);
        const QRect tool(0, 0, 656, 82);
        QTest::newRow("viewer right of the tool window: below the tool window")
            << small << tool << QRect(656, 0, 700, 700) << "below tool";
        QTest::newRow("no viewer: below the tool window")
            << small << tool << QRect() << "below tool";
        QTest::newRow("area below a panel, viewer right of the tool window: below the tool window")
            << QRect(0, 30, 1920, 1050) << QRect(0, 30, 656, 82) << QRect(656, 30, 900, 1000)
            << "below tool";
        QTest::newRow("viewer below the tool window: below the viewer")
            << small << tool << QRect(0, 82, 1366, 350) << "below viewer";
        QTest::newRow("viewer below the tool window down to near the bottom: right of the viewer")
            << small << tool << QRect(0, 82, 1000, 650) << "right of viewer";
        QTest::newRow("tool window at the bottom right, viewer left of it: above the tool window")
            << small << QRect(710, 686, 656, 82) << QRect(0, 0, 709, 768) << "above tool";
        QTest::newRow("no room: the area's corner farthest from the tool window")
            << QRect(0, 0, 800, 600) << tool << QRect(0, 82, 800, 518) << "bottom right";
        QTest::newRow("tool window at the bottom right, no room: the top left corner")
            << QRect(0, 0, 800, 600) << QRect(144, 518, 656, 82) << QRect(0, 0, 800, 518)
            << "top left";
        QTest::newRow("area smaller than the window: its top left corner")
            << QRect(0, 0, 200, 150) << QRect(0, 0, 150, 40) << QRect() << "top left";
    }
    // The window opened in the middle of the screen, over the image and its
    // ROI. It opens first beside the tool window or the viewer, covering
    // neither, inside the available area.
    void firstPlacementKeepsClearOfTheToolWindowAndTheViewer()
    {
        QFETCH(QRect, area);
        QFETCH(QRect, tool);
        QFETCH(QRect, viewer);
        QFETCH(QString, where);
        QWidget toolWindow;
        QWidget viewerWindow;
        QVERIFY(showFramedAt(toolWindow, tool));
        QVERIFY(showFramedAt(viewerWindow, viewer));
        TestManager m;
        m.area = area;
        m.setWindowsToKeepClear({&toolWindow, &viewerWindow});
        m.addResultSlot(NPS, block("N", 2));
        QVERIFY(QTest::qWaitForWindowExposed(&m));

        const QRect frame = m.frameGeometry();
        const QSize size = frame.size();
        const QPoint expected =
            where == "below tool"        ? QPoint(tool.left(), tool.bottom() + 1)
            : where == "above tool"      ? QPoint(tool.left(), tool.top() - size.height())
            : where == "below viewer"    ? QPoint(viewer.left(), viewer.bottom() + 1)
            : where == "right of viewer" ? QPoint(viewer.right() + 1, viewer.top())
            : where == "bottom right"
                ? area.bottomRight() - QPoint(size.width() - 1, size.height() - 1)
                : area.topLeft();
        QCOMPARE(frame.topLeft(), expected);
        if (where == "top left" && area.width() < size.width()) return;
        QVERIFY(area.contains(frame));
        if (where == "bottom right" || where == "top left") return;
        QVERIFY(!frame.intersects(tool));
        QVERIFY(!frame.intersects(viewer));
    }

    void firstPlacementIgnoresAViewerGone_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("closed by the user") << false;
        QTest::newRow("deleted") << true;
    }
    // A viewer closed or deleted before the first result is not kept clear of.
    void firstPlacementIgnoresAViewerGone()
    {
        QFETCH(bool, deleted);
        QWidget toolWindow;
        auto viewerWindow = std::make_unique<QWidget>();
        QVERIFY(showFramedAt(toolWindow, QRect(0, 0, 656, 82)));
        QVERIFY(showFramedAt(*viewerWindow, QRect(0, 82, 1366, 350)));
        TestManager m;
        m.area = QRect(0, 0, 1366, 768);
        m.setWindowsToKeepClear({&toolWindow, viewerWindow.get()});
        viewerWindow->close();
        if (deleted) viewerWindow.reset();
        m.addResultSlot(NPS, block("N", 2));
        QVERIFY(QTest::qWaitForWindowExposed(&m));
        QCOMPARE(m.frameGeometry().topLeft(), QPoint(0, 82));
    }

    // After its first placement the window comes back where the user left
    // it, after each result and from the chart button, whatever the
    // windows to keep clear do meanwhile.
    void laterTheWindowShowsWhereTheUserLeftIt()
    {
        QWidget toolWindow;
        QWidget viewerWindow;
        TestManager m;
        QVERIFY(firstResultBeside(m, toolWindow, viewerWindow, QRect(656, 0, 700, 700)));
        QCOMPARE(m.frameGeometry().topLeft(), QPoint(0, 82));

        const QPoint left(300, 200);
        m.move(left);
        QTRY_COMPARE(m.frameGeometry().topLeft(), left);
        m.close();
        QVERIFY(!m.isVisible());
        viewerWindow.move(0, 82);
        m.addResultSlot(REP, block("R", 2));
        QVERIFY(QTest::qWaitForWindowExposed(&m));
        QCOMPARE(m.frameGeometry().topLeft(), left);
        m.close();
        m.showInFront();
        QVERIFY(m.isVisible());
        QCOMPARE(m.frameGeometry().topLeft(), left);
    }

    // Placed right of a viewer below the tool window, the window covered
    // the next study's viewer, which opened beside the tool window. Where
    // the program put it, it moves clear of each new viewer that it covers
    // (and stays while it covers none); once the user has moved it, it
    // stays where the user left it.
    void clearOfTheNextViewerUntilTheUserMovesIt()
    {
        QWidget toolWindow;
        QWidget viewerWindow;
        TestManager m;
        QVERIFY(firstResultBeside(m, toolWindow, viewerWindow, QRect(0, 82, 1000, 650)));
        const QPoint rightOfViewer(1000, 82);
        QCOMPARE(m.frameGeometry().topLeft(), rightOfViewer);

        auto next = [&](const QRect& frame) {
            auto viewer = std::make_unique<QWidget>();
            if (!showFramedAt(*viewer, frame)) return std::unique_ptr<QWidget>();
            m.setWindowsToKeepClear({&toolWindow, viewer.get()});
            return viewer;
        };
        viewerWindow.close();
        // Covering none of them, it stays.
        auto wide = next(QRect(0, 82, 900, 600));
        QVERIFY(wide);
        QCOMPARE(m.frameGeometry().topLeft(), rightOfViewer);
        wide->close();
        auto beside = next(QRect(656, 0, 710, 768));
        QVERIFY(beside);
        QTRY_COMPARE(m.frameGeometry().topLeft(), QPoint(0, 82));
        QVERIFY(!m.frameGeometry().intersects(beside->frameGeometry()));
        QVERIFY(!m.frameGeometry().intersects(toolWindow.frameGeometry()));
        // Also after the next result, from where it was put last.
        m.addResultSlot(REP, block("R", 2));
        QCOMPARE(m.frameGeometry().topLeft(), QPoint(0, 82));

        const QPoint left(300, 200);
        m.move(left);
        QTRY_COMPARE(m.frameGeometry().topLeft(), left);
        beside->close();
        auto under = next(QRect(0, 82, 1366, 686));
        QVERIFY(under);
        m.addResultSlot(NPS, block("N", 2));
        QCOMPARE(m.frameGeometry().topLeft(), left);
    }

    void untickedNewestSdnrStillMergesButRemovedDoesNot()
    {
        TestManager m;
        m.addResultSlot(NPS, block("N", 3));
        m.addResultSlot(SNR, seriesBlock("SDNR", 1));
        row(m, 1)->setChecked(false);
        m.addResultSlot(SNR, seriesBlock("SDNR", 2));
        QCOMPARE(list(m)->count(), 2);

        // Only the SDNR row ticked: removing the last row ends the series.
        row(m, 0)->setChecked(false);
        row(m, 1)->setChecked(true);
        removeTicked(m);
        QCOMPARE(list(m)->count(), 1);
        m.addResultSlot(SNR, seriesBlock("SDNR", 3));
        QCOMPARE(list(m)->count(), 2);
        row(m, 0)->setChecked(false);
        QCOMPARE(exportText(m), QByteArray("SDNR;;;\nMean;SD;;\n3;1;;\n;;;\n"));
    }

    void removingTheLatestLinearizationResetsTheModel_data()
    {
        QTest::addColumn<QList<int>>("ticked");
        QTest::addColumn<bool>("reset");
        QTest::newRow("older only") << QList<int>{0} << false;
        QTest::newRow("newer only") << QList<int>{1} << true;
        QTest::newRow("both") << QList<int>{0, 1} << true;
    }
    void removingTheLatestLinearizationResetsTheModel()
    {
        QFETCH(QList<int>, ticked);
        QFETCH(bool, reset);
        TestManager m;
        m.addResultSlot(LIN, block("L", 3));
        m.addResultSlot(LIN, block("L", 3));
        m.addResultSlot(NPS, block("N", 3));
        setLinearModel(2, 3.5, 0.25);
        for (int r = 0; r < 3; ++r) row(m, r)->setChecked(ticked.contains(r));

        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        removeTicked(m);
        QCOMPARE(list(m)->count(), 3 - ticked.size());
        checkCalibration(reset, status);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(root(m)->checkState(), Qt::Unchecked);
        QVERIFY(!button(m, "remove")->isEnabled());
        QVERIFY(!button(m, "export")->isEnabled());
    }

    // The latest linearization row is known by the kind each row keeps,
    // not by its label: every case here goes the other way under the rule
    // "the last row whose label ends in Lin".
    void latestLinearizationIsKnownByItsKind_data()
    {
        QTest::addColumn<int>("relabelled");  // the row given `label`: 0 LIN, 1 NPS
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("removed");  // the one row ticked
        QTest::addColumn<bool>("reset");
        QTest::newRow("linearization relabelled, removed") << 0 << "12:00:00  NPS" << 0 << true;
        QTest::newRow("NPS labelled Lin, removed") << 1 << "12:00:00  Lin" << 1 << false;
        QTest::newRow("NPS labelled Lin, linearization removed")
            << 1 << "12:00:00  Lin" << 0 << true;
    }
    void latestLinearizationIsKnownByItsKind()
    {
        QFETCH(int, relabelled);
        QFETCH(QString, label);
        QFETCH(int, removed);
        QFETCH(bool, reset);
        TestManager m;
        m.addResultSlot(LIN, block("L", 3));
        m.addResultSlot(NPS, block("N", 3));
        row(m, relabelled)->setText(label);
        setLinearModel(2, 3.5, 0.25);
        for (int r = 0; r < 2; ++r) row(m, r)->setChecked(r == removed);

        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        removeTicked(m);
        QCOMPARE(list(m)->count(), 1);
        checkCalibration(reset, status);
    }

    void removingTheLatestLinearizationEndsAnSdnrSeries()
    {
        TestManager m;
        m.addResultSlot(LIN, block("L", 3));
        m.addResultSlot(SNR, seriesBlock("SDNR", 1));
        row(m, 1)->setChecked(false);
        removeTicked(m);
        QCOMPARE(list(m)->count(), 1);
        m.addResultSlot(SNR, seriesBlock("SDNR", 2));
        QCOMPARE(list(m)->count(), 2);
    }

    void declinedRemovalChangesNothing()
    {
        TestManager m;
        m.addResultSlot(LIN, block("L", 3));
        setLinearModel(linearModel, 2.0, linearC1);
        removeTicked(m, QMessageBox::No);
        QCOMPARE(list(m)->count(), 1);
        QCOMPARE(linearC0, 2.0);
        QVERIFY(button(m, "remove")->isEnabled());
    }

    void exportPutsTickedBlocksSideBySide()
    {
        TestManager m;
        m.addResultSlot(NPS, block("A", 4));
        // Longer than both, but unticked: neither its lines nor its count show.
        m.addResultSlot(REP, block("X", 12));
        m.addResultSlot(ZRE, block("B", 10));
        row(m, 1)->setChecked(false);
        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        const QByteArray expected =
            "A0;a;;B0;a;;\n"
            "A1;b;;B1;b;;\n"
            "A2;c;;B2;c;;\n"
            ";;;B3;d;;\n"
            ";;;B4;e;;\n"
            ";;;B5;f;;\n"
            ";;;B6;g;;\n"
            ";;;B7;h;;\n"
            ";;;B8;i;;\n"
            ";;;;;;\n";
        QCOMPARE(exportText(m), expected);
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QString("Results are saved"));
        // The next save dialog opens where this export went.
        exportText(m);
        QCOMPARE(m.startDirs, (QStringList{QString(), QFileInfo(dir.path()).absoluteFilePath()}));
    }

    void exportOverwritesAnExistingFile()
    {
        TestManager m;
        m.addResultSlot(NPS, block("A", 2));
        m.answer = dir.filePath("existing.csv");
        {
            QFile old(m.answer);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("a much longer earlier content\n");
        }
        button(m, "export")->click();
        QCOMPARE(readAll(m.answer), QByteArray("A0;a;;\n;;;\n"));
    }

    void cancelledSaveDialogDoesNothing()
    {
        TestManager m;
        m.addResultSlot(NPS, block("A", 2));
        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        ModalBoxes boxes;
        m.answer.clear();
        button(m, "export")->click();
        QCOMPARE(status.count(), 0);
        QVERIFY(boxes.boxes.isEmpty());
    }

    void failedExportIsReportedAndKeepsTheFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("limitFileSize");
        QTest::newRow("directory missing") << "missing/out.csv" << false;
        QTest::newRow("target is a directory") << "." << false;
        QTest::newRow("device whose writes fail") << "/dev/full" << false;
        QTest::newRow("character device") << "/dev/null" << false;
        QTest::newRow("existing file, writes fail") << "kept.csv" << true;
    }
    // The old file survives a failed write wherever a temporary file can be
    // made; targets that are not regular files are refused. Each failure
    // clears the status bar, which said "Results are saved" for the export
    // before.
    void failedExportIsReportedAndKeepsTheFile()
    {
        QFETCH(QString, target);
        QFETCH(bool, limitFileSize);
        const QString path = target.startsWith('/') ? target : dir.filePath(target);
        const QByteArray earlier = "earlier results\n";
        if (limitFileSize) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(earlier);
        }

        TestManager m;
        m.addResultSlot(NPS, block("A", 200));
        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        exportText(m);  // a successful export sets the start directory
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QString("Results are saved"));
        m.answer = path;
        ModalBoxes boxes;

        // Writes past 64 bytes fail (EFBIG) while the limit holds.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        if (limitFileSize) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            small.rlim_cur = 64;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        button(m, "export")->click();
        if (limitFileSize) setrlimit(RLIMIT_FSIZE, &saved);

        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes.boxes[0].title, QString("Error"));
        QCOMPARE(boxes.boxes[0].text, QString("Failed to save results."));
        QCOMPARE(status.count(), 2);
        QCOMPARE(status.at(1).at(0).toString(), QString());
        if (limitFileSize) {
            QCOMPARE(readAll(path), earlier);
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter("kept").size(),
                     1);
        }
        if (target.startsWith("/dev/")) {
            struct stat info {};
            QCOMPARE(stat(QFile::encodeName(target).constData(), &info), 0);
            QVERIFY(S_ISCHR(info.st_mode));
        }
        // The start directory is still the one of the last successful export.
        m.answer.clear();
        button(m, "export")->click();
        QCOMPARE(m.startDirs.last(), QFileInfo(dir.path()).absoluteFilePath());
    }

    // A FIFO, named directly or through a link, is refused at once: opening
    // it for writing would wait for a reader with the GUI thread. Should the
    // export open it all the same, a watchdog opens the reading end after
    // five seconds so that the test fails instead of hanging.
    void exportToAFifoIsRefusedWithoutBlocking_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("FIFO") << false;
        QTest::newRow("link to a FIFO") << true;
    }
    void exportToAFifoIsRefusedWithoutBlocking()
    {
        QFETCH(bool, throughLink);
        const QString fifo = dir.filePath(QString("fifo%1").arg(++exports));
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString target = throughLink ? fifo + ".link.csv" : fifo;
        if (throughLink) QVERIFY(QFile::link(fifo, target));

        TestManager m;
        m.addResultSlot(NPS, block("A", 3));
        m.answer = target;
        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);

        std::atomic<bool> done{false};
        std::atomic<bool> unblocked{false};
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done) return;
            const int reader = open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
            unblocked = true;
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (reader >= 0) close(reader);
        });
        {
            ModalBoxes boxes;
            button(m, "export")->click();
            done = true;
            watchdog.join();
            QVERIFY(!unblocked);
            QCOMPARE(boxes.boxes.size(), 1);
            QCOMPARE(boxes.boxes[0].title, QString("Error"));
            QCOMPARE(boxes.boxes[0].text, QString("Failed to save results."));
        }
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QString());
        // The FIFO is still a FIFO (not replaced by a renamed file).
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(fifo).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
        QVERIFY(QFileInfo(target).isSymLink() == throughLink);
    }

    // No temporary file can be made in a read-only folder: a writable file
    // there is rewritten in place, while a new file cannot be made at all.
    void exportIntoAReadOnlyFolder()
    {
        const QString folder = dir.filePath("readonly");
        QVERIFY(QDir().mkpath(folder));
        const QString kept = folder + "/kept.csv";
        {
            QFile old(kept);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("a much longer earlier content\n");
        }
        QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0555), 0);
        WritableAgain restore{folder};

        TestManager m;
        m.addResultSlot(NPS, block("A", 2));
        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        PermissionBitsApply asAnyUser;
        {
            QFile probe(folder + "/probe");
            if (probe.open(QIODevice::WriteOnly)) {
                probe.remove();
                QSKIP("This process may create files in a read-only folder");
            }
        }

        {
            ModalBoxes boxes;
            m.answer = kept;
            button(m, "export")->click();
            QVERIFY(boxes.boxes.isEmpty());
        }
        QCOMPARE(readAll(kept), QByteArray("A0;a;;\n;;;\n"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"kept.csv"});
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QString("Results are saved"));

        {
            ModalBoxes boxes;
            m.answer = folder + "/new.csv";
            button(m, "export")->click();
            QCOMPARE(boxes.boxes.size(), 1);
            QCOMPARE(boxes.boxes[0].text, QString("Failed to save results."));
        }
        QVERIFY(!QFile::exists(folder + "/new.csv"));
        QCOMPARE(status.count(), 2);
        QCOMPARE(status.at(1).at(0).toString(), QString());
        QCOMPARE(m.startDirs.last(), QFileInfo(folder).absoluteFilePath());
    }

    void rootBoxFollowsAndDrivesTheRows()
    {
        TestManager m;
        m.addResultSlot(NPS, block("A", 2));
        m.addResultSlot(REP, block("B", 2));
        row(m, 0)->setChecked(false);
        QCOMPARE(root(m)->checkState(), Qt::PartiallyChecked);
        QVERIFY(button(m, "export")->isEnabled());

        // A new row shows the root ticked although an older row is not.
        m.addResultSlot(ZRE, block("C", 2));
        QCOMPARE(root(m)->checkState(), Qt::Checked);
        row(m, 2)->setChecked(false);
        QCOMPARE(root(m)->checkState(), Qt::PartiallyChecked);

        root(m)->click();  // partly ticked: ticks every row
        for (int r = 0; r < 3; ++r) QVERIFY(row(m, r)->isChecked());
        QCOMPARE(root(m)->checkState(), Qt::Checked);

        root(m)->click();  // ticked: clears every row
        for (int r = 0; r < 3; ++r) QVERIFY(!row(m, r)->isChecked());
        QCOMPARE(root(m)->checkState(), Qt::Unchecked);
        QVERIFY(!button(m, "remove")->isEnabled());
        QVERIFY(!button(m, "export")->isEnabled());

        row(m, 1)->setChecked(true);
        QCOMPARE(root(m)->checkState(), Qt::PartiallyChecked);
        QVERIFY(button(m, "remove")->isEnabled());
    }

    void rootBoxOnAnEmptyList()
    {
        TestManager m;
        root(m)->click();
        QCOMPARE(root(m)->checkState(), Qt::Checked);
        QVERIFY(button(m, "export")->isEnabled());
        QSignalSpy status(&m, &ResultsManager::resultsUpdatedSignal);
        QCOMPARE(exportText(m), QByteArray());
        QCOMPARE(status.count(), 1);
        removeTicked(m);
        QCOMPARE(root(m)->checkState(), Qt::Unchecked);
        QVERIFY(!button(m, "remove")->isEnabled());
        QVERIFY(!button(m, "export")->isEnabled());
    }

    // Every result brings the window to the front with the focus, also when
    // another window has it (the viewer, in use).
    void aResultComesToTheFrontWithTheFocus()
    {
        TestManager m;
        m.addResultSlot(NPS, block("N", 2));
        QVERIFY(QTest::qWaitForWindowActive(&m));
        QWidget other;
        other.setWindowTitle("viewer");
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        m.addResultSlot(LDA, seriesBlock("LDA", 1));
        QVERIFY(m.isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(&m));
    }
};

QTEST_MAIN(TestResultsManager)
#include "tst_resultsmanager.moc"
