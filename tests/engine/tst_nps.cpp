#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "DicomAccess.h"
#include "DicomFixture.h"
#include "Fft.h"
#include "Matrix.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "Nps.h"

namespace {
// While not 0, an allocation of exactly this many bytes fails.
std::atomic<std::size_t> failingAllocation{0};
}  // namespace

// Every allocation of the program passes here, so that a test can make one
// of them fail.
void* operator new(std::size_t size)
{
    const std::size_t failing = failingAllocation.load();
    if (failing != 0 && size == failing) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

constexpr int kSize = 1152;
constexpr double kSpacing = 0.1;  // mm

// Words of a kSize x kSize frame: level(row, column) plus white Gaussian
// noise of the given SD, rounded; the same seed gives the same noise.
QVector<quint16> noisyFrame(const std::function<double(int, int)>& level, double sigma,
                            unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    QVector<quint16> words(kSize * kSize);
    for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c)
            words[r * kSize + c] = quint16(std::lround(level(r, c) + noise(rng)));
    return words;
}

// Mean of the radial NNPS over 0.5 /mm up to the Nyquist frequency.
double radialMeanAbove(const Nps& nps, double fromFrequency)
{
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < nps.freq.size(); ++i) {
        if (nps.freq[i] < fromFrequency) continue;
        sum += nps.radial[i];
        ++count;
    }
    return sum / count;
}

const QRect kWholeFrame(0, 0, kSize, kSize);

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The sum of the four bytes of a 32-bit xorshift, less their mean: noise of
// SD about 148 from integer arithmetic only, the same on every machine.
int xorshiftNoise(quint32& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return int(state & 0xff) + int((state >> 8) & 0xff) + int((state >> 16) & 0xff) +
           int(state >> 24) - 510;
}

// A kSize x kSize flat field of about 2000 with noise of SD about 37.
QVector<quint16> flatField(quint32 seed)
{
    QVector<quint16> words(kSize * kSize);
    for (quint16& word : words) word = quint16(2000 + xorshiftNoise(seed) / 4);
    return words;
}

// While it lives no thread can be started: each would want a stack larger
// than the address space.
class NoNewThreads {
public:
    NoNewThreads()
    {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t(1) << 62);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads()
    {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t saved;
};

bool threadCanStart()
{
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The frame of the recorded blocks: integer arithmetic only, so that it is
// the same on every machine. A gentle plane, a short-period pattern and
// noise from a 32-bit xorshift (the sum of four bytes), on a frame larger
// than the ROI so that the ROI starts away from the origin.
constexpr int kRecordedRows = 1181;
constexpr int kRecordedColumns = 1203;
constexpr double kRecordedSpacing = 0.085;
const QRect kRecordedRoi(23, 17, kSize, kSize);

fixture::DicomRecipe recordedRecipe()
{
    fixture::DicomRecipe recipe;
    recipe.rows = kRecordedRows;
    recipe.columns = kRecordedColumns;
    recipe.values.resize(kRecordedRows * kRecordedColumns);
    quint32 state = 2463534242u;
    for (int r = 0; r < kRecordedRows; ++r)
        for (int c = 0; c < kRecordedColumns; ++c)
            recipe.values[r * kRecordedColumns + c] = quint16(
                1800 + (5 * r + 3 * c) / 16 + (r / 3 + c / 5) % 9 + xorshiftNoise(state) / 4);
    recipe.spacing(kRecordedSpacing);
    recipe.set(DCM_RescaleSlope, "1.25").set(DCM_RescaleIntercept, "-40");
    return recipe;
}

#include "nps_recorded.inc"

// The averaged spectrum along the plain route of the transform routines: per
// sub-region a new matrix, ifftShift2d, fft2d into two new matrices (a plan
// of its own for each), fftShift2d on both, the power, the scaled sum in
// sub-region order. Row-major, 256 x 256.
std::vector<double> plainSpectrum(DcmFileFormat* file, int rows, int columns, QRect roi,
                                  double spacing)
{
    Nps steps(file, 0, spacing, rows, columns, roi);
    steps.pixels = readRoi(file, 0, rows, columns, roi);
    if (!steps.pixels) return {};
    steps.detrend();
    steps.linearize();
    const double mean = steps.RoiData::mean();
    double scale = spacing * spacing / 65536.0 / 64.0;
    if (mean != 0.0) scale /= mean * mean;

    std::vector<double> sum(256 * 256, 0.0);
    double** sub = allocMatrix(256, 256);
    double** re = allocMatrix(256, 256);
    double** im = allocMatrix(256, 256);
    for (int a = 0; a < 64; ++a) {
        const int row0 = 128 * (a / 8);
        const int col0 = 128 * (a % 8);
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 256; ++j) sub[i][j] = steps.pixels[row0 + i][col0 + j] - mean;
        ifftShift2d(sub, 256, 256);
        fft2d(sub, re, im, 256, 256);
        fftShift2d(re, 256, 256);
        fftShift2d(im, 256, 256);
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 256; ++j) {
                const double power = re[i][j] * re[i][j] + im[i][j] * im[i][j];
                sum[256 * i + j] = power * scale + sum[256 * i + j];
            }
    }
    freeMatrix(sub, 256);
    freeMatrix(re, 256);
    freeMatrix(im, 256);
    steps.releasePixels();
    return sum;
}

}  // namespace

class TestNps : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void whiteNoiseGivesVarianceOverSquaredMean_data();
    void whiteNoiseGivesVarianceOverSquaredMean();
    void gradientGivesSameSpectrumAsFlatField();
    void rowRampDetrendsToItsMean();
    void roiPlacement_data();
    void roiPlacement();
    void recordedBlockIsUnchanged_data();
    void recordedBlockIsUnchanged();
    void spectrumIsTheSerialOneWhateverTheEstimate_data();
    void spectrumIsTheSerialOneWhateverTheEstimate();
    void zeroMeanWithoutHelpersKeepsItsSpectrum();
    void meanOutOfMemoryFailsTheRunCleanly();

private:
    // The measurement of a kSize x kSize frame of the given words, on a file
    // of its own; null when the file cannot be made.
    Nps* load(const QVector<quint16>& words);
    // Runs the measurement on such a frame.
    bool run(const QVector<quint16>& words, Nps** out, QStringList* resl);

    const fixture::MeasurementStateGuard caseState{";"};
    QTemporaryDir dir;
    int written = 0;
    std::unique_ptr<DcmFileFormat> file;
    std::unique_ptr<Nps> nps;
};

void TestNps::cleanup()
{
    nps.reset();
    file.reset();
}

Nps* TestNps::load(const QVector<quint16>& words)
{
    fixture::DicomRecipe recipe;
    recipe.rows = kSize;
    recipe.columns = kSize;
    recipe.values = words;
    recipe.spacing(kSpacing);
    // A new name each time: the loaded file reads its pixel data lazily.
    nps.reset();
    file.reset(fixture::writeAndLoad(recipe, dir.filePath(QString("nps%1.dcm").arg(++written))));
    if (!file) return nullptr;
    nps.reset(new Nps(file.get(), 0, kSpacing, kSize, kSize, kWholeFrame));
    return nps.get();
}

bool TestNps::run(const QVector<quint16>& words, Nps** out, QStringList* resl)
{
    *out = load(words);
    return *out && (*out)->measure(resl);
}

void TestNps::whiteNoiseGivesVarianceOverSquaredMean_data()
{
    QTest::addColumn<double>("signal");
    QTest::addColumn<double>("sigma");
    QTest::addColumn<double>("offset");  // linear model intercept: dose = value - offset
    QTest::newRow("identity model") << 2000.0 << 20.0 << 0.0;
    QTest::newRow("low signal, strong noise") << 300.0 << 40.0 << 0.0;
    QTest::newRow("mapped to dose before normalising") << 2000.0 << 20.0 << 1000.0;
}

void TestNps::whiteNoiseGivesVarianceOverSquaredMean()
{
    QFETCH(double, signal);
    QFETCH(double, sigma);
    QFETCH(double, offset);
    const fixture::MeasurementStateGuard state;
    setLinearModel(0, 1.0, offset);

    Nps* result = nullptr;
    QStringList resl;
    QVERIFY(run(noisyFrame([signal](int, int) { return signal; }, sigma, 11), &result, &resl));

    const double mean = signal - offset;
    const double expected = sigma * sigma * kSpacing * kSpacing / (mean * mean);
    QVERIFY2(std::fabs(result->mean / mean - 1.0) < 1e-3,
             qPrintable(QString::number(result->mean)));
    const double radial = radialMeanAbove(*result, 0.5);
    QVERIFY2(std::fabs(radial / expected - 1.0) < 0.05,
             qPrintable(QString("radial %1, expected %2").arg(radial).arg(expected)));

    // The block: title, header, 129 rows from 0 to the Nyquist frequency, closing line.
    QCOMPARE(resl.size(), 132);
    QCOMPARE(resl[0], QString("NNPS;;;;"));
    QCOMPARE(resl[1], QString("/mm;Horz;Vert;Rad;"));
    QVERIFY(resl[2].startsWith("0;"));
    QVERIFY(resl[3].startsWith("0.0390625;"));
    QVERIFY(resl[5].startsWith("0.117188;"));
    QVERIFY(resl[130].startsWith("5;"));
    QCOMPARE(resl[131], QString(";;;;"));
    QCOMPARE(result->horz[0], result->radial[0]);
    QCOMPARE(result->vert[128], result->nps[0][128]);
    QCOMPARE(result->horz[128], result->nps[128][0]);
}

// Regression: the trend was re-levelled one index past the ROI's end, so any
// gradient lowered the spectrum by the square of the extrapolated level.
void TestNps::gradientGivesSameSpectrumAsFlatField()
{
    const auto plane = [](int r, int c) { return 1960.0 + 0.05 * c + 0.02 * r; };
    const double centre = plane(0, 0) + (0.05 + 0.02) * 575.5;

    Nps* sloped = nullptr;
    QStringList resl;
    QVERIFY(run(noisyFrame(plane, 20.0, 5), &sloped, &resl));
    const QList<double> slopedRadial = sloped->radial;
    const double slopedMean = sloped->mean;

    Nps* flat = nullptr;
    QVERIFY(run(noisyFrame([centre](int, int) { return centre; }, 20.0, 5), &flat, &resl));
    for (int d = 1; d < 129; ++d)
        QVERIFY2(std::fabs(slopedRadial[d] / flat->radial[d] - 1.0) < 0.02,
                 qPrintable(
                     QString("bin %1: %2 vs %3").arg(d).arg(slopedRadial[d]).arg(flat->radial[d])));
    QVERIFY(std::fabs(slopedMean / centre - 1.0) < 1e-3);
}

void TestNps::rowRampDetrendsToItsMean()
{
    Nps detrended(nullptr, 0, kSpacing, kSize, kSize, kWholeFrame);
    detrended.pixels = allocMatrix(kSize, kSize);
    for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c) detrended.pixels[r][c] = r;
    detrended.detrend();
    double worst = 0.0;
    for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c)
            worst = std::max(worst, std::fabs(detrended.pixels[r][c] - 575.5));
    detrended.releasePixels();
    QVERIFY2(worst < 1e-9, qPrintable(QString::number(worst)));

    QVector<quint16> ramp(kSize * kSize);
    for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c) ramp[r * kSize + c] = quint16(r);
    Nps* result = nullptr;
    QStringList resl;
    QVERIFY(run(ramp, &result, &resl));
    QVERIFY(std::fabs(result->mean - 575.5) < 1e-9);
    for (int k = 0; k < 129; ++k) {
        QVERIFY(std::fabs(result->horz[k]) < 1e-20);
        QVERIFY(std::fabs(result->vert[k]) < 1e-20);
        QVERIFY(std::fabs(result->radial[k]) < 1e-20);
    }
}

void TestNps::roiPlacement_data()
{
    QTest::addColumn<int>("frameSize");
    QTest::addColumn<QRect>("roi");
    QTest::addColumn<bool>("withPixelData");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("inside a larger frame") << 1200 << QRect(48, 0, 1152, 1152) << true << true;
    QTest::newRow("one column short") << 1200 << QRect(0, 0, 1151, 1152) << true << false;
    QTest::newRow("one row too many") << 1200 << QRect(0, 0, 1152, 1153) << true << false;
    QTest::newRow("left of the frame") << 1200 << QRect(-1, 10, 1152, 1152) << true << false;
    QTest::newRow("past the bottom") << 1200 << QRect(0, 49, 1152, 1152) << true << false;
    QTest::newRow("centred on a smaller frame")
        << 1000 << QRect(-76, -76, 1152, 1152) << true << false;
    QTest::newRow("no pixel data") << 1200 << QRect(0, 0, 1152, 1152) << false << false;
}

void TestNps::roiPlacement()
{
    QFETCH(int, frameSize);
    QFETCH(QRect, roi);
    QFETCH(bool, withPixelData);
    QFETCH(bool, accepted);

    fixture::DicomRecipe recipe;
    recipe.rows = frameSize;
    recipe.columns = frameSize;
    recipe.withPixelData = withPixelData;
    recipe.pixel = [](int, int r, int c) { return quint16(100 + (r + c) % 7); };
    recipe.spacing(kSpacing);
    const QString path = dir.filePath(QString("placed%1.dcm").arg(++written));
    QVERIFY(fixture::write(recipe, path));
    // A study never holds a file without pixel data: that one is built in memory.
    file.reset(withPixelData ? fixture::load(path) : fixture::build(recipe));
    QVERIFY(file);

    Nps placed(file.get(), 0, kSpacing, frameSize, frameSize, roi);
    QStringList resl{"kept"};
    QCOMPARE(placed.measure(&resl), accepted);
    QCOMPARE(resl.size(), accepted ? 133 : 1);
    QCOMPARE(resl[0], QString("kept"));
    QVERIFY(!placed.pixels);
    QCOMPARE(placed.nps != nullptr, accepted);
}

void TestNps::recordedBlockIsUnchanged_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("expected");
    QTest::newRow("identity model") << 0 << QString(kRecordedIdentityBlock);
    QTest::newRow("logarithmic model") << 1 << QString(kRecordedLogBlock);
}

// The block, byte for byte, and the averaged spectrum, bit for bit: the
// block as the plain route (one transform routine call with its own plan
// and both shifts per sub-region) wrote it before the spectrum was sped up,
// the spectrum as that route computes it today on this machine.
void TestNps::recordedBlockIsUnchanged()
{
    QFETCH(int, model);
    QFETCH(QString, expected);
    const fixture::MeasurementStateGuard state;
    if (model == 1) setLinearModel(1, 800, -300);
    std::unique_ptr<DcmFileFormat> recorded(fixture::build(recordedRecipe()));
    QVERIFY(recorded);
    Nps measured(recorded.get(), 0, kRecordedSpacing, kRecordedRows, kRecordedColumns,
                 kRecordedRoi);
    QStringList resl;
    QVERIFY(measured.measure(&resl));

    const QStringList expectedLines = expected.split('\n');
    QCOMPARE(expectedLines.size(), 133);  // 132 lines and the empty rest after the last
    QCOMPARE(resl.size(), 132);
    for (int i = 0; i < resl.size(); ++i) QCOMPARE(resl[i], expectedLines[i]);
    QCOMPARE((resl.join('\n') + '\n').toUtf8(), expected.toUtf8());

    const std::vector<double> reference = plainSpectrum(
        recorded.get(), kRecordedRows, kRecordedColumns, kRecordedRoi, kRecordedSpacing);
    for (int i = 0; i < 256; ++i)
        QVERIFY2(
            std::memcmp(measured.nps[i], reference.data() + 256 * i, 256 * sizeof(double)) == 0,
            qPrintable(QString("spectrum row %1").arg(i)));
}

void TestNps::spectrumIsTheSerialOneWhateverTheEstimate_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("estimateIsMean");
    QTest::addColumn<bool>("helpers");
    QTest::newRow("estimate is the running mean") << 1u << true << true;
    QTest::newRow("estimate a bit off the running mean") << 6u << false << true;
    QTest::newRow("a bit off, no helper thread") << 6u << false << false;
}

// The transforms start on an estimate of the mean; where the long-double
// running mean rounds to the other neighbour, the spectrum must still be the
// one of the running mean, bit for bit.
void TestNps::spectrumIsTheSerialOneWhateverTheEstimate()
{
    QFETCH(quint32, seed);
    QFETCH(bool, estimateIsMean);
    QFETCH(bool, helpers);

    Nps* result = load(flatField(seed));
    QVERIFY(result);
    QStringList resl;
    {
        std::unique_ptr<NoNewThreads> noThreads(helpers ? nullptr : new NoNewThreads);
        QCOMPARE(threadCanStart(), helpers);
        QVERIFY(result->measure(&resl));
    }
    QCOMPARE(resl.size(), 132);

    Nps steps(file.get(), 0, kSpacing, kSize, kSize, kWholeFrame);
    steps.pixels = readRoi(file.get(), 0, kSize, kSize, kWholeFrame);
    QVERIFY(steps.pixels);
    steps.detrend();
    steps.linearize();
    const double runningMean = steps.RoiData::mean();
    QCOMPARE(sameBits(steps.estimatedMean(), runningMean), estimateIsMean);
    steps.releasePixels();
    QVERIFY2(sameBits(result->mean, runningMean),
             qPrintable(QString::number(result->mean, 'g', 17)));

    const std::vector<double> reference =
        plainSpectrum(file.get(), kSize, kSize, kWholeFrame, kSpacing);
    for (int i = 0; i < 256; ++i)
        QVERIFY2(std::memcmp(result->nps[i], reference.data() + 256 * i, 256 * sizeof(double)) == 0,
                 qPrintable(QString("spectrum row %1").arg(i)));
}

// A ROI whose running mean is exactly 0 on this thread alone: no helper made
// a sum, so none may pass for the one of that mean. The pair 1, -1 in the
// first sub-region gives it the power 2 - 2 cos(2 pi v / 256) in every row.
void TestNps::zeroMeanWithoutHelpersKeepsItsSpectrum()
{
    Nps pair(nullptr, 0, kSpacing, kSize, kSize, kWholeFrame);
    pair.pixels = allocMatrix(kSize, kSize);
    pair.pixels[0][0] = 1.0;
    pair.pixels[0][1] = -1.0;
    {
        const NoNewThreads noThreads;
        QVERIFY(pair.meanAndSpectrum());
    }
    pair.releasePixels();
    QVERIFY(sameBits(pair.mean, 0.0));
    const double scale = kSpacing * kSpacing / 65536.0 / 64.0;
    for (int i = 0; i < 256; i += 51)
        for (int j = 0; j < 256; j += 32) {
            const double expected = scale * (2.0 - 2.0 * std::cos(2.0 * M_PI * (j - 128) / 256.0));
            QVERIFY2(std::fabs(pair.nps[i][j] - expected) < 1e-12 * scale,
                     qPrintable(QString("[%1][%2] %3, expected %4")
                                    .arg(i)
                                    .arg(j)
                                    .arg(pair.nps[i][j])
                                    .arg(expected)));
        }
}

// The copy of the ROI that the running mean reads cannot be had while the
// helpers work on the estimate: they finish, and the run fails with nothing
// appended and nothing held.
void TestNps::meanOutOfMemoryFailsTheRunCleanly()
{
    Nps* result = load(flatField(1));
    QVERIFY(result);
    QStringList resl{"kept"};
    failingAllocation = std::size_t(kSize) * kSize * sizeof(double);
    const bool measured = result->measure(&resl);
    failingAllocation = 0;
    QVERIFY(!measured);
    QCOMPARE(resl, QStringList{"kept"});
    QVERIFY(!result->pixels);
    QVERIFY(!result->nps);
}

QTEST_GUILESS_MAIN(TestNps)
#include "tst_nps.moc"
