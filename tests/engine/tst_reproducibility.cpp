/*
 * Checks the reproducibility measurement over a study of two synthetic DICOM files whose frames
 * are counted straight across the file boundary. Each row writes the same two files and hands
 * Reproducibility the file pointers, a per-file frame count (the second taken from the row), the
 * image extents and a ROI. The row then compares the text block measure() builds, line by line,
 * with the row's expected lines. Rows with an empty expected list are runs that must fail and
 * leave the block empty. Every row checks that the pixel matrix is released afterwards.
 */
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "DicomFixture.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "Reproducibility.h"

namespace {

const QRect kRoi(QPoint(2, 2), QPoint(5, 5));

// Frame k of the study (counted over both files) holds a checkerboard of
// 100 + 10k -/+ 1 (SD 1.0328 over the ROI); the last frame is a flat 200.
quint16 studyPixel(int k, int row, int column)
{
    // k 5 is the second file's frame 1; a flat frame has SD 0, so its SNR prints as inf.
    if (k == 5) return 200;
    // Parity of row + column alternates the sign, and any even-sized square ROI holds as many +1
    // as -1, so the ROI mean is exactly 100 + 10k.
    return quint16(100 + 10 * k + ((row + column) % 2 ? 1 : -1));
}

}  // namespace

class TestReproducibility : public QObject {
    Q_OBJECT

private slots:
    void block_data();
    void block();

private:
    // Lives as long as the test object, so it wraps every row's own guard.
    const fixture::MeasurementStateGuard caseState{";"};
};

void TestReproducibility::block_data()
{
    // Passed to Reproducibility as the second file's frame count, even where it exceeds the 2
    // frames actually written.
    QTest::addColumn<int>("framesOfSecondFile");  // as the caller claims
    QTest::addColumn<QRect>("roi");
    QTest::addColumn<bool>("linearModelInForce");
    QTest::addColumn<QStringList>("expected");  // empty: the run fails

    // The first file (4 frames) has 50 mAs on every frame, the second none.
    QTest::newRow("files of 4 and 2 frames") << 2 << kRoi << false
                                             << QStringList{"Reprod;;;;",
                                                            "mAs;Mean;SD;SNR;",
                                                            "50;100;1.0328;96.8246;",
                                                            "50;110;1.0328;106.507;",
                                                            "50;120;1.0328;116.19;",
                                                            "50;130;1.0328;125.872;",
                                                            "nan;140;1.0328;135.554;",
                                                            "nan;200;0;inf;",
                                                            ";;;;"};
    // Expected means fit (value - c1) / c0: (100 - 10) / 2 = 45, and the SD halves to 0.516398.
    QTest::newRow("linear model c0 = 2, c1 = 10") << 2 << kRoi << true
                                                  << QStringList{"Reprod;;;;",
                                                                 "mAs;Mean;SD;SNR;",
                                                                 "50;45;0.516398;87.1421;",
                                                                 "50;50;0.516398;96.8246;",
                                                                 "50;55;0.516398;106.507;",
                                                                 "50;60;0.516398;116.19;",
                                                                 "nan;65;0.516398;125.872;",
                                                                 "nan;95;0;inf;",
                                                                 ";;;;"};
    // Three frames claimed for a file that holds two, so the pixel data is too short for the last
    // frame.
    QTest::newRow("last frame missing from the pixel data") << 3 << kRoi << false << QStringList{};
    // Rows 5 to 8 inclusive, while the image's last row is 7.
    QTest::newRow("ROI beyond the last row")
        << 2 << QRect(QPoint(2, 5), QPoint(5, 8)) << false << QStringList{};
}

void TestReproducibility::block()
{
    QFETCH(int, framesOfSecondFile);
    QFETCH(QRect, roi);
    QFETCH(bool, linearModelInForce);
    QFETCH(QStringList, expected);

    // Created before setLinearModel, so the model change falls within this guard's lifetime.
    const fixture::MeasurementStateGuard state;
    if (linearModelInForce) setLinearModel(0, 2, 10);
    QTemporaryDir dir;
    fixture::DicomRecipe first;
    first.frames = 4;
    first.pixel = studyPixel;
    // Only the first file carries an exposure; the second file's frames print nan in the mAs
    // column.
    first.set(DCM_Exposure, "50");
    fixture::DicomRecipe second;
    second.frames = 2;
    // Maps the second file's frames 0 and 1 to study frames 4 and 5, continuing the numbering.
    second.pixel = [](int frame, int row, int column) {
        return studyPixel(4 + frame, row, column);
    };
    std::unique_ptr<DcmFileFormat> a(fixture::writeAndLoad(first, dir.filePath("a.dcm")));
    std::unique_ptr<DcmFileFormat> b(fixture::writeAndLoad(second, dir.filePath("b.dcm")));
    QVERIFY(a && b);
    DcmFileFormat* dcms[] = {a.get(), b.get()};
    int framesPerFile[] = {4, framesOfSecondFile};

    // 2 is the number of files; the ROI row fails because its bottom row 8 lies past the 8 rows
    // given here.
    Reproducibility rep(dcms, framesPerFile, 2, 8, 8, roi);
    QStringList block;
    // measure() must return true exactly when the row expects a block.
    QCOMPARE(rep.measure(&block), !expected.isEmpty());
    // The matrix must be gone whether the run succeeded or failed.
    QVERIFY(!rep.pixels);
    // A failing row expects zero lines, so nothing may be left in the block.
    QCOMPARE(block.size(), expected.size());
    for (int i = 0; i < block.size(); ++i) QCOMPARE(block[i], expected[i]);
}

QTEST_GUILESS_MAIN(TestReproducibility)
#include "tst_reproducibility.moc"
