/*
 * Checks that LocalDenseArea measures the mean, SD and SNR over a ROI in one frame of a written
 * DICOM file and returns them as a four-line block joined with the current list separator. Each
 * data row writes a new two-frame file, with or without the kVp and exposure attributes. It may
 * put a linear model in force, then compares the block line by line. Rows with an empty expected
 * list must make measure fail and leave the block empty.
 */
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "DicomFixture.h"
#include "LocalDenseArea.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"

namespace {

// Both corners are inclusive, so the ROI spans columns and rows 3 to 5, nine pixels in all.
const QRect kRoi(QPoint(3, 3), QPoint(5, 5));

// 8 x 8 pixels, two frames; frame 0 is a flat decoy. In frame 1 the ROI
// holds 118, 102 and seven times 110 (mean 110, SD 4), or 110 throughout,
// and everything outside it is 900.
DcmFileFormat* makeFile(const QString& path, bool uniform, bool withAttributes)
{
    fixture::DicomRecipe recipe;
    recipe.frames = 2;
    recipe.pixel = [uniform](int frame, int row, int column) -> quint16 {
        if (frame == 0) return 7;
        // contains takes x then y, so the column comes before the row.
        if (!kRoi.contains(column, row)) return 900;
        if (!uniform && row == 3 && column == 3) return 118;
        if (!uniform && row == 5 && column == 5) return 102;
        return 110;
    };
    // 200 ms at 250 mA: 50 mAs.
    if (withAttributes)
        recipe.set(DCM_KVP, "28").set(DCM_ExposureTime, "200").set(DCM_XRayTubeCurrent, "250");
    return fixture::writeAndLoad(recipe, path);
}

}  // namespace

class TestLocalDenseArea : public QObject {
    Q_OBJECT

private slots:
    void block_data();
    void block();
};

void TestLocalDenseArea::block_data()
{
    QTest::addColumn<QString>("separator");
    QTest::addColumn<int>("frame");
    QTest::addColumn<QRect>("roi");
    QTest::addColumn<bool>("uniform");
    QTest::addColumn<bool>("attributes");
    QTest::addColumn<bool>("linearModelInForce");
    QTest::addColumn<QStringList>("expected");  // empty: the run fails

    const QString title = "LDA;;;;;";
    const QString heads = "kVp;mAs;Mean;SD;SNR;";
    const QString closing = ";;;;;";
    // Mean (118 + 102 + 7 * 110) / 9 = 110. The squared deviations 64 + 64 = 128 over n - 1 = 8
    // give SD 4, and the SNR is 110 / 4 = 27.5.
    QTest::newRow("rescaled values before any linearization")
        << ";" << 1 << kRoi << false << true << false
        << QStringList{title, heads, "28;50;110;4;27.5;", closing};
    // With c0 = 2 and c1 = 10, the expected values agree with (v - 10) / 2 applied to each pixel:
    // mean 50, SD 2, SNR 25.
    QTest::newRow("linear model c0 = 2, c1 = 10")
        << ";" << 1 << kRoi << false << true << true
        << QStringList{title, heads, "28;50;50;2;25;", closing};
    // Without the attributes, kVp and mAs print as nan, while the pixel statistics stay the same.
    QTest::newRow("no kVp and no exposure")
        << ";" << 1 << kRoi << false << false << false
        << QStringList{title, heads, "nan;nan;110;4;27.5;", closing};
    // Nine equal values give SD 0, and 110 / 0 is printed as inf rather than failing the run.
    QTest::newRow("uniform ROI: infinite SNR")
        << ";" << 1 << kRoi << true << true << false
        << QStringList{title, heads, "28;50;110;0;inf;", closing};
    QTest::newRow("comma separator, decimal point stays")
        << "," << 1 << kRoi << false << true << false
        << QStringList{"LDA,,,,,", "kVp,mAs,Mean,SD,SNR,", "28,50,110,4,27.5,", ",,,,,"};
    // Column 8 lies outside an image that is 8 pixels wide.
    QTest::newRow("ROI beyond the last column")
        << ";" << 1 << QRect(QPoint(6, 3), QPoint(8, 5)) << false << true << false << QStringList{};
    // The file holds frames 0 and 1 only.
    QTest::newRow("frame not in the file")
        << ";" << 2 << kRoi << false << true << false << QStringList{};
}

void TestLocalDenseArea::block()
{
    QFETCH(QString, separator);
    QFETCH(int, frame);
    QFETCH(QRect, roi);
    QFETCH(bool, uniform);
    QFETCH(bool, attributes);
    QFETCH(bool, linearModelInForce);
    QFETCH(QStringList, expected);

    const fixture::MeasurementStateGuard state(separator);
    if (linearModelInForce) setLinearModel(0, 2, 10);
    QTemporaryDir dir;
    std::unique_ptr<DcmFileFormat> file(makeFile(dir.filePath("lda.dcm"), uniform, attributes));
    QVERIFY(file);
    LocalDenseArea lda(file.get(), frame, 8, 8, roi);
    QStringList block;
    // measure must return true exactly when a block is expected, and the pixels must be released
    // on either path.
    QCOMPARE(lda.measure(&block), !expected.isEmpty());
    QVERIFY(!lda.pixels);
    QCOMPARE(block.size(), expected.size());
    for (int i = 0; i < block.size(); ++i) QCOMPARE(block[i], expected[i]);
}

QTEST_GUILESS_MAIN(TestLocalDenseArea)
#include "tst_localdensearea.moc"
