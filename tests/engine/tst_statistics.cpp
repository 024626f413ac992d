/*
 * Checks the numeric helpers declared in Statistics.h against hand-worked values. Covered are
 * mean, variance, minimum and maximum; linear interpolation that holds the end values; polynomial
 * least squares with R2; and the log and power fits, including the power model's Jacobian.
 * Data-driven slots pass arrays through the Values metatype. Outputs are filled with -12345
 * beforehand, so a routine that writes nothing cannot pass by chance.
 */
#include <QtTest>

#include <cmath>
#include <limits>
#include <vector>

#include "Statistics.h"

using Values = std::vector<double>;
Q_DECLARE_METATYPE(Values)

namespace {
const double kNaN = NAN;
const double kInf = std::numeric_limits<double>::infinity();

// An expected NaN is met only by NaN. Otherwise the difference must not exceed tolerance, so a
// tolerance of 0 demands exact equality.
bool same(double a, double b, double tolerance)
{
    if (std::isnan(b)) return std::isnan(a);
    return std::fabs(a - b) <= tolerance;
}
}  // namespace

class TestStatistics : public QObject {
    Q_OBJECT

private slots:
    void statistics_data();
    void statistics();

    void interpolatesAndHoldsTheEnds_data();
    void interpolatesAndHoldsTheEnds();
    void interpolationLeavesTheCallersArrays();

    void polyFit_data();
    void polyFit();

    void polyFitOfConstantDataHasNoFiniteR2();
    void logFitRecoversTheModel();
    void powerFitRecoversTheModelWithADoseOfZero();
    void powerModelJacobianAtZeroIsTheLimit();
    void nonlinearFitsOfTooFewPointsGiveNaN();
    void nonlinearFitsOfNonFiniteDataReturn();
};

void TestStatistics::statistics_data()
{
    QTest::addColumn<Values>("values");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("variance");
    QTest::addColumn<double>("minimum");
    QTest::addColumn<double>("maximum");

    QTest::newRow("1 2 3") << Values{1, 2, 3} << 2.0 << 1.0 << 1.0 << 3.0;
    // Variance is the sample variance: {4, -2, 1, 3} has mean 1.5 and squared deviations 6.25 +
    // 12.25 + 0.25 + 2.25 = 21, and 21 / 3 = 7. A single value leaves n - 1 = 0, hence NaN.
    QTest::newRow("unsorted") << Values{4, -2, 1, 3} << 1.5 << 7.0 << -2.0 << 4.0;
    QTest::newRow("one value: variance NaN") << Values{5} << 5.0 << kNaN << 5.0 << 5.0;
    QTest::newRow("no values: NaN") << Values{} << kNaN << kNaN << kNaN << kNaN;
    QTest::newRow("NaN inside") << Values{1, kNaN, 3} << kNaN << kNaN << kNaN << kNaN;
}

void TestStatistics::statistics()
{
    QFETCH(Values, values);
    QFETCH(double, mean);
    QFETCH(double, variance);
    QFETCH(double, minimum);
    QFETCH(double, maximum);
    const int n = int(values.size());
    QVERIFY(same(statMean(values.data(), n), mean, 1e-12));
    QVERIFY(same(statVariance(values.data(), n), variance, 1e-12));
    QVERIFY(same(statMax(values.data(), n), maximum, 0));
    // The minimum of data with a NaN is left to GSL; only its finite cases bind.
    if (!std::isnan(mean)) QVERIFY(same(statMin(values.data(), n), minimum, 0));
    // The check above skips the empty case because its mean is NaN, so the minimum of no values is
    // tested here instead.
    if (n == 0) QVERIFY(std::isnan(statMin(values.data(), n)));
}

void TestStatistics::interpolatesAndHoldsTheEnds_data()
{
    QTest::addColumn<Values>("x");
    QTest::addColumn<Values>("y");
    QTest::addColumn<Values>("xi");
    QTest::addColumn<Values>("yi");

    // The requested points fall inside, on and beyond both ends of x in 0..2.
    const Values at{0.5, 2, -1, 3, 0, 1.5};
    // The point 0.5 lies halfway between y = 0 and y = 10, giving 5. The point -1 holds the value
    // at x = 0, and 3 holds the value at x = 2.
    QTest::newRow("sorted") << Values{0, 1, 2} << Values{0, 10, 20} << at
                            << Values{5, 20, 0, 20, 0, 15};
    // The input order of the points must not change any result.
    QTest::newRow("unsorted") << Values{2, 0, 1} << Values{20, 0, 10} << at
                              << Values{5, 20, 0, 20, 0, 15};
    QTest::newRow("descending") << Values{2, 1, 0} << Values{20, 10, 0} << at
                                << Values{5, 20, 0, 20, 0, 15};
    QTest::newRow("far outside the range")
        << Values{0, 1, 2} << Values{0, 10, 20} << Values{-1e300, 1e300, -kInf, kInf}
        << Values{0, 20, 0, 20};
    // Of the two points at x = 1 only the first, (1, 10), is used, so 1.5 lies between (1, 10) and
    // (2, 20) and gives 15.
    QTest::newRow("equal x: the first one counts")
        << Values{0, 1, 1, 2} << Values{0, 10, 99, 20} << Values{1, 0.5, 1.5} << Values{10, 5, 15};
    // Here (1, 99) precedes (1, 10) in input order and wins, so 0.5 lies halfway between (0, 0)
    // and (1, 99), giving 49.5. Points are thus ordered by x without reordering those with equal
    // x.
    QTest::newRow("equal x given first: still the first in order")
        << Values{1, 0, 1, 2} << Values{99, 0, 10, 20} << Values{1, 0.5} << Values{99, 49.5};
    // The line from (0, 8) to (4, 0) gives 6 at x = 1 and holds 0 at x = 5.
    QTest::newRow("two points") << Values{0, 4} << Values{8, 0} << Values{1, 5} << Values{6, 0};
    QTest::newRow("one point: NaN")
        << Values{1} << Values{5} << Values{0, 1, 2} << Values{kNaN, kNaN, kNaN};
    QTest::newRow("no points: NaN") << Values{} << Values{} << Values{0} << Values{kNaN};
    // Dropping the repeated x leaves one point, which gives NaN just as the single-point case
    // does.
    QTest::newRow("all x equal: NaN")
        << Values{3, 3, 3} << Values{1, 2, 3} << Values{3, 0} << Values{kNaN, kNaN};
    // With the NaN point dropped, 1 lies between (0, 0) and (2, 20), giving 10, and 3 holds 20.
    QTest::newRow("NaN x is left out")
        << Values{0, kNaN, 2} << Values{0, 99, 20} << Values{1, 3} << Values{10, 20};
    QTest::newRow("NaN requested point")
        << Values{0, 1} << Values{0, 1} << Values{kNaN, 0.5} << Values{kNaN, 0.5};
}

void TestStatistics::interpolatesAndHoldsTheEnds()
{
    QFETCH(Values, x);
    QFETCH(Values, y);
    QFETCH(Values, xi);
    QFETCH(Values, yi);
    Values out(xi.size(), -12345.0);
    interpolateLinear(x.data(), y.data(), int(x.size()), xi.data(), out.data(), int(xi.size()));
    for (std::size_t k = 0; k < xi.size(); ++k)
        QVERIFY2(same(out[k], yi[k], 1e-12),
                 qPrintable(QString("at %1: %2, expected %3").arg(xi[k]).arg(out[k]).arg(yi[k])));
}

void TestStatistics::interpolationLeavesTheCallersArrays()
{
    Values x{2, 0, 1};
    Values y{20, 0, 10};
    const Values xi{0.5};
    double yi = 0;
    interpolateLinear(x.data(), y.data(), 3, xi.data(), &yi, 1);
    QCOMPARE(yi, 5.0);
    // Interpolating unsorted points must not sort the caller's x and y in place.
    QCOMPARE(x, (Values{2, 0, 1}));
    QCOMPARE(y, (Values{20, 0, 10}));
}

void TestStatistics::polyFit_data()
{
    QTest::addColumn<Values>("x");
    QTest::addColumn<Values>("y");
    // p counts coefficients, which come in ascending powers: {1, -1, 2} is 1 - x + 2x², which
    // gives 11 at x = -2 and 7 at x = 2.
    QTest::addColumn<int>("p");
    QTest::addColumn<Values>("coef");
    QTest::addColumn<double>("R2");

    QTest::newRow("line through three points")
        << Values{0, 1, 2} << Values{1, 3, 5} << 2 << Values{1, 2} << 1.0;
    QTest::newRow("parabola") << Values{-2, -1, 0, 1, 2} << Values{11, 4, 1, 2, 7} << 3
                              << Values{1, -1, 2} << 1.0;
    QTest::newRow("as many points as coefficients")
        << Values{1, 3} << Values{2, 6} << 2 << Values{0, 2} << 1.0;
    // Both means are 1.5, Sxy = 4.9 and Sxx = 5, so the slope is 0.98 and the intercept 0.03. The
    // residuals are ±0.03 and ±0.09, summing to 0.018 in squares against a total of 4.82, so R2 =
    // 1 - 0.018 / 4.82 = 0.9962656.
    QTest::newRow("noisy line") << Values{0, 1, 2, 3} << Values{0, 1.1, 1.9, 3} << 2
                                << Values{0.03, 0.98} << 0.9962656;
    QTest::newRow("fewer points than coefficients: NaN")
        << Values{0, 1} << Values{1, 2} << 3 << Values{kNaN, kNaN, kNaN} << kNaN;
    QTest::newRow("no points: NaN") << Values{} << Values{} << 2 << Values{kNaN, kNaN} << kNaN;
    QTest::newRow("NaN in y: NaN")
        << Values{0, 1, 2} << Values{1, kNaN, 5} << 2 << Values{kNaN, kNaN} << kNaN;
    QTest::newRow("infinite x: NaN")
        << Values{0, kInf, 2} << Values{1, 3, 5} << 2 << Values{kNaN, kNaN} << kNaN;
}

void TestStatistics::polyFit()
{
    QFETCH(Values, x);
    QFETCH(Values, y);
    QFETCH(int, p);
    QFETCH(Values, coef);
    QFETCH(double, R2);
    // Coefficients and R2 start at -12345, so a fit that writes nothing cannot match the expected
    // values by chance.
    Values c(std::size_t(p), -12345.0);
    double r2 = -12345.0;
    ::polyFit(x.data(), y.data(), int(x.size()), c.data(), p, &r2);
    for (int j = 0; j < p; ++j)
        QVERIFY2(same(c[j], coef[j], 1e-9), qPrintable(QString("coef %1 = %2").arg(j).arg(c[j])));
    QVERIFY2(same(r2, R2, 1e-5), qPrintable(QString("R2 = %1").arg(r2)));
}

// The total sum of squares is 0: R2 is NaN, or -inf when rounding leaves a residual.
void TestStatistics::polyFitOfConstantDataHasNoFiniteR2()
{
    const double x[] = {0, 1, 2};
    const double y[] = {2, 2, 2};
    double coef[2];
    double R2 = 0;
    ::polyFit(x, y, 3, coef, 2, &R2);
    // Even with no finite R2, the fitted line must still be y = 2.
    QVERIFY(std::fabs(coef[0] - 2) < 1e-12 && std::fabs(coef[1]) < 1e-12);
    QVERIFY(std::isnan(R2) || R2 == -kInf);
}

void TestStatistics::logFitRecoversTheModel()
{
    const Values x{1, 2, 5, 10, 20};
    Values y;
    // y = 3 ln x + 1. logFit must return the factor of ln x in c0 and the constant in c1,
    // replacing the values passed in.
    for (double v : x) y.push_back(3 * std::log(v) + 1);
    double c0 = 1, c1 = 0, R2 = 0;
    logFit(x.data(), y.data(), int(x.size()), &c0, &c1, &R2);
    QVERIFY(std::fabs(c0 - 3) < 1e-6);
    QVERIFY(std::fabs(c1 - 1) < 1e-6);
    QVERIFY(std::fabs(R2 - 1) < 1e-9);
}

// Regression: at a dose of 0 the Jacobian was NaN and the fit stayed at its start (1, 1).
void TestStatistics::powerFitRecoversTheModelWithADoseOfZero()
{
    const Values x{0, 10, 20, 40};
    Values y;
    // y = 60 x^0.8. The first dose, 0, gives y = 0.
    for (double v : x) y.push_back(60 * std::pow(v, 0.8));
    double c0 = 1, c1 = 1, R2 = 0;
    powerFit(x.data(), y.data(), int(x.size()), &c0, &c1, &R2);
    QVERIFY2(std::fabs(c0 - 60) < 1e-5, qPrintable(QString::number(c0)));
    QVERIFY2(std::fabs(c1 - 0.8) < 1e-7, qPrintable(QString::number(c1)));
    QVERIFY(std::fabs(R2 - 1) < 1e-9);
}

// For the model c0 x^c1 the partial derivatives are x^c1 and c0 x^c1 ln x, one row per point and
// one column per parameter. At x = 0 the second is 0 times -inf in floating point, and the test
// requires its limit, 0. At x = e with c = (2, 1) the two derivatives are e and 2e.
void TestStatistics::powerModelJacobianAtZeroIsTheLimit()
{
    const double x[] = {0, std::exp(1.0)};
    // y plays no part in the Jacobian; only x and c are used.
    const double y[] = {0, 0};
    FitPoints points{2, x, y};
    gsl_vector* c = gsl_vector_alloc(2);
    gsl_matrix* J = gsl_matrix_alloc(2, 2);
    gsl_vector_set(c, 0, 2.0);
    gsl_vector_set(c, 1, 1.0);
    // 0 is GSL's success code.
    QCOMPARE(powerModelJacobian(c, &points, J), 0);
    QCOMPARE(gsl_matrix_get(J, 0, 0), 0.0);
    QCOMPARE(gsl_matrix_get(J, 0, 1), 0.0);
    QCOMPARE(gsl_matrix_get(J, 1, 0), std::exp(1.0));
    QVERIFY(std::fabs(gsl_matrix_get(J, 1, 1) - 2 * std::exp(1.0)) < 1e-12);
    gsl_matrix_free(J);
    gsl_vector_free(c);
}

void TestStatistics::nonlinearFitsOfTooFewPointsGiveNaN()
{
    const double x[] = {10};
    const double y[] = {600};
    // Zero or one point is fewer than the two parameters, so every output must be NaN whatever
    // start values are passed in.
    for (int n : {0, 1}) {
        double c0 = 1, c1 = 0, R2 = 0;
        logFit(x, y, n, &c0, &c1, &R2);
        QVERIFY(std::isnan(c0) && std::isnan(c1) && std::isnan(R2));
        c0 = 1, c1 = 1, R2 = 0;
        powerFit(x, y, n, &c0, &c1, &R2);
        QVERIFY(std::isnan(c0) && std::isnan(c1) && std::isnan(R2));
    }
}

// The solver is handed data it cannot use; it must come back, not abort or hang.
void TestStatistics::nonlinearFitsOfNonFiniteDataReturn()
{
    const double x[] = {0, 1, kNaN, 3};
    const double y[] = {1, kInf, 2, kNaN};
    double c0 = 1, c1 = 0, R2 = 0;
    logFit(x, y, 4, &c0, &c1, &R2);
    QVERIFY(!std::isfinite(R2));
    c0 = 1, c1 = 1, R2 = 0;
    powerFit(x, y, 4, &c0, &c1, &R2);
    QVERIFY(!std::isfinite(R2));
    // A logarithm of a dose of 0 makes every residual infinite.
    const double doses[] = {0, 10, 20};
    const double values[] = {1, 2, 3};
    c0 = 1, c1 = 0, R2 = 0;
    logFit(doses, values, 3, &c0, &c1, &R2);
    QVERIFY(!std::isfinite(R2));
}

QTEST_GUILESS_MAIN(TestStatistics)
#include "tst_statistics.moc"
