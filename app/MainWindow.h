#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

class DcmFileFormat;
class DicomLoadThread;
class DicomViewer;
class EasyButton;
class QLabel;
class QProgressBar;
class ResultsManager;

// The program's fixed-size tool window: thirteen icon buttons above a
// status bar. Starts loads in the background, creates the viewer of each
// loaded study and forwards commands and keys to it.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

protected:
    // The loader of one load (a test holds a load through its own loader).
    virtual DicomLoadThread* createLoader(QStringList* files, bool sortByInstance);
    // The viewer of a loaded study, which takes the study over (a test
    // gives it a window manager of its own).
    virtual DicomViewer* createViewer(DcmFileFormat** dcms, int* fs, double* ss, int h, int w,
                                      int p);

    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // The screen area the viewer is fitted and placed in: the available area
    // of this window's screen. Tests override it to open on another size.
    virtual QRect availableArea() const;

private slots:
    void selectSlot();
    void resetProgressSlot(bool add, int max);
    void setProgressSlot(int delta);
    // How many files the running load skipped for want of memory.
    void skippedForMemorySlot(int count);
    // The loader's hand-over; the study passes on to a new viewer.
    void loadFinishedSlot(DcmFileFormat** dcms, int* fs, double* ss, int h, int w, int p);
    void setMeasurementSlot(int m);
    void relocateSlot();
    void toMeasSlot();
    void headerSlot();
    void openResultsSlot();
    void updateStatusSlot(QString txt);

private:
    void createButtons();
    void createStatusBar();
    void closeViewer();
    void startLoading(bool sortByInstance);
    bool viewerVisible() const;
    void showLoadingText();
    // "Loaded 5 of 20 files; 15 skipped", and how many of them for want of
    // memory.
    QString skippedText(int loaded, int listed) const;
    // Shows the new viewer of a study of rows x columns, fitted into the
    // roomiest side of this window and placed there.
    void showViewer(int rows, int columns);

    EasyButton* openButton = nullptr;
    EasyButton* moveButton = nullptr;
    EasyButton* measureButton = nullptr;
    EasyButton* headerButton = nullptr;
    EasyButton* resultsButton = nullptr;
    EasyButton* measButtons[8] = {};
    QProgressBar* progressBar = nullptr;
    QLabel* statusLabel = nullptr;
    bool busy = false;
    int skippedForMemory = 0;  // by the running load
    QString lastDir;
    QStringList files;
    DicomViewer* viewer = nullptr;
    ResultsManager* resultsManager = nullptr;
    // The running loader, which reads files in place: the destructor waits
    // for it so the list outlives its reads.
    QPointer<DicomLoadThread> loader;
    // Set by the destructor: a study that arrives then is freed, not shown.
    bool destroying = false;

    friend class MainWindowTest;
};
