#include "DicomHeaderView.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QHeaderView>
#include <QMessageBox>
#include <QScrollBar>
#include <QStringList>
#include <QTreeWidgetItem>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <algorithm>
#include <exception>
#include <new>

namespace {

// Values above this length (native pixel data above all) get no row.
const Uint32 kMaxShownLength = 1024;

// The window is made wide enough for values of this many characters (a UID
// has up to 64); longer ones (texts, binary values) scroll instead of
// widening it to the whole screen.
const int kShownValueChars = 64;
const int kValueColumn = 2;

QTreeWidgetItem* makeRow(DcmObject* e, const QString& value)
{
    DcmTag tag(e->getTag());  // getTagName looks the name up, so not const
    return new QTreeWidgetItem(QStringList{QString::fromUtf8(tag.getXTag().toString().c_str()),
                                           QString::fromUtf8(tag.getTagName()), value});
}

}  // namespace

DicomHeaderView::DicomHeaderView(QSize extras)
    : QTreeWidget(nullptr), extraWidth(extras.width()), extraHeight(extras.height())
{
    setColumnCount(3);
    header()->setSectionsClickable(true);
    setHeaderLabels(QStringList{tr("Key"), tr("Tag"), tr("Value")});
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(tr("Dicom header"));
    connect(header(), &QHeaderView::sectionDoubleClicked, this,
            &DicomHeaderView::resizeColumnToContents);
}

void DicomHeaderView::showFile(DcmFileFormat* file)
{
    for (int k = topLevelItemCount() - 1; k >= 0; --k) delete takeTopLevelItem(k);

    // No exception may leave the filling (a huge header can run out of
    // memory): the rows made so far go, and a short box says why.
    try {
        addElements(file->getMetaInfo()->nextInContainer(nullptr), nullptr);
        addElements(file->getDataset()->nextInContainer(nullptr), nullptr);
        // Otherwise every column comes up cut off until its header is
        // double-clicked.
        for (int column = 0; column < columnCount(); ++column) resizeColumnToContents(column);
    } catch (const std::bad_alloc&) {
        failed(tr("Not enough memory to list the DICOM header!"));
        return;
    } catch (const std::exception&) {
        failed(tr("Failed to list the DICOM header!"));
        return;
    }

    if (isVisible()) return;
    // With the area's origin, so that a task bar at the left or the top does
    // not cover the window; at most as wide as the area, so that the frame
    // stays on screen.
    const QRect area = availableArea();
    const int w = std::min(area.width() - extraWidth, contentsWidth());
    const int h = area.height() - extraHeight;
    resize(w, h);
    move(area.x() + area.width() - w - extraWidth, area.y());
    show();
}

QRect DicomHeaderView::availableArea() const
{
    return QApplication::desktop()->availableGeometry(this);
}

int DicomHeaderView::contentsWidth() const
{
    // The columns have just been sized to their contents (showFile). The
    // scroll bar is counted whether it shows or not: most headers need it.
    const int longestValue =
        fontMetrics().horizontalAdvance(QString(kShownValueChars, QLatin1Char('0')));
    int w = 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
    for (int column = 0; column < columnCount(); ++column)
        w += column == kValueColumn ? std::min(columnWidth(column), longestValue)
                                    : columnWidth(column);
    return w;
}

void DicomHeaderView::failed(const QString& text)
{
    clear();
    try {
        QMessageBox::warning(isVisible() ? this : nullptr, tr("Dicom header"), text,
                             QMessageBox::Ok, QMessageBox::NoButton);
    } catch (const std::exception&) {
        // Not even the box could be had; the empty view says enough.
    }
}

void DicomHeaderView::addElements(DcmObject* e, QTreeWidgetItem* parent)
{
    for (; e; e = e->getParent() ? e->getParent()->nextInContainer(e) : nullptr) {
        QTreeWidgetItem* row = nullptr;
        if (!e->isLeaf()) {
            row = makeRow(e, QString());
        } else {
            if (e->getLength(EXS_LittleEndianExplicit, EET_UndefinedLength) > kMaxShownLength)
                continue;
            OFString value;
            if (static_cast<DcmElement*>(e)->getOFStringArray(value, OFTrue).bad()) continue;
            row = makeRow(e, QString::fromUtf8(value.c_str()));
        }
        if (parent)
            parent->addChild(row);
        else
            addTopLevelItem(row);
        if (!e->isLeaf()) {
            DcmStack stack;
            e->nextObject(stack, OFTrue);
            DcmObject* child = stack.card() > 0 ? stack.top() : nullptr;
            addElements(child == e ? nullptr : child, row);
        }
    }
}
