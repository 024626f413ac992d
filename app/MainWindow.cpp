#include "MainWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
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
#include <QStatusBar>
#include <QUrl>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "DicomLoadThread.h"
#include "DicomViewer.h"
#include "EasyButton.h"
#include "MeasurementState.h"
#include "ResultsManager.h"
#include "SelectFileDialog.h"

MainWindow::MainWindow() : QMainWindow(nullptr, Qt::WindowFlags())
{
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
    connect(resultsManager, SIGNAL(resultsUpdatedSignal(QString)), this,
            SLOT(updateStatusSlot(QString)));

    setWindowFlags(Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QString("Tovasi (%1)").arg(versionText));
    setAcceptDrops(true);

    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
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
    if (!progressBar->parent())
        delete progressBar;

    DJDecoderRegistration::cleanup();
    DJLSDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
}

void MainWindow::createButtons()
{
    struct Kind {
        const char* icon;
        const char* hint;
        int id;
    };
    static const Kind kinds[8] = {
        {":/icons/LIN.png", "Set a ROI for linearization", 1},
        {":/icons/MTF.png", "Set a ROI to measure modulation transfer function", 23},
        {":/icons/NPS.png", "Set a ROI to measure noise power spectrum", 4},
        {":/icons/SNR.png", "Set a ROI to measure signal difference to noise ratio", 5},
        {":/icons/REP.png", "Set a ROI to measure reproducibility", 6},
        {":/icons/LDA.png", "Set a ROI to measure local dense area", 7},
        {":/icons/MXY.png", "Set a ROI to measure MTF in-plane", 89},
        {":/icons/ZRE.png", "Set a ROI to measure Z-resolution", 10},
    };
    for (int k = 0; k < 8; ++k) {
        measButtons[k] = new EasyButton(kinds[k].icon, kinds[k].hint, kinds[k].id);
        connect(measButtons[k], SIGNAL(hoveredSignal(QString)), this,
                SLOT(updateStatusSlot(QString)));
        connect(measButtons[k], SIGNAL(clickedSignal(int)), this, SLOT(setMeasurementSlot(int)));
    }

    openButton = new EasyButton(":/icons/open.png", "Select DICOM images to open", 0);
    moveButton = new EasyButton(":/icons/move.png", "Toggle FOV position", 0);
    measureButton = new EasyButton(":/icons/ruler.png", "Measure", 0);
    headerButton = new EasyButton(":/icons/hat.png", "Dicom header", 0);
    resultsButton = new EasyButton(":/icons/chart.png", "Results manager", 0);
    const struct {
        EasyButton* button;
        const char* slot;
    } others[5] = {
        {openButton, SLOT(selectSlot())},         {moveButton, SLOT(relocateSlot())},
        {measureButton, SLOT(toMeasSlot())},      {headerButton, SLOT(headerSlot())},
        {resultsButton, SLOT(openResultsSlot())},
    };
    for (const auto& other : others) {
        connect(other.button, SIGNAL(hoveredSignal(QString)), this,
                SLOT(updateStatusSlot(QString)));
        connect(other.button, SIGNAL(clicked()), this, other.slot);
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
    resultsManager->setVisible(true);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    if (viewerVisible()) QCoreApplication::sendEvent(viewer, event);
}

void MainWindow::leaveEvent(QEvent* event)
{
    if (viewerVisible())
        viewer->showModeStatus();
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
    progressBar->setFixedWidth(200);
    progressBar->setFixedHeight(statusLabel->height());
    statusBar()->addPermanentWidget(progressBar, 0);
    progressBar->show();
    loader = new DicomLoadThread(&files, sortByInstance);
    connect(loader, SIGNAL(resetProgressSignal(bool, int)), this,
            SLOT(resetProgressSlot(bool, int)));
    connect(loader, SIGNAL(setProgressSignal(int)), this, SLOT(setProgressSlot(int)));
    connect(loader, SIGNAL(loadFinishedSignal(DcmFileFormat**, int*, double*, int, int, int)), this,
            SLOT(loadFinishedSlot(DcmFileFormat**, int*, double*, int, int, int)));
    loader->start(QThread::InheritPriority);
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

void MainWindow::loadFinishedSlot(DcmFileFormat** dcms, int* fs, double* ss, int h, int w, int p)
{
    if (destroying) {
        for (int k = 0; k < p; ++k) delete dcms[k];
        delete[] dcms;
        delete[] fs;
        delete[] ss;
        return;
    }
    busy = false;
    statusBar()->removeWidget(progressBar);
    statusLabel->clear();
    files.clear();
    if (dcms) {
        viewer = new DicomViewer(dcms, fs, ss, h, w, p);
        connect(viewer, SIGNAL(updateStatusSignal(QString)), this, SLOT(updateStatusSlot(QString)));
        connect(viewer, SIGNAL(measuredSignal(Measurement, QStringList*)), resultsManager,
                SLOT(addResultSlot(Measurement, QStringList*)));
        viewer->show();
        viewer->resetView();
    } else {
        QMessageBox::critical(this, "Error", "Failed to load image data!", QMessageBox::Ok,
                              QMessageBox::NoButton);
    }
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
