#include "MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QSettings>
#include <QStatusBar>
#include <QUrl>

#include <iterator>
#include <type_traits>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "DicomAccess.h"
#include "DicomLoadThread.h"
#include "DicomViewer.h"
#include "EasyButton.h"
#include "MeasurementState.h"
#include "ResultsManager.h"
#include "SelectFileDialog.h"
#include "StudyFile.h"
#include "WindowPlacement.h"

namespace {

// Qt's file dialogs keep the folders visited, their view and their side bar
// in the user's "QtProject" settings, which they read when they open and
// write when they close. The program keeps no settings: those of Qt's own
// format are pointed at a place that can hold no file, so the dialogs start
// from Qt's defaults and write nothing. (On Windows Qt keeps them in the
// registry, which this does not reach.)
void keepNoDialogSettings()
{
#ifndef Q_OS_WIN
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
#endif
}

// The measurement-kind buttons in layout order, each with the kind whose
// button it is (kindButtonId gives its id); the MTF_H and MXY_H buttons
// stand for their pairs and cycle through them.
struct KindButton {
    const char* icon;
    const char* hint;
    Measurement kind;
};

constexpr KindButton kKindButtons[] = {
    {":/icons/LIN.png", "Set a ROI for linearization", LIN},
    {":/icons/MTF.png", "Set a ROI to measure modulation transfer function", MTF_H},
    {":/icons/NPS.png", "Set a ROI to measure noise power spectrum", NPS},
    {":/icons/SNR.png", "Set a ROI to measure signal difference to noise ratio", SNR},
    {":/icons/REP.png", "Set a ROI to measure reproducibility", REP},
    {":/icons/LDA.png", "Set a ROI to measure local dense area", LDA},
    {":/icons/MXY.png", "Set a ROI to measure MTF in-plane", MXY_H},
    {":/icons/ZRE.png", "Set a ROI to measure Z-resolution", ZRE},
};

// Every kind but NONE is selected by exactly one of the buttons.
constexpr bool everyKindHasOneButton()
{
    for (int kind = 0; kind < kMeasurementCount; ++kind) {
        int buttons = 0;
        for (const KindButton& button : kKindButtons)
            if (kindButtonId(button.kind) == kindButtonId(Measurement(kind))) ++buttons;
        if (buttons != (kind == NONE ? 0 : 1)) return false;
    }
    return true;
}
static_assert(everyKindHasOneButton(), "the kind buttons and the Measurement kinds disagree");

}  // namespace

MainWindow::MainWindow() : QMainWindow(nullptr, Qt::WindowFlags())
{
    keepNoDialogSettings();
    createButtons();
    createStatusBar();

    auto* buttonLayout = new QHBoxLayout;
    buttonLayout->setSpacing(2);
    buttonLayout->setContentsMargins(2, 2, 2, 2);
    buttonLayout->addWidget(openButton);
    for (EasyButton* button : measButtons) buttonLayout->addWidget(button);
    buttonLayout->addWidget(moveButton);
    buttonLayout->addWidget(measureButton);
    buttonLayout->addWidget(headerButton);
    buttonLayout->addWidget(resultsButton);
    auto* central = new QWidget;
    central->setLayout(buttonLayout);
    setCentralWidget(central);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    resultsManager = new ResultsManager;
    connect(resultsManager, &ResultsManager::resultsUpdatedSignal, this,
            &MainWindow::updateStatusSlot);
    resultsManager->setWindowsToKeepClear({this});

    setWindowFlags(Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QString("Tovasi (%1)").arg(versionText));
    setAcceptDrops(true);
    // The top-left corner of the available area, so that the viewer finds
    // room beside it (placeViewer). Moved before the window exists, this is
    // the frame's position, title bar included, as long as showing it does
    // not resize it: its fixed size is settled here first.
    ensurePolished();
    layout()->activate();
    move(QApplication::desktop()->availableGeometry(this).topLeft());

    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    loadDataDictionary();
}

MainWindow::~MainWindow()
{
    // A load still running reads files in place; let it finish, then free
    // the study it hands over instead of showing it.
    if (loader) {
        loader->wait();
        destroying = true;
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        delete loader.data();
    }
    // Only reached without closeEvent (e.g. a window that was never shown).
    if (resultsManager) {
        delete resultsManager;
        resultsManager = nullptr;
    }
    if (viewer) {
        if (viewer->isVisible()) viewer->close();
        delete viewer;
        viewer = nullptr;
    }

    // The bar joins the status bar (and Qt's ownership) with the first load.
    if (!progressBar->parent()) delete progressBar;

    DJDecoderRegistration::cleanup();
    DJLSDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
}

void MainWindow::createButtons()
{
    static_assert(std::size(kKindButtons) == std::extent<decltype(measButtons)>::value,
                  "one field per kind button");
    for (size_t k = 0; k < std::size(kKindButtons); ++k) {
        const KindButton& kind = kKindButtons[k];
        measButtons[k] = new EasyButton(kind.icon, kind.hint, kindButtonId(kind.kind));
        connect(measButtons[k], &EasyButton::hoveredSignal, this, &MainWindow::updateStatusSlot);
        connect(measButtons[k], &EasyButton::clickedSignal, this, &MainWindow::setMeasurementSlot);
    }

    openButton = new EasyButton(":/icons/open.png", "Select DICOM images to open", 0);
    moveButton = new EasyButton(":/icons/move.png", "Toggle FOV position", 0);
    measureButton = new EasyButton(":/icons/ruler.png", "Measure", 0);
    headerButton = new EasyButton(":/icons/hat.png", "Dicom header", 0);
    resultsButton = new EasyButton(":/icons/chart.png", "Results manager", 0);
    const struct {
        EasyButton* button;
        void (MainWindow::*slot)();
    } others[5] = {
        {openButton, &MainWindow::selectSlot},         {moveButton, &MainWindow::relocateSlot},
        {measureButton, &MainWindow::toMeasSlot},      {headerButton, &MainWindow::headerSlot},
        {resultsButton, &MainWindow::openResultsSlot},
    };
    for (const auto& other : others) {
        connect(other.button, &EasyButton::hoveredSignal, this, &MainWindow::updateStatusSlot);
        connect(other.button, &EasyButton::clicked, this, other.slot);
    }
}

void MainWindow::createStatusBar()
{
    statusLabel = new QLabel("No images");
    statusBar()->addWidget(statusLabel, 0);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->setStyleSheet("::item{border: none}");
    progressBar = new QProgressBar;
    progressBar->setTextVisible(false);
    progressBar->setMinimum(0);
}

bool MainWindow::viewerVisible() const
{
    return viewer && viewer->isVisible();
}

void MainWindow::updateStatusSlot(QString txt)
{
    statusLabel->setText(txt);
}

void MainWindow::selectSlot()
{
    if (busy) return;
    auto* dialog = new SelectFileDialog(&lastDir, &files);
    dialog->exec();
    delete dialog;
    if (!files.isEmpty()) startLoading(false);
}

void MainWindow::setMeasurementSlot(int m)
{
    if (viewerVisible())
        viewer->setMeasurement(m);
    else
        updateStatusSlot("Open an image first!");
}

void MainWindow::relocateSlot()
{
    if (viewerVisible())
        viewer->toggleRoiPosition();
    else
        updateStatusSlot("Open an image first!");
}

void MainWindow::toMeasSlot()
{
    if (viewerVisible())
        viewer->measure();
    else
        updateStatusSlot("Open an image first!");
}

void MainWindow::headerSlot()
{
    if (viewerVisible())
        viewer->showHeader();
    else
        updateStatusSlot("Open an image first!");
}

void MainWindow::openResultsSlot()
{
    // Visible alone brings back nothing once it is behind the viewer: it
    // comes to the front with the focus, as it does after a measurement.
    resultsManager->showInFront();
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    if (viewerVisible()) QCoreApplication::sendEvent(viewer, event);
}

void MainWindow::leaveEvent(QEvent* event)
{
    if (viewerVisible())
        viewer->showModeStatus();
    else if (busy)
        showLoadingText();  // not "No images" beside the progress bar
    else
        updateStatusSlot("No images");
    event->accept();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (resultsManager) {
        if (resultsManager->isVisible()) resultsManager->close();
        delete resultsManager;
        resultsManager = nullptr;
    }
    closeViewer();
    event->accept();
}

void MainWindow::closeViewer()
{
    if (viewer) {
        if (viewer->isVisible()) viewer->close();
        delete viewer;
        viewer = nullptr;
    }
    updateStatusSlot("No images");
}

void MainWindow::startLoading(bool sortByInstance)
{
    closeViewer();
    activateWindow();
    busy = true;
    // The loader's restart will say the same; until its first step the
    // status shows the load rather than the "No images" of closeViewer.
    progressBar->reset();
    progressBar->setMaximum(files.size());
    progressBar->setValue(0);
    showLoadingText();
    progressBar->setFixedWidth(200);
    progressBar->setFixedHeight(statusLabel->height());
    statusBar()->addPermanentWidget(progressBar, 0);
    progressBar->show();
    skippedForMemory = 0;
    loader = createLoader(&files, sortByInstance);
    connect(loader, &DicomLoadThread::resetProgressSignal, this, &MainWindow::resetProgressSlot);
    connect(loader, &DicomLoadThread::setProgressSignal, this, &MainWindow::setProgressSlot);
    connect(loader, &DicomLoadThread::skippedForMemorySignal, this,
            &MainWindow::skippedForMemorySlot);
    connect(loader, &DicomLoadThread::loadFinishedSignal, this, &MainWindow::loadFinishedSlot);
    loader->start(QThread::InheritPriority);
}

DicomLoadThread* MainWindow::createLoader(QStringList* files, bool sortByInstance)
{
    return new DicomLoadThread(files, sortByInstance);
}

DicomViewer* MainWindow::createViewer(DcmFileFormat** dcms, int* fs, double* ss, int h, int w,
                                      int p)
{
    return new DicomViewer(dcms, fs, ss, h, w, p);
}

void MainWindow::showLoadingText()
{
    updateStatusSlot(
        QString("Loading %1/%2").arg(progressBar->value()).arg(progressBar->maximum()));
}

void MainWindow::resetProgressSlot(bool add, int max)
{
    if (add) {
        progressBar->setMaximum(progressBar->maximum() + max);
        showLoadingText();
    } else {
        progressBar->reset();
        progressBar->setMaximum(max);
        progressBar->setValue(0);
    }
}

void MainWindow::setProgressSlot(int delta)
{
    progressBar->setValue(progressBar->value() + delta);
    showLoadingText();
}

void MainWindow::skippedForMemorySlot(int count)
{
    skippedForMemory = count;
}

void MainWindow::loadFinishedSlot(DcmFileFormat** dcms, int* fs, double* ss, int h, int w, int p)
{
    if (destroying) {
        freeStudy(dcms, fs, ss, p);
        return;
    }
    busy = false;
    statusBar()->removeWidget(progressBar);
    statusLabel->clear();
    const int listed = files.size();
    files.clear();
    if (dcms) {
        viewer = createViewer(dcms, fs, ss, h, w, p);
        connect(viewer, &DicomViewer::updateStatusSignal, this, &MainWindow::updateStatusSlot);
        connect(viewer, &DicomViewer::measuredSignal, resultsManager,
                &ResultsManager::addResultSlot);
        showViewer(h, w);
        resultsManager->setWindowsToKeepClear({this, viewer});
        // The loader skips unusable files silently; say how many it skipped.
        if (p < listed) updateStatusSlot(skippedText(p, listed));
    } else {
        // Files that might load with more memory are worth a word.
        if (skippedForMemory > 0) updateStatusSlot(skippedText(0, listed));
        QMessageBox::critical(this, "Error", "Failed to load image data!", QMessageBox::Ok,
                              QMessageBox::NoButton);
    }
}

QString MainWindow::skippedText(int loaded, int listed) const
{
    QString text =
        QString("Loaded %1 of %2 files; %3 skipped").arg(loaded).arg(listed).arg(listed - loaded);
    if (skippedForMemory > 0) text += QString(", %1 for want of memory").arg(skippedForMemory);
    return text;
}

QRect MainWindow::availableArea() const
{
    return QApplication::desktop()->availableGeometry(this);
}

void MainWindow::showViewer(int rows, int columns)
{
    // Until the window manager reports the viewer's frame, this window's
    // stands in for it.
    const QMargins frame = reportedFrameOf(this);
    // The viewer is fitted into the side that allows the largest zoom.
    const Room room =
        roomBeside(availableArea(), knownFrameOf(this), frame,
                   [rows, columns](const QSize& r) { return fittedZoom(rows, columns, r); });
    viewer->setFitRoom(clientRoom(room.rect, frame));
    WindowPlacement* placement = WindowPlacement::of(viewer);
    placement->setFrameEstimate(frame);
    // There to begin with, so that the first map is already beside this
    // window; left of or above it, the corner follows once the size is known.
    placement->place(room.rect.topLeft());
    viewer->show();
    viewer->resetView();
    placement->place(cornerInRoom(room, viewer->size().grownBy(placement->frameExtents())));
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    event->setDropAction(Qt::LinkAction);
    if (!busy && event->mimeData()->hasUrls())
        event->accept();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    for (const QUrl& url : event->mimeData()->urls()) {
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (info.isFile()) {
            files.append(info.absoluteFilePath());
        } else if (info.isDir()) {
            const QFileInfoList entries =
                QDir(path).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
            for (const QFileInfo& entry : entries) files.append(entry.absoluteFilePath());
        }
    }
    if (!files.isEmpty()) {
        lastDir = QFileInfo(files.first()).absolutePath();
        startLoading(true);
    }
}
