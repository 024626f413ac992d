/*
 * Builds the file list of a study as one-column rows, one path per row, and appends the rows in
 * order to the caller's list when OK is pressed. Files come from Qt's open-file dialog, from
 * drops, or from the nested-directory picker, which takes one file per chosen sub-directory.
 * Adding files by any of these makes the last row current and enables Remove, Clear and OK. Up and
 * Down follow the current row through the tree's selection signal, and the shared lastDir is where
 * both file dialogs start.
 */
#include "SelectFileDialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMimeData>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "DicomAccess.h"

SelectFileDialog::SelectFileDialog(QString* lastDir, QStringList* files)
    : QDialog(nullptr), lastDir(lastDir), files(files), lastItem(nullptr)
{
    // With no last directory yet, both file dialogs start in the home directory.
    if (this->lastDir->isEmpty()) *this->lastDir = QDir::homePath();

    createWidgets();

    tree = new QTreeWidget;
    tree->setColumnCount(1);
    tree->setRootIsDecorated(false);
    tree->setHeaderHidden(true);
    tree->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A long path widens the column and brings a horizontal scroll bar.
    tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tree->header()->setStretchLastSection(true);

    QGridLayout* grid = new QGridLayout;
    grid->addWidget(addButton, 0, 0, 1, 1);
    grid->addWidget(removeButton, 0, 1, 1, 1);
    grid->addWidget(clearButton, 0, 2, 1, 1);
    // The empty widget in column 3 keeps Add, Remove and Clear at the left, while Up and Down sit
    // in columns 8 and 9 at the right, with Down above OK.
    grid->addWidget(new QWidget, 0, 3, 1, 1);
    grid->addWidget(upButton, 0, 8, 1, 1);
    grid->addWidget(downButton, 0, 9, 1, 1);
    grid->addWidget(tree, 1, 0, 9, 10);
    grid->addWidget(groupBox, 10, 0, 2, 4);
    grid->addWidget(okButton, 11, 9, 1, 1);
    setLayout(grid);

    connect(addButton, &QPushButton::clicked, this, &SelectFileDialog::addSlot);
    connect(removeButton, &QPushButton::clicked, this, &SelectFileDialog::delSlot);
    connect(clearButton, &QPushButton::clicked, this, &SelectFileDialog::clearSlot);
    connect(okButton, &QPushButton::clicked, this, &SelectFileDialog::loadSlot);
    connect(upButton, &QPushButton::clicked, this, &SelectFileDialog::moveUpSlot);
    connect(downButton, &QPushButton::clicked, this, &SelectFileDialog::moveDnSlot);
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &SelectFileDialog::updateUpAndDnSlot);
    for (QComboBox* combo : {offsetCombo, stepCombo, indexCombo})
        connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &SelectFileDialog::updateAutoTrySlot);
    connect(tryButton, &QPushButton::clicked, this, &SelectFileDialog::autoPickSlot);

    // XOR takes the context-help button off where the default dialog flags include it.
    setWindowFlags(windowFlags() ^ Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Open.."));
    setAcceptDrops(true);
}

void SelectFileDialog::createWidgets()
{
    addButton = new QPushButton(tr("Add"));
    removeButton = new QPushButton(tr("Remove"));
    clearButton = new QPushButton(tr("Clear"));
    upButton = new QPushButton(tr("Up"));
    downButton = new QPushButton(tr("Down"));
    okButton = new QPushButton(tr("OK"));
    tryButton = new QPushButton(tr("Try"));
    for (QPushButton* button :
         {addButton, removeButton, clearButton, upButton, downButton, okButton, tryButton}) {
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // Only Add starts enabled; the rest wait for rows in the list, or for all three boxes to
        // be set.
        button->setEnabled(button == addButton);
    }

    // Index 0 of each box is a caption that selects nothing.
    offsetCombo = new QComboBox;
    offsetCombo->addItem(tr("Subdir offset"));
    offsetCombo->addItem(tr("Offset = 0"));
    offsetCombo->addItem(tr("Offset = 1"));
    offsetCombo->addItem(tr("Offset = 2"));
    offsetCombo->addItem(tr("Offset = 3"));
    offsetCombo->addItem(tr("Offset = 4"));
    offsetCombo->addItem(tr("Offset = 5"));

    stepCombo = new QComboBox;
    stepCombo->addItem(tr("Subdir step"));
    stepCombo->addItem(tr("Step = 1"));
    stepCombo->addItem(tr("Step = 2"));
    stepCombo->addItem(tr("Step = 3"));
    stepCombo->addItem(tr("Step = 4"));
    stepCombo->addItem(tr("Step = 5"));

    indexCombo = new QComboBox;
    indexCombo->addItem(tr("File index"));
    indexCombo->addItem(tr("Index = 1"));
    indexCombo->addItem(tr("Index = 2"));
    indexCombo->addItem(tr("Index = 3"));
    indexCombo->addItem(tr("Index = 4"));
    indexCombo->addItem(tr("Index = 5"));
    indexCombo->addItem(tr("Central"));

    groupBox = new QGroupBox(tr("From a nested directory"));
    QHBoxLayout* row = new QHBoxLayout;
    row->addWidget(offsetCombo);
    row->addWidget(stepCombo);
    row->addWidget(indexCombo);
    row->addWidget(tryButton);
    groupBox->setLayout(row);
}

void SelectFileDialog::setListButtonsEnabled(bool enabled)
{
    removeButton->setEnabled(enabled);
    clearButton->setEnabled(enabled);
    okButton->setEnabled(enabled);
}

QStringList SelectFileDialog::chooseFiles(const QString& startDir)
{
    // An empty filter offers every file, and nothing on this path checks that a file is DICOM.
    return QFileDialog::getOpenFileNames(this, "Select Dicom images..", startDir, QString());
}

QString SelectFileDialog::chooseStudyDirectory(const QString& startDir)
{
    return QFileDialog::getExistingDirectory(this, "Select a study", startDir,
                                             QFileDialog::ShowDirsOnly);
}

void SelectFileDialog::addSlot()
{
    const QStringList paths = chooseFiles(*lastDir);
    if (!paths.isEmpty()) addFiles(paths);
}

// Precondition: paths is not empty, since paths.last() is read, and both callers check this. Each
// path becomes its own row, duplicates included, and lastDir moves to the folder of the last path.
void SelectFileDialog::addFiles(const QStringList& paths)
{
    for (const QString& path : paths) {
        lastItem = new QTreeWidgetItem(QStringList(path));
        tree->addTopLevelItem(lastItem);
        // Keeps the list painting and the dialog responsive over a long list.
        QCoreApplication::processEvents();
    }
    *lastDir = QFileInfo(paths.last()).absolutePath();
    tree->setCurrentItem(tree->topLevelItem(tree->topLevelItemCount() - 1));
    setListButtonsEnabled(true);
}

void SelectFileDialog::delSlot()
{
    // a is -1 when no row is current, and then nothing is removed. takeTopLevelItem hands the row
    // over, so it is deleted here. The same index stays current, or else the new last row:
    // deleting row 2 of three leaves two rows and selects min(2, 1) = 1.
    const int a = tree->indexOfTopLevelItem(tree->currentItem());
    if (a >= 0) {
        delete tree->takeTopLevelItem(a);
        const int rows = tree->topLevelItemCount();
        if (rows == 0)
            setListButtonsEnabled(false);
        else
            tree->setCurrentItem(tree->topLevelItem(std::min(a, rows - 1)));
    }
    updateUpAndDnSlot();
}

void SelectFileDialog::moveUpSlot()
{
    const int a = tree->indexOfTopLevelItem(tree->currentItem());
    // Does nothing for the first row or when no row is current (a = -1). Otherwise the row is
    // taken out, put back one place higher and made current again, so repeated clicks keep moving
    // the same row.
    if (a <= 0) return;
    lastItem = tree->takeTopLevelItem(a);
    tree->insertTopLevelItem(a - 1, lastItem);
    tree->setCurrentItem(lastItem);
}

void SelectFileDialog::moveDnSlot()
{
    const int a = tree->indexOfTopLevelItem(tree->currentItem());
    if (a < 0 || a >= tree->topLevelItemCount() - 1) return;
    lastItem = tree->takeTopLevelItem(a);
    tree->insertTopLevelItem(a + 1, lastItem);
    tree->setCurrentItem(lastItem);
}

void SelectFileDialog::autoPickSlot()
{
    // Each box is read against its caption at index 0: offset = index - 1 gives 0 to 5, step =
    // index gives 1 to 5, and file index 1 to 5 gives position 0 to 4.
    const int offset = offsetCombo->currentIndex() - 1;
    const int step = stepCombo->currentIndex();
    // -1 stands for the middle file of each sub-directory.
    const int k = indexCombo->currentIndex() <= 5 ? indexCombo->currentIndex() - 1 : -1;
    if (offset < 0 || step < 1 || indexCombo->currentIndex() < 1) return;

    const QString study = chooseStudyDirectory(*lastDir);
    if (study.isEmpty()) return;

    const QDir studyDir(study);
    // Sub-directories sorted by name are taken from offset in steps of step: offset 1 and step 2
    // over six sub-directories pick the second, fourth and sixth.
    const QStringList subDirs =
        studyDir.entryList(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Readable, QDir::Name);
    bool added = false;
    for (int i = offset; i < subDirs.size(); i += step) {
        const QDir subDir(studyDir.absoluteFilePath(subDirs.at(i)));
        const QStringList names =
            subDir.entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Readable, QDir::Name);
        const int n = names.size();
        // For Central, p = ceil(n/2) - 1: five files give p = 2, the exact middle; four give p =
        // 1, the lower of the two middle files; an empty directory gives -1 and is skipped.
        const int p = k >= 0 ? k : static_cast<int>(std::ceil(n * 0.5)) - 1;
        if (p < 0 || p >= n) continue;
        const QString path = subDir.absoluteFilePath(names.at(p));
        // A sub-directory whose file at that position fails isDicomFile adds nothing; no other
        // file in it is tried.
        if (!isDicomFile(path)) continue;
        lastItem = new QTreeWidgetItem(QStringList(path));
        tree->addTopLevelItem(lastItem);
        QCoreApplication::processEvents();
        added = true;
    }
    // With nothing added, lastDir keeps its old value and the buttons stay as they were.
    if (!added) return;

    *lastDir = study;
    tree->setCurrentItem(tree->topLevelItem(tree->topLevelItemCount() - 1));
    // Up and Down must be recomputed even when the current row stayed.
    emit tree->itemSelectionChanged();
    setListButtonsEnabled(true);
}

void SelectFileDialog::clearSlot()
{
    tree->clear();
    setListButtonsEnabled(false);
    upButton->setEnabled(false);
    downButton->setEnabled(false);
}

void SelectFileDialog::loadSlot()
{
    // Rows are appended in their shown order after whatever the caller's list already holds.
    // Closing the dialog any other way appends nothing.
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        files->append(tree->topLevelItem(row)->data(0, Qt::DisplayRole).toString());
    close();
}

void SelectFileDialog::updateUpAndDnSlot()
{
    const int rows = tree->topLevelItemCount();
    const int current = tree->indexOfTopLevelItem(tree->currentItem());
    // Fewer than two rows enables neither button. The last row can only go up; any other row can
    // go down, and also up unless it is the first.
    if (rows < 2) {
        upButton->setEnabled(false);
        downButton->setEnabled(false);
    } else if (current == rows - 1) {
        upButton->setEnabled(true);
        downButton->setEnabled(false);
    } else {
        upButton->setEnabled(current != 0);
        downButton->setEnabled(true);
    }
}

void SelectFileDialog::updateAutoTrySlot(int idx)
{
    // Try needs all three boxes to be off their caption at index 0.
    tryButton->setEnabled(idx != 0 && offsetCombo->currentIndex() > 0 &&
                          stepCombo->currentIndex() > 0 && indexCombo->currentIndex() > 0);
}

void SelectFileDialog::dragEnterEvent(QDragEnterEvent* event)
{
    // Any drag carrying URLs is accepted as a link; what the URLs point to is only checked on
    // drop.
    event->setDropAction(Qt::LinkAction);
    if (event->mimeData()->hasUrls()) event->accept();
}

void SelectFileDialog::dropEvent(QDropEvent* event)
{
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        // A URL that is not a local file gives an empty path, which is neither a file nor a
        // directory, so it is ignored.
        const QString p = url.toLocalFile();
        const QFileInfo info(p);
        // A dropped directory adds only the files directly inside it; its sub-directories are not
        // entered.
        if (info.isFile()) {
            paths.append(p);
        } else if (info.isDir()) {
            // NoSort keeps the directory's own order: by name, ignoring case.
            for (const QFileInfo& entry : QDir(p).entryInfoList(QDir::Files, QDir::NoSort))
                paths.append(entry.absoluteFilePath());
        }
    }
    // A drop with nothing usable leaves the list and lastDir unchanged.
    if (!paths.isEmpty()) addFiles(paths);
}
