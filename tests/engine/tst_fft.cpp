/*
 * Checks the engine's Fourier routines against the transform worked out directly from its
 * definition: fft1d for lengths 1, 2, 4, 5 and 8, fft2d on a 256 × 256 and a 3 × 5 matrix, and the
 * quadrant swaps of fftShift2d and ifftShift2d. The helpers turn flat value lists into matrices
 * from allocMatrix and back, row after row, and every matrix is freed with freeMatrix given its
 * row count. The input is always real, so each upper bin has to be the complex conjugate of a
 * lower one.
 */
#include <QtTest>

#include <cmath>
#include <vector>

#include "Fft.h"
#include "Matrix.h"

using Values = std::vector<double>;
// Lets value lists be columns in the data tables.
Q_DECLARE_METATYPE(Values)

namespace {

// The transform straight from its definition, bin k.
void dft(const Values& x, int k, double* re, double* im)
{
    const int n = int(x.size());
    *re = 0;
    *im = 0;
    for (int j = 0; j < n; ++j) {
        // j is made a double first so the whole product is floating point; for n = 4, k = 1 and j
        // = 2 the angle is −π.
        const double angle = -2 * M_PI * double(j) * k / n;
        *re += x[j] * std::cos(angle);
        *im += x[j] * std::sin(angle);
    }
}

// A rows x cols matrix holding the given values row after row.
double** matrixOf(const Values& v, int rows, int cols)
{
    double** m = allocMatrix(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m[i][j] = v[std::size_t(i) * cols + j];
    return m;
}

Values valuesOf(double** m, int rows, int cols)
{
    Values v;
    // Row by row, the reverse of matrixOf.
    for (int i = 0; i < rows; ++i) v.insert(v.end(), m[i], m[i] + cols);
    return v;
}

}  // namespace

class TestFft : public QObject {
    Q_OBJECT

private slots:
    void fft1dMatchesTheDefinitionWithConjugateUpperBins_data();
    void fft1dMatchesTheDefinitionWithConjugateUpperBins();
    void fft1dOfAConstant();
    void fft2dIsHermitianAndLeavesItsInput();
    void fft2dMatchesTheDefinitionOnASmallMatrix();
    void shifts_data();
    void shifts();
    void fftShift2dMovesTheZeroFrequencyToTheCentre();
};

void TestFft::fft1dMatchesTheDefinitionWithConjugateUpperBins_data()
{
    QTest::addColumn<Values>("input");
    QTest::newRow("n = 1") << Values{3.5};
    QTest::newRow("n = 2") << Values{1, -2};
    QTest::newRow("n = 4") << Values{1, 2, -1, 0.5};
    QTest::newRow("n = 5") << Values{0.3, -1, 2, 4, 1.5};
    QTest::newRow("n = 8") << Values{1, 0, 0, 0, 0, 0, 0, 0};
}

void TestFft::fft1dMatchesTheDefinitionWithConjugateUpperBins()
{
    QFETCH(Values, input);
    const int n = int(input.size());
    Values re(n), im(n);
    fft1d(input.data(), re.data(), im.data(), n);
    // Bins 0 to n/2 are checked against the definition within 1e-12; the bins above them must
    // mirror them exactly, so for n = 5 bin 3 mirrors bin 2 and bin 4 mirrors bin 1.
    for (int k = 0; k <= n / 2; ++k) {
        double r, i;
        dft(input, k, &r, &i);
        QVERIFY2(std::fabs(re[k] - r) < 1e-12 && std::fabs(im[k] - i) < 1e-12,
                 qPrintable(QString("bin %1").arg(k)));
    }
    for (int k = n / 2 + 1; k < n; ++k) {
        QCOMPARE(re[k], re[n - k]);
        QCOMPARE(im[k], -im[n - k]);
    }
    if (n == 1) {
        QCOMPARE(re[0], input[0]);
        QCOMPARE(im[0], 0.0);
    }
    // For even n, bin n/2 of a real input is real, and its imaginary part must be exactly 0.
    if (n % 2 == 0) QCOMPARE(im[n / 2], 0.0);
}

void TestFft::fft1dOfAConstant()
{
    const Values input(6, 2.5);
    Values re(6), im(6);
    fft1d(input.data(), re.data(), im.data(), 6);
    // Bin 0 is the sum of the input, 6 × 2.5 = 15; every other bin of a constant is 0 within
    // rounding.
    QVERIFY(std::fabs(re[0] - 15.0) < 1e-12);
    for (int k = 0; k < 6; ++k) {
        if (k > 0) QVERIFY(std::fabs(re[k]) < 1e-12);
        QVERIFY(std::fabs(im[k]) < 1e-12);
    }
}

void TestFft::fft2dIsHermitianAndLeavesItsInput()
{
    const int n = 256;
    Values v(std::size_t(n) * n);
    double sum = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Mixes a sine with a period-7 ramp so no bin is trivially zero; the running sum is the
        // expected value of bin (0, 0).
        v[k] = std::sin(0.37 * double(k)) * 100 + double(k % 7);
        sum += v[k];
    }
    double** input = matrixOf(v, n, n);
    double** re = allocMatrix(n, n);
    double** im = allocMatrix(n, n);
    fft2d(input, re, im, n, n);

    // fft2d must leave its input matrix unchanged.
    QCOMPARE(valuesOf(input, n, n), v);
    // Allows a relative error of 1e-9 plus an absolute 1e-6 for the sum of 65536 values.
    QVERIFY(std::fabs(re[0][0] - sum) < 1e-9 * std::fabs(sum) + 1e-6);
    bool exact = true;
    double worst = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // The mirrored index is (n − i) mod n, so 0 maps to 0 and 1 maps to 255.
            const int mi = (n - i) % n;
            const int mj = (n - j) % n;
            // In columns 0 and n/2 the mirror may differ by rounding, up to 1e-8 in total; in
            // every other column it must match bit for bit.
            if (j == 0 || j == n / 2) {
                worst = std::max(worst, std::fabs(re[i][j] - re[mi][mj]));
                worst = std::max(worst, std::fabs(im[i][j] + im[mi][mj]));
            } else if (re[i][j] != re[mi][mj] || im[i][j] != -im[mi][mj]) {
                exact = false;
            }
        }
    }
    QVERIFY(exact);
    QVERIFY2(worst < 1e-8, qPrintable(QString::number(worst)));
    freeMatrix(input, n);
    freeMatrix(re, n);
    freeMatrix(im, n);
}

void TestFft::fft2dMatchesTheDefinitionOnASmallMatrix()
{
    const int rows = 3;
    const int cols = 5;
    Values v(rows * cols);
    // Values run from −4 to 6 in a scrambled order; 3 × 5 is odd in both directions.
    for (int k = 0; k < rows * cols; ++k) v[k] = double((k * 7) % 11) - 4.0;
    double** input = matrixOf(v, rows, cols);
    double** re = allocMatrix(rows, cols);
    double** im = allocMatrix(rows, cols);
    fft2d(input, re, im, rows, cols);
    for (int u = 0; u < rows; ++u) {
        for (int w = 0; w < cols; ++w) {
            double r = 0, i = 0;
            for (int a = 0; a < rows; ++a)
                for (int b = 0; b < cols; ++b) {
                    const double angle = -2 * M_PI * (double(a) * u / rows + double(b) * w / cols);
                    r += v[a * cols + b] * std::cos(angle);
                    i += v[a * cols + b] * std::sin(angle);
                }
            QVERIFY2(std::fabs(re[u][w] - r) < 1e-10 && std::fabs(im[u][w] - i) < 1e-10,
                     qPrintable(QString("bin %1, %2").arg(u).arg(w)));
        }
    }
    freeMatrix(input, rows);
    freeMatrix(re, rows);
    freeMatrix(im, rows);
}

void TestFft::shifts_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<Values>("input");
    QTest::addColumn<Values>("shifted");

    // Index 0 moves to floor(n / 2): for n = 5 it lands at 2. In 3 × 2 the rows move down by one
    // and the two columns swap, so rows {0,1}, {2,3}, {4,5} become {5,4}, {1,0}, {3,2}.
    QTest::newRow("1 x 5") << 1 << 5 << Values{0, 1, 2, 3, 4} << Values{3, 4, 0, 1, 2};
    QTest::newRow("1 x 4") << 1 << 4 << Values{0, 1, 2, 3} << Values{2, 3, 0, 1};
    QTest::newRow("1 x 1") << 1 << 1 << Values{7} << Values{7};
    QTest::newRow("3 x 1") << 3 << 1 << Values{0, 1, 2} << Values{2, 0, 1};
    QTest::newRow("3 x 2") << 3 << 2 << Values{0, 1, 2, 3, 4, 5} << Values{5, 4, 1, 0, 3, 2};
}

// fftShift2d gives the shifted matrix and ifftShift2d brings the input back.
void TestFft::shifts()
{
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(Values, input);
    QFETCH(Values, shifted);
    double** m = matrixOf(input, rows, cols);
    fftShift2d(m, rows, cols);
    QCOMPARE(valuesOf(m, rows, cols), shifted);
    ifftShift2d(m, rows, cols);
    QCOMPARE(valuesOf(m, rows, cols), input);
    // When both sizes are even the two shifts make the same move, so ifftShift2d alone also
    // reaches the shifted matrix.
    if (rows % 2 == 0 && cols % 2 == 0) {
        ifftShift2d(m, rows, cols);
        QCOMPARE(valuesOf(m, rows, cols), shifted);
    }
    freeMatrix(m, rows);
}

void TestFft::fftShift2dMovesTheZeroFrequencyToTheCentre()
{
    const int n = 256;
    double** m = allocMatrix(n, n);
    m[0][0] = 1;
    // In 256 × 256 the shifts swap opposite quadrants: (0, 0) and (128, 128) trade places, and (0,
    // 255) moves to (128, 127) because 255 + 128 wraps to 127.
    m[128][128] = 2;
    m[0][255] = 3;
    fftShift2d(m, n, n);
    QCOMPARE(m[128][128], 1.0);
    QCOMPARE(m[0][0], 2.0);
    QCOMPARE(m[128][127], 3.0);
    ifftShift2d(m, n, n);
    QCOMPARE(m[0][0], 1.0);
    QCOMPARE(m[128][128], 2.0);
    QCOMPARE(m[0][255], 3.0);
    freeMatrix(m, n);
}

QTEST_GUILESS_MAIN(TestFft)
#include "tst_fft.moc"
