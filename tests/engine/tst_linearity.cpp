/*
 * Runs Linearity::measure over small synthetic studies and checks both the text block it appends
 * and the global model it stores. Study writes one 8 x 8 file per requested PV through the fixture
 * and hands out a contiguous array of the loaded files. Each test builds a Linearity over that
 * array with an ROI and measures with a dose list and a model index. It then compares the block
 * line by line, along with linearModel, linearC0 and linearC1. MeasurementState guards keep the
 * global model and separator from leaking between cases.
 */
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <vector>

#include <dcmtk/dcmdata/dcfilefo.h>

#include "DicomFixture.h"
#include "Linearity.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"

namespace {

// Files of 8 x 8 pixels whose ROI (2,2)-(5,5) is a checkerboard of pv - 1
// and pv + 1 (mean pv, SD sqrt(16/15) = 1.0328); frame 1, when there is
// one, holds a different level so that reading it would show.
class Study {
public:
    // Writes one file per PV and returns the array of every file this Study holds so far, earlier
    // calls included, or null as soon as a write or load fails. With no file at all the array
    // pointer may be null, which the no-file case accepts.
    DcmFileFormat** add(const QList<double>& pvs, int frames = 2)
    {
        for (double pv : pvs) {
            fixture::DicomRecipe recipe;
            recipe.frames = frames;
            // The PVs used here are whole numbers, so truncation loses nothing: 100 gives ROI
            // pixels of 99 and 101.
            const int base = int(pv);
            recipe.pixel = [base](int frame, int row, int column) -> quint16 {
                if (frame > 0) return 5000;
                return quint16(base + ((row + column) % 2 ? 1 : -1));
            };
            // Named by the count of files already held, so names stay unique in this Study's
            // directory.
            const QString path = dir.filePath(QString("f%1.dcm").arg(files.size()));
            files.emplace_back(fixture::writeAndLoad(recipe, path));
            if (!files.back()) return nullptr;
            pointers.push_back(files.back().get());
        }
        return pointers.data();
    }
    int count() const { return int(pointers.size()); }

private:
    QTemporaryDir dir;
    // files owns the loaded data sets, and pointers mirrors them as the DcmFileFormat** that
    // Linearity takes.
    std::vector<std::unique_ptr<DcmFileFormat>> files;
    std::vector<DcmFileFormat*> pointers;
};

// Both corners are inclusive: columns and rows 2 to 5, 16 pixels, 8 at each checkerboard level.
const QRect kRoi(QPoint(2, 2), QPoint(5, 5));

}  // namespace

class TestLinearity : public QObject {
    Q_OBJECT

private slots:
    void blockPerModel_data();
    void blockPerModel();
    void failureAppendsNothingAndKeepsModel_data();
    void failureAppendsNothingAndKeepsModel();
    void equalPvsStillWriteBlock();

private:
    // Every case writes its block with ";"; a run also replaces the model,
    // which each case puts back with a guard of its own.
    const fixture::MeasurementStateGuard caseState{";"};
};

void TestLinearity::blockPerModel_data()
{
    QTest::addColumn<QList<double>>("pvs");
    QTest::addColumn<QList<double>>("doses");
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("earlierModel");
    // In the logarithmic row, ROI pixels 99 and 101 map back to e^4.9 and e^5.1, whose mean e^5
    // cosh(0.1) = 149.156 tops e^5 = 148.413. In the power row they map to 98.01 and 102.01, mean
    // 100.01, with SD' = 2 * 1.0328 = 2.06559.
    QTest::addColumn<QStringList>("expected");

    // PV = 2 dose + 80, so PV' maps back as (100 - 80) / 2 = 10 and SD' is SD / c0 = 1.0328 / 2 =
    // 0.516398. Every line has six fields, and the block ends with an empty one.
    const QStringList linear = {"Linearization;;;;;",
                                "Model;f(x)=c0*x+c1;;;;",
                                "c0;2;;;;",
                                "c1;80;;;;",
                                "R2;1;;;;",
                                "uGy;PV;SD;PV';SD';",
                                "10;100;1.0328;10;0.516398;",
                                "20;120;1.0328;20;0.516398;",
                                "30;140;1.0328;30;0.516398;",
                                ";;;;;"};
    // Model index 0 is linear, 1 logarithmic and 2 power, matching the Model lines and the
    // coefficient tables below.
    QTest::newRow("linear") << QList<double>{100, 120, 140} << QList<double>{10, 20, 30} << 0
                            << false << linear;
    // PV and SD come from the unmapped values whatever model was in force.
    QTest::newRow("linear over an earlier power model")
        << QList<double>{100, 120, 140} << QList<double>{10, 20, 30} << 0 << true << linear;
    // PV = 10 ln(x) + 50; PV' is the mean of the mapped values, above the
    // mapped PV for the convex inverse.
    QTest::newRow("logarithmic") << QList<double>{100, 120, 140}
                                 << QList<double>{std::exp(5.0), std::exp(7.0), std::exp(9.0)} << 1
                                 << false
                                 << QStringList{"Linearization;;;;;",
                                                "Model;f(x)=c0*ln(x)+c1;;;;",
                                                "c0;10;;;;",
                                                "c1;50;;;;",
                                                "R2;1;;;;",
                                                "uGy;PV;SD;PV';SD';",
                                                "148.413;100;1.0328;149.156;15.3536;",
                                                "1096.63;120;1.0328;1102.12;113.449;",
                                                "8103.08;140;1.0328;8143.63;838.278;",
                                                ";;;;;"};
    // PV = 10 x^0.5.
    QTest::newRow("power") << QList<double>{100, 120, 140} << QList<double>{100, 144, 196} << 2
                           << false
                           << QStringList{"Linearization;;;;;",
                                          "Model;f(x)=c0*x^c1;;;;",
                                          "c0;10;;;;",
                                          "c1;0.5;;;;",
                                          "R2;1;;;;",
                                          "uGy;PV;SD;PV';SD';",
                                          "100;100;1.0328;100.01;2.06559;",
                                          "144;120;1.0328;144.01;2.47871;",
                                          "196;140;1.0328;196.01;2.89183;",
                                          ";;;;;"};
}

void TestLinearity::blockPerModel()
{
    QFETCH(QList<double>, pvs);
    QFETCH(QList<double>, doses);
    QFETCH(int, model);
    QFETCH(bool, earlierModel);
    QFETCH(QStringList, expected);

    // Restores the global model on exit. The earlier-model row first stores a power model (model
    // 2, c0 3, c1 0.25) to show it leaves PV and SD unchanged.
    const fixture::MeasurementStateGuard state;
    if (earlierModel) setLinearModel(2, 3, 0.25);
    Study study;
    DcmFileFormat** dcms = study.add(pvs);
    QVERIFY(dcms);
    Linearity lin(dcms, study.count(), 8, 8, kRoi);
    QStringList block;
    QVERIFY(lin.measure(&doses, model, &block));
    // The pixel buffer is expected to be released once measuring ends.
    QVERIFY(!lin.pixels);

    QCOMPARE(block.size(), expected.size());
    for (int i = 0; i < block.size(); ++i) QCOMPARE(block[i], expected[i]);

    // Expected coefficients by model index: linear 2 and 80, logarithmic 10 and 50, power 10 and
    // 0.5.
    const double c0[] = {2, 10, 10};
    const double c1[] = {80, 50, 0.5};
    // A successful measure replaces the stored model with the fitted one.
    QCOMPARE(linearModel, model);
    QVERIFY(std::fabs(linearC0 - c0[model]) < 1e-6);
    QVERIFY(std::fabs(linearC1 - c1[model]) < 1e-6);
}

void TestLinearity::failureAppendsNothingAndKeepsModel_data()
{
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QList<double>>("doses");
    QTest::addColumn<int>("model");
    QTest::addColumn<QRect>("roi");

    // Every row must make measure fail: the dose count differs from the file count, there is no
    // file, a single multi-frame file gives one point, or the ROI leaves the 8 x 8 image.
    QTest::newRow("one dose short") << 3 << 1 << QList<double>{10, 20} << 0 << kRoi;
    QTest::newRow("one dose too many") << 3 << 1 << QList<double>{10, 20, 30, 40} << 0 << kRoi;
    QTest::newRow("no file") << 0 << 1 << QList<double>{} << 0 << kRoi;
    QTest::newRow("one multi-frame file, linear") << 1 << 3 << QList<double>{10} << 0 << kRoi;
    QTest::newRow("one multi-frame file, logarithmic") << 1 << 3 << QList<double>{10} << 1 << kRoi;
    QTest::newRow("one multi-frame file, power") << 1 << 3 << QList<double>{10} << 2 << kRoi;
    // Right edge 8 lies past the last column, 7; the next row's top of -1 lies above row 0.
    QTest::newRow("ROI beyond the last column")
        << 3 << 1 << QList<double>{10, 20, 30} << 0 << QRect(QPoint(4, 2), QPoint(8, 5));
    QTest::newRow("ROI above the first row")
        << 3 << 1 << QList<double>{10, 20, 30} << 0 << QRect(QPoint(2, -1), QPoint(5, 2));
}

void TestLinearity::failureAppendsNothingAndKeepsModel()
{
    QFETCH(int, fileCount);
    QFETCH(int, frames);
    QFETCH(QList<double>, doses);
    QFETCH(int, model);
    QFETCH(QRect, roi);

    const fixture::MeasurementStateGuard state;
    // A known model (logarithmic, c0 7, c1 3) that a failed measure must leave untouched.
    setLinearModel(1, 7, 3);
    Study study;
    QList<double> pvs;
    // One PV per file: 100, 120, 140 and so on.
    for (int i = 0; i < fileCount; ++i) pvs << 100 + 20 * i;
    DcmFileFormat** dcms = study.add(pvs, frames);
    // Only the no-file row may get a null array.
    QVERIFY(dcms || fileCount == 0);
    Linearity lin(dcms, fileCount, 8, 8, roi);
    QStringList block;
    QVERIFY(!lin.measure(&doses, model, &block));
    QVERIFY(block.isEmpty());
    QVERIFY(!lin.pixels);
    QCOMPARE(linearModel, 1);
    QCOMPARE(linearC0, 7.0);
    QCOMPARE(linearC1, 3.0);
}

// Equal PVs leave no spread to explain: R2 is not finite, yet the fit is
// stored and reported.
void TestLinearity::equalPvsStillWriteBlock()
{
    const fixture::MeasurementStateGuard state;
    Study study;
    DcmFileFormat** dcms = study.add({100, 100, 100});
    QVERIFY(dcms);
    Linearity lin(dcms, 3, 8, 8, kRoi);
    QList<double> doses{10, 20, 30};
    QStringList block;
    // With every PV at 100 the fitted line is flat, and c1 lands on the common PV.
    QVERIFY(lin.measure(&doses, 0, &block));

    QCOMPARE(block.size(), 10);
    // Even here every line keeps six fields.
    for (const QString& line : block) QCOMPARE(line.count(';'), 5);
    const QStringList r2 = block[4].split(';');
    QCOMPARE(r2[0], QString("R2"));
    // PV has no spread at all, so R2 comes out as nan or -inf and is printed as such.
    QVERIFY2(r2[1] == "nan" || r2[1] == "-inf", qPrintable(block[4]));
    QCOMPARE(linearModel, 0);
    // Block entries 2 and 3 must show the stored coefficients exactly as formatNumber prints them.
    QCOMPARE(block[2], "c0;" + formatNumber(linearC0) + ";;;;");
    QCOMPARE(block[3], "c1;" + formatNumber(linearC1) + ";;;;");
    QVERIFY(std::fabs(linearC1 - 100) < 1e-9);
    // The first data row still carries the dose and the unmapped PV and SD.
    QCOMPARE(block[6].left(13), QString("10;100;1.0328"));
}

QTEST_GUILESS_MAIN(TestLinearity)
#include "tst_linearity.moc"
