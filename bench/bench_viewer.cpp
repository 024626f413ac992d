// The viewer's per-event costs on a 2457 x 1996 (rows x columns) 16-bit
// noisy frame, offscreen, each including the repaint it causes: a frame
// step, a zoom step and a window drag, at the zoom fitted to a 1920 x 1040
// screen and at the highest zoom; and the first pixel read-out after
// opening a 78-plane study. Every study is loaded as the program loads it
// (loadStudyFile, through fixture::load): all of it in memory. Every
// per-event figure stands beside the floor measured in the same run: one
// pass of the frame's words through a 64K-entry lookup table into bytes
// (counters floor_ms and ratio).
//
// Files go to $TOVASI_BENCH_DIR (default /tmp/tovasi-bench), removed at the
// end. The allocator is set up as the program sets it up;
// TOVASI_BENCH_DEFAULT_MALLOC=1 leaves glibc's defaults, for comparison.
//
// Run: bench_viewer (medians of the repetitions are reported).

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSize>

#include <dcmtk/dcmdata/dcfilefo.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "Allocator.h"
#include "DicomAccess.h"
#include "DicomFixture.h"
#include "DicomViewer.h"

namespace {

const int benchRows = 2457;
const int benchColumns = 1996;

QString benchDir()
{
    const QByteArray dir = qgetenv("TOVASI_BENCH_DIR");
    return dir.isEmpty() ? QStringLiteral("/tmp/tovasi-bench") : QString::fromLocal8Bit(dir);
}

// A noisy 14-bit frame: a ramp with hashed noise.
quint16 noisy(int frame, int row, int column)
{
    quint32 h = quint32(row) * 2654435761u ^ quint32(column) * 40503u ^ quint32(frame) * 97u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return quint16(2000 + (row + column) / 2 + frame * 3 + (h >> 20) % 400);
}

QString studyFile(int frames)
{
    const QString path = benchDir() + QStringLiteral("/study%1.dcm").arg(frames);
    if (QFile::exists(path)) return path;
    QDir().mkpath(benchDir());
    fixture::DicomRecipe recipe;
    recipe.rows = benchRows;
    recipe.columns = benchColumns;
    recipe.frames = frames;
    recipe.spacing(0.085);
    recipe.pixel = noisy;
    if (!fixture::write(recipe, path)) qFatal("fixture not written");
    return path;
}

// A viewer over one file of two frames, fitted to a 1920 x 1040 screen,
// zoomed in `zoomIns` times.
// A viewer fitted to a 1920 x 1040 screen, whatever the machine's.
class ScreenViewer : public DicomViewer {
public:
    using DicomViewer::DicomViewer;

protected:
    QRect availableArea() const override { return QRect(0, 0, 1920, 1040); }
};

struct Study {
    DicomViewer* viewer = nullptr;

    explicit Study(int zoomIns)
    {
        DcmFileFormat* file = fixture::load(studyFile(2));
        if (!file) qFatal("fixture not loaded");
        auto** dcms = new DcmFileFormat* [1] { file };
        viewer =
            new ScreenViewer(dcms, new int[1]{2}, new double[1]{0.085}, benchRows, benchColumns, 1);
        viewer->resize(1900, 1000);
        viewer->show();
        viewer->resetView();
        for (int i = 0; i < zoomIns; ++i) viewer->zoom(true);
        // The window must be on screen for repaints to paint.
        QApplication::processEvents();
        paint();
    }
    ~Study()
    {
        viewer->close();
        delete viewer;
    }
    void paint() { viewer->viewport()->repaint(); }
};

// Median of a few lookup-table passes over one frame, in ms.
double floorMs()
{
    const size_t n = size_t(benchRows) * benchColumns;
    std::vector<quint16> pixels(n);
    for (int r = 0; r < benchRows; ++r)
        for (int c = 0; c < benchColumns; ++c)
            pixels[size_t(r) * benchColumns + c] = noisy(0, r, c);
    std::vector<std::uint8_t> lut(65536);
    for (size_t v = 0; v < lut.size(); ++v) lut[v] = std::uint8_t(std::min<size_t>(255, v / 16));
    std::vector<std::uint8_t> out(n);
    std::vector<double> times;
    for (int k = 0; k < 7; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < n; ++i) out[i] = lut[pixels[i]];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs `step` per iteration and reports the mean time per event beside the floor.
template <class Step>
void measure(benchmark::State& state, Study& study, Step step)
{
    const double floor = floorMs();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        step();
        study.paint();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        double(state.iterations());
    state.counters["floor_ms"] = floor;
    state.counters["ratio"] = ms / floor;
}

// range(0): zoom steps in from the fitted 41%: 0, or 8 for the highest zoom (244%).
void BM_FrameStep(benchmark::State& state)
{
    Study study(int(state.range(0)));
    bool back = false;  // the study starts on its second frame
    measure(state, study, [&] {
        back = !back;
        study.viewer->stepFrame(back);
    });
}

// Alternates one step in and one step out (at the highest zoom: out, in).
void BM_ZoomStep(benchmark::State& state)
{
    Study study(int(state.range(0)));
    bool in = state.range(0) == 0;
    measure(state, study, [&] {
        study.viewer->zoom(in);
        in = !in;
    });
}

void BM_WindowDrag(benchmark::State& state)
{
    Study study(int(state.range(0)));
    int dx = 1;
    measure(state, study, [&] {
        dx = -dx;
        study.viewer->adjustWindow(dx, 0);
    });
}

void BM_LookupFloor(benchmark::State& state)
{
    for (auto _ : state) state.SetIterationTime(floorMs() / 1000);
}

long residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> f = statm.readAll().split(' ');
    return f.size() > 1 ? f[1].toLong() * 4096 / (1024 * 1024) : -1;
}

// The first read-out after opening a 78-plane study (765 MB of pixel data,
// held in memory as loaded): one word, whatever the study's size; rss_mb is
// how much the process grew by it.
void BM_FirstReadOut78(benchmark::State& state)
{
    const QString path = studyFile(78);
    long grown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DcmFileFormat* file = fixture::load(path);
        if (!file) qFatal("fixture not loaded");
        auto** dcms = new DcmFileFormat* [1] { file };
        auto* viewer = new ScreenViewer(dcms, new int[1]{78}, new double[1]{0.085}, benchRows,
                                        benchColumns, 1);
        viewer->show();
        viewer->resetView();
        const long before = residentMb();
        state.ResumeTiming();
        benchmark::DoNotOptimize(viewer->rawPixelValue(100, 200));
        state.PauseTiming();
        grown = residentMb() - before;
        viewer->close();
        delete viewer;
        state.ResumeTiming();
    }
    state.counters["rss_mb"] = double(grown);
}

void perEvent(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"zoomIns"});
    for (int zoomIns : {0, 8}) b->Args({zoomIns});
    b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_FrameStep)->Apply(perEvent);
BENCHMARK(BM_ZoomStep)->Apply(perEvent);
BENCHMARK(BM_WindowDrag)->Apply(perEvent);
BENCHMARK(BM_LookupFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstReadOut78)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("TOVASI_BENCH_DEFAULT_MALLOC") != "1") configureAllocator();  // as main does
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QDir(benchDir()).removeRecursively();
    return 0;
}
