// Run times and peak memory of the measurements on studies of realistic size,
// made once per benchmark before its timing starts. peak_MB is the process's
// peak resident size (ru_maxrss) while the benchmark ran, base_MB the resident
// size just before it, study included, and own_MB the difference: what the
// measurement itself needs.

#include <QCoreApplication>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Allocator.h"
#include "DicomFixture.h"
#include "Linearity.h"
#include "LocalDenseArea.h"
#include "MeasurementState.h"
#include "Nps.h"
#include "Reproducibility.h"
#include "Sdnr.h"
#include "ZResolution.h"

namespace {

constexpr double kSpacing = 0.1;  // mm
constexpr int kProjectionRows = 2400;
constexpr int kProjectionColumns = 2000;
constexpr int kPlaneRows = 1200;
constexpr int kPlaneColumns = 1000;

double residentMb()
{
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Hands freed heap back and lowers the peak resident size to the current
// one, so that the next reading of ru_maxrss is the peak of what runs in
// between.
void resetPeak()
{
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double peakMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Cheap, deterministic noise for the studies that only need plausible values.
struct XorShift {
    quint32 state;
    quint32 next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// The loaded files of one study, pixel data in memory as the viewer holds it.
struct Study {
    QTemporaryDir dir;
    std::vector<std::unique_ptr<DcmFileFormat>> files;
    std::vector<DcmFileFormat*> dcms;
    std::vector<int> framesPerFile;
    int rows = 0;
    int columns = 0;

    bool add(const fixture::DicomRecipe& recipe)
    {
        const QString path = dir.filePath(QString("f%1.dcm").arg(files.size()));
        DcmFileFormat* file = fixture::writeAndLoad(recipe, path);
        if (!file) return false;
        file->loadAllDataIntoMemory();
        files.emplace_back(file);
        dcms.push_back(file);
        framesPerFile.push_back(recipe.frames);
        rows = recipe.rows;
        columns = recipe.columns;
        return true;
    }
    int fileCount() const { return int(dcms.size()); }
};

// One study at a time: a benchmark's study is made on its first call and
// replaced when the next benchmark asks for another.
Study* study(const char* name, const std::function<bool(Study&)>& make)
{
    static std::unique_ptr<Study> current;
    static std::string currentName;
    if (current && currentName == name) return current.get();
    current.reset();
    current.reset(new Study);
    currentName = name;
    if (!make(*current)) {
        current.reset();
        currentName.clear();
        return nullptr;
    }
    return current.get();
}

fixture::DicomRecipe frameRecipe(int rows, int columns, int frames)
{
    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = columns;
    recipe.frames = frames;
    recipe.spacing(kSpacing);
    recipe.set(DCM_KVP, "28");
    recipe.set(DCM_ExposureInmAs, "50");
    return recipe;
}

// A projection of the given mean level with mild noise.
bool addProjection(Study& s, int frames, double level, quint32 seed)
{
    fixture::DicomRecipe recipe = frameRecipe(kProjectionRows, kProjectionColumns, frames);
    auto rng = std::make_shared<XorShift>(XorShift{seed});
    recipe.pixel = [rng, level](int, int, int) { return quint16(level + rng->next() % 41 - 20); };
    return s.add(recipe);
}

QRect centred(int rows, int columns, int size)
{
    return QRect((columns - size) / 2, (rows - size) / 2, size, size);
}

// Planes whose central disc brightens towards plane 20 of 41.
quint16 planeValue(XorShift& rng, int plane, int row, int column)
{
    const int dr = row - kPlaneRows / 2;
    const int dc = column - kPlaneColumns / 2;
    const double contrast =
        dr * dr + dc * dc < 30 * 30 ? 400.0 / (1 + 0.05 * (plane - 20) * (plane - 20)) : 0;
    return quint16(1000 + contrast + rng.next() % 21);
}

void reportMemory(benchmark::State& state, double base)
{
    const double peak = peakMb();
    state.counters["peak_MB"] = peak;
    state.counters["base_MB"] = base;
    state.counters["own_MB"] = peak > base ? peak - base : 0.0;
}

template <typename Run>
void measureLoop(benchmark::State& state, Run run)
{
    resetPeak();
    const double base = residentMb();
    for (auto _ : state) {
        QStringList resl;
        if (!run(&resl)) {
            state.SkipWithError("measurement failed");
            return;
        }
        benchmark::DoNotOptimize(resl);
    }
    reportMemory(state, base);
}

// The floor of the spectrum: 64 bare 256 x 256 real-to-complex transforms
// on one thread, one plan made with FFTW_ESTIMATE and executed 64 times.
class FloorTransforms {
public:
    FloorTransforms()
        : in(static_cast<double*>(fftw_malloc(sizeof(double) * kN * kN))),
          out(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * kN * (kN / 2 + 1)))),
          plan(fftw_plan_dft_r2c_2d(kN, kN, in, out, FFTW_ESTIMATE))
    {
        // The transform's cost does not depend on the values.
        for (int i = 0; i < kN * kN; ++i) in[i] = i % 17;
    }
    ~FloorTransforms()
    {
        fftw_destroy_plan(plan);
        fftw_free(out);
        fftw_free(in);
    }
    FloorTransforms(const FloorTransforms&) = delete;
    FloorTransforms& operator=(const FloorTransforms&) = delete;

    void run()
    {
        for (int a = 0; a < 64; ++a) {
            fftw_execute(plan);
            benchmark::DoNotOptimize(out[0][0]);
        }
    }

private:
    static constexpr int kN = 256;
    double* in;
    fftw_complex* out;
    fftw_plan plan;
};

// The median time of the floor over `runs` runs: what the spectrum cannot beat.
double npsFloorMs(int runs)
{
    FloorTransforms floor;
    std::vector<double> times;
    for (int k = 0; k < runs; ++k) {
        const auto start = std::chrono::steady_clock::now();
        floor.run();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The spectrum of a 1152 x 1152 ROI. Beside it, from the same run: the
// median of its iterations (nps_ms), the floor measured right after them
// (floor_ms) and their ratio.
void BM_Nps(benchmark::State& state)
{
    Study* s = study("nps", [](Study& s) {
        fixture::DicomRecipe recipe = frameRecipe(kProjectionRows, kProjectionColumns, 1);
        auto rng = std::make_shared<std::mt19937>(1);
        auto noise = std::make_shared<std::normal_distribution<double>>(0.0, 20.0);
        recipe.pixel = [rng, noise](int, int r, int c) {
            return quint16(std::lround(1500 + 0.02 * r + 0.05 * c + (*noise)(*rng)));
        };
        return s.add(recipe);
    });
    if (!s) return state.SkipWithError("study not made");
    const QRect roi = centred(s->rows, s->columns, 1152);
    std::vector<double> times;
    measureLoop(state, [&](QStringList* resl) {
        const auto start = std::chrono::steady_clock::now();
        Nps nps(s->dcms[0], 0, kSpacing, s->rows, s->columns, roi);
        const bool ok = nps.measure(resl);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        return ok;
    });
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double floor = npsFloorMs(15);
    state.counters["nps_ms"] = median;
    state.counters["floor_ms"] = floor;
    state.counters["ratio"] = median / floor;
}

// The floor alone.
void BM_NpsFloor(benchmark::State& state)
{
    FloorTransforms floor;
    resetPeak();
    const double base = residentMb();
    for (auto _ : state) floor.run();
    reportMemory(state, base);
}

// The same 64 transforms with a plan made for each, as the spectrum's
// transform routine must.
void BM_NpsFloorPlanned(benchmark::State& state)
{
    const int n = 256;
    double* in = static_cast<double*>(fftw_malloc(sizeof(double) * n * n));
    fftw_complex* out =
        static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n * (n / 2 + 1)));
    for (int i = 0; i < n * n; ++i) in[i] = i % 17;
    for (auto _ : state) {
        for (int a = 0; a < 64; ++a) {
            fftw_plan plan = fftw_plan_dft_r2c_2d(n, n, in, out, FFTW_ESTIMATE);
            fftw_execute(plan);
            fftw_destroy_plan(plan);
            benchmark::DoNotOptimize(out[0][0]);
        }
    }
    fftw_free(out);
    fftw_free(in);
}

bool makePlanes(Study& s, bool multiFrame)
{
    auto rng = std::make_shared<XorShift>(XorShift{7});
    if (multiFrame) {
        fixture::DicomRecipe recipe = frameRecipe(kPlaneRows, kPlaneColumns, 41);
        recipe.pixel = [rng](int f, int r, int c) { return planeValue(*rng, f, r, c); };
        return s.add(recipe);
    }
    for (int plane = 0; plane < 41; ++plane) {
        fixture::DicomRecipe recipe = frameRecipe(kPlaneRows, kPlaneColumns, 1);
        recipe.pixel = [rng, plane](int, int r, int c) { return planeValue(*rng, plane, r, c); };
        if (!s.add(recipe)) return false;
    }
    return true;
}

void zResolution(benchmark::State& state, Study* s)
{
    if (!s) return state.SkipWithError("study not made");
    const QRect roi = centred(s->rows, s->columns, 100);
    measureLoop(state, [&](QStringList* resl) {
        ZResolution z(s->dcms.data(), s->framesPerFile.data(), s->fileCount(), s->rows, s->columns,
                      roi);
        return z.measure(resl);
    });
}

void BM_ZResolutionMultiFrame(benchmark::State& state)
{
    zResolution(state, study("planes in one file", [](Study& s) { return makePlanes(s, true); }));
}

void BM_ZResolutionFiles(benchmark::State& state)
{
    zResolution(state, study("planes in 41 files", [](Study& s) { return makePlanes(s, false); }));
}

void BM_Linearity(benchmark::State& state)
{
    static const QList<double> doses{25, 50, 100, 200, 400};
    Study* s = study("linearization", [](Study& s) {
        for (int i = 0; i < doses.size(); ++i)
            if (!addProjection(s, 1, 100 + 2.5 * doses[i], 11 + i)) return false;
        return true;
    });
    if (!s) return state.SkipWithError("study not made");
    const QRect roi = centred(s->rows, s->columns, 50);
    measureLoop(state, [&](QStringList* resl) {
        Linearity lin(s->dcms.data(), s->fileCount(), s->rows, s->columns, roi);
        QList<double> d = doses;
        const bool ok = lin.measure(&d, 0, resl);
        resetLinearModel();
        return ok;
    });
}

void BM_Reproducibility(benchmark::State& state)
{
    Study* s = study("reproducibility", [](Study& s) { return addProjection(s, 25, 1200, 5); });
    if (!s) return state.SkipWithError("study not made");
    const QRect roi = centred(s->rows, s->columns, 50);
    measureLoop(state, [&](QStringList* resl) {
        Reproducibility rep(s->dcms.data(), s->framesPerFile.data(), s->fileCount(), s->rows,
                            s->columns, roi);
        return rep.measure(resl);
    });
}

Study* singleProjection()
{
    return study("one projection", [](Study& s) { return addProjection(s, 1, 1200, 9); });
}

void BM_Sdnr(benchmark::State& state)
{
    Study* s = singleProjection();
    if (!s) return state.SkipWithError("study not made");
    const QRect roi = centred(s->rows, s->columns, 50);
    measureLoop(state, [&](QStringList* resl) {
        Sdnr sdnr(s->dcms[0], 0, kSpacing, s->rows, s->columns, roi);
        return sdnr.measure(resl);
    });
}

void BM_LocalDenseArea(benchmark::State& state)
{
    Study* s = singleProjection();
    if (!s) return state.SkipWithError("study not made");
    const QRect roi = centred(s->rows, s->columns, 50);
    measureLoop(state, [&](QStringList* resl) {
        LocalDenseArea lda(s->dcms[0], 0, s->rows, s->columns, roi);
        return lda.measure(resl);
    });
}

}  // namespace

BENCHMARK(BM_NpsFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NpsFloorPlanned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZResolutionMultiFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZResolutionFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Linearity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reproducibility)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sdnr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalDenseArea)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    configureAllocator();  // as the program does first
    QCoreApplication app(argc, argv);
    listSeparator = ";";
    fixture::registerCodecs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
