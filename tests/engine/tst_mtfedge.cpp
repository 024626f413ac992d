/*
 * Tests the slanted-edge MTF measurement in MtfEdge, both end to end and one step at a time. The
 * end-to-end tests write a synthetic blurred edge as a DICOM file and run measure. They then
 * compare the parsed result block with the reference from fixture::gaussianPixelMtf, or check the
 * block layout and which ROIs, tilts and spacings are refused. Stage tests build an MtfEdge with
 * no file, write pixels, ESF, LSF or MTF arrays into its public members and call a single step.
 * The object's guard keeps ; as the separator, and all files go into one temporary directory.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cmath>
#include <memory>

#include "DicomFixture.h"
#include "Matrix.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "MtfEdge.h"
#include "MtfProfile.h"
#include "SlantedTarget.h"

namespace {

const double kNaN = NAN;

// A 520 x 270 frame at 0.1 mm with a 3 degree edge through (260.3, 135),
// or that frame turned by 90 degrees.
fixture::SlantedTarget edgeTarget(double angleDegrees = 3.0)
{
    fixture::SlantedTarget t;
    t.rows = 270;
    t.columns = 520;
    t.spacing = 0.1;
    t.sigma = 0.06;
    t.angleDegrees = angleDegrees;
    t.centreX = 260.3;
    t.centreY = 135.0;
    t.low = 1000.0;
    t.high = 3000.0;
    return t;
}

// The frequency at which the reference MTF falls to 0.5, by bisection.
double referenceMtf50(double sigma, double a)
{
    // The search runs from zero to Nyquist, 1 / (2a), and assumes the reference starts above 0.5
    // and has fallen below it by Nyquist.
    double lo = 0.0;
    double hi = 1.0 / (2.0 * a);
    for (int i = 0; i < 100; ++i) {
        // The conditional picks which bound to move: while the MTF is above 0.5 the crossing lies
        // higher, so lo moves up. 100 halvings of a 5 /mm interval reach double resolution.
        const double mid = 0.5 * (lo + hi);
        (fixture::gaussianPixelMtf(mid, sigma, a) > 0.5 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// Fills a new h x w matrix from value(r, j) into the object.
template <class F>
void fill(MtfEdge& e, int h, int w, F value)
{
    // Rows come first: pixels[r][j] is row r, column j.
    e.pixels = allocMatrix(h, w);
    for (int r = 0; r < h; ++r)
        for (int j = 0; j < w; ++j) e.pixels[r][j] = value(r, j);
}

void setEsf(MtfEdge& e, const QVector<double>& values)
{
    // Installs a new buffer through replaceArray and sets length to match, since the stage methods
    // read esf and length together.
    mtfprofile::replaceArray(e.esf, new double[values.size()]);
    std::copy(values.begin(), values.end(), e.esf);
    e.length = values.size();
}

QVector<double> esfOf(const MtfEdge& e)
{
    return QVector<double>(e.esf, e.esf + e.length);
}

}  // namespace

class TestMtfEdge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void slantedEdgeMatchesAnalyticMtf_data();
    void slantedEdgeMatchesAnalyticMtf();
    void orientation_data();
    void orientation();
    void flatRowEntersFitAsColumnZero();
    void tiltAcceptance_data();
    void tiltAcceptance();
    void periodsInterleaveRows_data();
    void periodsInterleaveRows();
    void oversamplingFactor_data();
    void oversamplingFactor();
    void binsOfATenthPixel();
    void poolAdjacentViolators_data();
    void poolAdjacentViolators();
    void poolingStopsAfterThousandPasses_data();
    void poolingStopsAfterThousandPasses();
    void lsfCentring_data();
    void lsfCentring();
    void hannWindowOfThree();
    void levelSearch_data();
    void levelSearch();
    void blockShape_data();
    void blockShape();
    void runOutcome_data();
    void runOutcome();
    void runMapsValuesBackToDose();

private:
    // Built with the test object, so ; is the separator for every test unless a test makes its own
    // guard, as blockShape does with a comma.
    const fixture::MeasurementStateGuard caseState{";"};
    // A single directory for every written file; initTestCase fails the case if it could not be
    // created.
    QTemporaryDir dir;
};

void TestMtfEdge::initTestCase()
{
    QVERIFY(dir.isValid());
}

void TestMtfEdge::slantedEdgeMatchesAnalyticMtf_data()
{
    QTest::addColumn<bool>("turned");
    QTest::addColumn<QString>("label");
    QTest::newRow("edge tilted 3 degrees, horizontal ROI") << false << "MTF(H)";
    QTest::newRow("same edge turned 90 degrees, vertical ROI") << true << "MTF(V)";
}

void TestMtfEdge::slantedEdgeMatchesAnalyticMtf()
{
    QFETCH(bool, turned);
    QFETCH(QString, label);
    const fixture::SlantedTarget t = edgeTarget();
    int rows = 0;
    int columns = 0;
    std::unique_ptr<DcmFileFormat> file(fixture::writeTarget(t, fixture::TargetKind::Edge, turned,
                                                             dir.filePath(label), &rows, &columns));
    QVERIFY(file);
    // Turning the target swaps the ROI's sides; either way the ROI keeps a 10-pixel margin inside
    // the frame.
    const QRect roi = turned ? QRect(10, 10, 250, 500) : QRect(10, 10, 500, 250);

    MtfEdge edge(file.get(), 0, 0.1, rows, columns, roi);
    QStringList block;
    QVERIFY(edge.measure(&block));
    // The pixels must be released once measure returns.
    QVERIFY(!edge.pixels);
    fixture::MtfBlock parsed;
    QVERIFY(fixture::parseMtfBlock(block, ";", &parsed));
    QCOMPARE(parsed.label, label);

    // At 0.1 mm, Nyquist is 5 /mm. Both result grids are compared with the reference up to that
    // frequency, within 0.02 in MTF.
    const double nyquist = 1.0 / (2.0 * t.spacing);
    const double onGrid =
        fixture::worstMtfDeviation(parsed.gridFreq, parsed.gridMtf, nyquist, t.sigma, t.spacing);
    QVERIFY2(onGrid <= 0.02, qPrintable(QString("0.1 /mm grid off by %1").arg(onGrid)));
    const double onNyquist = fixture::worstMtfDeviation(parsed.nyquistFreq, parsed.nyquistMtf,
                                                        nyquist, t.sigma, t.spacing);
    QVERIFY2(onNyquist <= 0.02, qPrintable(QString("Nyquist grid off by %1").arg(onNyquist)));

    const double expected50 = referenceMtf50(t.sigma, t.spacing);
    // Pins the reference itself, so a change in the fixture cannot move the target along with the
    // result. The measured MTF 50% must then lie within 1.5 percent of it.
    QVERIFY(std::fabs(expected50 - 2.807) < 0.001);
    QVERIFY2(std::fabs(parsed.mtf50 / expected50 - 1.0) <= 0.015,
             qPrintable(QString("MTF 50% %1").arg(parsed.mtf50)));
}

void TestMtfEdge::orientation_data()
{
    // pattern 0: values rise to the right; 1: they fall; 2: the first and
    // last 20 values of the middle row have equal sums.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pattern");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("widthAfter");
    QTest::addColumn<bool>("flipped");
    QTest::newRow("square ROI stays horizontal") << 100 << 100 << 0 << "MTF(H)" << 100 << false;
    QTest::newRow("one pixel taller is transposed") << 100 << 101 << 0 << "MTF(V)" << 101 << false;
    QTest::newRow("bright left is mirrored") << 120 << 100 << 1 << "MTF(H)" << 120 << true;
    QTest::newRow("equal sums keep the order") << 120 << 100 << 2 << "MTF(H)" << 120 << false;
}

void TestMtfEdge::orientation()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, pattern);
    QFETCH(QString, label);
    QFETCH(int, widthAfter);
    QFETCH(bool, flipped);
    // Stage tests pass no file and set the pixels directly through fill.
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, width, height));
    auto value = [&](int, int j) {
        if (pattern == 0) return double(j);
        if (pattern == 1) return double(width - 1 - j);
        return j < width - 20 ? double(j) : 9.5;  // 0 + ... + 19 = 20 * 9.5
    };
    fill(e, height, width, value);
    const double firstBefore = e.pixels[0][0];
    const double lastBefore = e.pixels[0][width - 1];
    e.orient();
    QCOMPARE(e.label, label);
    // A taller ROI is transposed, so the width after orient is the old height. The mirror check
    // below applies only when no transpose happened.
    QCOMPARE(e.right - e.left + 1, widthAfter);
    QCOMPARE(e.bottom - e.top + 1, widthAfter == width ? height : width);
    if (widthAfter == width) QCOMPARE(e.pixels[0][0], flipped ? lastBefore : firstBefore);
    e.releasePixels();
}

void TestMtfEdge::flatRowEntersFitAsColumnZero()
{
    // Edge between columns 5 and 6 at the bottom, moving right by one
    // column every 17 rows going up; row 91 (y = 8) has no change at all.
    const int h = 100;
    const int w = 100;
    // The bottom row, r = 99, gives column 6, and every 17 rows higher add one, so r = 82 gives 7.
    auto edgeColumn = [&](int r) { return 6 + (h - 1 - r) / 17; };
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, w, h));
    fill(e, h, w, [&](int r, int j) { return r != 91 && j >= edgeColumn(r) ? 100.0 : 0.0; });

    // The first of the two equal steepest differences lies one column left;
    // the flat row gives column 0. Exact sums over these 100 points:
    // n 100, sum x 740, sum y 4950, sum x^2 5810, sum xy 41640, sum y^2
    // 328350, so the least-squares line y = c0 + c1 x has
    // c1 = (100 * 41640 - 740 * 4950) / (100 * 5810 - 740^2) = 501000 / 33400 = 15
    // and R2 = 501000 * 15 / (100 * 328350 - 4950^2) = 7515000 / 8332500 (0.90):
    // accepted, slope 1/15, within tan 1 and tan 5 degrees. Leaving the flat
    // row out would give 1/16.86, taking column 1 for it 1/15.52, and the
    // later of equal differences 1/14.44.
    qint64 n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (int r = 0; r < h; ++r) {
        // x is the column the fit should take: one column left of the step, and 0 for the flat
        // row. y counts rows upward from the bottom.
        const qint64 x = r == 91 ? 0 : edgeColumn(r) - 1;
        const qint64 y = h - 1 - r;
        ++n;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
    }
    // Recomputes the sums quoted above, so the hand derivation of c1 = 15 is checked as well.
    QCOMPARE(n, qint64(100));
    QCOMPARE(sx, qint64(740));
    QCOMPARE(sy, qint64(4950));
    QCOMPARE(sxx, qint64(5810));
    QCOMPARE(sxy, qint64(41640));
    QCOMPARE(syy, qint64(328350));
    QVERIFY(e.fitEdge());
    // The slope is 1 / c1, so 1/15 here; each alternative named above misses the 1e-13 bound by
    // far.
    QVERIFY2(std::fabs(e.slope - 1.0 / 15.0) < 1e-13,
             qPrintable(QString("slope %1").arg(e.slope, 0, 'g', 17)));
    e.releasePixels();
}

void TestMtfEdge::tiltAcceptance_data()
{
    // tan 1 and tan 5 degrees to double precision, bounding the accepted |slope| = |1 / c1|.
    const double tan1 = 0.017455064928217585;
    const double tan5 = 0.08748866352592401;
    QTest::addColumn<double>("c1");
    QTest::addColumn<double>("R2");
    QTest::addColumn<bool>("accepted");
    // 19 gives a slope of 1/19, about 0.053, which is inside the range, so only R2 decides these
    // two rows.
    QTest::newRow("R2 exactly 0.7") << 19.0 << 0.7 << true;
    QTest::newRow("R2 just below 0.7") << 19.0 << std::nextafter(0.7, 0.0) << false;
    QTest::newRow("line parallel to the rows") << 0.0 << 1.0 << false;
    QTest::newRow("slope exactly tan 1 degree") << 1.0 / tan1 << 1.0 << true;
    // Both ends are inclusive, and the sign of c1 does not matter.
    QTest::newRow("slope exactly -tan 5 degrees") << -1.0 / tan5 << 1.0 << true;
    // A relative step of 1e-12 past either end is refused.
    QTest::newRow("slope just under tan 1 degree") << 1.0 / (tan1 * (1 - 1e-12)) << 1.0 << false;
    QTest::newRow("slope just over tan 5 degrees") << 1.0 / (tan5 * (1 + 1e-12)) << 1.0 << false;
}

void TestMtfEdge::tiltAcceptance()
{
    QFETCH(double, c1);
    QFETCH(double, R2);
    QFETCH(bool, accepted);
    // Starts as NaN so that an unwritten slope fails the comparison.
    double slope = kNaN;
    QCOMPARE(mtfprofile::acceptTilt(c1, R2, &slope), accepted);
    // The slope is checked whenever R2 passes and c1 is not zero, including the two rows refused
    // for their angle. So acceptTilt must write 1 / c1 even when it refuses the tilt.
    if (c1 != 0.0 && R2 >= 0.7) QCOMPARE(slope, 1.0 / c1);
}

void TestMtfEdge::periodsInterleaveRows_data()
{
    // H = 250, N = 20: 12 periods from row 5, rows 245 to 249 unused. The
    // value 1000 r + j names its row and column.
    QTest::addColumn<double>("slope");
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("last");
    // Slope 0.05 gives N = 20 rows per period. Each ESF value averages one pixel from each of the
    // 12 periods, taking row 5 + 20k and moving one column per period. Rows average 5 + 20 * 5.5 =
    // 115 and columns 0 to 11 average 5.5, hence 115005.5. The last value uses rows 24 + 20k and
    // columns 288 to 299, hence 134293.5.
    QTest::newRow("positive slope") << 0.05 << 115005.5 << 134293.5;
    // A negative slope reads each period's rows from offset 19 down to 0, and buildEsf stores the
    // slope as positive.
    QTest::newRow("negative slope reverses the rows") << -0.05 << 134005.5 << 115293.5;
}

void TestMtfEdge::periodsInterleaveRows()
{
    QFETCH(double, slope);
    QFETCH(double, first);
    QFETCH(double, last);
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 300, 250));
    fill(e, 250, 300, [](int r, int j) { return 1000.0 * r + j; });
    e.slope = slope;
    QVERIFY(e.buildEsf());
    QCOMPARE(e.slope, 0.05);
    QCOMPARE(e.oversampling, 20);
    // The last column offset is 288, so that 288 + 11 stays inside the 300 columns: 289 offsets
    // times 20 rows.
    QCOMPARE(e.length, 20 * (300 - 12 + 1));
    QCOMPARE(e.esf[0], first);
    QCOMPARE(e.esf[e.length - 1], last);
    e.releasePixels();
}

void TestMtfEdge::oversamplingFactor_data()
{
    QTest::addColumn<double>("inverseSlope");
    QTest::addColumn<int>("oversampling");  // 0: refused
    // N is 1 / slope rounded half up. 12 and 57 are accepted, 10 and 58 are refused, and the zero
    // pixels play no part.
    QTest::newRow("11.5 rounds half up to 12") << 11.5 << 12;
    QTest::newRow("57.29 gives 57") << 57.29 << 57;
    QTest::newRow("10.4 gives 10, refused") << 10.4 << 0;
    QTest::newRow("57.6 gives 58, refused") << 57.6 << 0;
}

void TestMtfEdge::oversamplingFactor()
{
    QFETCH(double, inverseSlope);
    QFETCH(int, oversampling);
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 300, 250));
    fill(e, 250, 300, [](int, int) { return 0.0; });
    e.slope = 1.0 / inverseSlope;
    QCOMPARE(e.buildEsf(), oversampling != 0);
    if (oversampling) QCOMPARE(e.oversampling, oversampling);
    e.releasePixels();
}

void TestMtfEdge::binsOfATenthPixel()
{
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 100, 100));
    QVector<double> samples;
    // 40 samples at N = 20 span two pixels. rebinEsf turns them into 21 bins a tenth of a pixel
    // apart, each bin the mean of its samples.
    for (int j = 0; j < 40; ++j) samples << j;
    setEsf(e, samples);
    e.oversampling = 20;
    e.rebinEsf();
    QCOMPARE(e.length, 21);
    // Bin 0 holds sample 0, bin 1 samples 1 and 2, bin 2 samples 3 to 5,
    // bin 3 sample 6 alone, bin 20 sample 39.
    QCOMPARE(e.esf[0], 0.0);
    // Bin 1 is (1 + 2) / 2 and bin 2 is (3 + 4 + 5) / 3. Bin 4 holds samples 7 and 8, giving 7.5.
    QCOMPARE(e.esf[1], 1.5);
    QCOMPARE(e.esf[2], 4.0);
    QCOMPARE(e.esf[3], 6.0);
    QCOMPARE(e.esf[4], 7.5);
    QCOMPARE(e.esf[20], 39.0);
}

void TestMtfEdge::poolAdjacentViolators_data()
{
    QTest::addColumn<QVector<double>>("esf");
    QTest::addColumn<QVector<double>>("expected");
    // Neighbours that violate the order are replaced by their mean until the run is
    // non-decreasing. 3 2 1 pools to 6 / 3, the dip 2 1 pools to 1.5, and equal neighbours count
    // as rising.
    QTest::newRow("falling 3 2 1") << QVector<double>{3, 2, 1} << QVector<double>{2, 2, 2};
    QTest::newRow("one dip 0 2 1 3")
        << QVector<double>{0, 2, 1, 3} << QVector<double>{0, 1.5, 1.5, 3};
    QTest::newRow("already rising") << QVector<double>{1, 2, 2, 5} << QVector<double>{1, 2, 2, 5};
}

void TestMtfEdge::poolAdjacentViolators()
{
    QFETCH(QVector<double>, esf);
    QFETCH(QVector<double>, expected);
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 100, 100));
    setEsf(e, esf);
    e.monotonizeEsf();
    QCOMPARE(esfOf(e), expected);
}

void TestMtfEdge::poolingStopsAfterThousandPasses_data()
{
    // Each pass pools one more zero into the block before the lead values:
    // after the last pass 1001 values share 1/1001 and the violation
    // against the remaining 500 zeros stays.
    QTest::addColumn<QVector<double>>("lead");
    QTest::newRow("1 then 1500 zeros") << QVector<double>{1};
    // The block pooled in a pass is never compared with the 2 in that same
    // pass, so the 2 keeps its value through all 1000 passes.
    QTest::newRow("2, 1 then 1500 zeros: pooled block not compared again") << QVector<double>{2, 1};
}

void TestMtfEdge::poolingStopsAfterThousandPasses()
{
    QFETCH(QVector<double>, lead);
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 100, 100));
    QVector<double> esf = lead;
    // resize fills the 1500 new entries with zeros.
    esf.resize(lead.size() + 1500);
    setEsf(e, esf);
    e.monotonizeEsf();
    QCOMPARE(e.length, esf.size());
    const int pooled = lead.size() - 1;  // index of the pooled run's first value
    for (int i = 0; i < pooled; ++i) QCOMPARE(e.esf[i], lead[i]);
    // 1000 passes take in 1000 zeros. With the lead value 1 that gives 1001 values of mean 1 /
    // 1001, from pooled to pooled + 1000.
    QVERIFY(std::fabs(e.esf[pooled] - 1.0 / 1001) < 1e-15);
    QVERIFY(std::fabs(e.esf[pooled + 1000] - 1.0 / 1001) < 1e-15);
    // The next zero keeps its value, so the ESF still falls there and the length is unchanged.
    QCOMPARE(e.esf[pooled + 1001], 0.0);
    QCOMPARE(e.esf[e.length - 1], 0.0);
}

void TestMtfEdge::lsfCentring_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("peak");
    QTest::addColumn<int>("shift");  // to the right, negative to the left
    // centreProfile rotates the profile circularly so that its first maximum moves to the middle.
    // For L = 10, both 4 and 5 count as the middle, so peak 2 moves to 4 and peak 9 to 5; for L =
    // 11 the middle is 5.
    QTest::newRow("L 10, peak at 2, right by 2") << 10 << 2 << 2;
    QTest::newRow("L 10, peak at 9, left by 4") << 10 << 9 << -4;
    QTest::newRow("L 10, peak at floor middle 4, kept") << 10 << 4 << 0;
    QTest::newRow("L 10, peak at ceil middle 5, kept") << 10 << 5 << 0;
    QTest::newRow("L 11, peak at 5, kept") << 11 << 5 << 0;
    QTest::newRow("L 11, peak at 0, right by 5") << 11 << 0 << 5;
}

void TestMtfEdge::lsfCentring()
{
    QFETCH(int, length);
    QFETCH(int, peak);
    QFETCH(int, shift);
    // A second maximum of the same height later on must not count.
    QVector<double> in(length);
    // Each value is its own index, except 100 at the peak. The last value is then raised to 100
    // too, unless the peak is already last.
    for (int i = 0; i < length; ++i) in[i] = i == peak ? 100.0 : i;
    if (peak + 1 < length) in[length - 1] = in[peak];
    QVector<double> out(length);
    mtfprofile::centreProfile(in.data(), out.data(), length);
    // out at (i + shift) mod L, kept non-negative for negative shifts, must hold in[i].
    for (int i = 0; i < length; ++i) QCOMPARE(out[((i + shift) % length + length) % length], in[i]);
}

void TestMtfEdge::hannWindowOfThree()
{
    // L = 9, maximum at the middle: only the middle of the central third remains.
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 100, 100));
    // The maximum 9 is at index 4. The window keeps L / 3 = 3 values around it, and the results 0,
    // 9 and 0 match weights 0, 1 and 0.
    const QVector<double> lsf{1, 2, 3, 4, 9, 5, 6, 7, 8};
    mtfprofile::replaceArray(e.lsf, new double[9]);
    std::copy(lsf.begin(), lsf.end(), e.lsf);
    e.length = 9;
    e.windowLsf();
    QCOMPARE(e.length, 3);
    QCOMPARE(e.lsf[0], 0.0);
    QCOMPARE(e.lsf[1], 9.0);
    // The last value only has to be zero within 1e-14.
    QVERIFY(std::fabs(e.lsf[2]) < 1e-14);
}

void TestMtfEdge::levelSearch_data()
{
    QTest::addColumn<QVector<double>>("mtf");
    QTest::addColumn<double>("mtf50");
    // In the first row, MTF 50% is 1 + (0.6 - 0.5) / (0.6 - 0.3) and MTF 10% is 2 + (0.3 - 0.1) /
    // (0.3 - 0.08). The rise to 0.2 at the end changes neither value.
    QTest::addColumn<double>("mtf10");
    // Frequencies are 0, 1, 2 ... /mm.
    QTest::newRow("both levels interpolated, later rise ignored")
        << QVector<double>{1, 0.6, 0.3, 0.08, 0.02, 0.2} << 1 + 0.1 / 0.3 << 2 + 0.2 / 0.22;
    QTest::newRow("minimum above 0.1: frequency of the lowest leading value")
        << QVector<double>{1, 0.8, 0.4, 0.3, 0.35, 0.3} << 1.75 << 2.0;
    QTest::newRow("drop to the floor at once gives nan")
        << QVector<double>{1, 0.01} << kNaN << kNaN;
    QTest::newRow("equal leading values give nan") << QVector<double>{1, 1, 0.01} << kNaN << kNaN;
}

void TestMtfEdge::levelSearch()
{
    QFETCH(QVector<double>, mtf);
    QFETCH(double, mtf50);
    QFETCH(double, mtf10);
    MtfEdge e(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 100, 100));
    // freq[i] = i, so each result reads as an index plus a fraction.
    e.length = mtf.size();
    e.mtf = new double[e.length];
    e.freq = new double[e.length];
    for (int i = 0; i < e.length; ++i) {
        e.mtf[i] = mtf[i];
        e.freq[i] = i;
    }
    e.findMtfLevels();
    if (std::isnan(mtf50))
        QVERIFY(std::isnan(e.mtf50));
    else
        QVERIFY(std::fabs(e.mtf50 - mtf50) < 1e-12);
    if (std::isnan(mtf10))
        QVERIFY(std::isnan(e.mtf10));
    else
        QVERIFY(std::fabs(e.mtf10 - mtf10) < 1e-12);
}

void TestMtfEdge::blockShape_data()
{
    QTest::addColumn<double>("spacing");
    QTest::addColumn<int>("gridCount");
    // gridCount times the spacing is 20 in every row. The Nyquist grid has 129 points, from 0 to 1
    // / (2 spacing).
    QTest::newRow("0.1 mm: 200 grid rows") << 0.1 << 200;
    QTest::newRow("0.2 mm: 100 grid rows, Nyquist grid longer") << 0.2 << 100;
    QTest::newRow("0.05 mm: 400 grid rows") << 0.05 << 400;
}

void TestMtfEdge::blockShape()
{
    QFETCH(double, spacing);
    QFETCH(int, gridCount);
    const fixture::SlantedTarget t = edgeTarget();
    std::unique_ptr<DcmFileFormat> file(
        fixture::writeTarget(t, fixture::TargetKind::Edge, false, dir.filePath("shape.dcm")));
    QVERIFY(file);
    const fixture::MeasurementStateGuard state(",");
    MtfEdge edge(file.get(), 0, spacing, t.rows, t.columns, QRect(10, 10, 500, 250));
    QStringList block;
    QVERIFY(edge.measure(&block));
    QCOMPARE(edge.gridCount, gridCount);
    // Four header lines, one line per row of the longer grid, and one closing line.
    QCOMPARE(block.size(), std::max(gridCount, 129) + 5);
    // Each line has four fields, each followed by the separator, so there are four commas even
    // where the fields are empty.
    for (const QString& line : block) QCOMPARE(line.count(','), 4);
    QCOMPARE(block[0], QString("MTF(H),,,,"));
    QVERIFY(block[1].startsWith("MTF 50%,"));
    QVERIFY(block[2].startsWith("MTF 10%,"));
    QCOMPARE(block[3], QString("/mm,MTF,/mm,MTF,"));
    QCOMPARE(block[4], QString("0,1,0,1,"));
    // block[4] is frequency 0 with MTF 1 on both grids, so block[7] is the third step of 0.1 /mm.
    QVERIFY(block[7].startsWith("0.3,"));
    QCOMPARE(block.last(), QString(",,,,"));
    // The Nyquist grid ends at 1 / (2 spacing); past a grid's end its two
    // fields are empty.
    QCOMPARE(block[4 + 128].section(',', 2, 2), formatNumber(0.5 / spacing));
    // With more than 129 grid rows, the Nyquist fields run out first and the line ends with empty
    // fields. With 100 rows, the 0.1 /mm fields run out first and the line starts with them.
    if (gridCount > 129) {
        QVERIFY(block[4 + 129].endsWith(",,,"));
        QVERIFY(!block[4 + 129].startsWith(","));
    } else {
        QVERIFY(block[4 + gridCount].startsWith(",,"));
        QVERIFY(!block[4 + gridCount].endsWith(",,,"));
    }
}

void TestMtfEdge::runOutcome_data()
{
    // The 99-pixel ROIs would give a block if they were measured.
    QTest::addColumn<QRect>("roi");
    QTest::addColumn<double>("angle");
    QTest::addColumn<bool>("turned");
    QTest::addColumn<double>("spacing");
    QTest::addColumn<bool>("succeeds");
    const QRect whole(10, 10, 500, 250);
    // A 99-pixel side fails and a 100-pixel side proceeds: width is tested on the turned target,
    // height on the unturned one.
    QTest::newRow("99 wide fails") << QRect(85, 135, 99, 250) << 3.0 << true << 0.1 << false;
    QTest::newRow("100 wide proceeds") << QRect(85, 135, 100, 250) << 3.0 << true << 0.1 << true;
    QTest::newRow("99 tall fails") << QRect(135, 85, 250, 99) << 3.0 << false << 0.1 << false;
    QTest::newRow("100 tall proceeds") << QRect(135, 85, 250, 100) << 3.0 << false << 0.1 << true;
    // x = 100 plus 500 columns runs past the 520 columns of the frame.
    QTest::newRow("ROI beyond the frame")
        << QRect(100, 10, 500, 250) << 3.0 << false << 0.1 << false;
    // 8 and 0 degrees lie outside the 1 to 5 degree range tested in tiltAcceptance.
    QTest::newRow("edge tilted 8 degrees") << whole << 8.0 << false << 0.1 << false;
    QTest::newRow("edge without tilt") << whole << 0.0 << false << 0.1 << false;
    // A spacing of 0 or NaN would make the grid size meaningless.
    QTest::newRow("spacing 0") << whole << 3.0 << false << 0.0 << false;
    QTest::newRow("spacing NaN") << whole << 3.0 << false << kNaN << false;
}

void TestMtfEdge::runOutcome()
{
    QFETCH(QRect, roi);
    QFETCH(double, angle);
    QFETCH(bool, turned);
    QFETCH(double, spacing);
    QFETCH(bool, succeeds);
    int rows = 0;
    int columns = 0;
    std::unique_ptr<DcmFileFormat> file(
        fixture::writeTarget(edgeTarget(angle), fixture::TargetKind::Edge, turned,
                             dir.filePath(QString("outcome%1.dcm").arg(angle)), &rows, &columns));
    QVERIFY(file);
    MtfEdge edge(file.get(), 0, spacing, rows, columns, roi);
    QStringList block;
    QCOMPARE(edge.measure(&block), succeeds);
    // On failure the block stays empty, and the pixels are released on either outcome.
    QCOMPARE(block.isEmpty(), !succeeds);
    QVERIFY(!edge.pixels);
}

void TestMtfEdge::runMapsValuesBackToDose()
{
    // With the logarithmic model the low level 1000 becomes e, which is
    // where the binned, non-decreasing ESF starts.
    const fixture::SlantedTarget t = edgeTarget();
    std::unique_ptr<DcmFileFormat> file(
        fixture::writeTarget(t, fixture::TargetKind::Edge, false, dir.filePath("dose.dcm")));
    QVERIFY(file);
    const fixture::MeasurementStateGuard state;
    // Model 1 with c0 = 1000 and c1 = 0; the expected e agrees with exp(1000 / 1000) for the low
    // level.
    setLinearModel(1, 1000.0, 0.0);
    MtfEdge edge(file.get(), 0, 0.1, t.rows, t.columns, QRect(10, 10, 500, 250));
    QStringList block;
    QVERIFY(edge.measure(&block));
    // esf is still readable after measure. Its first value must equal e within a relative 1e-12.
    QVERIFY(std::fabs(edge.esf[0] / std::exp(1.0) - 1.0) < 1e-12);
}

QTEST_GUILESS_MAIN(TestMtfEdge)
#include "tst_mtfedge.moc"
