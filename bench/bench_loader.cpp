// Loading and validating a study with the study loader, each figure beside
// its floor from the same run, on studies of real size (2457 x 1996, noisy
// 16-bit words):
// - 25 projections, one 78-frame file, 78 single-plane files: against a
//   plain read of the same bytes (page cache warm, as for the loader);
// - 25 projections in JPEG-LS lossless and in RLE: against the decoder's own
//   time for the same frames (one thread, files already in memory);
// - the peak resident memory of an opened 78-plane study beside its pixel
//   bytes (counters "peak_over_pixels", "held_over_pixels").
// The ratio of each load to its floor is its counter "ratio" in the load's
// row (the floor is measured once before the load's repetitions).
//
// Run: bench_loader (the files are written once into a temporary directory
// under TOVASI_BENCH_DIR, default /tmp; about 2.2 GB).

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Allocator.h"
#include "DicomFixture.h"
#include "DicomLoadThread.h"

namespace {

const int kRows = 1996;
const int kColumns = 2457;

// Runs the loader in the calling thread, as its own thread would.
class InlineLoader : public DicomLoadThread {
public:
    using DicomLoadThread::DicomLoadThread;
    void runHere() { run(); }
};

// Detector-like noise: a flat field of about 2000 with +-512 of noise.
quint16 noise(int frame, int row, int column)
{
    quint32 x =
        quint32(frame) * 0x9E3779B9u ^ quint32(row) * 0x85EBCA6Bu ^ quint32(column) * 0xC2B2AE35u;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return quint16(1488 + (x & 1023));
}

struct Study {
    QStringList paths;
    qint64 bytes = 0;   // file bytes
    qint64 pixels = 0;  // pixel bytes once loaded
    int frames = 0;
};

struct Studies {
    QTemporaryDir dir;
    Study projections, multiFrame, planes, jpegLs, rle;

    explicit Studies(const QString& base) : dir(base + "/tovasi-bench-XXXXXX")
    {
        fixture::DicomRecipe recipe;
        recipe.rows = kRows;
        recipe.columns = kColumns;
        recipe.spacing(0.085);
        const qint64 frameBytes = qint64(kRows) * kColumns * 2;
        auto add = [&](Study& study, const QString& name, int frame0, int frames,
                       fixture::Syntax syntax) {
            recipe.frames = frames;
            recipe.syntax = syntax;
            recipe.pixel = [frame0](int f, int r, int c) { return noise(frame0 + f, r, c); };
            const QString path = dir.filePath(name);
            QString error;
            if (!fixture::write(recipe, path, &error))
                std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
            study.paths << path;
            study.bytes += QFile(path).size();
            study.pixels += frameBytes * frames;
            study.frames += frames;
        };
        for (int k = 0; k < 25; ++k) {
            add(projections, QString("p%1.dcm").arg(k), k, 1, fixture::Syntax::ExplicitLittle);
            add(jpegLs, QString("ls%1.dcm").arg(k), k, 1, fixture::Syntax::JpegLsLossless);
            add(rle, QString("rle%1.dcm").arg(k), k, 1, fixture::Syntax::Rle);
        }
        add(multiFrame, "planes.dcm", 0, 78, fixture::Syntax::ExplicitLittle);
        for (int k = 0; k < 78; ++k)
            add(planes, QString("plane%1.dcm").arg(k), k, 1, fixture::Syntax::ExplicitLittle);
    }
};

Studies& studies()
{
    static Studies instance(qEnvironmentVariableIsSet("TOVASI_BENCH_DIR")
                                ? qEnvironmentVariable("TOVASI_BENCH_DIR")
                                : QString("/tmp"));
    return instance;
}

void setUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    configureAllocator();  // as the program does first
    OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
    fixture::registerCodecs();
}

// Loads and validates the study; hands it to `keep` or frees it. Returns
// the frames loaded.
int loadStudy(QStringList& paths, std::vector<std::unique_ptr<DcmFileFormat>>* keep = nullptr)
{
    int frames = 0;
    InlineLoader loader(&paths, false);
    QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                     [&](DcmFileFormat** dcms, int* fs, double* ss, int, int, int count) {
                         for (int k = 0; k < count; ++k) {
                             frames += fs[k];
                             if (keep)
                                 keep->emplace_back(dcms[k]);
                             else
                                 delete dcms[k];
                         }
                         delete[] dcms;
                         delete[] fs;
                         delete[] ss;
                     });
    loader.runHere();
    return frames;
}

// Plain read: every byte of every file once, in blocks of 1 MiB.
double plainReadMs(const QStringList& paths, qint64 bytes)
{
    std::vector<char> buffer(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    qint64 total = 0;
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return -1;
        qint64 got;
        while ((got = file.read(buffer.data(), qint64(buffer.size()))) > 0) total += got;
    }
    benchmark::DoNotOptimize(buffer.data());
    if (total != bytes) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The decoder alone: the files read into memory first (not timed), then
// their frames decompressed one file after the other.
double decodeMs(const QStringList& paths)
{
    std::vector<std::unique_ptr<DcmFileFormat>> files;
    for (const QString& path : paths) {
        files.emplace_back(new DcmFileFormat);
        files.back()->loadFile(path.toLocal8Bit().constData());
        files.back()->loadAllDataIntoMemory();
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& file : files)
        if (file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
            return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Floor: median of 5 runs of `measure`.
template <typename F>
double floorMs(F measure)
{
    std::vector<double> runs;
    for (int k = 0; k < 5; ++k) runs.push_back(measure());
    return median(runs);
}

void loadBench(benchmark::State& state, Study& study, double floor)
{
    std::vector<double> runs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int frames = loadStudy(study.paths);
        runs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (frames != study.frames) state.SkipWithError("the study did not load");
    }
    const double load = median(runs);
    state.counters["load_ms"] = load;
    state.counters["floor_ms"] = floor;
    state.counters["ratio"] = floor > 0 ? load / floor : 0.0;
    state.SetBytesProcessed(state.iterations() * study.bytes);
}

void BM_Projections(benchmark::State& state)
{
    setUp();
    Study& s = studies().projections;
    loadBench(state, s, floorMs([&] { return plainReadMs(s.paths, s.bytes); }));
}

void BM_MultiFrameFile(benchmark::State& state)
{
    setUp();
    Study& s = studies().multiFrame;
    loadBench(state, s, floorMs([&] { return plainReadMs(s.paths, s.bytes); }));
}

void BM_PlaneFiles(benchmark::State& state)
{
    setUp();
    Study& s = studies().planes;
    loadBench(state, s, floorMs([&] { return plainReadMs(s.paths, s.bytes); }));
}

void BM_ProjectionsJpegLs(benchmark::State& state)
{
    setUp();
    Study& s = studies().jpegLs;
    loadBench(state, s, floorMs([&] { return decodeMs(s.paths); }));
}

void BM_ProjectionsRle(benchmark::State& state)
{
    setUp();
    Study& s = studies().rle;
    loadBench(state, s, floorMs([&] { return decodeMs(s.paths); }));
}

long statusKb(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
    std::fclose(f);
    return value;
}

// In a child process of its own, so that the peak belongs to this load
// alone: resident memory at its peak during the load of the 78-plane file
// and while the study is held, above what the process had before.
void BM_MultiFrameMemory(benchmark::State& state)
{
    setUp();
    Study& s = studies().multiFrame;
    for (auto _ : state) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            FILE* reset = std::fopen("/proc/self/clear_refs", "w");  // peak := current
            if (reset) {
                std::fputs("5", reset);
                std::fclose(reset);
            }
            long figures[3] = {statusKb("VmRSS:"), 0, 0};
            std::vector<std::unique_ptr<DcmFileFormat>> held;
            loadStudy(s.paths, &held);
            figures[1] = statusKb("VmHWM:");
            figures[2] = statusKb("VmRSS:");
            ssize_t written = write(pipeFds[1], figures, sizeof figures);
            _exit(written == sizeof figures && !held.empty() ? 0 : 1);
        }
        close(pipeFds[1]);
        long figures[3] = {0, 0, 0};
        const bool got = read(pipeFds[0], figures, sizeof figures) == sizeof figures;
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!got || status != 0) {
            state.SkipWithError("the child did not load the study");
            return;
        }
        const double pixelMb = double(s.pixels) / (1024.0 * 1024.0);
        state.counters["pixel_MB"] = pixelMb;
        state.counters["peak_MB"] = double(figures[1] - figures[0]) / 1024.0;
        state.counters["held_MB"] = double(figures[2] - figures[0]) / 1024.0;
        state.counters["peak_over_pixels"] = double(figures[1] - figures[0]) / 1024.0 / pixelMb;
        state.counters["held_over_pixels"] = double(figures[2] - figures[0]) / 1024.0 / pixelMb;
    }
}

}  // namespace

BENCHMARK(BM_Projections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_MultiFrameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_PlaneFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_ProjectionsJpegLs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ProjectionsRle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MultiFrameMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
