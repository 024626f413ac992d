#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <atomic>
#include <memory>

#include "DicomFixture.h"
#include "DicomLoadThread.h"
#include "DicomViewer.h"
#include "EasyButton.h"
#include "MainWindow.h"
#include "MeasurementState.h"
#include "ModalBoxes.h"
#include "ResultsManager.h"
#include "TestPlacement.h"
#include "WindowPlacement.h"

namespace {

// The order in which a load handed its files over, by Image Comments.
// Qt delivers a drop only to the widget that accepted the drag's entry.
void dragAndDrop(QWidget* target, const QStringList& paths);

QMimeData* urlData(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    return data;
}

void dragAndDrop(QWidget* target, const QStringList& paths)
{
    std::unique_ptr<QMimeData> data(urlData(paths));
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::LinkAction, data.get(),
                          Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent event(QPointF(10, 10), Qt::LinkAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

bool writeImage(const QString& path, const QString& instance, const QString& name, int rows = 16,
                int frames = 1)
{
    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = rows;
    recipe.frames = frames;
    recipe.pixel = [](int f, int r, int c) { return quint16(100 + f + r + c); };
    recipe.spacing(0.1);
    recipe.set(DCM_InstanceNumber, instance).set(DCM_ImageComments, name);
    return fixture::write(recipe, path);
}

// A loader that says when it has started and then waits, in its own
// thread, until the window's deletion has begun (or 20 s have passed).
class HeldLoader : public DicomLoadThread {
public:
    HeldLoader(QStringList* files, bool sort, QSemaphore* started, QSemaphore* deleting,
               std::atomic<bool>* heldUntilDeletion)
        : DicomLoadThread(files, sort),
          started(started),
          deleting(deleting),
          heldUntilDeletion(heldUntilDeletion)
    {
    }

protected:
    void run() override
    {
        started->release();
        *heldUntilDeletion = deleting->tryAcquire(1, 20000);
        DicomLoadThread::run();
    }

private:
    QSemaphore* started;
    QSemaphore* deleting;
    std::atomic<bool>* heldUntilDeletion;
};

// A main window that says when its deletion has begun (its own destructor
// runs before MainWindow's) and whose loads go through a HeldLoader.
class WatchedWindow : public MainWindow {
public:
    WatchedWindow(QSemaphore* started, QSemaphore* deleting, std::atomic<bool>* heldUntilDeletion)
        : started(started), deleting(deleting), heldUntilDeletion(heldUntilDeletion)
    {
    }
    ~WatchedWindow() override { deleting->release(); }

protected:
    DicomLoadThread* createLoader(QStringList* files, bool sort) override
    {
        return new HeldLoader(files, sort, started, deleting, heldUntilDeletion);
    }

private:
    QSemaphore* started;
    QSemaphore* deleting;
    std::atomic<bool>* heldUntilDeletion;
};

// A loader that tells, before its load, of files skipped for want of
// memory, and a main window whose loads go through it.
class ShortOfMemoryLoader : public DicomLoadThread {
public:
    ShortOfMemoryLoader(QStringList* files, bool sort, int skipped)
        : DicomLoadThread(files, sort), skipped(skipped)
    {
    }

protected:
    void run() override
    {
        emit skippedForMemorySignal(skipped);
        DicomLoadThread::run();
    }

private:
    int skipped;
};

class ShortOfMemoryWindow : public MainWindow {
public:
    explicit ShortOfMemoryWindow(int skipped) : skipped(skipped) {}

protected:
    DicomLoadThread* createLoader(QStringList* files, bool sort) override
    {
        return new ShortOfMemoryLoader(files, sort, skipped);
    }

private:
    int skipped;
};

// A main window on a screen with the given available area; a null area
// leaves the test screen's.
class SizedWindow : public MainWindow {
public:
    explicit SizedWindow(const QRect& area) : area(area) {}

protected:
    QRect availableArea() const override
    {
        return area.isNull() ? MainWindow::availableArea() : area;
    }

private:
    QRect area;
};

// A main window whose viewers' window manager reports their frame only
// when the test says so (the test platform reports it at once), and which
// notes where each viewer's client area first shows.
class LateFrameWindow : public MainWindow {
public:
    TestPlacement* placement = nullptr;  // the last viewer's
    QPoint firstShown;

protected:
    DicomViewer* createViewer(DcmFileFormat** dcms, int* fs, double* ss, int h, int w,
                              int p) override
    {
        DicomViewer* viewer = MainWindow::createViewer(dcms, fs, ss, h, w, p);
        placement = new TestPlacement(viewer);
        viewer->installEventFilter(this);
        return viewer;
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            firstShown = static_cast<QWidget*>(watched)->geometry().topLeft();
        return MainWindow::eventFilter(watched, event);
    }
};

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void titleButtonsAndStatus();
    void commandsWithoutViewer_data();
    void commandsWithoutViewer();
    void keysAndLeaveWithoutViewer();
    void progressText();
    void dropDirectory();
    void dropKeepsOrder();
    void dropOfNothing();
    void refusalsWhileBusy();
    void failedLoadShowsError();
    void dropLoadsSortedIntoViewer();
    void dialogKeepsItsOrder();
    void viewerClosedByTheUser();
    void destroyedWhileLoading();
    void closeWithUnexportedResultsAsksNothing();
    void toolWindowStartsAtTheAreaTopLeft();
    void viewerOpensBesideTheToolWindow_data();
    void viewerOpensBesideTheToolWindow();
    void viewerFirstShowsWithTheToolWindowsFrameCounted_data();
    void viewerFirstShowsWithTheToolWindowsFrameCounted();
    void resultsButtonBringsTheManagerToTheFront();
    void resultsOpenClearOfTheToolWindowAndTheViewer();
    void resultsMoveClearOfTheNextViewer();
    void skippedFilesAreCounted_data();
    void skippedFilesAreCounted();
    void skippedForWantOfMemoryIsSaid_data();
    void skippedForWantOfMemoryIsSaid();
    void statusShowsTheLoadWhileBusy();

private:
    void drop(MainWindow& window, const QStringList& paths);
    bool waitIdle(MainWindow& window);
    QString statusText(MainWindow& window) { return window.statusLabel->text(); }
    QStringList& files(MainWindow& window) { return window.files; }
    QString& lastDir(MainWindow& window) { return window.lastDir; }
    bool busy(MainWindow& window) { return window.busy; }
    DicomViewer* viewer(MainWindow& window) { return window.viewer; }
    // The Image Comments of the viewer's files, in study order.
    QString studyOrder(MainWindow& window)
    {
        QString order;
        DicomViewer* v = window.viewer;
        for (int k = 0; v && v->dcms && k < v->fileCount; ++k) {
            OFString text;
            v->dcms[k]->getDataset()->findAndGetOFString(DCM_ImageComments, text);
            order += QString::fromLatin1(text.c_str());
        }
        return order;
    }
    DicomLoadThread* loader(MainWindow& window) { return window.loader; }
    QProgressBar* progressBar(MainWindow& window) { return window.progressBar; }
    // A folder holding one file of rows x columns pixels at 0.1 mm, written
    // once; empty when it cannot be written.
    QString oneFileStudy(int rows, int columns);

    QTemporaryDir dir;
};

void MainWindowTest::initTestCase()
{
    // As the program's main does: the icons live in the app library.
    Q_INIT_RESOURCE(icons);
    QVERIFY(dir.isValid());
    QVERIFY(!QPixmap(":/icons/splash.png").isNull());
    QVERIFY(!QPixmap(":/icons/tovasi.png").isNull());
    fixture::registerCodecs();
}

QString MainWindowTest::oneFileStudy(int rows, int columns)
{
    const QString study = dir.filePath(QString("study%1x%2").arg(rows).arg(columns));
    if (QFileInfo::exists(study + "/1.dcm")) return study;
    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = columns;
    recipe.spacing(0.1);
    if (!QDir().mkpath(study) || !fixture::write(recipe, study + "/1.dcm")) return QString();
    return study;
}

void MainWindowTest::drop(MainWindow& window, const QStringList& paths)
{
    dragAndDrop(&window, paths);
}

bool MainWindowTest::waitIdle(MainWindow& window)
{
    return QTest::qWaitFor([&window]() { return !window.busy && !window.loader; }, 20000);
}

void MainWindowTest::titleButtonsAndStatus()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QString("Tovasi (%1)").arg(versionText));
    QCOMPARE(window.windowTitle(), QString("Tovasi (v20180717)"));
    QCOMPARE(window.layout()->sizeConstraint(), QLayout::SetFixedSize);
    QVERIFY(window.acceptDrops());
    QCOMPARE(statusText(window), QString("No images"));

    const QStringList hints{"Select DICOM images to open",
                            "Set a ROI for linearization",
                            "Set a ROI to measure modulation transfer function",
                            "Set a ROI to measure noise power spectrum",
                            "Set a ROI to measure signal difference to noise ratio",
                            "Set a ROI to measure reproducibility",
                            "Set a ROI to measure local dense area",
                            "Set a ROI to measure MTF in-plane",
                            "Set a ROI to measure Z-resolution",
                            "Toggle FOV position",
                            "Measure",
                            "Dicom header",
                            "Results manager"};
    // The two cycling buttons' own ids; the code and the other tests use
    // the names.
    QCOMPARE(kEdgeMtfButtonId, 23);
    QCOMPARE(kInPlaneMtfButtonId, 89);
    const QList<int> ids{0, 1, kEdgeMtfButtonId, 4, 5, 6, 7, kInPlaneMtfButtonId, 10, 0, 0, 0, 0};
    QLayout* row = window.centralWidget()->layout();
    QCOMPARE(row->count(), 13);
    QCOMPARE(row->spacing(), 2);
    for (int k = 0; k < 13; ++k) {
        auto* button = qobject_cast<EasyButton*>(row->itemAt(k)->widget());
        QVERIFY(button);
        QCOMPARE(button->size(), QSize(48, 48));
        QCOMPARE(button->iconSize(), QSize(48, 48));
        QVERIFY(button->text().isEmpty());
        QVERIFY(!button->icon().pixmap(48, 48).isNull());
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(button, &enter);
        QCOMPARE(statusText(window), hints[k]);
        QSignalSpy clicked(button, &EasyButton::clickedSignal);
        // By name (the slot is EasyButton's own); a missing slot fails here.
        QVERIFY(QMetaObject::invokeMethod(button, "clickedSlot"));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.first().first().toInt(), ids[k]);
    }
}

void MainWindowTest::commandsWithoutViewer_data()
{
    QTest::addColumn<int>("position");
    const char* names[] = {"LIN", "MTF", "NPS",  "SNR",     "REP",   "LDA",
                           "MXY", "ZRE", "move", "measure", "header"};
    for (int k = 0; k < 11; ++k) QTest::newRow(names[k]) << k + 1;
}

// The viewer commands answer in the status bar, never with a box.
void MainWindowTest::commandsWithoutViewer()
{
    QFETCH(int, position);
    MainWindow window;
    ModalBoxes boxes;
    auto* button =
        qobject_cast<QPushButton*>(window.centralWidget()->layout()->itemAt(position)->widget());
    QVERIFY(button);
    button->click();
    QCOMPARE(statusText(window), QString("Open an image first!"));
    QVERIFY(boxes.boxes.isEmpty());
}

void MainWindowTest::keysAndLeaveWithoutViewer()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.updateStatusSlot("before");
    QTest::keyClick(&window, Qt::Key_PageDown);
    QCOMPARE(statusText(window), QString("before"));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&window, &leave);
    QCOMPARE(statusText(window), QString("No images"));
}

// The loader's signals as the bar and the status text show them: a restart
// leaves the text alone, every other step shows value/maximum.
void MainWindowTest::progressText()
{
    MainWindow window;
    window.updateStatusSlot("before");
    window.resetProgressSlot(false, 2);
    QCOMPARE(statusText(window), QString("before"));
    QCOMPARE(progressBar(window)->value(), 0);
    QCOMPARE(progressBar(window)->maximum(), 2);
    window.setProgressSlot(1);
    QCOMPARE(statusText(window), QString("Loading 1/2"));
    window.resetProgressSlot(true, 2);
    QCOMPARE(statusText(window), QString("Loading 1/4"));
    window.setProgressSlot(3);
    QCOMPARE(statusText(window), QString("Loading 4/4"));
    // A second load starts again from 0 whatever the bar held.
    window.resetProgressSlot(false, 3);
    QCOMPARE(progressBar(window)->value(), 0);
    QCOMPARE(progressBar(window)->maximum(), 3);
    window.resetProgressSlot(true, -1);
    QCOMPARE(statusText(window), QString("Loading 0/2"));
}

// Readable files directly inside, by name; no sub-directories.
void MainWindowTest::dropDirectory()
{
    const QString study = dir.filePath("study");
    QVERIFY(QDir().mkpath(study + "/sub"));
    for (const char* name : {"b.dcm", "A.dcm", "a.dcm", "sub/c.dcm", ".hidden"})
        QVERIFY(fixture::writeBytes(study + "/" + QString(name), "not DICOM"));

    MainWindow window;
    ModalBoxes boxes;
    drop(window, {study});
    QCOMPARE(files(window), (QStringList{study + "/A.dcm", study + "/a.dcm", study + "/b.dcm"}));
    QCOMPARE(lastDir(window), study);
    QVERIFY(waitIdle(window));
    QVERIFY(files(window).isEmpty());
}

void MainWindowTest::dropKeepsOrder()
{
    const QString first = dir.filePath("order/one");
    const QString second = dir.filePath("order/two");
    QVERIFY(QDir().mkpath(first));
    QVERIFY(QDir().mkpath(second));
    QVERIFY(fixture::writeBytes(first + "/x", "x"));
    QVERIFY(fixture::writeBytes(first + "/y", "y"));
    QVERIFY(fixture::writeBytes(second + "/z", "z"));

    MainWindow window;
    ModalBoxes boxes;
    drop(window, {second + "/z", dir.filePath("order/missing"), first});
    QCOMPARE(files(window), (QStringList{second + "/z", first + "/x", first + "/y"}));
    QCOMPARE(lastDir(window), second);
    QVERIFY(waitIdle(window));
}

void MainWindowTest::dropOfNothing()
{
    const QString empty = dir.filePath("empty");
    QVERIFY(QDir().mkpath(empty + "/only-a-sub-directory"));
    MainWindow window;
    lastDir(window) = "/before";
    drop(window, {empty, dir.filePath("does-not-exist")});
    QVERIFY(!busy(window));
    QVERIFY(files(window).isEmpty());
    QCOMPARE(lastDir(window), QString("/before"));
}

void MainWindowTest::refusalsWhileBusy()
{
    const QString study = dir.filePath("busy");
    QVERIFY(QDir().mkpath(study));
    QVERIFY(fixture::writeBytes(study + "/f", "not DICOM"));

    MainWindow window;
    ModalBoxes boxes;
    QList<QWidget*> dialogs;
    boxes.other = [&dialogs](QWidget* modal) {
        dialogs << modal;
        modal->close();
    };
    drop(window, {study});
    QVERIFY(busy(window));
    // Checked before the event loop can deliver the loader's result.
    std::unique_ptr<QMimeData> data(urlData({study}));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::LinkAction, data.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QVERIFY(!enter.isAccepted());
    QCOMPARE(enter.dropAction(), Qt::LinkAction);
    window.selectSlot();
    QVERIFY(dialogs.isEmpty());
    QVERIFY(!progressBar(window)->isHidden());

    QVERIFY(waitIdle(window));
    QDragEnterEvent again(QPoint(5, 5), Qt::CopyAction | Qt::LinkAction, data.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &again);
    QVERIFY(again.isAccepted());
    QVERIFY(dialogs.isEmpty());
}

void MainWindowTest::failedLoadShowsError()
{
    const QString path = dir.filePath("plain.txt");
    QVERIFY(fixture::writeBytes(path, "not DICOM"));
    MainWindow window;
    window.show();
    ModalBoxes boxes;
    drop(window, {path});
    QVERIFY(waitIdle(window));
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(boxes.boxes.first().title, QString("Error"));
    QCOMPARE(boxes.boxes.first().text, QString("Failed to load image data!"));
    QVERIFY(!viewer(window));
    QVERIFY(files(window).isEmpty());
    QVERIFY(statusText(window).isEmpty());
}

// Instance numbers 3, 1, 2 load as 1, 2, 3 after a drop; a second load
// deletes the first study's viewer before it starts.
void MainWindowTest::dropLoadsSortedIntoViewer()
{
    const QString study = dir.filePath("sorted");
    QVERIFY(QDir().mkpath(study));
    QVERIFY(writeImage(study + "/1.dcm", "3", "C"));
    QVERIFY(writeImage(study + "/2.dcm", "1", "A", 16, 3));
    QVERIFY(writeImage(study + "/3.dcm", "2", "B"));

    MainWindow window;
    window.show();
    ModalBoxes boxes;
    drop(window, {study});
    QVERIFY(waitIdle(window));
    QCOMPARE(studyOrder(window), QString("ABC"));
    QVERIFY(boxes.boxes.isEmpty());
    QPointer<DicomViewer> first = viewer(window);
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(progressBar(window)->isHidden());
    QVERIFY(files(window).isEmpty());

    drop(window, {study + "/1.dcm"});
    QVERIFY(!first);
    QVERIFY(!viewer(window));
    QVERIFY(busy(window));
    QVERIFY(waitIdle(window));
    QVERIFY(viewer(window));
}

// Keys and the leave text go to a visible viewer only; one the user closed
// counts as absent but stays allocated until the next load.
void MainWindowTest::viewerClosedByTheUser()
{
    const QString study = dir.filePath("closed");
    QVERIFY(QDir().mkpath(study));
    QVERIFY(writeImage(study + "/1.dcm", "1", "A"));

    MainWindow window;
    window.show();
    ModalBoxes boxes;
    drop(window, {study});
    QVERIFY(waitIdle(window));
    QPointer<DicomViewer> shown = viewer(window);
    QVERIFY(shown && shown->isVisible());
    const QString title = shown->windowTitle();
    QTest::keyClick(&window, Qt::Key_Plus);
    QVERIFY(shown->windowTitle() != title);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&window, &leave);
    QCOMPARE(statusText(window), QString("Select a measurement to set a ROI"));

    shown->close();
    QCOMPARE(statusText(window), QString("No images"));
    QVERIFY(shown);
    QCOMPARE(viewer(window), shown.data());
    auto* measureButton =
        qobject_cast<QPushButton*>(window.centralWidget()->layout()->itemAt(10)->widget());
    measureButton->click();
    QCOMPARE(statusText(window), QString("Open an image first!"));
    QTest::keyClick(&window, Qt::Key_R);
    QCOMPARE(statusText(window), QString("Open an image first!"));
    QCoreApplication::sendEvent(&window, &leave);
    QCOMPARE(statusText(window), QString("No images"));

    drop(window, {study});
    QVERIFY(!shown);
    QVERIFY(waitIdle(window));
    QVERIFY(boxes.boxes.isEmpty());
}

// From the selection dialog the files load in the dialog's order.
void MainWindowTest::dialogKeepsItsOrder()
{
    const QString study = dir.filePath("dialog");
    QVERIFY(QDir().mkpath(study));
    QVERIFY(writeImage(study + "/1.dcm", "3", "C"));
    QVERIFY(writeImage(study + "/2.dcm", "1", "A"));
    QVERIFY(writeImage(study + "/3.dcm", "2", "B"));

    MainWindow window;
    window.show();
    ModalBoxes boxes;
    boxes.other = [&study](QWidget* dialog) {
        dragAndDrop(dialog, {study + "/1.dcm", study + "/2.dcm", study + "/3.dcm"});
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == "OK") button->click();
        }
    };
    QTimer::singleShot(0, &window, [&]() { window.selectSlot(); });
    QTRY_VERIFY_WITH_TIMEOUT(viewer(window), 20000);
    QVERIFY(waitIdle(window));
    QCOMPARE(studyOrder(window), QString("CAB"));
}

// The loader reads the window's file list in place: destroying the window
// during a load once left it reading a freed list. The loader is held at
// its start until the window's deletion has begun, so that it reads the
// list while the window is being destroyed, every time.
void MainWindowTest::destroyedWhileLoading()
{
    const QString study = dir.filePath("slow");
    QVERIFY(QDir().mkpath(study));
    for (int k = 0; k < 16; ++k)
        QVERIFY(writeImage(QString("%1/%2.dcm").arg(study).arg(k, 2, 10, QChar('0')),
                           QString::number(k), "x", 384, 4));
    for (int closeFirst = 0; closeFirst < 2; ++closeFirst) {
        QSemaphore started;   // the loader is held in its run
        QSemaphore deleting;  // the window's deletion has begun
        std::atomic<bool> heldUntilDeletion{false};
        // Deleted before the semaphores go, also when a check below fails:
        // its deletion lets the loader go on and waits for it.
        std::unique_ptr<WatchedWindow> window(
            new WatchedWindow(&started, &deleting, &heldUntilDeletion));
        window->show();
        drop(*window, {study});
        QVERIFY(busy(*window));
        QVERIFY2(started.tryAcquire(1, 20000), "the loader did not start");
        QPointer<DicomLoadThread> running = loader(*window);
        QVERIFY(running);
        QVERIFY(running->isRunning());
        if (closeFirst) window->close();
        window.reset();
        QVERIFY2(heldUntilDeletion, "the loader went on before the window's deletion began");
        QVERIFY(!running);
    }
}

// The tool window's frame at the available area's top-left corner, so that
// its title bar is on screen and the viewer has room beside it.
void MainWindowTest::toolWindowStartsAtTheAreaTopLeft()
{
    MainWindow window;
    const QRect area = QApplication::desktop()->availableGeometry(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(window.frameGeometry().topLeft(), area.topLeft());
}

void MainWindowTest::viewerOpensBesideTheToolWindow_data()
{
    QTest::addColumn<QRect>("area");  // null: the test screen's
    QTest::addColumn<bool>("toolAtBottomRight");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("side");
    QTest::addColumn<int>("zoom");  // percent, in the title
    const QRect small(0, 0, 1366, 768);
    // Offscreen the area is 800 x 600 and the tool window 656 x 82 with its
    // frame.
    QTest::newRow("narrow: right of it") << QRect() << false << 16 << 16 << "right" << 100;
    QTest::newRow("wide: below it") << QRect() << false << 200 << 400 << "below" << 100;
    // Fitted to the whole area (33%, 786 x 721) the viewer had room neither
    // right of nor below the tool window: placed below it, it reached past
    // the screen's bottom, or covered the tool window's end. Beside it, it
    // takes a smaller zoom.
    QTest::newRow("1366 x 768: right of it, at a smaller zoom")
        << small << false << 2200 << 2400 << "right" << 26;
    QTest::newRow("1920 x 1080: right of it, as fitted to the whole area")
        << QRect(0, 0, 1920, 1080) << false << 2000 << 2400 << "right" << 51;
    QTest::newRow("1366 x 768, wide image: below it")
        << small << false << 600 << 2400 << "below" << 51;
    // 765 rows fit the area's 768 but not with the frame.
    QTest::newRow("as tall as the area with the frame: smaller zoom")
        << small << false << 765 << 100 << "right" << 80;
    QTest::newRow("tool window at the bottom right: left of it")
        << small << true << 2200 << 2400 << "left" << 26;
    QTest::newRow("tool window at the bottom right, wide image: above it")
        << small << true << 600 << 2400 << "above" << 51;
    QTest::newRow("no room beside it: the area's corner")
        << QRect(0, 0, 400, 60) << false << 16 << 16 << "none" << 100;
}

// The viewer's first placement covers neither the buttons nor the status
// bar (at (0, 0) it lay over the tool window), and stays inside
// the available area, with the largest zoom that the room beside the tool
// window allows (the first side of equals).
void MainWindowTest::viewerOpensBesideTheToolWindow()
{
    QFETCH(QRect, area);
    QFETCH(bool, toolAtBottomRight);
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(QString, side);
    QFETCH(int, zoom);
    const QString study = oneFileStudy(rows, columns);
    QVERIFY(!study.isEmpty());

    SizedWindow window(area);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (area.isNull()) area = QApplication::desktop()->availableGeometry(&window);
    if (toolAtBottomRight) {
        const QPoint corner = area.bottomRight() - QPoint(window.frameGeometry().width() - 1,
                                                          window.frameGeometry().height() - 1);
        window.move(corner);
        QTRY_COMPARE(window.frameGeometry().topLeft(), corner);
    }
    ModalBoxes boxes;
    drop(window, {study});
    QVERIFY(waitIdle(window));
    DicomViewer* shown = viewer(window);
    QVERIFY(shown && shown->isVisible());
    QVERIFY2(shown->windowTitle().contains(QString(", %1%,").arg(zoom)),
             qPrintable(shown->windowTitle()));
    const QRect tool = window.frameGeometry();
    if (side == "none") {
        QTRY_COMPARE(shown->frameGeometry().topLeft(), area.topLeft());
        return;
    }
    QTRY_VERIFY2(!shown->frameGeometry().intersects(tool),
                 qPrintable(QString("viewer %1,%2 %3x%4")
                                .arg(shown->frameGeometry().x())
                                .arg(shown->frameGeometry().y())
                                .arg(shown->frameGeometry().width())
                                .arg(shown->frameGeometry().height())));
    const QRect frame = shown->frameGeometry();
    QVERIFY(area.contains(frame));
    if (side == "right")
        QCOMPARE(frame.topLeft(), QPoint(tool.right() + 1, area.top()));
    else if (side == "below")
        QCOMPARE(frame.topLeft(), QPoint(area.left(), tool.bottom() + 1));
    else if (side == "left")
        QCOMPARE(frame.topRight(), QPoint(tool.left() - 1, area.top()));
    else
        QCOMPARE(frame.bottomLeft(), QPoint(area.left(), tool.top() - 1));
    QVERIFY(boxes.boxes.isEmpty());
}

void MainWindowTest::viewerFirstShowsWithTheToolWindowsFrameCounted_data()
{
    QTest::addColumn<bool>("reported");  // later, as the tool window's; else never
    QTest::newRow("frame reported late") << true;
    QTest::newRow("frame never reported") << false;
}

// Until the window manager reports the viewer's frame, the tool window's
// stands in for it. Without it the viewer first showed with its client area
// at the frame's corner, its title bar above its place, and moved down when
// the frame was reported; reported never, it stayed there.
void MainWindowTest::viewerFirstShowsWithTheToolWindowsFrameCounted()
{
    QFETCH(bool, reported);
    const QString study = oneFileStudy(16, 16);
    QVERIFY(!study.isEmpty());
    LateFrameWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QMargins tool = reportedFrameOf(&window);
    QVERIFY(!tool.isNull());
    ModalBoxes boxes;
    drop(window, {study});
    QVERIFY(waitIdle(window));
    DicomViewer* shown = viewer(window);
    QVERIFY(shown && shown->isVisible() && window.placement);
    // Right of the tool window, at the top of the area.
    const QPoint corner(window.frameGeometry().right() + 1,
                        QApplication::desktop()->availableGeometry(&window).top());
    const QPoint client = corner + QPoint(tool.left(), tool.top());
    QCOMPARE(window.firstShown, client);
    if (reported) window.placement->reported = tool;
    QTest::qWait(200);
    QCOMPARE(shown->geometry().topLeft(), client);
    QVERIFY(boxes.boxes.isEmpty());
}

// The chart button brings back a results window that is behind another
// one: raised and active, not only visible (visible alone did nothing for
// a window already visible).
void MainWindowTest::resultsButtonBringsTheManagerToTheFront()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ResultsManager* results = window.resultsManager;
    auto* resultsButton =
        qobject_cast<QPushButton*>(window.centralWidget()->layout()->itemAt(12)->widget());
    resultsButton->click();
    QVERIFY(results->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(results));
    // Shown first by the button, before any study: below the tool window.
    QCOMPARE(results->frameGeometry().topLeft(),
             window.frameGeometry().bottomLeft() + QPoint(0, 1));

    QWidget viewerStandIn;
    viewerStandIn.show();
    viewerStandIn.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&viewerStandIn));
    resultsButton->click();
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(results));
    QVERIFY(results->isVisible());
}

// The results window opened in the middle of the screen, over the image.
// With the viewer of a wide image below the tool window, the first result
// shows it below the viewer, over neither window.
void MainWindowTest::resultsOpenClearOfTheToolWindowAndTheViewer()
{
    const QString study = oneFileStudy(200, 400);
    QVERIFY(!study.isEmpty());

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ModalBoxes boxes;
    drop(window, {study});
    QVERIFY(waitIdle(window));
    DicomViewer* shown = viewer(window);
    QVERIFY(shown && QTest::qWaitForWindowExposed(shown));
    const QRect tool = window.frameGeometry();
    QTRY_COMPARE(shown->frameGeometry().topLeft(), tool.bottomLeft() + QPoint(0, 1));

    emit shown->measuredSignal(NPS, new QStringList{"NNPS;;", ";;"});
    ResultsManager* results = window.resultsManager;
    QVERIFY(QTest::qWaitForWindowExposed(results));
    const QRect frame = results->frameGeometry();
    QCOMPARE(frame.topLeft(), shown->frameGeometry().bottomLeft() + QPoint(0, 1));
    QVERIFY(QApplication::desktop()->availableGeometry(&window).contains(frame));
    QVERIFY(!frame.intersects(tool));
    QVERIFY(boxes.boxes.isEmpty());
}

// The results window, placed right of the viewer of a wide image below the
// tool window, covered the next study's viewer: it moves clear of it.
void MainWindowTest::resultsMoveClearOfTheNextViewer()
{
    // Offscreen the area is 800 x 600 and the tool window 656 x 82 with its
    // frame: 200 x 400 opens below it, with room below it for the results;
    // 400 x 400 opens below it too, down to where the results were.
    const QStringList studies{oneFileStudy(200, 400), oneFileStudy(400, 400)};
    QVERIFY(!studies.contains(QString()));

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRect area = QApplication::desktop()->availableGeometry(&window);
    ModalBoxes boxes;
    drop(window, {studies[0]});
    QVERIFY(waitIdle(window));
    emit viewer(window)->measuredSignal(NPS, new QStringList{"NNPS;;", ";;"});
    ResultsManager* results = window.resultsManager;
    QVERIFY(QTest::qWaitForWindowExposed(results));
    const QRect before = results->frameGeometry();

    drop(window, {studies[1]});
    QVERIFY(waitIdle(window));
    DicomViewer* next = viewer(window);
    QVERIFY(next && QTest::qWaitForWindowExposed(next));
    QVERIFY2(knownFrameOf(next).intersects(before), "the test's viewer would not cover it");
    QTRY_VERIFY(!results->frameGeometry().intersects(next->frameGeometry()));
    QVERIFY(!results->frameGeometry().intersects(window.frameGeometry()));
    QVERIFY(area.contains(results->frameGeometry()));
    QVERIFY(results->isVisible());
    QVERIFY(boxes.boxes.isEmpty());
}

void MainWindowTest::skippedFilesAreCounted_data()
{
    QTest::addColumn<int>("good");
    QTest::addColumn<int>("bad");
    QTest::addColumn<QString>("status");
    QTest::newRow("15 of 20 unusable") << 5 << 15 << "Loaded 5 of 20 files; 15 skipped";
    QTest::newRow("one of two") << 1 << 1 << "Loaded 1 of 2 files; 1 skipped";
    QTest::newRow("none skipped") << 3 << 0 << "Select a measurement to set a ROI";
}

// The loader skips unusable files without a word; at the end
// of the load the status bar says how many it skipped.
void MainWindowTest::skippedFilesAreCounted()
{
    QFETCH(int, good);
    QFETCH(int, bad);
    QFETCH(QString, status);
    const QString study = dir.filePath(QString("skipped%1-%2").arg(good).arg(bad));
    QVERIFY(QDir().mkpath(study));
    for (int k = 0; k < good; ++k)
        QVERIFY(writeImage(QString("%1/g%2.dcm").arg(study).arg(k), QString::number(k), "g"));
    for (int k = 0; k < bad; ++k) {
        // Not DICOM, or DICOM of another size than the first file (listed last).
        if (k % 2)
            QVERIFY(fixture::writeBytes(QString("%1/b%2.txt").arg(study).arg(k), "not DICOM"));
        else
            QVERIFY(writeImage(QString("%1/z%2.dcm").arg(study).arg(k), "99", "z", 8));
    }
    MainWindow window;
    window.show();
    ModalBoxes boxes;
    drop(window, {study});
    QVERIFY(waitIdle(window));
    QVERIFY(viewer(window));
    QCOMPARE(viewer(window)->fileCount, good);
    QCOMPARE(statusText(window), status);
    QVERIFY(boxes.boxes.isEmpty());
}

void MainWindowTest::skippedForWantOfMemoryIsSaid_data()
{
    QTest::addColumn<int>("good");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("failed");
    QTest::newRow("two of three skipped for memory")
        << 1 << "Loaded 1 of 3 files; 2 skipped, 2 for want of memory" << false;
    QTest::newRow("nothing loaded")
        << 0 << "Loaded 0 of 2 files; 2 skipped, 2 for want of memory" << true;
}

// Files that might load with more memory are counted apart, also when the
// load found nothing to show.
void MainWindowTest::skippedForWantOfMemoryIsSaid()
{
    QFETCH(int, good);
    QFETCH(QString, status);
    QFETCH(bool, failed);
    const QString study = dir.filePath(QString("memory%1").arg(good));
    QVERIFY(QDir().mkpath(study));
    for (int k = 0; k < good; ++k)
        QVERIFY(writeImage(QString("%1/g%2.dcm").arg(study).arg(k), QString::number(k), "g"));
    for (int k = 0; k < 2; ++k)
        QVERIFY(fixture::writeBytes(QString("%1/b%2.txt").arg(study).arg(k), "not DICOM"));
    ShortOfMemoryWindow window(2);
    window.show();
    ModalBoxes boxes;
    drop(window, {study});
    QVERIFY(waitIdle(window));
    QCOMPARE(statusText(window), status);
    QCOMPARE(boxes.boxes.size(), failed ? 1 : 0);
    if (failed) QCOMPARE(boxes.boxes.first().text, QString("Failed to load image data!"));
}

// While a load runs the status shows the load, never "No images": from its
// start (closeViewer's "No images" stood until the loader's first
// step) and when the mouse leaves the window.
void MainWindowTest::statusShowsTheLoadWhileBusy()
{
    const QString study = dir.filePath("busyText");
    QVERIFY(QDir().mkpath(study));
    for (int k = 0; k < 3; ++k)
        QVERIFY(writeImage(QString("%1/%2.dcm").arg(study).arg(k), QString::number(k), "x"));
    MainWindow window;
    ModalBoxes boxes;
    drop(window, {study});
    // Checked before the event loop can deliver the loader's signals.
    QVERIFY(busy(window));
    QCOMPARE(statusText(window), QString("Loading 0/3"));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&window, &leave);
    QCOMPARE(statusText(window), QString("Loading 0/3"));
    window.setProgressSlot(1);
    QCoreApplication::sendEvent(&window, &leave);
    QCOMPARE(statusText(window), QString("Loading 1/3"));
    QVERIFY(waitIdle(window));
    // Idle with the viewer closed: "No images" again.
    viewer(window)->close();
    QCoreApplication::sendEvent(&window, &leave);
    QCOMPARE(statusText(window), QString("No images"));
}

// Closing the main window closes and deletes the results manager and is
// always accepted: results not exported end with the run, unasked.
void MainWindowTest::closeWithUnexportedResultsAsksNothing()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPointer<ResultsManager> manager = window.resultsManager;
    QVERIFY(manager);
    manager->addResultSlot(NPS, new QStringList{"NNPS;;;;", ";;;;"});
    QVERIFY(manager->isVisible());

    ModalBoxes boxes;
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    QVERIFY(!manager);
    QVERIFY(!window.resultsManager);
    QVERIFY(noModalUpWhenPostedEventsAreDone());
    QVERIFY(boxes.boxes.isEmpty());
}

QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
