// Edge MTF and in-plane MTF on fixture frames of a realistic detector size.
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "DicomFixture.h"
#include "MeasurementState.h"
#include "MtfEdge.h"
#include "MtfInPlane.h"
#include "SlantedTarget.h"

namespace {

const int frameRows = 2400;
const int frameColumns = 2000;
const double spacing = 0.1;

// Both frames, written and loaded once: a 3 degree edge and a 3 degree
// line, each through the frame's centre.
struct Frames {
    // Leaves the process if either frame could not be made, so the benchmarks never receive a null
    // file.
    Frames()
    {
        fixture::SlantedTarget t;
        t.rows = frameRows;
        t.columns = frameColumns;
        t.spacing = spacing;
        t.angleDegrees = 3.0;
        // Puts the centre 0.3 pixel off a pixel column, at x = 1000.3.
        t.centreX = frameColumns / 2 + 0.3;
        t.centreY = frameRows / 2;
        t.sigma = 0.06;
        edge.reset(
            fixture::writeTarget(t, fixture::TargetKind::Edge, false, dir.filePath("edge.dcm")));
        // Fields set after the edge is written apply to the line alone; rows, columns, spacing,
        // angle and centre carry over.
        t.sigma = 0.05;
        t.high = 4000.0;
        line.reset(
            fixture::writeTarget(t, fixture::TargetKind::Line, false, dir.filePath("line.dcm")));
        if (!edge || !line) {
            std::fprintf(stderr, "could not make the fixture frames\n");
            std::exit(1);
        }
    }

    // Declared before both files, so it exists when the constructor builds paths in it and is
    // removed only after both files are destroyed.
    QTemporaryDir dir;
    std::unique_ptr<DcmFileFormat> edge;
    std::unique_ptr<DcmFileFormat> line;
};

Frames& frames()
{
    // Built on the first call, which each benchmark makes before its timed loop, so writing the
    // frames is never timed.
    static Frames f;
    return f;
}

void reportPeakMemory(benchmark::State& state)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The peak covers the whole process so far, fixture frames and any earlier benchmark included.
    state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;  // ru_maxrss in kB
}

template <class Measurement>
void runMeasurement(benchmark::State& state, DcmFileFormat* file, QRect roi)
{
    listSeparator = ";";
    for (auto _ : state) {
        // Constructed in every iteration, so setup cost is timed along with the measurement of
        // frame 0.
        Measurement m(file, 0, spacing, frameRows, frameColumns, roi);
        QStringList block;
        if (!m.measure(&block)) {
            state.SkipWithError("measurement failed");
            break;
        }
        benchmark::DoNotOptimize(block);
    }
    reportPeakMemory(state);
}

void BM_EdgeMtf500x250(benchmark::State& state)
{
    // QRect takes x, y, width, height: 750, 1075, 500, 250, centred on the frame centre (1000,
    // 1200).
    runMeasurement<MtfEdge>(state, frames().edge.get(),
                            QRect(frameColumns / 2 - 250, frameRows / 2 - 125, 500, 250));
}

void BM_InPlaneMtf250x500(benchmark::State& state)
{
    // Here 875, 950, 250 wide and 500 high, the same centre.
    runMeasurement<MtfInPlane>(state, frames().line.get(),
                               QRect(frameColumns / 2 - 125, frameRows / 2 - 250, 250, 500));
}

}  // namespace

BENCHMARK(BM_EdgeMtf500x250)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InPlaneMtf250x500)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
