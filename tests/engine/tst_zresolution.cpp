/*
 * Runs ZResolution over synthetic stacks of DICOM planes and checks the peak plane, the widths at
 * half and quarter level, the result lines and the static width search. Study writes one or more
 * files whose frames, taken in order across files, form the planes. It also keeps the files, their
 * raw pointers and frame counts alive for the ZResolution it builds. Profiles are tents or
 * hand-made shapes with known ROI maxima, so peak, widths and each plane's row can be worked out
 * from them.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "DicomFixture.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "ZResolution.h"

namespace {

constexpr int kSide = 4;
// QRect(1, 1, 2, 2) covers columns 1..2 and rows 1..2, so pixel (0, 0) lies outside it.
const QRect kRoi(1, 1, 2, 2);

// A study whose ROI maximum in plane p is profile[p], split into files of the
// given frame counts. A brighter pixel outside the ROI must never count.
class Study {
public:
    bool write(const QTemporaryDir& dir, const QVector<double>& profile, const QList<int>& split)
    {
        int plane = 0;
        for (int frames : split) {
            fixture::DicomRecipe recipe;
            recipe.rows = kSide;
            recipe.columns = kSide;
            recipe.frames = frames;
            recipe.spacing(0.1);
            // first is the study plane number of this file's frame 0, so planes count on across
            // files. profile is captured by reference and must outlive writeAndLoad.
            const int first = plane;
            recipe.pixel = [&profile, first](int frame, int row, int column) -> quint16 {
                // A bright pixel outside the ROI, above every profile value.
                if (row == 0 && column == 0) return 60000;
                const double value = profile[first + frame];
                // Row 2, column 1 lies inside the ROI and carries the full value; every other
                // pixel gets half, so the ROI maximum equals profile[plane].
                return quint16(row == 2 && column == 1 ? value : value / 2);
            };
            // nextName is static, so files from every Study written into the shared dir get
            // distinct names and none overwrites a file still loaded.
            const QString path = dir.filePath(QString("plane%1.dcm").arg(nextName++));
            DcmFileFormat* file = fixture::writeAndLoad(recipe, path);
            if (!file) return false;
            files.emplace_back(file);
            dcms.push_back(file);
            framesPerFile.push_back(frames);
            plane += frames;
        }
        return true;
    }

    ZResolution* measurement()
    {
        // Each call replaces, and so deletes, the previous ZResolution.
        z.reset(new ZResolution(dcms.data(), framesPerFile.data(), int(dcms.size()), kSide, kSide,
                                kRoi));
        return z.get();
    }

    // files owns the loaded files; dcms holds the same pointers in the form ZResolution takes.
    std::vector<std::unique_ptr<DcmFileFormat>> files;
    std::vector<DcmFileFormat*> dcms;
    std::vector<int> framesPerFile;
    // Declared after files, so it is destroyed first, while the files it points into still exist.
    std::unique_ptr<ZResolution> z;
    static int nextName;
};

int Study::nextName = 0;

// Falls by `step` per plane on both sides of the peak.
QVector<double> tent(int planes, int peak, double top, double step)
{
    QVector<double> profile(planes);
    // For example, tent(21, 10, 1000, 50) gives 500, 550, ..., 1000 at plane 10, ..., 500.
    for (int p = 0; p < planes; ++p) profile[p] = top - step * std::abs(p - peak);
    return profile;
}

}  // namespace

Q_DECLARE_METATYPE(QVector<double>)

class TestZResolution : public QObject {
    Q_OBJECT

private slots:
    void straightFallGivesHalfAndQuarterWidths_data();
    void straightFallGivesHalfAndQuarterWidths();
    void peakPosition_data();
    void peakPosition();
    void earliestOfEqualMaximaIsThePeak();
    void risingFitMeetsBothLevelsAtOnce();
    void unreadableFrameFails();
    void widthSearchStopsPastTheFittedPlanes_data();
    void widthSearchStopsPastTheFittedPlanes();

private:
    const fixture::MeasurementStateGuard caseState{";"};
    QTemporaryDir dir;
};

void TestZResolution::straightFallGivesHalfAndQuarterWidths_data()
{
    QTest::addColumn<QList<int>>("split");
    // The same 21 planes are split three ways, and the results must not depend on the split.
    QTest::newRow("one multi-frame file") << QList<int>{21};
    QTest::newRow("three files of seven frames") << QList<int>{7, 7, 7};
    QList<int> single;
    for (int i = 0; i < 21; ++i) single << 1;
    QTest::newRow("one file per plane") << single;
}

void TestZResolution::straightFallGivesHalfAndQuarterWidths()
{
    QFETCH(QList<int>, split);
    Study study;
    QVERIFY(study.write(dir, tent(21, 10, 1000, 50), split));
    ZResolution* z = study.measurement();
    QStringList resl;
    QVERIFY(z->measure(&resl));

    // The expected widths match levels between the fitted value at the peak, 1000, and the value
    // 10 planes out, 500. The half level, 750, lies 5 planes out on each side, for a width of 10.
    // The quarter level, 625, lies 7.5 out, for 15. The tolerance is one 0.02 width step.
    QCOMPARE(z->peak, 10);
    QVERIFY2(std::fabs(z->fwhm - 10.0) <= 0.02 + 1e-9, qPrintable(QString::number(z->fwhm)));
    QVERIFY2(std::fabs(z->fwqm - 15.0) <= 0.02 + 1e-9, qPrintable(QString::number(z->fwqm)));

    // Four header lines, 21 plane rows and one closing line.
    QCOMPARE(resl.size(), 26);
    QCOMPARE(resl[0], QString("Z-Res;;;;;"));
    QVERIFY(resl[1].startsWith("FWHM (planes);1"));
    QVERIFY(resl[1].endsWith(";;;;"));
    QVERIFY(resl[2].startsWith("FWQM (planes);1"));
    QCOMPARE(resl[3], QString("Plane;Relative;Pixel value;z;f(z);"));
    // Planes count on across files; every plane carries a pair of the fitted curve.
    for (int p = 0; p < 21; ++p) {
        const int value = 1000 - 50 * std::abs(p - 10);
        // For a straight fall, z repeats the relative plane and f(z) repeats the pixel value.
        QCOMPARE(resl[4 + p], QString("%1;%2;%3;%2;%3;").arg(p + 1).arg(p - 10).arg(value));
    }
    QCOMPARE(resl[25], QString(";;;;;"));
}

void TestZResolution::peakPosition_data()
{
    QTest::addColumn<int>("planes");
    QTest::addColumn<int>("peak");
    QTest::addColumn<bool>("ok");
    QTest::newRow("21 planes, peak in the middle") << 21 << 10 << true;
    // A peak at 9 has only 9 planes before it, while a peak at 19 of 30 has 10 after it. The peak
    // thus needs 10 planes on each side, which 20 planes cannot give around plane 10.
    QTest::newRow("9 planes after the start") << 30 << 9 << false;
    QTest::newRow("10 planes before the end") << 30 << 19 << true;
    QTest::newRow("9 planes before the end") << 30 << 20 << false;
    QTest::newRow("20 planes") << 20 << 10 << false;
    QTest::newRow("no planes") << 0 << 0 << false;
}

void TestZResolution::peakPosition()
{
    QFETCH(int, planes);
    QFETCH(int, peak);
    QFETCH(bool, ok);
    Study study;
    if (planes > 0) QVERIFY(study.write(dir, tent(planes, peak, 2000, 30), {planes}));
    ZResolution* z = study.measurement();
    QStringList resl{"kept"};
    QCOMPARE(z->measure(&resl), ok);
    QVERIFY(!z->pixels);
    if (!ok) {
        // A failed measure leaves lines already in the list untouched; a successful one only
        // appends.
        QCOMPARE(resl, QStringList{"kept"});
        return;
    }
    QCOMPARE(resl.takeFirst(), QString("kept"));
    // planes + 5 is four header lines, one row per plane and the closing line.
    QCOMPARE(resl.size(), planes + 5);
    // The curve pairs run from z = -H on the first plane, wherever the peak is.
    QVERIFY(resl[4].startsWith(QString("1;%1;%2;-10;").arg(-peak).arg(2000 - 30 * peak)));
    // Only 21 rows, 2 * 10 + 1, carry curve pairs; from the 22nd row on the pair columns stay
    // empty.
    QVERIFY(resl[4 + 20].startsWith("21;"));
    QVERIFY(!resl[4 + 20].endsWith(";;;"));
    if (planes > 21) QVERIFY(resl[4 + 21].endsWith(";;;"));
}

void TestZResolution::earliestOfEqualMaximaIsThePeak()
{
    QVector<double> profile = tent(23, 11, 1000, 40);
    // Planes 11 and 12 both hold 1000, and the earlier one, 11, must be the peak. Its row is
    // numbered 12 because rows count from 1.
    profile[12] = profile[11];
    Study study;
    QVERIFY(study.write(dir, profile, {23}));
    ZResolution* z = study.measurement();
    QStringList resl;
    QVERIFY(z->measure(&resl));
    QCOMPARE(z->peak, 11);
    QVERIFY(resl[4 + 11].startsWith("12;0;1000;"));
}

// A fit that ends higher than it starts is below both levels from the first step.
void TestZResolution::risingFitMeetsBothLevelsAtOnce()
{
    // The peak is 1000 at plane 10, and the ends at 999 stay below it, so the peak stays central
    // while the profile climbs again toward both ends.
    const double folded[11] = {1000, 0, 0, 0, 0, 0, 0, 0, 0, 600, 999};
    QVector<double> profile(21);
    for (int j = 0; j <= 10; ++j) profile[10 + j] = profile[10 - j] = folded[j];
    Study study;
    QVERIFY(study.write(dir, profile, {21}));
    ZResolution* z = study.measurement();
    QStringList resl;
    QVERIFY(z->measure(&resl));
    QVERIFY(z->curve[21] < z->curve[41]);  // P(0) below P(H)
    // 0.02 is the first width step.
    QCOMPARE(z->fwhm, 0.02);
    QCOMPARE(z->fwqm, 0.04);
}

void TestZResolution::unreadableFrameFails()
{
    Study study;
    QVERIFY(study.write(dir, tent(21, 10, 1000, 50), {10, 11}));
    // The second file is declared with 12 frames but holds 11, so reading the last plane must
    // fail.
    study.framesPerFile[1] = 12;  // one frame more than the file holds
    ZResolution* z = study.measurement();
    QStringList resl;
    QVERIFY(!z->measure(&resl));
    QVERIFY(resl.isEmpty());
    QVERIFY(!z->pixels);
}

void TestZResolution::widthSearchStopsPastTheFittedPlanes_data()
{
    QTest::addColumn<QVector<double>>("coef");
    QTest::addColumn<double>("level");
    QTest::addColumn<int>("halfWidth");
    QTest::addColumn<bool>("found");
    QTest::addColumn<double>("width");
    // Coefficients come in ascending powers.
    const QVector<double> falling{10, -1, 0, 0, 0, 0};  // 10 - x
    // Levels half a step off the grid, so that rounding of the width cannot matter.
    QTest::newRow("meets its level inside") << falling << 5.005 << 10 << true << 10.0;
    QTest::newRow("meets its level at the last fitted plane")
        << falling << 0.005 << 10 << true << 20.0;
    QTest::newRow("meets its level one step past it") << falling << -0.005 << 10 << true << 20.02;
    QTest::newRow("meets its level two steps past it") << falling << -0.015 << 10 << false << 0.0;
    // 1 + 0.001 x^5 starts at 1 and only rises, so it never reaches 0.5.
    QTest::newRow("never comes down")
        << QVector<double>{1, 0, 0, 0, 0, 1e-3} << 0.5 << 10 << false << 0.0;
}

void TestZResolution::widthSearchStopsPastTheFittedPlanes()
{
    QFETCH(QVector<double>, coef);
    QFETCH(double, level);
    QFETCH(int, halfWidth);
    QFETCH(bool, found);
    QFETCH(double, width);
    double w = 0.02;
    // Widths step by 0.02, twice the distance from the peak. 10 - x first falls to 5.005 at x =
    // 5.00, for width 10.0. It reaches -0.005 at x = 10.01, width 20.02, one step past halfWidth
    // 10. Reaching -0.015 would need x = 10.02, two steps past, so the search reports failure.
    QCOMPARE(ZResolution::searchWidth(coef.constData(), level, halfWidth, &w), found);
    if (found) QVERIFY2(std::fabs(w - width) < 1e-6, qPrintable(QString::number(w, 'g', 17)));
}

QTEST_GUILESS_MAIN(TestZResolution)
#include "tst_zresolution.moc"
