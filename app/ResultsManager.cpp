#include "ResultsManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextStream>
#include <QTime>

#include <algorithm>

#include "MeasurementState.h"
#include "WindowPlacement.h"

namespace {

// The item data role under which every row keeps the kind of its entry.
const int kKindRole = Qt::UserRole;

// Text after the time in a row's label.
QString kindText(Measurement m)
{
    switch (m) {
        case LIN:
            return "  Lin";
        case MTF_H:
            return "  MTF(H)";
        case MTF_V:
            return "  MTF(V)";
        case NPS:
            return "  NPS";
        case SNR:
            return "  SDNR";
        case REP:
            return "  Reprod";
        case LDA:
            return "  LDA";
        case MXY_H:
            return "  MTFxy(H)";
        case MXY_V:
            return "  MTFxy(V)";
        case ZRE:
            return "  Z-Res";
        case NONE:
            break;
    }
    return QString();
}

QString timeNow()
{
    return QTime::currentTime().toString("hh:mm:ss");
}

// Writes the ticked entries side by side: line j of each entry (or its last
// line, which holds only empty fields), each followed by one more separator.
bool writeBlocks(QIODevice* device, const QList<const QStringList*>& blocks)
{
    int lineCount = 0;
    for (const QStringList* block : blocks)
        lineCount = std::max(lineCount, static_cast<int>(block->size()));

    QTextStream out(device);
    for (int j = 0; j < lineCount && out.status() == QTextStream::Ok; ++j) {
        for (const QStringList* block : blocks) {
            if (!block->isEmpty()) out << (j < block->size() ? block->at(j) : block->last());
            out << listSeparator;
        }
        out << "\n";
    }
    out.flush();
    return out.status() == QTextStream::Ok;
}

// The application's style with a scroll bar handle darker than its groove.
// Qt's Fusion style, the one used where the desktop sets no theme, draws the
// handle lighter: while the list holds less than twice the rows it shows,
// the handle fills most of the track and the rest of the groove looks like
// the handle, so that the bar seems to run against the rows.
class DarkHandleStyle : public QProxyStyle {
public:
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override
    {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        // Set on the list's scroll bar only, which draws nothing else.
        if (control != CC_ScrollBar) return;
        // The text colour, partly covering: dark on a light palette, light on a
        // dark one.
        QColor shade = option->palette.color(QPalette::WindowText);
        shade.setAlpha(112);
        const QRect handle = subControlRect(control, option, SC_ScrollBarSlider, widget);
        painter->fillRect(handle.adjusted(1, 1, -1, -1), shade);
    }
};

}  // namespace

ResultsManager::ResultsManager() : QDialog(nullptr)
{
    rootCheck = new QCheckBox("Measurements");
    rootCheck->setTristate(true);
    rootCheck->setCheckState(Qt::Unchecked);
    connect(rootCheck, &QCheckBox::clicked, this, &ResultsManager::rootClickedSlot);

    list = new QListWidget;
    list->setSelectionMode(QAbstractItemView::NoSelection);

    removeButton = new QPushButton("remove");
    exportButton = new QPushButton("export");
    connect(removeButton, &QPushButton::clicked, this, &ResultsManager::removeSlot);
    connect(exportButton, &QPushButton::clicked, this, &ResultsManager::exportSlot);
    setButtonsEnabled(false);
    exportButton->setDefault(true);

    QGridLayout* grid = new QGridLayout;
    grid->addWidget(rootCheck, 0, 0);
    grid->addWidget(list, 1, 0, 10, 2);
    grid->addWidget(new QWidget, 11, 0, 1, 2);
    grid->addWidget(removeButton, 12, 0);
    grid->addWidget(exportButton, 12, 1);
    setLayout(grid);
    // Made last of the children, so that it outlives the scroll bar.
    auto* handleStyle = new DarkHandleStyle;
    handleStyle->setParent(this);
    list->verticalScrollBar()->setStyle(handleStyle);

    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(tr("Results"));

    lastKind = NONE;
    setVisible(false);
}

ResultsManager::~ResultsManager()
{
    for (int row = list->count() - 1; row >= 0; --row) {
        delete entries.takeLast();
        delete list->takeItem(row);
    }
}

void ResultsManager::setButtonsEnabled(bool enabled)
{
    removeButton->setEnabled(enabled);
    exportButton->setEnabled(enabled);
}

void ResultsManager::addEntry(const QString& label)
{
    QListWidgetItem* item = new QListWidgetItem(nullptr, QListWidgetItem::Type);
    QCheckBox* box = new QCheckBox(label);
    // Ticked before the connection, so a new row does not recompute the root box.
    box->setChecked(true);
    connect(box, &QCheckBox::stateChanged, this, &ResultsManager::updateRootSlot);
    list->insertItem(list->count(), item);
    list->setItemWidget(item, box);
    rootCheck->setChecked(true);
    setButtonsEnabled(true);
}

void ResultsManager::addResultSlot(Measurement m, QStringList* resl)
{
    if (!resl) return;
    // A series of SDNR or local dense area results builds one table: each
    // later block gives its data row (the third line) to the first block.
    const bool series = (m == SNR && lastKind == SNR) || (m == LDA && lastKind == LDA);
    if (series && list->count() > 0 && resl->size() > kDataRow) {
        QCheckBox* box = qobject_cast<QCheckBox*>(list->itemWidget(list->item(list->count() - 1)));
        if (box) box->setText(timeNow() + kindText(m));
        QStringList* entry = entries.last();
        entry->insert(std::max(0, static_cast<int>(entry->size()) - 1), resl->at(kDataRow));
        delete resl;
    } else {
        entries.append(resl);
        addEntry(timeNow() + kindText(m));
        list->item(list->count() - 1)->setData(kKindRole, int(m));
        if (m == LIN) emit resultsUpdatedSignal("Pixel value was calibrated");
    }
    lastKind = m;
    showInFront();
    // The entry just made or merged into, also when the list was scrolled
    // away from it or has grown past its height; scrolled once the window
    // is shown, so that the list has its real height.
    QListWidgetItem* newest = list->item(list->count() - 1);
    list->setCurrentItem(newest);
    list->scrollToItem(newest);
}

void ResultsManager::setWindowsToKeepClear(const QList<QWidget*>& windows)
{
    keepClear.clear();
    for (QWidget* window : windows) keepClear.append(window);
    if (isVisible()) placeClear(false);
}

void ResultsManager::showInFront()
{
    placeClear(!shownBefore);
    shownBefore = true;
    // Raised as well: activation alone does not bring it to the front on
    // every window system (X11 window managers may refuse or only flash it).
    setVisible(true);
    raise();
    activateWindow();
}

QRect ResultsManager::availableArea() const
{
    // Without such a window (null), the primary screen's.
    return QApplication::desktop()->availableGeometry(keepClear.value(0).data());
}

void ResultsManager::placeClear(bool always)
{
    WindowPlacement* placement = WindowPlacement::of(this);
    // Shown before and not where it was placed: the user has moved it.
    if (shownBefore && !placement->standsWherePlaced()) movedByUser = true;
    if (movedByUser) return;
    QList<QRect> clear;
    const QWidget* first = nullptr;
    for (const QWidget* window : keepClear) {
        if (!window || !window->isVisible()) continue;
        if (!first) first = window;
        // As placed, also while the window manager is still framing it.
        clear.append(knownFrameOf(window));
    }
    // Left to the dialog's own placement, which centres it on the screen.
    if (clear.isEmpty()) return;
    const QRect area = availableArea();
    if (!always && area.contains(placement->frame()) &&
        std::none_of(clear.begin(), clear.end(),
                     [&](const QRect& r) { return r.intersects(placement->frame()); }))
        return;
    if (!shownBefore) {
        adjustSize();
        // Not shown yet, this window has no frame: the tool window's stands
        // in for it.
        placement->setFrameEstimate(reportedFrameOf(first));
    }
    placement->place(freePlace(area, size().grownBy(placement->frameExtents()), clear));
}

void ResultsManager::rootClickedSlot()
{
    const Qt::CheckState state =
        rootCheck->checkState() != Qt::Unchecked ? Qt::Checked : Qt::Unchecked;
    rootCheck->setCheckState(state);
    for (int row = 0; row < list->count(); ++row) {
        if (QCheckBox* box = qobject_cast<QCheckBox*>(list->itemWidget(list->item(row))))
            box->setCheckState(state);
    }
    setButtonsEnabled(state == Qt::Checked);
}

void ResultsManager::updateRootSlot()
{
    int sum = 0;
    for (int row = 0; row < list->count(); ++row) {
        if (QCheckBox* box = qobject_cast<QCheckBox*>(list->itemWidget(list->item(row))))
            sum += box->checkState();
    }
    if (sum == 0) {
        rootCheck->setCheckState(Qt::Unchecked);
        setButtonsEnabled(false);
    } else {
        rootCheck->setCheckState(sum == 2 * list->count() ? Qt::Checked : Qt::PartiallyChecked);
        setButtonsEnabled(true);
    }
}

void ResultsManager::removeSlot()
{
    if (QMessageBox::warning(this, tr("Remove"), tr("Would you like to remove the selected?"),
                             QMessageBox::Yes | QMessageBox::No,
                             QMessageBox::NoButton) != QMessageBox::Yes)
        return;

    int latestLin = -1;
    for (int row = list->count() - 1; row >= 0 && latestLin < 0; --row) {
        if (list->item(row)->data(kKindRole).toInt() == LIN) latestLin = row;
    }

    for (int row = list->count() - 1; row >= 0; --row) {
        QCheckBox* box = qobject_cast<QCheckBox*>(list->itemWidget(list->item(row)));
        if (!box || box->checkState() != Qt::Checked) continue;
        if (row == latestLin) {
            // Later measurements work on raw pixel values again.
            resetLinearModel();
            lastKind = NONE;
            emit resultsUpdatedSignal("Pixel value calibration is removed");
        }
        if (row == list->count() - 1) lastKind = NONE;
        delete list->takeItem(row);
        delete entries.takeAt(row);
    }

    rootCheck->setChecked(false);
    setButtonsEnabled(false);
}

QString ResultsManager::chooseExportFile(const QString& startDir)
{
    return QFileDialog::getSaveFileName(this, "Save as..", startDir, "Excel CSV (*.csv)");
}

void ResultsManager::exportSlot()
{
    const QString name = chooseExportFile(lastExportDir);
    if (name.isEmpty()) return;

    QList<const QStringList*> blocks;
    for (int row = 0; row < list->count(); ++row) {
        QCheckBox* box = qobject_cast<QCheckBox*>(list->itemWidget(list->item(row)));
        if (box && box->checkState() == Qt::Checked) blocks.append(entries.at(row));
    }

    bool saved = false;
    const QFileInfo target(name);
    // Only a regular file, or a new one, is written. Opening a FIFO would
    // block the GUI thread until a reader comes; a device or a directory
    // is no place for results either.
    if (!target.exists() || target.isFile()) {
        // Written beside the target and renamed over it only when complete,
        // so a failed export leaves an existing file as it was. Where the
        // folder takes no new file (a writable file in a read-only folder),
        // the file itself is rewritten instead, without that safety.
        QSaveFile file(name);
        file.setDirectWriteFallback(true);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            saved = writeBlocks(&file, blocks) && file.flush() && file.commit();
    }
    if (!saved) {
        // The status bar must not go on saying that an earlier export's
        // results are saved.
        emit resultsUpdatedSignal(QString());
        QMessageBox::critical(this, "Error", "Failed to save results.", QMessageBox::Ok,
                              QMessageBox::NoButton);
        return;
    }

    lastExportDir = target.absolutePath();
    emit resultsUpdatedSignal("Results are saved");
}
