// Loading and validating a study with the study loader, against a plain
// read of the same bytes: 25 uncompressed 2000 x 2400 16-bit files, and
// one file of 41 frames of 1000 x 1200.
//
// Run: bench_loader (the files are written once into a temporary directory;
// the plain read sees them from the page cache as the loader does).

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/oflog/oflog.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "DicomFixture.h"
#include "DicomLoadThread.h"

namespace {

// Runs the loader in the calling thread, as its own thread would.
class InlineLoader : public DicomLoadThread {
public:
    using DicomLoadThread::DicomLoadThread;
    void runHere() { run(); }
};

struct Studies {
    QTemporaryDir dir;
    QStringList projections;  // 25 files of 2400 rows x 2000 columns
    QStringList multiFrame;   // one file of 41 frames of 1200 rows x 1000 columns
    qint64 projectionBytes = 0;
    qint64 multiFrameBytes = 0;

    Studies()
    {
        fixture::DicomSpec spec;
        spec.rows = 2400;
        spec.columns = 2000;
        spec.pixel = [](int frame, int row, int column) {
            return quint16((row * 7 + column * 3 + frame * 11) % 4096);
        };
        spec.spacing(0.085);
        for (int k = 0; k < 25; ++k) {
            projections << dir.filePath(QString("p%1.dcm").arg(k));
            if (!fixture::write(spec, projections.last()))
                std::fprintf(stderr, "cannot write %s\n", qPrintable(projections.last()));
            projectionBytes += QFile(projections.last()).size();
        }
        spec.rows = 1200;
        spec.columns = 1000;
        spec.frames = 41;
        multiFrame << dir.filePath("planes.dcm");
        if (!fixture::write(spec, multiFrame.last()))
            std::fprintf(stderr, "cannot write %s\n", qPrintable(multiFrame.last()));
        multiFrameBytes = QFile(multiFrame.last()).size();
    }
};

Studies& studies()
{
    static Studies instance;
    return instance;
}

// Loads and validates paths; the study is freed again. Returns its frames.
int loadStudy(QStringList& paths)
{
    int frames = 0;
    InlineLoader loader(&paths, false);
    QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                     [&frames](DcmFileFormat** dcms, int* fs, double* ss, int, int, int count) {
                         for (int k = 0; k < count; ++k) {
                             frames += fs[k];
                             delete dcms[k];
                         }
                         delete[] dcms;
                         delete[] fs;
                         delete[] ss;
                     });
    loader.runHere();
    return frames;
}

// The floor: every byte of every file read once, in blocks of 1 MiB.
qint64 plainRead(const QStringList& paths, std::vector<char>& buffer)
{
    buffer.resize(1 << 20);
    qint64 total = 0;
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return -1;
        qint64 got;
        while ((got = file.read(buffer.data(), qint64(buffer.size()))) > 0) total += got;
    }
    return total;
}

void loadBench(benchmark::State& state, QStringList& paths, qint64 bytes, int expectedFrames)
{
    OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
    for (auto _ : state) {
        const int frames = loadStudy(paths);
        if (frames != expectedFrames) state.SkipWithError("the study did not load");
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void readBench(benchmark::State& state, const QStringList& paths, qint64 bytes)
{
    std::vector<char> buffer;
    for (auto _ : state) {
        const qint64 total = plainRead(paths, buffer);
        if (total != bytes) state.SkipWithError("plain read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_LoadProjections(benchmark::State& state)
{
    Studies& s = studies();
    loadBench(state, s.projections, s.projectionBytes, 25);
}

void BM_PlainReadProjections(benchmark::State& state)
{
    Studies& s = studies();
    readBench(state, s.projections, s.projectionBytes);
}

void BM_LoadMultiFrame(benchmark::State& state)
{
    Studies& s = studies();
    loadBench(state, s.multiFrame, s.multiFrameBytes, 41);
}

void BM_PlainReadMultiFrame(benchmark::State& state)
{
    Studies& s = studies();
    readBench(state, s.multiFrame, s.multiFrameBytes);
}

}  // namespace

BENCHMARK(BM_LoadProjections)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadProjections)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadMultiFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadMultiFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
