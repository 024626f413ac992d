#include <QApplication>
#include <QDesktopWidget>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTreeWidgetItem>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <dcmtk/dcmdata/dcvrlo.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "DicomFixture.h"
#include "DicomHeaderView.h"
#include "ModalBoxes.h"

namespace {

QStringList rowTexts(const QTreeWidgetItem* row)
{
    return {row->text(0), row->text(1), row->text(2)};
}

// The top-level row of the given key, or null.
QTreeWidgetItem* findRow(QTreeWidget& tree, const QString& key)
{
    for (int k = 0; k < tree.topLevelItemCount(); ++k) {
        if (tree.topLevelItem(k)->text(0) == key) return tree.topLevelItem(k);
    }
    return nullptr;
}

// A Study Description whose value text cannot be had: asking for it throws
// std::bad_alloc (outOfMemory) or std::runtime_error.
class ThrowingString : public DcmLongString {
public:
    explicit ThrowingString(bool outOfMemory)
        : DcmLongString(DcmTag(DCM_StudyDescription)), outOfMemory(outOfMemory)
    {
        putString("study");
    }
    OFCondition getOFStringArray(OFString&, OFBool) override
    {
        if (outOfMemory) throw std::bad_alloc();
        throw std::runtime_error("no text");
    }

private:
    bool outOfMemory;
};

// A view placed in the given available area instead of the test screen's.
class PlacedView : public DicomHeaderView {
public:
    explicit PlacedView(const QRect& area) : DicomHeaderView(QSize(16, 39)), area(area) {}

protected:
    QRect availableArea() const override { return area; }

private:
    QRect area;
};

}  // namespace

class TestHeaderView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void window();
    void metaInformationFirst();
    void sequenceWithTwoItems();
    void valueLengthLimitAndMultipleValues();
    void placementAndRefill();
    void windowFitsItsContents_data();
    void windowFitsItsContents();
    void columnsFitTheirContents();
    void columnsFitAgainOnRefill();
    void exceptionWhileFillingShowsABox_data();
    void exceptionWhileFillingShowsABox();

private:
    std::unique_ptr<DcmFileFormat> file;
    std::unique_ptr<DcmFileFormat> shortValues;  // none longer than 64 characters
    QTemporaryDir dir;
};

void TestHeaderView::initTestCase()
{
    QVERIFY(dir.isValid());
    fixture::DicomRecipe recipe;
    recipe.rows = 64;
    recipe.columns = 64;
    recipe.spacing(0.1);
    recipe.set(DCM_ImageComments, QString(1024, 'c'))
        .set(DCM_PatientComments, QString(1026, 'p'))
        .setInSequence(DCM_ReferencedImageSequence, 0, DCM_ReferencedSOPInstanceUID, "1.2.3")
        .setInSequence(DCM_ReferencedImageSequence, 1, DCM_ReferencedSOPInstanceUID, "1.2.4");
    file.reset(fixture::writeAndLoad(recipe, dir.filePath("h.dcm")));
    QVERIFY(file);

    fixture::DicomRecipe plain;
    plain.spacing(0.1);
    // Its words would make a long value: no pixel data, so built in memory
    // (the loader holds no such file, but the header view needs none).
    plain.withPixelData = false;
    plain.set(DCM_StudyDate, "20240115").set(DCM_AcquisitionDateTime, "20240115093012.123456");
    shortValues.reset(fixture::build(plain));
    QVERIFY(shortValues);
}

void TestHeaderView::window()
{
    DicomHeaderView view(QSize(16, 39));
    QCOMPARE(view.windowTitle(), QString("Dicom header"));
    QCOMPARE(view.columnCount(), 3);
    QCOMPARE(view.headerItem()->text(0), QString("Key"));
    QCOMPARE(view.headerItem()->text(1), QString("Tag"));
    QCOMPARE(view.headerItem()->text(2), QString("Value"));
    QVERIFY(view.header()->sectionsClickable());
    // Qt adds the window type and the system menu that a close button needs.
    const Qt::WindowFlags hints =
        Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    QCOMPARE(view.windowFlags() & hints, hints);
    QVERIFY(
        !(view.windowFlags() & (Qt::WindowMinMaxButtonsHint | Qt::WindowContextHelpButtonHint)));
}

// The meta information rows come first, in DCMTK's order, then the data set.
void TestHeaderView::metaInformationFirst()
{
    DicomHeaderView view(QSize(16, 39));
    view.showFile(file.get());
    const int metaCount = int(file->getMetaInfo()->card());
    QVERIFY(metaCount >= 5);
    QCOMPARE(view.topLevelItem(0)->text(0), QString("(0002,0000)"));
    QCOMPARE(view.topLevelItem(0)->text(1), QString("FileMetaInformationGroupLength"));
    for (int k = 0; k < metaCount; ++k) QVERIFY(view.topLevelItem(k)->text(0).startsWith("(0002,"));
    QVERIFY(!view.topLevelItem(metaCount)->text(0).startsWith("(0002,"));
    QCOMPARE(rowTexts(view.topLevelItem(metaCount)),
             (QStringList{"(0008,0016)", "SOPClassUID", "1.2.840.10008.5.1.4.1.1.1.1"}));
}

void TestHeaderView::sequenceWithTwoItems()
{
    DicomHeaderView view(QSize(16, 39));
    view.showFile(file.get());
    QTreeWidgetItem* sequence = findRow(view, "(0008,1140)");
    QVERIFY(sequence);
    QCOMPARE(rowTexts(sequence), (QStringList{"(0008,1140)", "ReferencedImageSequence", ""}));
    QCOMPARE(sequence->childCount(), 2);
    const QStringList uids{"1.2.3", "1.2.4"};
    for (int k = 0; k < 2; ++k) {
        QTreeWidgetItem* item = sequence->child(k);
        QCOMPARE(rowTexts(item), (QStringList{"(fffe,e000)", "Item", ""}));
        QCOMPARE(item->childCount(), 1);
        QCOMPARE(rowTexts(item->child(0)),
                 (QStringList{"(0008,1155)", "ReferencedSOPInstanceUID", uids[k]}));
    }
}

void TestHeaderView::valueLengthLimitAndMultipleValues()
{
    DicomHeaderView view(QSize(16, 39));
    view.showFile(file.get());
    QTreeWidgetItem* exact = findRow(view, "(0020,4000)");
    QVERIFY(exact);
    QCOMPARE(exact->text(2), QString(1024, 'c'));
    QVERIFY(!findRow(view, "(0010,4000)"));
    QVERIFY(!findRow(view, "(7fe0,0010)"));
    QTreeWidgetItem* spacing = findRow(view, "(0028,0030)");
    QVERIFY(spacing);
    QCOMPARE(rowTexts(spacing), (QStringList{"(0028,0030)", "PixelSpacing", "0.1\\0.1"}));
    QTreeWidgetItem* rows = findRow(view, "(0028,0010)");
    QVERIFY(rows);
    QCOMPARE(rows->text(2), QString("64"));
}

// Placed at the right edge of the available area only when hidden; every
// call rebuilds the rows.
void TestHeaderView::placementAndRefill()
{
    DicomHeaderView view(QSize(16, 39));
    view.showFile(file.get());
    const int rowCount = view.topLevelItemCount();
    const QRect area = QApplication::desktop()->availableGeometry(&view);
    const QSize placed = view.size();
    QVERIFY(view.isVisible());
    QCOMPARE(placed.height(), area.height() - 39);
    QCOMPARE(view.pos(), QPoint(area.width() - placed.width() - 16, 0));

    view.findItems("(0008,1140)", Qt::MatchExactly).first()->setExpanded(true);
    view.resize(200, 150);
    view.move(30, 40);
    view.showFile(file.get());
    QCOMPARE(view.topLevelItemCount(), rowCount);
    QVERIFY(!view.findItems("(0008,1140)", Qt::MatchExactly).first()->isExpanded());
    QCOMPARE(view.size(), QSize(200, 150));
    QCOMPARE(view.pos(), QPoint(30, 40));

    view.close();
    view.showFile(file.get());
    QCOMPARE(view.size(), placed);
    QCOMPARE(view.pos(), QPoint(area.width() - placed.width() - 16, 0));
}

void TestHeaderView::windowFitsItsContents_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<bool>("longValues");  // the file with the 1024-character comment
    QTest::addColumn<bool>("roomy");       // the area is wider than the columns
    QTest::newRow("1920 x 1080") << QRect(0, 0, 1920, 1080) << true << true;
    QTest::newRow("1366 x 768") << QRect(0, 0, 1366, 768) << true << true;
    QTest::newRow("short values, panel at the top and left")
        << QRect(60, 28, 1306, 740) << false << true;
    QTest::newRow("short values, more rows than the height holds")
        << QRect(0, 0, 1366, 200) << false << true;
    QTest::newRow("narrower than the columns") << QRect(0, 0, 420, 400) << true << false;
}

// The window opened a fifth of the area wide and cut the values off
// ("1.2.840" for a UID): it now opens wide enough for its columns, within
// the available area, its frame at the area's right edge.
void TestHeaderView::windowFitsItsContents()
{
    QFETCH(QRect, area);
    QFETCH(bool, longValues);
    QFETCH(bool, roomy);
    PlacedView view(area);
    view.showFile(longValues ? file.get() : shortValues.get());
    const QRect frame(view.pos(), view.size() + QSize(16, 39));
    QVERIFY(area.contains(frame));
    QCOMPARE(frame.topRight(), area.topRight());
    QCOMPARE(frame.bottom(), area.bottom());
    if (!roomy) {
        QCOMPARE(frame.width(), area.width());
        return;
    }
    // Every value of up to 64 characters shows whole, beside the scroll bar
    // when there is one; the 1024-character comment scrolls rather than
    // widening the window to the whole area.
    for (int k = 0; k < view.topLevelItemCount(); ++k) {
        if (view.topLevelItem(k)->text(2).size() > 64) continue;
        const QModelIndex value = view.model()->index(k, 2);
        QVERIFY2(view.visualRect(value).x() + view.sizeHintForIndex(value).width() <=
                     view.viewport()->width(),
                 qPrintable(view.topLevelItem(k)->text(1)));
    }
    QVERIFY(frame.width() < area.width());
}

// Every column was cut off until the user double-clicked its header; now
// each fits its contents when filled. The header texts stay: "Key" for the
// tag, "Tag" for its name.
void TestHeaderView::columnsFitTheirContents()
{
    DicomHeaderView view(QSize(16, 39));
    view.showFile(file.get());
    QCOMPARE(view.headerItem()->text(0), QString("Key"));
    QCOMPARE(view.headerItem()->text(1), QString("Tag"));
    const QFontMetrics metrics(view.font());
    QVERIFY(view.columnWidth(0) >= metrics.horizontalAdvance("(0002,0000)"));
    QVERIFY(view.columnWidth(1) >= metrics.horizontalAdvance("FileMetaInformationGroupLength"));
    // The value column reaches past the window: its long values scroll.
    QVERIFY(view.columnWidth(2) >= metrics.horizontalAdvance(QString(1024, 'c')));
}

// A refill while the window is open keeps its place but sizes the columns
// anew for the new rows.
void TestHeaderView::columnsFitAgainOnRefill()
{
    DicomHeaderView view(QSize(16, 39));
    view.showFile(file.get());
    const int keyWidth = view.columnWidth(0);
    view.setColumnWidth(0, 5);
    view.setColumnWidth(1, 5);
    view.showFile(file.get());
    QCOMPARE(view.columnWidth(0), keyWidth);
    QVERIFY(view.columnWidth(1) > 5);
}

void TestHeaderView::exceptionWhileFillingShowsABox_data()
{
    QTest::addColumn<bool>("outOfMemory");
    QTest::addColumn<QString>("text");
    QTest::newRow("bad_alloc") << true << "Not enough memory to list the DICOM header!";
    QTest::newRow("exception") << false << "Failed to list the DICOM header!";
}

// No exception leaves the filling: no rows, a warning box, and a view that
// works again for the next file.
void TestHeaderView::exceptionWhileFillingShowsABox()
{
    QFETCH(bool, outOfMemory);
    QFETCH(QString, text);
    fixture::DicomRecipe recipe;
    recipe.spacing(0.1);
    std::unique_ptr<DcmFileFormat> broken(fixture::build(recipe));
    QVERIFY(broken);
    QVERIFY(broken->getDataset()->insert(new ThrowingString(outOfMemory)).good());

    DicomHeaderView view(QSize(16, 39));
    ModalBoxes boxes;
    view.showFile(broken.get());
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.boxes[0].title, QString("Dicom header"));
    QCOMPARE(boxes.boxes[0].text, text);
    QCOMPARE(view.topLevelItemCount(), 0);
    QVERIFY(!view.isVisible());

    view.showFile(file.get());
    QCOMPARE(boxes.boxes.size(), 1);
    QVERIFY(view.isVisible());
    QVERIFY(findRow(view, "(0028,0030)"));

    // Open, a failing refill leaves it open and empty.
    view.showFile(broken.get());
    QCOMPARE(boxes.boxes.size(), 2);
    QCOMPARE(view.topLevelItemCount(), 0);
    QVERIFY(view.isVisible());
}

QTEST_MAIN(TestHeaderView)
#include "tst_headerview.moc"
