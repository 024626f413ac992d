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
#include "MtfInPlane.h"
#include "MtfProfile.h"
#include "SlantedTarget.h"

namespace {

const double kNaN = NAN;

// A 270 x 520 plane at 0.1 mm with a thin line (sigma 0.05 mm) tilted by
// 3 degrees through (135.3, 260), background 1000, peak 4000.
fixture::SlantedTarget lineTarget()
{
    fixture::SlantedTarget t;
    t.rows = 520;
    t.columns = 270;
    t.spacing = 0.1;
    t.sigma = 0.05;
    t.angleDegrees = 3.0;
    t.centreX = 135.3;
    t.centreY = 260.0;
    t.low = 1000.0;
    t.high = 4000.0;
    return t;
}

template <class F>
void fill(MtfInPlane& m, int h, int w, F value)
{
    m.pixels = allocMatrix(h, w);
    for (int r = 0; r < h; ++r)
        for (int j = 0; j < w; ++j) m.pixels[r][j] = value(r, j);
}

}  // namespace

class TestMtfInPlane : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void slantedLineMatchesAnalyticMtf_data();
    void slantedLineMatchesAnalyticMtf();
    void orientation_data();
    void orientation();
    void lineFoundInWindowsOf21Rows();
    void baselineAndWindow();
    void levelSearch_data();
    void levelSearch();
    void roiTooTallForItsWidthGivesNoProfile();
    void runFailures_data();
    void runFailures();

private:
    const fixture::MeasurementStateGuard caseState{";"};
    QTemporaryDir dir;
};

void TestMtfInPlane::initTestCase()
{
    QVERIFY(dir.isValid());
}

void TestMtfInPlane::slantedLineMatchesAnalyticMtf_data()
{
    QTest::addColumn<bool>("turned");
    QTest::addColumn<QString>("label");
    QTest::newRow("line tilted 3 degrees, tall ROI") << false << "MTF_xy(H)";
    QTest::newRow("same line turned 90 degrees, wide ROI") << true << "MTF_xy(V)";
}

void TestMtfInPlane::slantedLineMatchesAnalyticMtf()
{
    QFETCH(bool, turned);
    QFETCH(QString, label);
    const fixture::SlantedTarget t = lineTarget();
    int rows = 0;
    int columns = 0;
    std::unique_ptr<DcmFileFormat> file(fixture::writeTarget(t, fixture::TargetKind::Line, turned,
                                                             dir.filePath(label), &rows, &columns));
    QVERIFY(file);
    const QRect roi = turned ? QRect(10, 10, 500, 250) : QRect(10, 10, 250, 500);

    MtfInPlane line(file.get(), 0, 0.1, rows, columns, roi);
    QStringList block;
    QVERIFY(line.measure(&block));
    QVERIFY(!line.pixels);
    QCOMPARE(block.size(), 200 + 5);
    fixture::MtfBlock parsed;
    QVERIFY(fixture::parseMtfBlock(block, ";", &parsed));
    QCOMPARE(parsed.label, label);
    QCOMPARE(*std::max_element(parsed.gridMtf.begin(), parsed.gridMtf.end()), 1.0);
    QCOMPARE(*std::max_element(parsed.nyquistMtf.begin(), parsed.nyquistMtf.end()), 1.0);

    const double nyquist = 1.0 / (2.0 * t.spacing);
    const double onGrid =
        fixture::worstMtfDeviation(parsed.gridFreq, parsed.gridMtf, nyquist, t.sigma, t.spacing);
    QVERIFY2(onGrid <= 0.03, qPrintable(QString("0.1 /mm grid off by %1").arg(onGrid)));
    const double onNyquist = fixture::worstMtfDeviation(parsed.nyquistFreq, parsed.nyquistMtf,
                                                        nyquist, t.sigma, t.spacing);
    QVERIFY2(onNyquist <= 0.03, qPrintable(QString("Nyquist grid off by %1").arg(onNyquist)));

    // The stored values are measured as they are, whatever the dose model.
    const fixture::MeasurementStateGuard state;
    setLinearModel(2, 2.0, 0.5);
    MtfInPlane again(file.get(), 0, 0.1, rows, columns, roi);
    QStringList second;
    QVERIFY(again.measure(&second));
    QCOMPARE(second, block);
}

void TestMtfInPlane::orientation_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("heightAfter");
    QTest::newRow("square ROI stays as it is") << 100 << 100 << "MTF_xy(H)" << 100;
    QTest::newRow("one pixel wider is transposed") << 101 << 100 << "MTF_xy(V)" << 101;
}

void TestMtfInPlane::orientation()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, label);
    QFETCH(int, heightAfter);
    MtfInPlane m(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, width, height));
    fill(m, height, width, [](int r, int j) { return 1000.0 * r + j; });
    m.orient();
    QCOMPARE(m.label, label);
    QCOMPARE(m.bottom - m.top + 1, heightAfter);
    // No row is ever mirrored.
    QCOMPARE(m.pixels[0][1], heightAfter == height ? 1.0 : 1000.0);
    m.releasePixels();
}

void TestMtfInPlane::lineFoundInWindowsOf21Rows()
{
    // 120 rows: 100 windows with y = 109 down to 10. The line lies in
    // column 2 down to row 29, in column 3 in rows 30 to 78 and in column 4
    // from row 79; the last column is brighter still but is never examined;
    // rows 0 to 20 are negative, so window 0 gives column 0, and window 18
    // holds 9 line pixels in each of columns 2 and 3, so the first wins.
    const int h = 120;
    const int w = 100;
    auto lineColumn = [](int r) { return 2 + (r + 19) / 49; };
    MtfInPlane m(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, w, h));
    fill(m, h, w, [&](int r, int j) {
        if (r <= 20) return -1.0;
        if (j == w - 1) return 1000.0;
        return j == lineColumn(r) ? 100.0 : 0.0;
    });

    QVector<int> x, y;
    for (int i = 0; i < h - 20; ++i) {
        // The column holding most of the window's line pixels, first on ties.
        int best = 0;
        int bestCount = 0;
        for (int j = 0; j < w - 1; ++j) {
            int count = 0;
            for (int r = std::max(i, 21); r <= i + 20; ++r) count += lineColumn(r) == j;
            if (count > bestCount) {
                bestCount = count;
                best = j;
            }
        }
        x << best;
        y << h - 11 - i;
    }
    QCOMPARE(x.size(), 100);
    QCOMPARE(x.first(), 0);
    QCOMPARE(x[18], 2);
    QCOMPARE(y.first(), 109);
    QCOMPARE(y.last(), 10);
    // Exact sums over the 100 windows: sum x 310, sum y 5950, sum x^2 1018,
    // sum xy 16507, sum y^2 437350, so the least-squares line y = c0 + c1 x has
    // c1 = (100 * 16507 - 310 * 5950) / (100 * 1018 - 310^2) = -193800 / 5700 = -34
    // and R2 = 193800 * 34 / (100 * 437350 - 5950^2) = 6589200 / 8332500 (0.79):
    // accepted, slope -1/34, within tan 1 and tan 5 degrees. Taking the later
    // column on the tie would give -1/34.17.
    qint64 sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (int i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += qint64(x[i]) * x[i];
        sxy += qint64(x[i]) * y[i];
        syy += qint64(y[i]) * y[i];
    }
    QCOMPARE(sx, qint64(310));
    QCOMPARE(sy, qint64(5950));
    QCOMPARE(sxx, qint64(1018));
    QCOMPARE(sxy, qint64(16507));
    QCOMPARE(syy, qint64(437350));
    QVERIFY(m.fitLine());
    QVERIFY2(std::fabs(m.slope + 1.0 / 34.0) < 1e-13,
             qPrintable(QString("slope %1").arg(m.slope, 0, 'g', 17)));
    m.releasePixels();
}

void TestMtfInPlane::baselineAndWindow()
{
    // L = 11 = 3M + 2 with the maximum at the middle: nothing is rotated, the
    // baseline is the sum of the 2M + 2 outer values over 2M, and the window
    // keeps only the middle of the central third.
    MtfInPlane m(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 100, 100));
    const QVector<double> profile{1, 2, 3, 4, 5, 50, 5, 4, 3, 2, 1};
    m.esf = new double[profile.size()];
    std::copy(profile.begin(), profile.end(), m.esf);
    m.length = profile.size();
    m.windowLsf();
    QCOMPARE(m.length, 3);
    const double baseline = (1 + 2 + 3 + 5 + 4 + 3 + 2 + 1) / 6.0;
    QCOMPARE(m.lsf[0], 0.0);
    QCOMPARE(m.lsf[1], 5 - baseline);
    QVERIFY(std::fabs(m.lsf[2]) < 1e-14);
    QCOMPARE(m.esf[5], 50.0);  // the binned profile stays
}

void TestMtfInPlane::levelSearch_data()
{
    // Grid frequencies are 0, 0.1, 0.2 ... /mm.
    QTest::addColumn<QVector<double>>("grid");
    QTest::addColumn<double>("mtf50");
    QTest::addColumn<double>("mtf10");
    QTest::newRow("maximum at 0.3 /mm, stop at the first value at the floor")
        << QVector<double>{0.9, 0.95, 0.98, 1, 0.7, 0.4, 0.2, 0.04, 0.1} << 0.4 + 0.2 / 0.3 * 0.1
        << 0.6 + 0.1 / 0.16 * 0.1;
    QTest::newRow("minimum before the maximum: run to the last value")
        << QVector<double>{0.02, 1, 0.8, 0.6, 0.55} << 0.4 << 0.4;
    QTest::newRow("whole grid 1 gives nan") << QVector<double>{1, 1, 1} << kNaN << kNaN;
}

void TestMtfInPlane::levelSearch()
{
    QFETCH(QVector<double>, grid);
    QFETCH(double, mtf50);
    QFETCH(double, mtf10);
    MtfInPlane m(nullptr, 0, 0.1, 1000, 1000, QRect(0, 0, 100, 100));
    m.gridCount = grid.size();
    m.gridMtf = new double[m.gridCount];
    m.gridFreq = new double[m.gridCount];
    for (int i = 0; i < m.gridCount; ++i) {
        m.gridMtf[i] = grid[i];
        m.gridFreq[i] = i * 0.1;
    }
    m.findMtfLevels();
    if (std::isnan(mtf50)) {
        QVERIFY(std::isnan(m.mtf50));
        QVERIFY(std::isnan(m.mtf10));
    } else {
        QVERIFY(std::fabs(m.mtf50 - mtf50) < 1e-12);
        QVERIFY(std::fabs(m.mtf10 - mtf10) < 1e-12);
    }
}

void TestMtfInPlane::roiTooTallForItsWidthGivesNoProfile()
{
    // N = 11 over 1200 rows gives 109 periods, more than the 100 columns.
    MtfInPlane m(nullptr, 0, 0.1, 2000, 2000, QRect(0, 0, 100, 1200));
    fill(m, 1200, 100, [](int, int) { return 0.0; });
    m.slope = 1.0 / 11;
    QVERIFY(!m.buildProfile());
    QVERIFY(!m.esf);
    m.releasePixels();
}

void TestMtfInPlane::runFailures_data()
{
    QTest::addColumn<QRect>("roi");
    QTest::addColumn<bool>("withFile");
    QTest::newRow("99 wide fails without a read") << QRect(10, 10, 99, 200) << false;
    QTest::newRow("99 tall fails without a read") << QRect(10, 10, 200, 99) << false;
    QTest::newRow("ROI beyond the frame") << QRect(10, 100, 250, 500) << true;
    QTest::newRow("no line in the ROI") << QRect(160, 10, 100, 500) << true;
}

void TestMtfInPlane::runFailures()
{
    QFETCH(QRect, roi);
    QFETCH(bool, withFile);
    const fixture::SlantedTarget t = lineTarget();
    std::unique_ptr<DcmFileFormat> file;
    if (withFile) {
        file.reset(fixture::writeTarget(t, fixture::TargetKind::Line, false,
                                        dir.filePath("failures.dcm")));
        QVERIFY(file);
    }
    MtfInPlane line(file.get(), 0, 0.1, t.rows, t.columns, roi);
    QStringList block;
    QVERIFY(!line.measure(&block));
    QVERIFY(block.isEmpty());
    QVERIFY(!line.pixels);
}

QTEST_GUILESS_MAIN(TestMtfInPlane)
#include "tst_mtfinplane.moc"
