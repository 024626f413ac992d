// The viewer's per-event costs on a 2400 x 2000 frame (rows x columns),
// offscreen: one frame step (loadFrame and refresh), with the pixel data
// still in the file and once it is in memory, and one window-drag
// refresh, against the floor of one pass over the frame's pixels through
// a lookup table into 8 bits.
//
// Run: bench_viewer (medians of 10 repetitions are reported).

#include <QApplication>
#include <QSize>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcfilefo.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "DicomAccess.h"
#include "DicomFixture.h"
#include "DicomViewer.h"

namespace {

const int benchRows = 2400;
const int benchColumns = 2000;

quint16 pattern(int frame, int row, int column)
{
    return quint16((row * 7 + column * 3 + frame * 11) % 4096);
}

// A viewer over one file of two frames, fitted to a 1920 x 1040 screen.
struct Study {
    QTemporaryDir dir;
    DicomViewer* viewer = nullptr;

    Study()
    {
        fixture::DicomSpec spec;
        spec.rows = benchRows;
        spec.columns = benchColumns;
        spec.frames = 2;
        spec.spacing(0.1);
        spec.pixel = pattern;
        DcmFileFormat* file = fixture::writeAndLoad(spec, dir.filePath("study.dcm"));
        if (!file) qFatal("fixture not written");
        auto** dcms = new DcmFileFormat* [1] { file };
        viewer =
            new DicomViewer(dcms, new int[1]{2}, new double[1]{0.1}, benchRows, benchColumns, 1);
        viewer->setAvailableArea(QSize(1920, 1040));
        viewer->show();
        viewer->resetView();
    }
    ~Study()
    {
        viewer->close();
        delete viewer;
    }
};

// The file's pixel data stays on disk until something reads it whole, so
// each step reads its frame from the file.
void BM_FrameStep(benchmark::State& state)
{
    Study study;
    bool back = false;  // the study starts on its second frame
    for (auto _ : state) {
        back = !back;
        study.viewer->stepFrame(back);
    }
}

// After the first pixel read-out the file's pixel data is held in memory.
void BM_FrameStepAfterReadOut(benchmark::State& state)
{
    Study study;
    study.viewer->rawPixelValue(0, 0);
    bool back = false;
    for (auto _ : state) {
        back = !back;
        study.viewer->stepFrame(back);
    }
}

void BM_WindowDragRefresh(benchmark::State& state)
{
    Study study;
    int dx = 1;
    for (auto _ : state) {
        dx = -dx;
        study.viewer->adjustWindow(dx, 0);
    }
}

void BM_LookupFloor(benchmark::State& state)
{
    const size_t n = size_t(benchRows) * benchColumns;
    std::vector<quint16> pixels(n);
    for (int r = 0; r < benchRows; ++r)
        for (int c = 0; c < benchColumns; ++c)
            pixels[size_t(r) * benchColumns + c] = pattern(0, r, c);
    std::vector<std::uint8_t> lut(65536);
    for (size_t v = 0; v < lut.size(); ++v) lut[v] = std::uint8_t(std::min<size_t>(255, v / 16));
    std::vector<std::uint8_t> out(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) out[i] = lut[pixels[i]];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_FrameStep)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameStepAfterReadOut)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WindowDragRefresh)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LookupFloor)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
