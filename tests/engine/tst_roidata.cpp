/*
 * Tests RoiData, the pixel matrix of an inclusive ROI rectangle, and the measurement dispatch
 * built on it. The first tests drive RoiData directly: construction, transpose and flips, mean,
 * variance and maximum, linearization under each model, releasing, the 64-bit inside-image check,
 * and runGuarded's rule that a failing or throwing step leaves no lines and no matrix. The later
 * tests go through runMeasurement on the studies that Studies writes. Studies::make must succeed
 * before target() or run() is used, since both hand out its file pointers and frame-count fields.
 * Those tests check that every kind refuses rectangles whose size overflows int, that memory
 * running out in a forked, address-limited child only ever fails cleanly, and that a one-frame
 * kind measures the frame on screen.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "AddressSpace.h"
#include "DicomFixture.h"
#include "ForkAlone.h"
#include "Matrix.h"
#include "Measurement.h"
#include "MeasurementRun.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "RoiData.h"
#include "SlantedTarget.h"

namespace {

// A matrix for the rectangle with value 10 * row + column at [row][column].
RoiData numbered(QRect roi)
{
    // The image is 100 x 100, and pixels stay null until a matrix is allocated.
    RoiData data(100, 100, roi);
    // Rows first: height then width; for example [2][4] holds 24.
    data.pixels = allocMatrix(roi.height(), roi.width());
    for (int r = 0; r < roi.height(); ++r)
        for (int j = 0; j < roi.width(); ++j) data.pixels[r][j] = 10 * r + j;
    return data;
}

// Small studies on which every kind succeeds with its usual ROI: an edge,
// a line, a 1152 x 1152 noise frame, two flat fields of different levels
// and a stack of 25 planes peaked at plane 12.
struct Studies {
    // Holds the edge and line files written to disk; the other studies are built in memory.
    QTemporaryDir dir;
    // Owns every file passed through keep(), so each one is freed with this Studies.
    std::vector<std::unique_ptr<DcmFileFormat>> owned;
    DcmFileFormat* edge = nullptr;
    DcmFileFormat* line = nullptr;
    DcmFileFormat* noise = nullptr;
    DcmFileFormat* flats[2] = {};
    DcmFileFormat* planes = nullptr;
    // One frame per flat file; LoadedStudy takes the address, so the array must outlive the study.
    int framesOfFlats[2] = {1, 1};
    // Shared as the frame count of every single-file study that target() hands out.
    int framesOfOne = 1;
    int framesOfPlanes = 25;
    // The one-file studies point at the first entry; the flats study uses both.
    double spacings[2] = {0.1, 0.1};  // mm, every file's

    // Takes ownership even of a null pointer and returns it unchanged, so callers can test the
    // result.
    DcmFileFormat* keep(DcmFileFormat* file)
    {
        owned.emplace_back(file);
        return file;
    }

    // Returns false when any study failed to build, and then no pointer here may be used.
    bool make()
    {
        fixture::SlantedTarget edgeTarget;
        edgeTarget.rows = 270;
        edgeTarget.columns = 520;
        edgeTarget.centreX = 260.3;
        edgeTarget.centreY = 135.0;
        edge = keep(fixture::writeTarget(edgeTarget, fixture::TargetKind::Edge, false,
                                         dir.filePath("edge.dcm")));
        fixture::SlantedTarget lineTarget;
        lineTarget.rows = 520;
        lineTarget.columns = 270;
        lineTarget.sigma = 0.05;
        lineTarget.centreX = 135.3;
        lineTarget.centreY = 260.0;
        lineTarget.high = 4000.0;
        line = keep(fixture::writeTarget(lineTarget, fixture::TargetKind::Line, false,
                                         dir.filePath("line.dcm")));

        fixture::DicomRecipe recipe;
        recipe.rows = 1152;
        recipe.columns = 1152;
        recipe.spacing(0.1);
        // Adds a deterministic ripple of 0 to 40 to 1500, so every pixel lies in 1500 to 1540.
        recipe.pixel = [](int, int r, int c) { return quint16(1500 + (r * 7 + c * 13) % 41); };
        noise = keep(fixture::build(recipe));
        for (int k = 0; k < 2; ++k) {
            fixture::DicomRecipe flat;
            flat.rows = 200;
            flat.columns = 200;
            flat.spacing(0.1);
            flat.pixel = [k](int, int r, int c) {
                // Flat k sits at 1000 (k = 0) or 2000 (k = 1), plus a ripple of 0 to 16.
                return quint16(1000 * (k + 1) + (r * 7 + c * 13) % 17);
            };
            flats[k] = keep(fixture::build(flat));
        }
        fixture::DicomRecipe stack;
        stack.rows = 4;
        stack.columns = 4;
        stack.frames = framesOfPlanes;
        stack.spacing(0.1);
        stack.pixel = [](int f, int, int) {
            // Integer division peaks the stack at plane 12: f = 12 gives 4000, f = 11 or 13 gives
            // 2500, and f = 0 gives 1000 + 3000/145 = 1020.
            return quint16(1000 + 3000 / (1 + (f - 12) * (f - 12)));
        };
        planes = keep(fixture::build(stack));
        // All six studies must exist; keep() stores failed builds as null.
        return edge && line && noise && flats[0] && flats[1] && planes;
    }

    // The study that a kind runs on, its file and the kind's usual ROI.
    struct Target {
        LoadedStudy study;
        int file = 0;
        QRect roi;
    };
    Target target(Measurement kind)
    {
        // Builds a one-file study around the address of a member pointer, so the study stays valid
        // only as long as this Studies.
        auto one = [this](DcmFileFormat** file, int rows, int columns) {
            return LoadedStudy{file, &framesOfOne, spacings, rows, columns, 1};
        };
        // Both flat files of 200 x 200, each with one frame.
        const LoadedStudy twoFlats{flats, framesOfFlats, spacings, 200, 200, 2};
        switch (kind) {
            case LIN:
            case REP:
                // A 20 x 20 square at rows and columns 90 to 109 of the first flat.
                return {twoFlats, 0, QRect(90, 90, 20, 20)};
            case MTF_H:
            case MTF_V:
                return {one(&edge, 270, 520), 0, QRect(10, 10, 500, 250)};
            case NPS:
                return {one(&noise, 1152, 1152), 0, QRect(0, 0, 1152, 1152)};
            case SNR:
                // The second flat, at rows 150 to 169 and columns 90 to 109.
                return {twoFlats, 1, QRect(90, 150, 20, 20)};
            case LDA:
                return {twoFlats, 0, QRect(90, 90, 20, 20)};
            case MXY_H:
            case MXY_V:
                return {one(&line, 520, 270), 0, QRect(10, 10, 250, 500)};
            case ZRE:
                return {LoadedStudy{&planes, &framesOfPlanes, spacings, 4, 4, 1}, 0,
                        QRect(1, 1, 2, 2)};
            case NONE:
                break;
        }
        // NONE and any value outside the enum give an empty Target.
        return {};
    }

    // One run of the kind (with linear model `model` for LIN) on its study
    // through the program's dispatch, over *given, or over the kind's usual
    // ROI when given is null.
    bool run(int kind, int model, const QRect* given, QStringList* resl)
    {
        // Recomputed on each call, so a run never reuses a previous call's study.
        const Target t = target(Measurement(kind));
        MeasurementInput input;
        input.file = t.file;
        input.roi = given ? *given : t.roi;
        input.model = model;
        QList<double> doses;
        // Two doses, as many as the flats study has files.
        if (kind == LIN) doses = {100, 200};
        // Points at a local, so it is valid only for the runMeasurement call below.
        input.doses = &doses;
        // A linearization replaces the model; the later kinds map through the usual one.
        const fixture::MeasurementStateGuard state;
        return runMeasurement(Measurement(kind), t.study, input, resl);
    }
};

// Every kind, LIN once per model: {kind, model}.
const int kRuns[][2] = {{LIN, 0}, {LIN, 1}, {LIN, 2}, {MTF_H, 0}, {NPS, 0},
                        {SNR, 0}, {REP, 0}, {LDA, 0}, {MXY_H, 0}, {ZRE, 0}};

}  // namespace

class TestRoiData : public QObject {
    Q_OBJECT

private slots:
    void runGuardedFailsCleanly_data();
    void runGuardedFailsCleanly();
    void constructorTakesTheInclusiveRectangle();
    void transposeSwapsTheExtents();
    void flipsMirrorAndComeBackWhenRepeated();
    void statistics();
    void varianceOfOneValueIsNaN();
    void linearizeInvertsEachModel_data();
    void linearizeInvertsEachModel();
    void releasePixelsTwiceDoesNothingMore();
    void insideImageInSixtyFourBits_data();
    void insideImageInSixtyFourBits();
    void extremeRectanglesAreRefusedByEveryKind_data();
    void extremeRectanglesAreRefusedByEveryKind();
    void memoryRunningOutFailsEveryKindCleanly();
    void oneFrameKindsMeasureTheFrameShown_data();
    void oneFrameKindsMeasureTheFrameShown();
};

namespace {
// How the steps of a guarded run end.
enum class StepsEnd { True, False, BadAlloc, OtherException, NonException };
}  // namespace
// Needed before StepsEnd can be a QTest data column.
Q_DECLARE_METATYPE(StepsEnd)

void TestRoiData::runGuardedFailsCleanly_data()
{
    QTest::addColumn<StepsEnd>("end");
    QTest::addColumn<bool>("appends");  // two lines before the end
    QTest::addColumn<bool>("matrix");   // a ROI matrix is held
    QTest::addColumn<bool>("block");    // false: resl is null
    QTest::addColumn<QStringList>("before");

    // Lines already in the block before the run, which a failure must leave as they were.
    const QStringList held{"SDNR;;", "kVp;mAs;"};
    QTest::newRow("true keeps the appended lines")
        << StepsEnd::True << true << false << true << held;
    QTest::newRow("true without a block") << StepsEnd::True << false << false << false << held;
    // Steps append only once their work has succeeded and release their own
    // matrix before a false, so this row holds neither; the false is passed on.
    QTest::newRow("false leaves the held lines")
        << StepsEnd::False << false << false << true << held;
    QTest::newRow("bad_alloc after appending, matrix held")
        << StepsEnd::BadAlloc << true << true << true << held;
    QTest::newRow("bad_alloc after appending to an empty block")
        << StepsEnd::BadAlloc << true << false << true << QStringList();
    QTest::newRow("bad_alloc before appending, matrix held")
        << StepsEnd::BadAlloc << false << true << true << held;
    QTest::newRow("bad_alloc without a block, matrix held")
        << StepsEnd::BadAlloc << false << true << false << held;
    QTest::newRow("runtime_error after appending, no matrix")
        << StepsEnd::OtherException << true << false << true << held;
    QTest::newRow("runtime_error after appending, matrix held")
        << StepsEnd::OtherException << true << true << true << held;
    QTest::newRow("int thrown after appending, matrix held")
        << StepsEnd::NonException << true << true << true << held;
    // A thrown int is not a std::exception, so runGuarded must catch it too.
    QTest::newRow("int thrown without a block, no matrix")
        << StepsEnd::NonException << false << false << false << held;
}

// Whatever the steps throw is the run's ordinary failure: false, none of
// their lines left behind and the matrix released.
void TestRoiData::runGuardedFailsCleanly()
{
    QFETCH(StepsEnd, end);
    QFETCH(bool, appends);
    QFETCH(bool, matrix);
    QFETCH(bool, block);
    QFETCH(QStringList, before);
    // The two lines a step adds when its row appends.
    const QStringList appended{"PV(F);SD(F);", "1500;12.5;"};

    // QRect(0, 0, 4, 3) is 4 wide and 3 high, so a held matrix is 3 x 4.
    RoiData data = matrix ? numbered(QRect(0, 0, 4, 3)) : RoiData(100, 100, QRect(0, 0, 4, 3));
    QStringList lines = before;
    // A null block makes runGuarded work with no lines at all.
    QStringList* resl = block ? &lines : nullptr;
    const bool ok = data.runGuarded(resl, [&]() -> bool {
        if (appends && resl) resl->append(appended);
        switch (end) {
            case StepsEnd::True:
                return true;
            case StepsEnd::False:
                return false;
            case StepsEnd::BadAlloc:
                throw std::bad_alloc();
            case StepsEnd::OtherException:
                throw std::runtime_error("step failed");
            case StepsEnd::NonException:
                throw 42;
        }
        // Reached for none of the listed enumerators; it keeps every path of the lambda returning.
        return true;
    });
    // Read before releasePixels, which would clear it anyway.
    const bool released = !data.pixels;
    // Frees any matrix a successful run left; after a failure the call finds nothing, as
    // releasePixelsTwiceDoesNothingMore allows.
    data.releasePixels();

    QCOMPARE(ok, end == StepsEnd::True);
    if (ok) {
        // Success keeps the block exactly as the steps left it.
        QCOMPARE(lines, appends ? before + appended : before);
    } else {
        // Even rows that appended before throwing must show the block as it was before the run.
        QCOMPARE(lines, before);
        QVERIFY(released);
    }
}

void TestRoiData::constructorTakesTheInclusiveRectangle()
{
    // Corners (10, 20) and (14, 22) are stored as given, inclusive; 40 and 50 are the image
    // extents, not the ROI's.
    const RoiData data(40, 50, QRect(QPoint(10, 20), QPoint(14, 22)));
    QCOMPARE(data.rows, 40);
    QCOMPARE(data.columns, 50);
    QCOMPARE(data.left, 10);
    QCOMPARE(data.top, 20);
    QCOMPARE(data.right, 14);
    QCOMPARE(data.bottom, 22);
    QVERIFY(!data.pixels);
}

void TestRoiData::transposeSwapsTheExtents()
{
    RoiData data = numbered(QRect(QPoint(10, 20), QPoint(14, 22)));  // 3 rows of 5
    // Left and top stay put; right becomes 10 + 3 - 1 = 12 and bottom 20 + 5 - 1 = 24, and [i][j]
    // takes the old [j][i].
    data.transpose();
    QCOMPARE(data.left, 10);
    QCOMPARE(data.top, 20);
    QCOMPARE(data.right, 12);
    QCOMPARE(data.bottom, 24);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j) QCOMPARE(data.pixels[i][j], 10.0 * j + i);
    QCOMPARE(data.pixels[4][2], 24.0);  // the old [2][4]
    data.releasePixels();
}

void TestRoiData::flipsMirrorAndComeBackWhenRepeated()
{
    // Rows hold 0 to 3, 10 to 13 and 20 to 23.
    RoiData data = numbered(QRect(QPoint(0, 0), QPoint(3, 2)));  // 3 rows of 4
    // Columns mirror: [0][0] gets the old [0][3] = 3, and [2][3] gets the old [2][0] = 20.
    data.flipHorizontal();
    QCOMPARE(data.pixels[0][0], 3.0);
    QCOMPARE(data.pixels[2][3], 20.0);
    data.flipHorizontal();
    // Rows mirror: [0][0] gets the old [2][0] = 20, and [2][3] gets the old [0][3] = 3.
    data.flipVertical();
    QCOMPARE(data.pixels[0][0], 20.0);
    QCOMPARE(data.pixels[2][3], 3.0);
    data.flipVertical();
    // Each flip done twice restores every value.
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j) QCOMPARE(data.pixels[r][j], 10.0 * r + j);
    // Flips move pixels only; the rectangle's corners stay the same.
    QCOMPARE(data.right, 3);
    QCOMPARE(data.bottom, 2);
    data.releasePixels();
}

void TestRoiData::statistics()
{
    RoiData data(10, 10, QRect(QPoint(2, 3), QPoint(3, 4)));
    data.pixels = allocMatrix(2, 2);
    data.pixels[0][0] = 1;
    data.pixels[0][1] = 2;
    data.pixels[1][0] = 3;
    data.pixels[1][1] = 4;
    QCOMPARE(data.mean(), 2.5);
    // Squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5 over n - 1 = 3 give 5/3.
    QCOMPARE(data.variance(), 5.0 / 3.0);
    // formatNumber prints 5/3 with six significant digits.
    QCOMPARE(formatNumber(data.variance()), QString("1.66667"));
    QCOMPARE(data.maximum(), 4.0);
    data.releasePixels();
}

void TestRoiData::varianceOfOneValueIsNaN()
{
    RoiData data(10, 10, QRect(5, 5, 1, 1));
    data.pixels = allocMatrix(1, 1);
    data.pixels[0][0] = 7;
    QCOMPARE(data.mean(), 7.0);
    // n - 1 is 0, so the variance is 0/0.
    QVERIFY(std::isnan(data.variance()));
    data.releasePixels();
}

void TestRoiData::linearizeInvertsEachModel_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<double>("c0");
    QTest::addColumn<double>("c1");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("dose");

    // c0 = 1 and c1 = 0 make the linear inverse the identity.
    QTest::newRow("initial model leaves values") << 0 << 1.0 << 0.0 << 1234.5 << 1234.5;
    // (30 - 10) / 2 = 10.
    QTest::newRow("linear") << 0 << 2.0 << 10.0 << 30.0 << 10.0;
    // The numbers fit exp((value - c1) / c0): exp(0) = 1.
    QTest::newRow("logarithmic") << 1 << 1.0 << 0.0 << 0.0 << 1.0;
    // exp(1000) exceeds the double range.
    QTest::newRow("logarithmic overflows to inf")
        << 1 << 1.0 << 0.0 << 1000.0 << std::numeric_limits<double>::infinity();
    // The numbers fit (value / c0)^(1 / c1): (8 / 2)^2 = 16.
    QTest::newRow("power") << 2 << 2.0 << 0.5 << 8.0 << 16.0;
    // (-8 / 2)^(1/3) is a non-integer power of a negative base, which gives NaN.
    QTest::newRow("power of a negative value") << 2 << 2.0 << 3.0 << -8.0 << double(NAN);
    // Model 3 matches none of 0 to 2, and the value passes through unchanged.
    QTest::newRow("unknown model leaves values") << 3 << 2.0 << 10.0 << 30.0 << 30.0;
}

void TestRoiData::linearizeInvertsEachModel()
{
    QFETCH(int, model);
    QFETCH(double, c0);
    QFETCH(double, c1);
    QFETCH(double, value);
    QFETCH(double, dose);
    // Created before setLinearModel, so the model change falls within this guard's lifetime.
    const fixture::MeasurementStateGuard state;
    setLinearModel(model, c0, c1);
    RoiData data(10, 10, QRect(0, 0, 2, 1));
    data.pixels = allocMatrix(1, 2);
    data.pixels[0][0] = value;
    data.pixels[0][1] = value;
    data.linearize();
    for (int j = 0; j < 2; ++j) {
        // NaN never compares equal, so NaN rows are checked with isnan.
        if (std::isnan(dose))
            QVERIFY(std::isnan(data.pixels[0][j]));
        else
            QCOMPARE(data.pixels[0][j], dose);
    }
    data.releasePixels();
}

void TestRoiData::releasePixelsTwiceDoesNothingMore()
{
    // A RoiData that never held a matrix can be released.
    RoiData empty(10, 10, QRect(0, 0, 3, 3));
    empty.releasePixels();
    QVERIFY(!empty.pixels);

    RoiData data = numbered(QRect(0, 0, 3, 2));
    data.releasePixels();
    QVERIFY(!data.pixels);
    // A second release after a real one must leave pixels null.
    data.releasePixels();
    QVERIFY(!data.pixels);
}

void TestRoiData::insideImageInSixtyFourBits_data()
{
    // 64-bit corners, so rectangles beyond the int range can be tested without overflow.
    QTest::addColumn<qint64>("left");
    QTest::addColumn<qint64>("top");
    QTest::addColumn<qint64>("right");
    QTest::addColumn<qint64>("bottom");
    QTest::addColumn<bool>("inside");
    // The image is 50 rows by 100 columns, so column 99 and row 49 are the last inside.
    QTest::newRow("whole image") << qint64(0) << qint64(0) << qint64(99) << qint64(49) << true;
    QTest::newRow("one pixel at the far corner")
        << qint64(99) << qint64(49) << qint64(99) << qint64(49) << true;
    QTest::newRow("one column past")
        << qint64(0) << qint64(0) << qint64(100) << qint64(49) << false;
    QTest::newRow("one row past") << qint64(0) << qint64(0) << qint64(99) << qint64(50) << false;
    QTest::newRow("left of the image")
        << qint64(-1) << qint64(0) << qint64(5) << qint64(5) << false;
    // Right 4 is left of left 5, so the rectangle holds no pixel.
    QTest::newRow("empty") << qint64(5) << qint64(5) << qint64(4) << qint64(5) << false;
    // A 64-bit width of 2^32 columns, far outside the image.
    QTest::newRow("INT_MIN to INT_MAX")
        << qint64(INT_MIN) << qint64(INT_MIN) << qint64(INT_MAX) << qint64(INT_MAX) << false;
}

void TestRoiData::insideImageInSixtyFourBits()
{
    QFETCH(qint64, left);
    QFETCH(qint64, top);
    QFETCH(qint64, right);
    QFETCH(qint64, bottom);
    QFETCH(bool, inside);
    // Arguments are the four corners, then the image's rows and columns.
    QCOMPARE(RoiData::insideImage(left, top, right, bottom, 50, 100), inside);
}

void TestRoiData::extremeRectanglesAreRefusedByEveryKind_data()
{
    QTest::addColumn<QRect>("roi");
    // QRect computes width as right - left + 1, which overflows int for most rows below.
    const QPoint min(INT_MIN, INT_MIN);
    const QPoint max(INT_MAX, INT_MAX);
    QTest::newRow("INT_MIN to INT_MAX") << QRect(min, max);
    // Reversed corners give a negative size.
    QTest::newRow("INT_MAX to INT_MIN") << QRect(max, min);
    QTest::newRow("0 to INT_MAX") << QRect(QPoint(0, 0), max);
    QTest::newRow("INT_MIN to 0") << QRect(min, QPoint(0, 0));
    QTest::newRow("wide from INT_MIN") << QRect(QPoint(INT_MIN, 10), QPoint(INT_MAX, 20));
    QTest::newRow("tall from INT_MIN") << QRect(QPoint(10, INT_MIN), QPoint(20, INT_MAX));
    // A 1 x 1 rectangle, but far outside every study.
    QTest::newRow("at INT_MAX") << QRect(max, max);
    QTest::newRow("origin back to INT_MIN") << QRect(QPoint(0, 0), min);
    // Sets right to INT_MAX - 1 and bottom to INT_MAX - 1.
    QTest::newRow("INT_MAX size from the origin") << QRect(0, 0, INT_MAX, INT_MAX);
}

// Corners that overflow a width or height in int: every kind refuses them
// without reading and leaves the block alone.
void TestRoiData::extremeRectanglesAreRefusedByEveryKind()
{
    QFETCH(QRect, roi);
    const fixture::MeasurementStateGuard state(";");
    Studies studies;
    QVERIFY(studies.make());
    // Each run passes this row's ROI in place of the kind's usual one.
    for (const auto& run : kRuns) {
        // A marker line showing whether a run touched the block.
        QStringList resl{"kept"};
        QVERIFY2(!studies.run(run[0], run[1], &roi, &resl),
                 qPrintable(QString("kind %1").arg(run[0])));
        QCOMPARE(resl, QStringList{"kept"});
    }
}

// Under a tightening address-space limit every kind, in a child process,
// either gives its whole block or fails with the block untouched: an
// allocation that fails never ends the program.
void TestRoiData::memoryRunningOutFailsEveryKindCleanly()
{
    // The sanitizer's own memory mappings do not fit under the limit set below.
    if (fixture::underAddressSanitizer())
        QSKIP("AddressSanitizer cannot run under an address-space limit");
    const fixture::MeasurementStateGuard state(";");
    Studies studies;
    QVERIFY(studies.make());
    for (const auto& run : kRuns) {
        QStringList usual;
        // The unlimited block is the reference that every limited run must reproduce.
        QVERIFY2(studies.run(run[0], run[1], nullptr, &usual),
                 qPrintable(QString("kind %1 fails without a limit").arg(run[0])));

        // Flushes stdio buffers so that output buffered before the fork is not written again by
        // the child.
        std::fflush(nullptr);
        const pid_t child = fixture::forkAlone();
        QVERIFY(child >= 0);
        if (child == 0) {
            // No new mapping from here on; the heap's room is then filled
            // with ballast, given back a little more before every run.
            alarm(60);
            std::vector<void*> ballast;
            // Reserved before the limit, so push_back below never needs to grow the vector.
            ballast.reserve(1 << 22);
            rlimit unlimited{};
            getrlimit(RLIMIT_AS, &unlimited);
            rlimit tight = unlimited;
            // Caps the address space at what is mapped now, as read by the fixture.
            tight.rlim_cur = rlim_t(fixture::mappedBytes());
            setrlimit(RLIMIT_AS, &tight);
            // Fills the heap with ever smaller blocks, so the smaller holes left by larger sizes
            // are used up too; a size stops at its first failed malloc or when the vector is full.
            for (std::size_t size : {65536, 4096, 1024, 256, 64}) {
                while (ballast.size() < ballast.capacity()) {
                    void* p = std::malloc(size);
                    if (!p) break;
                    ballast.push_back(p);
                }
            }
            int failures = 0;
            bool ok = false;
            // Frees 1, then 2, 4, 8 blocks before each attempt, until a run succeeds or no ballast
            // is left.
            for (std::size_t step = 1; !ok && !ballast.empty(); step *= 2) {
                for (std::size_t k = 0; k < step && !ballast.empty(); ++k) {
                    std::free(ballast.back());
                    ballast.pop_back();
                }
                QStringList resl{"kept"};
                ok = studies.run(run[0], run[1], nullptr, &resl);
                // Exit 3: a run that succeeded must append exactly the unlimited block after the
                // marker.
                if (ok && resl.mid(1) != usual) _exit(3);
                // Exit 4: a run that failed must leave the block holding only the marker.
                if (!ok && resl != QStringList{"kept"}) _exit(4);
                if (!ok) ++failures;
            }
            for (void* p : ballast) std::free(p);
            setrlimit(RLIMIT_AS, &unlimited);
            QStringList resl;
            // Exit 6: with the limit lifted, a full run must still give the usual block, so the
            // failures left no state behind.
            if (!studies.run(run[0], run[1], nullptr, &resl) || resl != usual) _exit(6);
            // Exit 5: if no run ever failed, the limit never tested anything; _exit also skips the
            // child's teardown of the test framework.
            _exit(failures > 0 ? 0 : 5);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // A signal, such as the alarm or an abort, fails the kind.
        QVERIFY2(WIFEXITED(status),
                 qPrintable(QString("kind %1 ended by signal %2")
                                .arg(run[0])
                                .arg(WIFSIGNALED(status) ? WTERMSIG(status) : 0)));
        // Any non-zero code names the check that failed in the child.
        QVERIFY2(WEXITSTATUS(status) == 0, qPrintable(QString("kind %1 (model %2): child status %3")
                                                          .arg(run[0])
                                                          .arg(run[1])
                                                          .arg(WEXITSTATUS(status))));
    }
}

void TestRoiData::oneFrameKindsMeasureTheFrameShown_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("edge MTF") << int(MTF_H);
    QTest::newRow("NPS") << int(NPS);
    QTest::newRow("SDNR") << int(SNR);
    QTest::newRow("local dense area") << int(LDA);
    QTest::newRow("in-plane MTF") << int(MXY_H);
}

// A kind of one frame measures the frame on screen with its file's pixel
// spacing: frame 1 of a volume that is the second file of its study gives
// the block of that frame alone, not that of the file's first frame. Frames
// 0 and 2 and the first file hold other pixels, the first file at another
// spacing.
void TestRoiData::oneFrameKindsMeasureTheFrameShown()
{
    QFETCH(int, kind);
    const fixture::MeasurementStateGuard state(";");
    Studies studies;
    QVERIFY(studies.make());
    // Each kind's usual study, file and ROI.
    const Studies::Target t = studies.target(Measurement(kind));
    const int rows = t.study.rows;
    const int columns = t.study.columns;
    const Uint16* shown = nullptr;
    unsigned long count = 0;
    // The target file's pixels, in 16 bits, used as the frame on screen.
    QVERIFY(t.study.dcms[t.file]
                ->getDataset()
                ->findAndGetUint16Array(DCM_PixelData, shown, &count)
                .good());
    // One frame of rows x columns values, so every index in frameValues stays in range.
    QCOMPARE(count, static_cast<unsigned long>(rows) * static_cast<unsigned long>(columns));
    // Frame `other` of a file: the shown pixels, or (other >= 0) those plus a
    // ripple of their own.
    auto frameValues = [&](int other) {
        QVector<quint16> values(static_cast<int>(count));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const int at = r * columns + c;
                values[at] =
                    other < 0 ? shown[at] : quint16(shown[at] + (r * 31 + c * 17 + other * 7) % 29);
            }
        return values;
    };
    auto file = [&](const QList<int>& frames, double spacing) {
        fixture::DicomRecipe recipe;
        recipe.rows = rows;
        recipe.columns = columns;
        recipe.frames = frames.size();
        recipe.spacing(spacing);
        for (int other : frames) recipe.values += frameValues(other);
        return studies.keep(fixture::build(recipe));
    };
    // The shown frame alone, at 0.1 mm, gives the reference block.
    DcmFileFormat* alone[] = {file({-1}, 0.1)};
    // The first file holds a rippled frame at 0.2 mm; the second file has the shown frame as its
    // middle one of three, at 0.1 mm.
    DcmFileFormat* study[] = {file({3}, 0.2), file({0, -1, 2}, 0.1)};
    QVERIFY(alone[0] && study[0] && study[1]);
    int framesAlone[] = {1};
    double spacingAlone[] = {0.1};
    int frames[] = {1, 3};
    // The second file's 0.1 mm matches the reference, while the first file's 0.2 mm must not be
    // used.
    double spacings[] = {0.2, 0.1};
    auto measure = [&](const LoadedStudy& loaded, int f, int k, QStringList* resl) {
        MeasurementInput input;
        input.file = f;
        input.frame = k;
        input.roi = t.roi;
        return runMeasurement(Measurement(kind), loaded, input, resl);
    };
    QStringList want;
    QVERIFY(measure(LoadedStudy{alone, framesAlone, spacingAlone, rows, columns, 1}, 0, 0, &want));
    const LoadedStudy volume{study, frames, spacings, rows, columns, 2};
    QStringList got;
    // File 1, frame 1 must give exactly the reference block.
    QVERIFY(measure(volume, 1, 1, &got));
    QCOMPARE(got, want);
    // The other frames would show a fault: their blocks differ.
    for (int k : {0, 2}) {
        QStringList other;
        // A run on the wrong frame may fail, but if it succeeds its block must differ.
        QVERIFY2(!measure(volume, 1, k, &other) || other != want,
                 qPrintable(QString("frame %1").arg(k)));
    }
}

QTEST_GUILESS_MAIN(TestRoiData)
#include "tst_roidata.moc"
