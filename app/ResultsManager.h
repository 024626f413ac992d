#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include "Measurement.h"

class QCheckBox;
class QListWidget;
class QPushButton;

// Window collecting the result blocks of the run as tickable entries; the
// ticked ones are exported side by side into one CSV file. Removing the
// entry of the latest linearization resets the linearization model.
class ResultsManager : public QDialog {
    Q_OBJECT

public:
    ResultsManager();
    ~ResultsManager() override;

    // The windows that the window's placement keeps clear of, first the one
    // whose side is preferred (the tool window, then the viewer). Windows
    // that are hidden or deleted by then are left out. Shown where the
    // program put it, and covering one of them now, the window is placed
    // again.
    void setWindowsToKeepClear(const QList<QWidget*>& windows);
    // Shows the window in front with the focus. Until the user moves it, it
    // is placed beside the windows to keep clear, covering none of them;
    // after that it shows where the user left it.
    void showInFront();

signals:
    // A status text for the main window's status bar.
    void resultsUpdatedSignal(QString);

public slots:
    // One successful result of kind m; the manager takes ownership of resl.
    void addResultSlot(Measurement m, QStringList* resl);

protected:
    // The screen area of the placement: the available area of the screen of
    // the first window to keep clear. Tests override it.
    virtual QRect availableArea() const;
    // The export's file name from the save dialog opened in startDir;
    // empty when cancelled.
    // Tests override it to answer without a dialog.
    virtual QString chooseExportFile(const QString& startDir);

private slots:
    void removeSlot();
    void exportSlot();
    void rootClickedSlot();
    void updateRootSlot();

private:
    void addEntry(const QString& label);
    void setButtonsEnabled(bool enabled);
    // Places the window clear of the windows to keep clear; only when it
    // covers one of them (or lies outside the area) unless `always`.
    void placeClear(bool always);

    QCheckBox* rootCheck;
    QListWidget* list;
    QPushButton* removeButton;
    QPushButton* exportButton;
    QList<QStringList*> entries;
    int lastKind;
    QString lastExportDir;
    QList<QPointer<QWidget>> keepClear;
    // Shown before; once moved by the user, its place is the user's.
    bool shownBefore = false;
    bool movedByUser = false;
};
