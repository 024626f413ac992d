/*
 * Runs the Sdnr measurement over synthetic two-frame DICOM images and checks the result lines it
 * writes, one data row per case. makeFile builds each image from a per-pixel rule through the
 * fixture, with the kVp and exposure attributes optional. block_data pairs a pixel spacing, a
 * feature rectangle, a pixel pattern and a linear-model switch with the expected lines. block
 * builds the file, measures frame 1 and compares line by line. An empty expected list means
 * measure must return false and add nothing.
 */
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "DicomFixture.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "Sdnr.h"

namespace {

// Pixel patterns for the measured frame, each chosen so that the expected means and SDs can be
// worked out by hand.
enum Pixels {
    RowCoded,           // 1000 + row, so a region's mean tells its rows
    UniformBackground,  // 500 above row 110, a checkerboard of 599 and 601 below
};

// 160 x 8 pixels, two frames; frame 0 is a flat decoy, frame 1 is measured.
DcmFileFormat* makeFile(const QString& path, Pixels kind, bool withAttributes)
{
    fixture::DicomRecipe recipe;
    recipe.rows = 160;
    recipe.columns = 8;
    recipe.frames = 2;
    recipe.pixel = [kind](int frame, int row, int column) -> quint16 {
        // Frame 0 reads 7 everywhere, so a result taken from it instead of frame 1 would show 7 in
        // place of the expected means.
        if (frame == 0) return 7;
        if (kind == RowCoded) return quint16(1000 + row);
        if (row < 110) return 500;
        return (row + column) % 2 ? 601 : 599;
    };
    // These fill the kVp and mAs columns; without them those columns read nan.
    if (withAttributes) recipe.set(DCM_KVP, "28").set(DCM_Exposure, "63");
    return fixture::writeAndLoad(recipe, path);
}

// Columns 2..5 and rows top..top+9 give 40 pixels. With RowCoded, rows 120..129 average 1124.5,
// and the sample SD over all 40 pixels is sqrt(8.25 * 40 / 39) = 2.90887.
QRect featureRows(int top)
{
    return QRect(QPoint(2, top), QPoint(5, top + 9));
}

}  // namespace

class TestSdnr : public QObject {
    Q_OBJECT

private slots:
    void block_data();
    void block();

private:
    const fixture::MeasurementStateGuard caseState{";"};
};

void TestSdnr::block_data()
{
    QTest::addColumn<double>("spacing");
    QTest::addColumn<QRect>("roi");
    QTest::addColumn<int>("pixels");
    QTest::addColumn<bool>("attributes");
    QTest::addColumn<bool>("linearModelInForce");
    QTest::addColumn<QStringList>("expected");  // empty: the run fails

    // Title, heading and closing lines are shared by every row that succeeds.
    const QString title = "SDNR;;;;;;;";
    const QString heads = "kVp;mAs;PV(F);SD(F);PV(B);SD(B);SDNR;";
    const QString closing = ";;;;;;;";
    // Rows 120..129 have mean 1124.5 and SD 2.90887 in every column range.
    QTest::newRow("0.1 mm: background rows 20..29")
        << 0.1 << featureRows(120) << int(RowCoded) << true << false
        << QStringList{title, heads, "28;63;1124.5;2.90887;1024.5;2.90887;34.3776;", closing};
    // At 0.1 mm the expected background lies 100 rows above the feature, giving SDNR 100 / 2.90887
    // = 34.3776. At 0.085 mm it lies 117 rows above, at rows 3..12 with mean 1007.5, giving 117 /
    // 2.90887 = 40.2218.
    QTest::newRow("0.085 mm: background rows 3..12")
        << 0.085 << featureRows(120) << int(RowCoded) << true << false
        << QStringList{title, heads, "28;63;1124.5;2.90887;1007.5;2.90887;40.2218;", closing};
    QTest::newRow("background on the first row")
        << 0.1 << featureRows(100) << int(RowCoded) << true << false
        << QStringList{title, heads, "28;63;1104.5;2.90887;1004.5;2.90887;34.3776;", closing};
    // One row higher than the case above, the 100-row offset would put the background's first row
    // at -1.
    QTest::newRow("feature one row too close to the top")
        << 0.1 << featureRows(99) << int(RowCoded) << true << false << QStringList{};
    QTest::newRow("0.07 mm: 142 rows do not fit above row 120")
        << 0.07 << featureRows(120) << int(RowCoded) << true << false << QStringList{};
    // The rectangle spans columns 5..8, but the image has only columns 0..7.
    QTest::newRow("feature beyond the last column")
        << 0.1 << QRect(QPoint(5, 120), QPoint(8, 129)) << int(RowCoded) << true << false
        << QStringList{};
    QTest::newRow("no pixel spacing")
        << double(NAN) << featureRows(120) << int(RowCoded) << true << false << QStringList{};
    // The feature holds 20 pixels of 599 and 20 of 601: mean 600, sample SD sqrt(40 / 39) =
    // 1.01274. The background is all 500 with SD 0, which makes the SDNR inf.
    QTest::newRow("uniform background: infinite SDNR")
        << 0.1 << featureRows(120) << int(UniformBackground) << true << false
        << QStringList{title, heads, "28;63;600;1.01274;500;0;inf;", closing};
    QTest::newRow("no kVp and no exposure")
        << 0.1 << featureRows(120) << int(RowCoded) << false << false
        << QStringList{title, heads, "nan;nan;1124.5;2.90887;1024.5;2.90887;34.3776;", closing};
    // An affine model scales difference and SD alike: the SDNR stays.
    QTest::newRow("linear model c0 = 2, c1 = 10")
        << 0.1 << featureRows(120) << int(RowCoded) << true << true
        << QStringList{title, heads, "28;63;557.25;1.45444;507.25;1.45444;34.3776;", closing};
}

void TestSdnr::block()
{
    QFETCH(double, spacing);
    QFETCH(QRect, roi);
    QFETCH(int, pixels);
    QFETCH(bool, attributes);
    QFETCH(bool, linearModelInForce);
    QFETCH(QStringList, expected);

    const fixture::MeasurementStateGuard state;
    // The linear-model row expects (PV - 10) / 2: (1124.5 - 10) / 2 = 557.25 and (1024.5 - 10) / 2
    // = 507.25, with the SD halved to 1.45444, so the SDNR is unchanged.
    if (linearModelInForce) setLinearModel(0, 2, 10);
    QTemporaryDir dir;
    std::unique_ptr<DcmFileFormat> file(
        makeFile(dir.filePath("sdnr.dcm"), Pixels(pixels), attributes));
    QVERIFY(file);
    // Measures frame 1 of an image 160 rows by 8 columns.
    Sdnr sdnr(file.get(), 1, spacing, 160, 8, roi);
    QStringList block;
    // measure's result must say whether any lines are expected.
    QCOMPARE(sdnr.measure(&block), !expected.isEmpty());
    // pixels must be null after measure, whether it succeeded or failed.
    QVERIFY(!sdnr.pixels);
    // A failing run must leave the list empty.
    QCOMPARE(block.size(), expected.size());
    for (int i = 0; i < block.size(); ++i) QCOMPARE(block[i], expected[i]);
}

QTEST_GUILESS_MAIN(TestSdnr)
#include "tst_sdnr.moc"
