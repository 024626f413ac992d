#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctag.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "AddressSpace.h"
#include "Allocator.h"
#include "DicomAccess.h"
#include "DicomFixture.h"
#include "DicomHeaderView.h"
#include "DicomViewer.h"
#include "ForkAlone.h"
#include "FrameRenderer.h"
#include "MeasurementState.h"
#include "ModalBoxes.h"
#include "SlantedTarget.h"

namespace {

// Closes every modal box or dialog that appears while it lives, noting
// the boxes' titles and texts. The dose dialog is given `doses` and
// accepted, or rejected when there are none. Modal windows left up past
// ModalLimit fail the test and are closed.
class ModalCloser : public QObject {
public:
    explicit ModalCloser(const QString& doses = QString())
    {
        connect(&timer, &QTimer::timeout, this, [this, doses] {
            QWidget* w = QApplication::activeModalWidget();
            if (!limit.allows(w) || !w) return;
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                boxes << box->windowTitle() + "|" + box->text();
                box->accept();
            } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
                ++dialogs;
                if (doses.isEmpty()) {
                    dialog->reject();
                    return;
                }
                dialog->findChild<QPlainTextEdit*>()->setPlainText(doses);
                for (QPushButton* button : dialog->findChildren<QPushButton*>())
                    if (button->text() == "OK") button->click();
            }
        });
        timer.start(10);
    }
    QStringList boxes;
    int dialogs = 0;

private:
    QTimer timer;
    ModalLimit limit;
};

// A study of one recipe per file, all of one size.
fixture::DicomRecipe image(int rows, int columns, double spacing = 0.1, int frames = 1)
{
    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = columns;
    recipe.frames = frames;
    recipe.spacing(spacing);
    return recipe;
}

void mouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButton button,
           Qt::MouseButtons buttons)
{
    QMouseEvent event(type, pos, target->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

void key(QWidget* target, int k)
{
    QKeyEvent event(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// A renderer whose decode step throws std::bad_alloc while `fail` is set.
class FailingRenderer : public FrameRenderer {
public:
    using FrameRenderer::FrameRenderer;
    bool fail = false;

protected:
    bool decodeFrame() override
    {
        if (fail) throw std::bad_alloc();
        return FrameRenderer::decodeFrame();
    }
};

// While it lives, the process maps no more memory, and its heap has only
// `megabytes` blocks of 1 MiB free (and none larger): an allocation of more
// fails, smaller ones mostly do not.
class MemoryShortage {
public:
    explicit MemoryShortage(int megabytes)
    {
        ballast.reserve(1 << 21);
        const qint64 mapped = fixture::mappedBytes();
        if (mapped <= 0 || getrlimit(RLIMIT_AS, &before) != 0) return;
        rlimit tight = before;
        tight.rlim_cur = rlim_t(mapped);
        if (setrlimit(RLIMIT_AS, &tight) != 0) return;
        set = true;
        for (size_t size :
             {size_t(1) << 20, size_t(65536), size_t(4096), size_t(256), size_t(64)}) {
            while (ballast.size() < ballast.capacity()) {
                void* p = std::malloc(size);
                if (!p) break;
                ballast.push_back(p);
            }
        }
        // The first blocks are the large ones, side by side.
        for (int k = 0; k < megabytes && k < int(ballast.size()); ++k) {
            std::free(ballast[size_t(k)]);
            ballast[size_t(k)] = nullptr;
        }
    }
    ~MemoryShortage()
    {
        for (void* p : ballast) std::free(p);
        if (set) setrlimit(RLIMIT_AS, &before);
    }
    bool set = false;

private:
    rlimit before{};
    std::vector<void*> ballast;
};

}  // namespace

// A viewer that keeps its frame in the given area at (0, 0); an empty one
// means the screen's.
class AreaViewer : public DicomViewer {
public:
    AreaViewer(DcmFileFormat** dcms, int* frames, double* spacings, int rows, int columns,
               int count, QSize area)
        : DicomViewer(dcms, frames, spacings, rows, columns, count), area(area)
    {
    }

protected:
    QRect availableArea() const override
    {
        return area.isEmpty() ? DicomViewer::availableArea() : QRect(QPoint(0, 0), area);
    }

private:
    QSize area;
};

class TestDicomViewer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void frameIndexAndMiddleFrame();
    void title_data();
    void title();
    void fittedZoom_data();
    void fittedZoom();
    void zoomStepsAndLimits();
    void zoomKeepsTheCentre();
    void defaultRois_data();
    void defaultRois();
    void kindCycles_data();
    void kindCycles();
    void sdnrAndLdaTurnToTheFirstFrame_data();
    void sdnrAndLdaTurnToTheFirstFrame();
    void mirrorCycle();
    void roiConversionAtZoom08();
    void roiRoundedAtZoom_data();
    void roiRoundedAtZoom();
    void measure_data();
    void measure();
    void successfulRunSignalsFirst_data();
    void successfulRunSignalsFirst();
    void readOut_data();
    void readOut();
    void roiDragStopsShortOfTheEdge();
    void leftDragOutsideTheRoiPans();
    void windowDrag_data();
    void windowDrag();
    void rightDragWidensTheWindow();
    void wheelAndPageKeysAtBothEnds();
    void keyMap();
    void closeFreesTheStudyOnce();
    void jpegLsFrameShows();
    void panShowsTheNewlyVisiblePart();
    void readOutFollowsTheFrame();
    void studyNeverReadsItsFileAgain();
    void frameFailureWarnsAndGoesOn();
    void outOfMemoryStaysWithTheViewer_data();
    void outOfMemoryStaysWithTheViewer();
    void fitKeepsTheFrameInTheArea_data();
    void fitKeepsTheFrameInTheArea();

private:
    DicomViewer* open(const QList<fixture::DicomRecipe>& recipes, QSize area = QSize(1920, 1040),
                      bool show = true);
    QString lastStatus() const { return events.isEmpty() ? QString() : events.last(); }
    int outOfMemoryChild(bool painting);

    QTemporaryDir dir;
    int fileNumber = 0;
    DicomViewer* viewer = nullptr;
    QStringList events;  // status texts and "measured <kind>" in the order they came
    QList<QStringList*> blocks;
};

DicomViewer* TestDicomViewer::open(const QList<fixture::DicomRecipe>& recipes, QSize area,
                                   bool show)
{
    const int n = recipes.size();
    auto** dcms = new DcmFileFormat*[n];
    auto* frames = new int[n];
    auto* spacings = new double[n];
    for (int i = 0; i < n; ++i) {
        const QString path = dir.filePath(QString("f%1.dcm").arg(fileNumber++));
        dcms[i] = fixture::writeAndLoad(recipes[i], path);
        if (!dcms[i]) qFatal("fixture %s not written", qPrintable(path));
        frames[i] = recipes[i].frames;
        spacings[i] = readPixelSpacing(dcms[i]);
    }
    viewer = new AreaViewer(dcms, frames, spacings, recipes[0].rows, recipes[0].columns, n, area);
    connect(viewer, &DicomViewer::updateStatusSignal, this,
            [this](QString text) { events << text; });
    connect(viewer, &DicomViewer::measuredSignal, this, [this](Measurement m, QStringList* resl) {
        events << QString("measured %1").arg(int(m));
        blocks << resl;
    });
    if (show) {
        viewer->show();
        viewer->resetView();
    }
    return viewer;
}

void TestDicomViewer::initTestCase()
{
    configureAllocator();  // as the program runs
}

void TestDicomViewer::init()
{
    events.clear();
}

void TestDicomViewer::cleanup()
{
    if (viewer) {
        viewer->close();
        delete viewer;
        viewer = nullptr;
    }
    qDeleteAll(blocks);
    blocks.clear();
    resetLinearModel();  // a linearization changes how later runs map values
}

void TestDicomViewer::frameIndexAndMiddleFrame()
{
    auto a = image(4, 4, 0.1, 3).set(DCM_KVP, "28");
    auto b = image(4, 4, 0.1, 2).set(DCM_KVP, "30");
    open({a, b});
    QCOMPARE(viewer->totalFrames, 5);
    QVector<int> file(viewer->frameFile, viewer->frameFile + 5);
    QVector<int> inFile(viewer->frameInFile, viewer->frameInFile + 5);
    QCOMPARE(file, QVector<int>({0, 0, 0, 1, 1}));
    QCOMPARE(inFile, QVector<int>({0, 1, 2, 0, 1}));
    QCOMPARE(viewer->currentFrame, 2);
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 3/5,"));
    QVERIFY(viewer->windowTitle().endsWith("28kV, -mAs"));
    QCOMPARE(lastStatus(), QString("Select a measurement to set a ROI"));

    // The first frame of another file reads its attributes anew.
    viewer->stepFrame(false);
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 4/5,"));
    QVERIFY(viewer->windowTitle().endsWith("30kV, -mAs"));

    // Two files of one frame each: 2 / 2 = index 1.
    cleanup();
    open({image(4, 4), image(4, 4)});
    QCOMPARE(viewer->currentFrame, 1);
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 2/2,"));
}

void TestDicomViewer::title_data()
{
    QTest::addColumn<QStringList>("attributes");  // tag name=value
    QTest::addColumn<QString>("title");
    // Pixel values 1000 + column (1000..1009): the min/max window is [1000,1010].
    QTest::newRow("window, kVp and exposure")
        << QStringList{"WindowCenter=2000", "WindowWidth=1000", "KVP=28", "Exposure=56"}
        << "Dicom viewer: 1/1, 100%, [1500,2500], 28kV, 56mAs";
    QTest::newRow("exposure in mAs rounded")
        << QStringList{"WindowCenter=2000", "WindowWidth=1000", "KVP=28.4", "ExposureInmAs=56.3"}
        << "Dicom viewer: 1/1, 100%, [1500,2500], 28kV, 56mAs";
    QTest::newRow("no window, kVp or exposure")
        << QStringList{} << "Dicom viewer: 1/1, 100%, [1000,1010], -kV, -mAs";
    QTest::newRow("centre without width") << QStringList{"WindowCenter=2000", "KVP=30"}
                                          << "Dicom viewer: 1/1, 100%, [1000,1010], 30kV, -mAs";
    QTest::newRow("width without centre") << QStringList{"WindowWidth=1000", "Exposure=20"}
                                          << "Dicom viewer: 1/1, 100%, [1000,1010], -kV, 20mAs";
}

void TestDicomViewer::title()
{
    QFETCH(QStringList, attributes);
    QFETCH(QString, title);
    auto recipe = image(10, 10);
    recipe.pixel = [](int, int, int c) { return quint16(1000 + c); };
    for (const QString& a : attributes) {
        const QStringList kv = a.split('=');
        DcmTag tag;
        QVERIFY(DcmTag::findTagFromName(kv[0].toLatin1().constData(), tag).good());
        recipe.set(tag, kv[1]);
    }
    open({recipe});
    QCOMPARE(viewer->windowTitle(), title);
}

void TestDicomViewer::fittedZoom_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QString>("percent");
    QTest::newRow("3000 x 2400 on 1920 x 1040")
        << 3000 << 2400 << QSize(1920, 1040) << 0.32768 << "33%";
    QTest::newRow("exactly as tall as the area")
        << 1040 << 100 << QSize(1920, 1040) << 0.8 << "80%";
    QTest::newRow("smaller than the area") << 100 << 100 << QSize(1920, 1040) << 1.0 << "100%";
}

void TestDicomViewer::fittedZoom()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(QSize, area);
    QFETCH(double, zoom);
    QFETCH(QString, percent);
    open({image(rows, columns)}, area);
    QCOMPARE(viewer->zoomFactor, zoom);
    QVERIFY(viewer->windowTitle().contains(", " + percent + ", "));
    // The window fits into the area and shows the label whole when it can.
    QVERIFY(viewer->width() <= area.width() && viewer->height() <= area.height());
    QCOMPARE(viewer->label->height(), int(rows * zoom));
}

void TestDicomViewer::zoomStepsAndLimits()
{
    open({image(100, 100)});
    QCOMPARE(viewer->zoomFactor, 1.0);
    for (int i = 0; i < 4; ++i) viewer->zoom(true);
    QCOMPARE(viewer->zoomFactor, 2.44140625);
    QVERIFY(viewer->windowTitle().contains(", 244%, "));
    viewer->zoom(true);  // 3.05 is past the limit
    QCOMPARE(viewer->zoomFactor, 2.44140625);
    for (int i = 0; i < 14; ++i) viewer->zoom(false);
    QCOMPARE(viewer->zoomFactor, std::pow(0.8, 10));
    QVERIFY(viewer->windowTitle().contains(", 11%, "));
    viewer->zoom(false);  // 0.086 is below the limit
    QCOMPARE(viewer->zoomFactor, std::pow(0.8, 10));
    QCOMPARE(viewer->label->height(), int(100 * std::pow(0.8, 10)));
}

void TestDicomViewer::zoomKeepsTheCentre()
{
    // Fitted at 0.512 into 600 x 600; zooming in makes the view scroll.
    open({image(1000, 1000)}, QSize(600, 600));
    QCOMPARE(viewer->zoomFactor, 0.512);
    QScrollBar* h = viewer->horizontalScrollBar();
    QScrollBar* v = viewer->verticalScrollBar();
    viewer->zoom(true);
    QCOMPARE(viewer->zoomFactor, 0.64);
    QVERIFY(h->maximum() > 0);
    // Without a kind: the centre of the visible part stays at image pixel 500.
    QVERIFY(std::fabs((h->value() + h->pageStep() * 0.5) / 0.64 - 500) <= 1);
    QVERIFY(std::fabs((v->value() + v->pageStep() * 0.5) / 0.64 - 500) <= 1);

    // With a kind: the ROI centre stays in view, the ROI keeps its default size.
    viewer->setMeasurement(LDA);  // 50 x 50 centred, at zoom 0.64 32 x 32 label pixels
    viewer->pan(-1000, -1000);    // scroll to the far corner
    QCOMPARE(h->value(), h->maximum());
    viewer->zoom(true);
    QCOMPARE(viewer->zoomFactor, 0.8);
    QCOMPARE(viewer->roiTool.rect().size(), QSize(40, 40));
    const QPoint c = viewer->roiTool.rect().center();
    QVERIFY(std::fabs(h->value() + h->pageStep() * 0.5 - c.x()) <= 2);
    QVERIFY(std::fabs(v->value() + v->pageStep() * 0.5 - c.y()) <= 2);
    QCOMPARE(viewer->imageRoi(), viewer->roiTool.defaultRoi(LDA));
}

void TestDicomViewer::defaultRois_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("NONE") << int(NONE) << QRect(0, 0, 0, 0);
    QTest::newRow("LIN") << int(LIN) << QRect(600, 1225, 50, 50);
    QTest::newRow("MTF_H") << int(MTF_H) << QRect(10, 1125, 500, 250);
    QTest::newRow("MTF_V") << int(MTF_V) << QRect(10, 1000, 250, 500);
    QTest::newRow("NPS") << int(NPS) << QRect(424, 674, 1152, 1152);
    QTest::newRow("SNR") << int(SNR) << QRect(575, 1225, 50, 50);
    QTest::newRow("REP") << int(REP) << QRect(600, 1225, 50, 50);
    QTest::newRow("LDA") << int(LDA) << QRect(975, 1225, 50, 50);
    QTest::newRow("MXY_H off centre") << int(MXY_H) << QRect(925, 1125, 250, 500);
    QTest::newRow("MXY_V off centre") << int(MXY_V) << QRect(875, 1175, 500, 250);
    QTest::newRow("ZRE") << int(ZRE) << QRect(950, 1200, 100, 100);
}

void TestDicomViewer::defaultRois()
{
    QFETCH(int, kind);
    QFETCH(QRect, rect);
    // The middle file's spacing counts: file 1 of 3 has 0.1 mm.
    QList<fixture::DicomRecipe> recipes{image(2500, 2000, 0.2), image(2500, 2000, 0.1),
                                        image(2500, 2000, 0.2)};
    open(recipes, QSize(), false);
    QCOMPARE(viewer->roiTool.defaultRoi(Measurement(kind)), rect);
}

void TestDicomViewer::kindCycles_data()
{
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<QString>("status");
    const int mtf = kEdgeMtfButtonId;
    const int mxy = kInPlaneMtfButtonId;
    QTest::newRow("edge MTF button three times")
        << QList<int>{mtf, mtf, mtf} << QList<int>{MTF_H, MTF_V, NONE}
        << "Select a measurement to set a ROI";
    QTest::newRow("edge MTF button from NPS")
        << QList<int>{4, mtf} << QList<int>{NPS, MTF_H} << "Ready to measure horizontal MTF";
    QTest::newRow("in-plane MTF button three times")
        << QList<int>{mxy, mxy, mxy} << QList<int>{MXY_H, MXY_V, NONE}
        << "Select a measurement to set a ROI";
    QTest::newRow("in-plane MTF button from MTF_V")
        << QList<int>{mtf, mtf, mxy} << QList<int>{MTF_H, MTF_V, MXY_H}
        << "Ready to measure horizontal MTF in-plane";
    QTest::newRow("NPS toggles") << QList<int>{4, 4} << QList<int>{NPS, NONE}
                                 << "Select a measurement to set a ROI";
    QTest::newRow("another kind switches")
        << QList<int>{1, 6, 10} << QList<int>{LIN, REP, ZRE} << "Ready to measure Z-resolution";
    QTest::newRow("no such button")
        << QList<int>{5, 42} << QList<int>{SNR, SNR} << "Ready to measure SDNR on current image";
}

void TestDicomViewer::kindCycles()
{
    QFETCH(QList<int>, ids);
    QFETCH(QList<int>, kinds);
    QFETCH(QString, status);
    open({image(500, 400)});
    for (int i = 0; i < ids.size(); ++i) {
        viewer->setMeasurement(ids[i]);
        QCOMPARE(int(viewer->mode), kinds[i]);
        // The ROI shows the kind's default at the current zoom; none is null.
        const QRect d = viewer->roiTool.defaultRoi(Measurement(kinds[i]));
        QCOMPARE(viewer->roiTool.rect().width(), qRound(d.width() * viewer->zoomFactor));
        QCOMPARE(viewer->roiTool.rect().isNull(), kinds[i] == NONE);
    }
    QCOMPARE(lastStatus(), status);
    // Leaving the window puts the ready text back.
    events << "read-out";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewer, &leave);
    QCOMPARE(lastStatus(), status);
}

void TestDicomViewer::sdnrAndLdaTurnToTheFirstFrame_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("SDNR") << int(SNR);
    QTest::newRow("local dense area") << int(LDA);
}

void TestDicomViewer::sdnrAndLdaTurnToTheFirstFrame()
{
    QFETCH(int, kind);
    // 1 mm pixels: both 5 x 5 ROIs lie inside 64 x 64; values 1000 + column.
    auto a = image(64, 64, 1.0, 5).set(DCM_KVP, "28");
    a.pixel = [](int, int, int c) { return quint16(1000 + c); };
    auto b = image(64, 64, 1.0, 5).set(DCM_KVP, "30");
    b.pixel = [](int, int, int) { return quint16(3000); };
    open({a, b});
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 6/10,"));
    viewer->setMeasurement(kind);
    QCOMPARE(viewer->currentFrame, 0);
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 1/10,"));
    QVERIFY(viewer->windowTitle().endsWith("28kV, -mAs"));
    // Windowed on the ROI of frame 1: five columns of values.
    const QRect r = viewer->roiTool.defaultRoi(Measurement(kind));
    QCOMPARE(viewer->windowWidth, 5.0);
    QVERIFY(viewer->windowTitle().contains(
        QString("[%1,%2]").arg(1000 + r.left()).arg(1000 + r.right() + 1)));
}

void TestDicomViewer::mirrorCycle()
{
    open({image(160, 200, 1.0)});
    viewer->toggleRoiPosition();
    QCOMPARE(lastStatus(), QString("Choose a measurement first!"));

    viewer->setMeasurement(kEdgeMtfButtonId);  // MTF_H: x 10, 50 x 25
    viewer->moveRoi(0, -30);  // off the vertical centre, so the vertical step shows
    const QRect start = viewer->roiTool.rect();
    const int cx = (start.left() + start.right()) / 2;
    const int cy = (start.top() + start.bottom()) / 2;
    viewer->toggleRoiPosition();
    QCOMPARE((viewer->roiTool.rect().left() + viewer->roiTool.rect().right()) / 2, 200 - cx);
    QCOMPARE(viewer->roiTool.rect().top(), start.top());
    viewer->toggleRoiPosition();
    QCOMPARE(viewer->roiTool.rect(), start);
    viewer->toggleRoiPosition();
    QCOMPARE((viewer->roiTool.rect().top() + viewer->roiTool.rect().bottom()) / 2, 160 - cy);
    QCOMPARE(viewer->roiTool.rect().left(), start.left());
    viewer->toggleRoiPosition();
    QCOMPARE(viewer->roiTool.rect(), start);
    QCOMPARE(viewer->roiTool.mirrorStep(), 0);
    QCOMPARE(lastStatus(), QString("Ready to measure horizontal MTF"));

    // A selection starts the cycle anew.
    viewer->toggleRoiPosition();
    QCOMPARE(viewer->roiTool.mirrorStep(), 1);
    viewer->setMeasurement(4);
    QCOMPARE(viewer->roiTool.mirrorStep(), 0);
}

void TestDicomViewer::roiConversionAtZoom08()
{
    // 1000 rows on a 1000-pixel area: fitted once to 0.8.
    open({image(1000, 800)}, QSize(1000, 1000));
    QCOMPARE(viewer->zoomFactor, 0.8);
    viewer->setMeasurement(LIN);  // x 600, 50 x 50 image pixels
    QCOMPARE(viewer->roiTool.rect(), QRect(480, 380, 40, 40));
    viewer->moveRoi(81 - 480, 0);
    QCOMPARE(viewer->roiTool.rect().left(), 81);
    QCOMPARE(viewer->imageRoi(), QRect(101, 475, 50, 50));  // qRound(101.25)
}

void TestDicomViewer::roiRoundedAtZoom_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("step");     // after placing: +1 zoom in, -1 out, 0 none
    QTest::addColumn<QRect>("shown");  // label pixels
    QTest::addColumn<QRect>("measured");
    // The defaults of 1000 x 800 pixels at 0.1 mm, shown at 0.512: LIN x 600,
    // y 475, 50 x 50; MTF_H x 10, y 375, 500 x 250. Truncated, every row here
    // is one pixel off.
    QTest::newRow("placed: 307.2, 243.2 and 25.6 shown as 307, 243 and 26; 599.6 measured as 600")
        << int(LIN) << 0 << QRect(307, 243, 26, 26) << QRect(600, 475, 50, 50);
    QTest::newRow("zoomed in to 0.64: 383.75 and 303.75 shown as 384 and 304")
        << int(LIN) << 1 << QRect(384, 304, 32, 32) << QRect(600, 475, 50, 50);
    QTest::newRow("zoomed out to 0.4096: 245.6 and 20.48 shown as 246 and 20; 600.6 as 601")
        << int(LIN) << -1 << QRect(246, 194, 20, 20) << QRect(601, 474, 50, 50);
    QTest::newRow("MTF_H zoomed out to 0.4096: 204.8 x 102.4 shown as 205 x 102")
        << int(MTF_H) << -1 << QRect(4, 154, 205, 102) << QRect(10, 376, 500, 250);
}

// The ROI is placed, rescaled and taken back to image pixels rounded, not
// truncated: at most zooms a truncated ROI is measured one pixel off.
void TestDicomViewer::roiRoundedAtZoom()
{
    QFETCH(int, kind);
    QFETCH(int, step);
    QFETCH(QRect, shown);
    QFETCH(QRect, measured);
    open({image(1000, 800)}, QSize(600, 600));
    QCOMPARE(viewer->zoomFactor, 0.512);
    viewer->setMeasurement(kindButtonId(Measurement(kind)));
    if (step != 0) viewer->zoom(step > 0);
    QCOMPARE(viewer->roiTool.rect(), shown);
    QCOMPARE(viewer->imageRoi(), measured);
}

void TestDicomViewer::measure_data()
{
    QTest::addColumn<int>("id");  // 0: no kind
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("box");  // "title|text", empty: no box
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("dialogs");
    QTest::newRow("no kind") << 0 << 16 << ""
                             << "Set a ROI first!" << 0;
    QTest::newRow("NPS ROI larger than the image")
        << int(NPS) << 16 << "NPS|The ROI lies outside the image!"
        << "Ready to measure noise power spectrum" << 0;
    QTest::newRow("failed local dense area")
        << int(LDA) << 8 << "LDA|Failed to measure local dense area!"
        << "Ready to measure local dense area on current image" << 0;
    QTest::newRow("failed reproducibility")
        << int(REP) << 8 << "Reprod|Failed to measure reproducibility!"
        << "Ready to measure reproducibility with all images" << 0;
    QTest::newRow("dose dialog cancelled") << int(LIN) << 16 << ""
                                           << "Ready to check linearity with all images" << 1;
}

void TestDicomViewer::measure()
{
    QFETCH(int, id);
    QFETCH(int, bits);
    QFETCH(QString, box);
    QFETCH(QString, status);
    QFETCH(int, dialogs);
    // 0.5 mm pixels on 200 x 200: the LIN, REP and LDA ROIs fit, NPS does not.
    // 8-bit data holds half the 16-bit words the ROIs need, so reading fails.
    auto recipe = image(200, 200, 0.5);
    recipe.bitsAllocated = bits;
    recipe.bitsStored = bits;
    recipe.pixel = [](int, int r, int c) { return quint16((r + c) % 200); };
    open({recipe});
    if (id) viewer->setMeasurement(id);
    const QRect before = viewer->roiTool.rect();
    {
        ModalCloser closer;
        viewer->measure();
        QCOMPARE(closer.boxes, box.isEmpty() ? QStringList() : QStringList{box});
        QCOMPARE(closer.dialogs, dialogs);
    }
    QVERIFY(blocks.isEmpty());
    QCOMPARE(lastStatus(), status);
    // The kind and the ROI stay, so the user can move it and try again.
    QCOMPARE(viewer->roiTool.rect(), before);
    QCOMPARE(int(viewer->mode), id);
}

void TestDicomViewer::successfulRunSignalsFirst_data()
{
    // Every kind on a study made for it, so each hand-over is exercised.
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("doses");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("title");  // the block's first field, empty: not checked
    QTest::newRow("linearization after the dose dialog") << 1 << int(LIN) << "10\n20\n40"
                                                         << "Image linearized to entrance dose"
                                                         << "Linearization";
    QTest::newRow("horizontal edge MTF") << kEdgeMtfButtonId << int(MTF_H) << ""
                                         << "Horizontal MTF was measured"
                                         << "";
    QTest::newRow("vertical edge MTF") << kEdgeMtfButtonId << int(MTF_V) << ""
                                       << "Vertical MTF was measured"
                                       << "";
    QTest::newRow("NPS") << 4 << int(NPS) << ""
                         << "Noise power spectrum was measured"
                         << "";
    QTest::newRow("SDNR") << 5 << int(SNR) << ""
                          << "SDNR on current image was measured"
                          << "";
    QTest::newRow("reproducibility") << 6 << int(REP) << ""
                                     << "Reproducibility across all images was measured"
                                     << "Reprod";
    QTest::newRow("local dense area") << 7 << int(LDA) << ""
                                      << "Local dense area on current image was measured"
                                      << "LDA";
    QTest::newRow("horizontal in-plane MTF") << kInPlaneMtfButtonId << int(MXY_H) << ""
                                             << "Horizontal MTF in-plane was measured"
                                             << "";
    QTest::newRow("vertical in-plane MTF") << kInPlaneMtfButtonId << int(MXY_V) << ""
                                           << "Vertical MTF in-plane was measured"
                                           << "";
    QTest::newRow("Z-resolution") << 10 << int(ZRE) << ""
                                  << "Z-resolution was measured"
                                  << "Z-Res";
}

// A study on which the kind's measurement succeeds with its default ROI.
QList<fixture::DicomRecipe> targetStudy(Measurement kind)
{
    QList<fixture::DicomRecipe> recipes;
    auto ripple = [](int level) {
        return [level](int, int r, int c) { return quint16(level + (r * 7 + c * 3) % 50); };
    };
    auto slanted = [](int size, double x, double y, bool line, bool turn) {
        fixture::SlantedTarget t;
        t.rows = t.columns = size;
        t.centreX = x;
        t.centreY = y;
        QVector<quint16> v = line ? fixture::slantedLine(t) : fixture::slantedEdge(t);
        auto recipe = image(size, size, 0.1);
        recipe.values = turn ? fixture::turned(v, size, size) : v;
        return recipe;
    };
    switch (kind) {
        case LIN:
            for (int level : {1000, 2000, 4000}) {
                recipes << image(200, 200, 0.5);
                recipes.last().pixel = ripple(level);
            }
            break;
        // A vertical edge through the ROI centre; for the vertical kind the
        // image is turned, so (x, y) is where the centre comes from.
        case MTF_H:
            recipes << slanted(600, 260, 300, false, false);
            break;
        case MTF_V:
            recipes << slanted(600, 300, 599 - 135, false, true);
            break;
        // A line along the ROI's longer side through its centre.
        case MXY_H:
            recipes << slanted(800, 450, 525, true, false);
            break;
        case MXY_V:
            recipes << slanted(800, 450, 799 - 525, true, true);
            break;
        case NPS:
            recipes << image(1200, 1200, 0.1);
            recipes.last().pixel = [](int, int r, int c) {
                quint32 h = quint32(r) * 2654435761u ^ quint32(c) * 40503u;
                h ^= h >> 13;
                h *= 0x5bd1e995u;
                return quint16(1000 + (h >> 24) % 64);
            };
            break;
        case ZRE:
            // 25 planes whose maximum peaks at plane 12.
            recipes << image(100, 100, 0.5, 25);
            recipes.last().pixel = [](int f, int r, int c) {
                return quint16(1000 + 800 * std::exp(-(f - 12) * (f - 12) / 18.0) + (r + c) % 5);
            };
            break;
        default:
            recipes << image(200, 200, 0.5).set(DCM_KVP, "28");
            recipes.last().pixel = ripple(1000);
            break;
    }
    return recipes;
}

void TestDicomViewer::successfulRunSignalsFirst()
{
    QFETCH(int, id);
    QFETCH(int, kind);
    QFETCH(QString, doses);
    QFETCH(QString, status);
    QFETCH(QString, title);
    open(targetStudy(Measurement(kind)));
    // A button selects its kind within the three steps of a cycling pair.
    for (int presses = 0; presses < 3 && int(viewer->mode) != kind; ++presses)
        viewer->setMeasurement(id);
    QVERIFY2(int(viewer->mode) == kind,
             qPrintable(QString("button %1 did not select kind %2 in three presses; kind %3")
                            .arg(id)
                            .arg(kind)
                            .arg(int(viewer->mode))));
    events.clear();
    {
        ModalCloser closer(doses);
        viewer->measure();
        QCOMPARE(closer.boxes, QStringList());
        QCOMPARE(closer.dialogs, doses.isEmpty() ? 0 : 1);
    }
    QCOMPARE(events, QStringList({QString("measured %1").arg(kind), status}));
    QCOMPARE(blocks.size(), 1);
    QVERIFY(blocks[0]->size() > 3);
    if (!title.isEmpty()) QVERIFY(blocks[0]->first().startsWith(title + listSeparator));
}

void TestDicomViewer::readOut_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("slope");  // empty: none
    QTest::addColumn<QString>("intercept");
    QTest::addColumn<int>("zoomIns");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QString>("text");
    QTest::newRow("top-left pixel at zoom 1")
        << 16 << ""
        << "" << 0 << QPoint(0, 0) << "1,1 (0.05,0.05) = 1000 (1000)";
    QTest::newRow("rescaled 6e+06") << 16 << "6000"
                                    << "0" << 0 << QPoint(0, 0) << "1,1 (0.05,0.05) = 1000 (6e+06)";
    QTest::newRow("slope without intercept is ignored")
        << 16 << "6000"
        << "" << 0 << QPoint(0, 0) << "1,1 (0.05,0.05) = 1000 (1000)";
    QTest::newRow("zoom 1 at 12,7")
        << 16 << "2"
        << "-5" << 0 << QPoint(12, 7) << "13,8 (1.25,0.75) = 1712 (3419)";
    // 243 / 2.44140625 rounds to 100, one past the last column.
    QTest::newRow("last label pixel at 244% clamped")
        << 16 << ""
        << "" << 4 << QPoint(243, 243) << "100,100 (9.95,9.95) = 10999 (10999)";
    // 100 x 100 bytes are 5000 words: row 99 lies past the data.
    QTest::newRow("8-bit data read past its words")
        << 8 << ""
        << "" << 0 << QPoint(0, 99) << "1,100 (0.05,9.95) = nan (nan)";
}

void TestDicomViewer::readOut()
{
    QFETCH(int, bits);
    QFETCH(QString, slope);
    QFETCH(QString, intercept);
    QFETCH(int, zoomIns);
    QFETCH(QPoint, pos);
    QFETCH(QString, text);
    auto recipe = image(100, 100);
    recipe.bitsAllocated = bits;
    recipe.bitsStored = bits;
    recipe.pixel = [bits](int, int r, int c) {
        return quint16(bits == 8 ? 100 : 1000 + r * 100 + c);
    };
    if (!slope.isEmpty()) recipe.set(DCM_RescaleSlope, slope);
    if (!intercept.isEmpty()) recipe.set(DCM_RescaleIntercept, intercept);
    open({recipe});
    for (int i = 0; i < zoomIns; ++i) viewer->zoom(true);
    // Sent to the picture: the label passes it on to the viewer.
    mouse(viewer->label, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton);
    QCOMPARE(lastStatus(), text);
}

void TestDicomViewer::roiDragStopsShortOfTheEdge()
{
    open({image(200, 200)});
    viewer->setMeasurement(LDA);  // 50 x 50 at (75, 75), zoom 1
    QCOMPARE(viewer->roiTool.rect(), QRect(75, 75, 50, 50));
    QWidget* port = viewer->viewport();
    mouse(port, QEvent::MouseButtonPress, QPoint(100, 100), Qt::LeftButton, Qt::LeftButton);
    QVERIFY(viewer->draggingRoi);
    for (int x = 99; x >= 0; --x)
        mouse(port, QEvent::MouseMove, QPoint(x, 100), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(viewer->roiTool.rect().left(), 1);  // the outermost label column stays free
    QCOMPARE(lastStatus(), QString("ROI(2.50,9.90)"));
    // The drag goes on from the mouse, the ROI does not catch up.
    mouse(port, QEvent::MouseMove, QPoint(1, 100), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(viewer->roiTool.rect().left(), 2);
    for (int x = 2; x <= 199; ++x)
        mouse(port, QEvent::MouseMove, QPoint(x, 100), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(viewer->roiTool.rect().right(), 198);
    QCOMPARE(viewer->roiTool.rect().size(), QSize(50, 50));
    mouse(port, QEvent::MouseButtonRelease, QPoint(199, 100), Qt::LeftButton, Qt::NoButton);
    QVERIFY(!viewer->draggingRoi);

    // The arrow keys stop at the same place.
    for (int i = 0; i < 5; ++i) key(viewer, Qt::Key_Right);
    QCOMPARE(viewer->roiTool.rect().right(), 198);
}

void TestDicomViewer::leftDragOutsideTheRoiPans()
{
    open({image(1000, 1000)}, QSize(600, 600));
    viewer->zoom(true);  // 0.64: the label is larger than the window
    QScrollBar* h = viewer->horizontalScrollBar();
    QScrollBar* v = viewer->verticalScrollBar();
    const int h0 = h->value();
    const int v0 = v->value();
    QWidget* port = viewer->viewport();
    mouse(port, QEvent::MouseButtonPress, QPoint(300, 300), Qt::LeftButton, Qt::LeftButton);
    QVERIFY(viewer->panning);
    mouse(port, QEvent::MouseMove, QPoint(290, 295), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(h->value(), h0 + 10);
    QCOMPARE(v->value(), v0 + 5);
    mouse(port, QEvent::MouseButtonRelease, QPoint(290, 295), Qt::LeftButton, Qt::NoButton);
    QVERIFY(!viewer->panning);
}

void TestDicomViewer::windowDrag_data()
{
    // Frame values 0..1000: seenMin 0, seenMax 1000, range 1000.
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("centre");
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("dy");
    QTest::addColumn<double>("newWidth");
    QTest::addColumn<double>("newCentre");
    QTest::newRow("inside both") << 500.0 << 500.0 << 10 << -10 << 520.0 << 480.0;
    QTest::newRow("width to 1 refused") << 21.0 << 500.0 << -10 << 0 << 21.0 << 500.0;
    QTest::newRow("width to the range taken") << 990.0 << 500.0 << 5 << 0 << 1000.0 << 500.0;
    QTest::newRow("width past the range refused") << 990.0 << 500.0 << 6 << 0 << 990.0 << 500.0;
    QTest::newRow("width above the range, back") << 1100.0 << 500.0 << -10 << 0 << 1080.0 << 500.0;
    QTest::newRow("width above the range, on") << 1100.0 << 500.0 << 10 << 0 << 1100.0 << 500.0;
    QTest::newRow("width below 1, back") << -5.0 << 500.0 << 1 << 0 << -3.0 << 500.0;
    QTest::newRow("centre onto seenMax refused") << 500.0 << 998.0 << 0 << 1 << 500.0 << 998.0;
    QTest::newRow("centre onto seenMin refused") << 500.0 << 2.0 << 0 << -1 << 500.0 << 2.0;
    QTest::newRow("centre below, back") << 500.0 << -10.0 << 0 << 2 << 500.0 << -6.0;
    QTest::newRow("centre above, back") << 500.0 << 1100.0 << 0 << -10 << 500.0 << 1080.0;
    QTest::newRow("centre above, on") << 500.0 << 1100.0 << 0 << 10 << 500.0 << 1100.0;
}

void TestDicomViewer::windowDrag()
{
    QFETCH(double, width);
    QFETCH(double, centre);
    QFETCH(int, dx);
    QFETCH(int, dy);
    QFETCH(double, newWidth);
    QFETCH(double, newCentre);
    auto recipe = image(11, 11);
    recipe.pixel = [](int, int r, int c) { return quint16(r * c * 10); };
    open({recipe});
    QCOMPARE(viewer->renderer->seenMin(), 0.0);
    QCOMPARE(viewer->renderer->seenMax(), 1000.0);
    viewer->windowWidth = width;
    viewer->windowCentre = centre;
    viewer->adjustWindow(dx, dy);
    QCOMPARE(viewer->windowWidth, newWidth);
    QCOMPARE(viewer->windowCentre, newCentre);
}

void TestDicomViewer::rightDragWidensTheWindow()
{
    auto recipe = image(50, 50).set(DCM_WindowCenter, "500").set(DCM_WindowWidth, "400");
    recipe.pixel = [](int, int r, int c) { return quint16(r * c); };
    open({recipe});
    QWidget* port = viewer->viewport();
    mouse(port, QEvent::MouseButtonPress, QPoint(10, 10), Qt::RightButton, Qt::RightButton);
    QVERIFY(viewer->windowing);
    mouse(port, QEvent::MouseMove, QPoint(20, 10), Qt::NoButton, Qt::RightButton);
    QCOMPARE(viewer->windowWidth, 420.0);
    mouse(port, QEvent::MouseMove, QPoint(20, 5), Qt::NoButton, Qt::RightButton);
    QCOMPARE(viewer->windowCentre, 490.0);
    QVERIFY(viewer->windowTitle().contains("[280,700]"));
    mouse(port, QEvent::MouseButtonRelease, QPoint(20, 5), Qt::RightButton, Qt::NoButton);
    QVERIFY(!viewer->windowing);
}

void TestDicomViewer::wheelAndPageKeysAtBothEnds()
{
    auto recipe = image(8, 8, 0.1, 3);
    recipe.pixel = [](int f, int, int c) { return quint16(100 * f + c); };
    open({recipe});
    QCOMPARE(viewer->currentFrame, 1);
    const double width = viewer->windowWidth;
    auto wheel = [this](QPoint angle) {
        QWheelEvent event(QPointF(4, 4), viewer->mapToGlobal(QPoint(4, 4)), QPoint(), angle,
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewer->viewport(), &event);
    };
    wheel(QPoint(0, 120));  // away from the user: previous
    QCOMPARE(viewer->currentFrame, 0);
    wheel(QPoint(0, 480));  // at the first frame nothing happens
    QCOMPARE(viewer->currentFrame, 0);
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 1/3,"));
    wheel(QPoint(120, 0));  // sideways only: next
    QCOMPARE(viewer->currentFrame, 1);
    wheel(QPoint(0, -120));
    QCOMPARE(viewer->currentFrame, 2);
    wheel(QPoint(0, -120));
    QCOMPARE(viewer->currentFrame, 2);
    // A step keeps the window; the drag range widens by the frames seen.
    QCOMPARE(viewer->windowWidth, width);
    QCOMPARE(viewer->renderer->seenMin(), 0.0);
    QCOMPARE(viewer->renderer->seenMax(), 207.0);

    key(viewer, Qt::Key_PageDown);
    QCOMPARE(viewer->currentFrame, 2);
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 3/3,"));
    key(viewer, Qt::Key_PageUp);
    key(viewer, Qt::Key_PageUp);
    QCOMPARE(viewer->currentFrame, 0);
    key(viewer, Qt::Key_PageUp);
    QCOMPARE(viewer->currentFrame, 0);
}

void TestDicomViewer::keyMap()
{
    auto recipe = image(100, 100, 0.1, 2).set(DCM_WindowCenter, "500").set(DCM_WindowWidth, "400");
    recipe.pixel = [](int, int r, int c) { return quint16(r * c); };
    open({recipe});

    key(viewer, Qt::Key_Plus);
    QCOMPARE(viewer->zoomFactor, 1.25);
    key(viewer, Qt::Key_Equal);
    QCOMPARE(viewer->zoomFactor, 1.5625);
    key(viewer, Qt::Key_Minus);
    QCOMPARE(viewer->zoomFactor, 1.25);
    key(viewer, Qt::Key_hyphen);
    QCOMPARE(viewer->zoomFactor, 1.0);

    key(viewer, Qt::Key_M);
    QCOMPARE(lastStatus(), QString("Set a ROI first!"));

    key(viewer, Qt::Key_H);
    QVERIFY(viewer->header && viewer->header->isVisible());
    DicomHeaderView* header = viewer->header;
    header->close();
    key(viewer, Qt::Key_I);
    QCOMPARE(viewer->header, header);
    QVERIFY(header->isVisible());

    viewer->setMeasurement(LDA);  // windows on the ROI
    const QRect r = viewer->roiTool.rect();
    // The window the ROI must give: from its smallest to its largest value,
    // both included (DCMTK's ROI window), here 25 * 25 to 74 * 74.
    QCOMPARE(viewer->zoomFactor, 1.0);
    double smallest = 65535;
    double largest = 0;
    for (int row = r.top(); row <= r.bottom(); ++row) {
        for (int column = r.left(); column <= r.right(); ++column) {
            const double value = recipe.pixel(viewer->currentFrame, row, column);
            smallest = std::min(smallest, value);
            largest = std::max(largest, value);
        }
    }
    QCOMPARE(smallest, 625.0);
    QCOMPARE(largest, 5476.0);
    QCOMPARE(viewer->windowWidth, largest - smallest + 1);
    QCOMPARE(viewer->windowCentre, (smallest + largest + 1) / 2);
    key(viewer, Qt::Key_Left);
    QCOMPARE(viewer->roiTool.rect(), r.translated(-1, 0));
    key(viewer, Qt::Key_Up);
    QCOMPARE(viewer->roiTool.rect(), r.translated(-1, -1));
    key(viewer, Qt::Key_Right);
    key(viewer, Qt::Key_Down);
    QCOMPARE(viewer->roiTool.rect(), r);
    QCOMPARE(viewer->windowWidth, largest - smallest + 1);  // moves keep the window

    key(viewer, Qt::Key_PageUp);
    QCOMPARE(viewer->currentFrame, 0);
    key(viewer, Qt::Key_PageDown);
    QCOMPARE(viewer->currentFrame, 1);

    key(viewer, Qt::Key_R);  // back to no kind, the file's window
    QCOMPARE(int(viewer->mode), int(NONE));
    QVERIFY(viewer->roiTool.rect().isNull());
    QCOMPARE(viewer->windowWidth, 400.0);

    viewer->adjustWindow(10, 0);
    QCOMPARE(viewer->windowWidth, 420.0);
    key(viewer, Qt::Key_W);
    QCOMPARE(viewer->windowWidth, 400.0);

    // Any other key does nothing, and the base class does not scroll.
    const QString title = viewer->windowTitle();
    const int count = events.size();
    key(viewer, Qt::Key_A);
    key(viewer, Qt::Key_Home);
    QCOMPARE(viewer->windowTitle(), title);
    QCOMPARE(events.size(), count);
}

void TestDicomViewer::closeFreesTheStudyOnce()
{
    open({image(8, 8)});
    viewer->showHeader();
    QVERIFY(viewer->header);
    viewer->close();
    QCOMPARE(lastStatus(), QString("No images"));
    QVERIFY(!viewer->isVisible());
    QVERIFY(!viewer->header);
    QVERIFY(!viewer->dcms);
    // Regression: a second close event freed the study a second time.
    events.clear();
    QCloseEvent again;
    QApplication::sendEvent(viewer, &again);
    QCOMPARE(events, QStringList({"No images"}));
}

void TestDicomViewer::jpegLsFrameShows()
{
    // Regression: a frame decompressed on loading showed no image when it
    // was opened with the file's original syntax.
    fixture::registerCodecs();
    auto recipe = image(16, 16, 0.1, 2);
    recipe.syntax = fixture::Syntax::JpegLsLossless;
    recipe.pixel = [](int f, int, int c) { return quint16(100 + 10 * c + f); };
    open({recipe});
    QCOMPARE(viewer->currentFrame, 1);
    QCOMPARE(viewer->renderer->seenMin(), 101.0);
    QCOMPARE(viewer->renderer->seenMax(), 251.0);
    QCOMPARE(viewer->windowTitle(), QString("Dicom viewer: 2/2, 100%, [101,252], -kV, -mAs"));
    const QImage shown = viewer->renderer->renderPart(QRect(0, 0, 16, 16), QRect());
    QVERIFY(qGray(shown.pixel(15, 0)) > qGray(shown.pixel(0, 0)));
}

void TestDicomViewer::readOutFollowsTheFrame()
{
    auto recipe = image(20, 20, 1.0, 3);
    recipe.pixel = [](int f, int r, int c) { return quint16(1000 * (f + 1) + 10 * r + c); };
    open({recipe});
    QCOMPARE(viewer->currentFrame, 1);
    mouse(viewer->viewport(), QEvent::MouseMove, QPoint(4, 2), Qt::NoButton, Qt::NoButton);
    QCOMPARE(lastStatus(), QString("5,3 (4.50,2.50) = 2024 (2024)"));
    // The mouse stays; the frame and the zoom change under it.
    key(viewer, Qt::Key_PageDown);
    QCOMPARE(lastStatus(), QString("5,3 (4.50,2.50) = 3024 (3024)"));
    key(viewer, Qt::Key_Plus);  // zoom 1.25: (4, 2) is pixel (3, 2)
    QCOMPARE(lastStatus(), QString("4,3 (3.50,2.50) = 3023 (3023)"));
    // Another text on show is left alone.
    viewer->setMeasurement(LDA);
    key(viewer, Qt::Key_Left);
    const QString roiText = lastStatus();
    QVERIFY(roiText.startsWith("ROI("));
    key(viewer, Qt::Key_PageUp);
    QCOMPARE(lastStatus(), roiText);
}

// The study is held in memory as the loader holds it: with its file gone,
// the read-out, a step and the picture of the next frame still show its
// pixels (the viewer once read frames and read-outs from the file).
void TestDicomViewer::studyNeverReadsItsFileAgain()
{
    auto recipe = image(30, 30, 0.1, 4);
    recipe.pixel = [](int f, int r, int c) { return quint16(100 * f + r + c); };
    open({recipe});
    QVERIFY(QFile::remove(dir.filePath(QString("f%1.dcm").arg(fileNumber - 1))));
    mouse(viewer->viewport(), QEvent::MouseMove, QPoint(3, 4), Qt::NoButton, Qt::NoButton);
    QCOMPARE(lastStatus(), QString("4,5 (0.35,0.45) = 207 (207)"));
    key(viewer, Qt::Key_PageDown);
    QCOMPARE(lastStatus(), QString("4,5 (0.35,0.45) = 307 (307)"));
    QVERIFY(viewer->renderer->frameShown());
}

void TestDicomViewer::frameFailureWarnsAndGoesOn()
{
    auto recipe = image(20, 20, 0.1, 3);
    recipe.pixel = [](int f, int, int c) { return quint16(100 * f + c); };
    open({recipe}, QSize(1920, 1040), false);
    auto* failing = new FailingRenderer(20, 20);
    viewer->renderer.reset(failing);
    viewer->show();
    viewer->resetView();
    failing->fail = true;
    {
        ModalBoxes boxes;
        key(viewer, Qt::Key_PageDown);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].title, QString("Dicom viewer"));
        QCOMPARE(boxes.boxes[0].text, QString("Not enough memory to show this frame."));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
    }
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 3/3,"));
    // The frame shows black, and the viewer goes on.
    QVERIFY(!viewer->renderer->frameShown());
    QCOMPARE(viewer->renderer->renderPart(QRect(0, 0, 20, 20), QRect()).pixel(19, 0),
             qRgb(0, 0, 0));
    failing->fail = false;
    key(viewer, Qt::Key_PageUp);
    QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 2/3,"));
    const QImage shown = viewer->renderer->renderPart(QRect(0, 0, 20, 20), QRect());
    QVERIFY(qGray(shown.pixel(19, 0)) > qGray(shown.pixel(0, 0)));
}

void TestDicomViewer::outOfMemoryStaysWithTheViewer_data()
{
    QTest::addColumn<bool>("painting");  // else refreshing
    QTest::newRow("painting") << true;
    QTest::newRow("refreshing") << false;
}

// Memory that runs out while the viewer paints or refreshes is the viewer's
// to report: the picture shows black, or its own box says so, and it goes
// on once there is memory again. Let through, it reached the program's
// general error box (here the child process ends: code 90).
void TestDicomViewer::outOfMemoryStaysWithTheViewer()
{
    if (fixture::underAddressSanitizer())
        QSKIP("AddressSanitizer reserves more address space than the limit allows");
    QFETCH(bool, painting);
    std::fflush(nullptr);
    const pid_t child = fixture::forkAlone();
    QVERIFY(child >= 0);
    if (child == 0) {
        alarm(60);
        int code = 90;
        try {
            code = outOfMemoryChild(painting);
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status), qPrintable(QString("ended by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// 1: not set up as meant; 2: not handled as the viewer handles it; 3: not
// shown again with memory.
int TestDicomViewer::outOfMemoryChild(bool painting)
{
    QWidget* label = nullptr;
    auto shownGrey = [&label](QImage& target) {
        target.fill(Qt::white);
        label->render(&target);
        return qGray(target.pixel(target.width() / 2, target.height() / 2));
    };
    if (painting) {
        // The picture of the whole label: 16 MB.
        auto recipe = image(2000, 2000);
        recipe.pixel = [](int, int, int c) { return quint16(c < 10 ? 1000 : 2000); };
        open({recipe}, QSize(2100, 2100));
        label = viewer->label;
        QImage target(label->size(), QImage::Format_RGB32);
        if (label->size() != QSize(2000, 2000) || shownGrey(target) == 0) return 1;
        viewer->refresh();  // the picture must be rendered anew
        {
            MemoryShortage shortage(2);
            if (!shortage.set) return 1;
            target.fill(Qt::white);
            label->render(&target);
        }
        if (target.pixel(1000, 1000) != qRgb(0, 0, 0)) return 2;
        viewer->refresh();
        return shownGrey(target) > 0 ? 0 : 3;
    }
    // Rescaled at the next zoom step through a probe of 60000 x 17 pixels:
    // 4 MB.
    auto recipe = image(40, 60000);
    recipe.pixel = [](int, int, int c) { return quint16(c < 10 ? 1000 : 2000); };
    open({recipe}, QSize(8000, 1000));
    label = viewer->label;
    const QSize before = label->size();
    if (viewer->zoomFactor != std::pow(0.8, 10)) return 1;
    ModalBoxes boxes;
    {
        MemoryShortage shortage(2);
        if (!shortage.set) return 1;
        key(viewer, Qt::Key_Plus);
    }
    if (boxes.boxes.size() != 1 || boxes.boxes[0].title != "Dicom viewer" ||
        boxes.boxes[0].text != "Not enough memory to show this frame.")
        return 2;
    if (label->size() != before) return 2;
    viewer->refresh();
    QImage target(label->size(), QImage::Format_RGB32);
    if (label->size() == before || boxes.boxes.size() != 1 || shownGrey(target) == 0) return 3;
    return 0;
}

// Regression: after a pan the label repainted the part it had rendered for
// the old view, so the part that came into view stayed black.
void TestDicomViewer::panShowsTheNewlyVisiblePart()
{
    auto recipe = image(2000, 2000);
    recipe.pixel = [](int, int r, int c) { return quint16((r * 3 + c * 5) % 4096); };
    open({recipe}, QSize(600, 600));
    for (int i = 0; i < 3; ++i) viewer->zoom(true);  // 0.512: the label is larger than the view
    viewer->setMeasurement(LDA);                     // a ROI in the picture as well
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    QScrollBar* h = viewer->horizontalScrollBar();
    QScrollBar* v = viewer->verticalScrollBar();
    QWidget* port = viewer->viewport();
    auto shown = [port] { return port->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    auto inView = [&] {
        return viewer->renderer->renderPart(QRect(QPoint(h->value(), v->value()), port->size()),
                                            viewer->roiTool.rect());
    };
    QCOMPARE(shown(), inView());
    const QPoint from(h->value(), v->value());
    viewer->pan(-150, -100);
    QCOMPARE(QPoint(h->value(), v->value()), from + QPoint(150, 100));
    QCOMPARE(shown(), inView());
    viewer->pan(300, 0);
    QCOMPARE(h->value(), from.x() - 150);
    QCOMPARE(shown(), inView());
}

void TestDicomViewer::fitKeepsTheFrameInTheArea_data()
{
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QPoint>("to");  // -1: against the area's far edge
    QTest::newRow("inside stays") << QPoint(20, 30) << 100 << QPoint(20, 30);
    // Only the far edges were kept: a frame left of or above the area kept
    // its title bar off screen.
    QTest::newRow("above and left") << QPoint(-50, -40) << 100 << QPoint(0, 0);
    QTest::newRow("past the far edges") << QPoint(790, 590) << 100 << QPoint(-1, -1);
    QTest::newRow("as tall as the area, near the bottom")
        << QPoint(10, 300) << 600 << QPoint(10, -1);
}

// The frame ends inside the area (the test hook's 800 x 600 at (0, 0)),
// its title bar never above the area's top.
void TestDicomViewer::fitKeepsTheFrameInTheArea()
{
    QFETCH(QPoint, from);
    QFETCH(int, rows);
    QFETCH(QPoint, to);
    const QSize area(800, 600);
    open({image(rows, 100)}, area);
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    viewer->move(from);
    QTRY_COMPARE(viewer->frameGeometry().topLeft(), from);
    viewer->fitWindowToScreen();
    const QSize frame = viewer->frameGeometry().size();
    QVERIFY(frame.width() <= area.width() && frame.height() <= area.height());
    const QPoint expected(to.x() < 0 ? area.width() - frame.width() : to.x(),
                          to.y() < 0 ? area.height() - frame.height() : to.y());
    QTRY_COMPARE(viewer->frameGeometry().topLeft(), expected);
}

QTEST_MAIN(TestDicomViewer)
#include "tst_viewer.moc"
