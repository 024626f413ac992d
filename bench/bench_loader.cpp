// Opening a study as the user waits for it: the first open in a fresh
// process, on studies of real size (2457 x 1996, noisy 16-bit words), each
// figure beside its floor from the same run:
// - 25 projections, one 78-frame file, the 78 planes as 78 files: against
//   the fresh-memory floor, the same bytes read into new memory (2 MiB pages
//   asked for) by one thread per core;
// - the 78-frame file in JPEG-LS lossless and in RLE, and 25 projections in
//   each: opened on every core and on one core (the ratio one_core_ms /
//   open_ms is the speed-up);
// - peak and held resident memory of each open beside its pixel bytes, what
//   stays resident once the study is freed as the viewer frees it
//   (freed_held_MB), and the longest time the progress bar stands still
//   (still_ms).
// Every open and every floor runs in a child process of its own (this
// program started again), so that no allocator or page cache state of an
// earlier run helps it; rounds of floor and open alternate, and medians are
// reported. The page cache is warm, as for a study opened a second time.
//
// Run: bench_loader (the files are written once into TOVASI_BENCH_DIR,
// default /tmp, under tovasi-open-bench/; about 3.4 GB; delete it by hand).

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/oflog/oflog.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Allocator.h"
#include "DicomAccess.h"
#include "DicomFixture.h"
#include "DicomLoadThread.h"
#include "StudyFile.h"

namespace {

const int kRows = 1996;
const int kColumns = 2457;
const int kRounds = 5;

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
    const char* name;
    QStringList paths;
    qint64 pixels = 0;  // pixel bytes once loaded
    int frames = 0;
};

QString benchDir()
{
    const QString base = qEnvironmentVariableIsSet("TOVASI_BENCH_DIR")
                             ? qEnvironmentVariable("TOVASI_BENCH_DIR")
                             : QStringLiteral("/tmp");
    return base + QStringLiteral("/tovasi-open-bench");
}

// Writes `frames` frames from frame0 on into path unless a complete file is
// there from an earlier run (a file is renamed into place once written).
void addFile(Study& study, const QString& name, int frame0, int frames, fixture::Syntax syntax)
{
    const QString path = benchDir() + QLatin1Char('/') + name;
    if (!QFileInfo::exists(path)) {
        fixture::DicomRecipe recipe;
        recipe.rows = kRows;
        recipe.columns = kColumns;
        recipe.spacing(0.085);
        recipe.frames = frames;
        recipe.syntax = syntax;
        recipe.pixel = [frame0](int f, int r, int c) { return noise(frame0 + f, r, c); };
        QString error;
        if (!fixture::write(recipe, path + QStringLiteral(".part"), &error) ||
            !QFile::rename(path + QStringLiteral(".part"), path))
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
    }
    study.paths << path;
    study.pixels += qint64(kRows) * kColumns * 2 * frames;
    study.frames += frames;
}

std::vector<Study>& studies()
{
    static std::vector<Study> all = [] {
        QDir().mkpath(benchDir());
        fixture::registerCodecs();
        std::vector<Study> s(7);
        s[0].name = "projections";
        s[1].name = "volume";
        s[2].name = "planes";
        s[3].name = "volume JPEG-LS";
        s[4].name = "volume RLE";
        s[5].name = "projections JPEG-LS";
        s[6].name = "projections RLE";
        for (int k = 0; k < 25; ++k) {
            addFile(s[0], QString("p%1.dcm").arg(k), k, 1, fixture::Syntax::ExplicitLittle);
            addFile(s[5], QString("ls%1.dcm").arg(k), k, 1, fixture::Syntax::JpegLsLossless);
            addFile(s[6], QString("rle%1.dcm").arg(k), k, 1, fixture::Syntax::Rle);
        }
        addFile(s[1], "volume.dcm", 0, 78, fixture::Syntax::ExplicitLittle);
        for (int k = 0; k < 78; ++k)
            addFile(s[2], QString("plane%1.dcm").arg(k), k, 1, fixture::Syntax::ExplicitLittle);
        addFile(s[3], "volume-ls.dcm", 0, 78, fixture::Syntax::JpegLsLossless);
        addFile(s[4], "volume-rle.dcm", 0, 78, fixture::Syntax::Rle);
        return s;
    }();
    return all;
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

long minorFaults()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// ---- Child processes: one open or one floor, the figures on stdout ----

// The program's first open: allocator set up as main does, decoders
// registered and the data dictionary read as the main window does, then
// the load as its thread runs it, up to the hand-over.
int childOpen(const QStringList& paths)
{
    configureAllocator();
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    fixture::registerCodecs();
    loadDataDictionary();
    if (FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {  // peak := current
        std::fputs("5", reset);
        std::fclose(reset);
    }
    const long rss0 = statusKb("VmRSS:");
    const long faults0 = minorFaults();
    QStringList list = paths;
    int frames = 0;
    DcmFileFormat** held = nullptr;
    int* heldFrames = nullptr;
    double* heldSpacings = nullptr;
    int count = 0;
    const auto start = std::chrono::steady_clock::now();
    // The longest time the progress bar stands still: between the start, each
    // progress signal and the hand-over.
    auto last = start;
    double still = 0;
    auto moved = [&] {
        const auto now = std::chrono::steady_clock::now();
        still = std::max(still, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    };
    {
        InlineLoader loader(&list, false);
        QObject::connect(&loader, &DicomLoadThread::setProgressSignal, [&](int) { moved(); });
        QObject::connect(&loader, &DicomLoadThread::resetProgressSignal,
                         [&](bool, int) { moved(); });
        QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                         [&](DcmFileFormat** dcms, int* fs, double* ss, int, int, int p) {
                             held = dcms;
                             heldFrames = fs;
                             heldSpacings = ss;
                             count = p;
                             for (int k = 0; k < p; ++k) frames += fs[k];
                         });
        loader.runHere();
    }
    moved();
    const double ms = msSince(start);
    const long faults = minorFaults() - faults0;
    const long peak = statusKb("VmHWM:") - rss0;
    const long resident = statusKb("VmRSS:") - rss0;
    // As the viewer lets go of a study.
    freeStudy(held, heldFrames, heldSpacings, count);
    releaseKeptBlocks();
    const long freedHeld = statusKb("VmRSS:") - rss0;
    std::printf("%.3f %ld %ld %ld %d %.3f %ld\n", ms, faults, peak, resident, frames, still,
                freedHeld);
    std::fflush(stdout);
    return 0;
}

// The same bytes into new memory: one anonymous mapping for all files,
// 2 MiB aligned and advised for huge pages before its first touch, filled
// with pread by one thread per core, each taking its share of every file.
int childFloor(const QStringList& paths)
{
    std::vector<int> fds;
    std::vector<size_t> sizes;
    size_t total = 0;
    for (const QString& path : paths) {
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        fds.push_back(fd);
        sizes.push_back(size_t(QFileInfo(path).size()));
        total += sizes.back();
    }
    const size_t huge = size_t(2) << 20;
    const auto start = std::chrono::steady_clock::now();
    const size_t mapped = (total + 2 * huge - 1) / huge * huge;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return 1;
    char* base =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + huge - 1) & ~(huge - 1));
    madvise(base, total, MADV_HUGEPAGE);
    const int threads = std::max(1, int(std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            size_t offset = 0;
            for (size_t f = 0; f < fds.size(); ++f) {
                const size_t share = (sizes[f] + threads - 1) / threads;
                const size_t begin = std::min(sizes[f], share * size_t(t));
                const size_t end = std::min(sizes[f], begin + share);
                for (size_t at = begin; at < end;) {
                    const ssize_t got = pread(fds[f], base + offset + at, end - at, off_t(at));
                    if (got <= 0) break;
                    at += size_t(got);
                }
                offset += sizes[f];
            }
        });
    }
    for (std::thread& worker : pool) worker.join();
    const double ms = msSince(start);
    benchmark::DoNotOptimize(base);
    std::printf("%.3f\n", ms);
    munmap(raw, mapped);
    for (int fd : fds) ::close(fd);
    return 0;
}

// ---- The parent: children started and their figures gathered ----

// Starts this program again with the arguments; its output, or empty when
// it failed. With oneCore the child runs on CPU 0 alone.
std::string runChild(const std::vector<std::string>& args, bool oneCore)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (oneCore) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        std::vector<char*> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(self, argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

std::vector<std::string> childArgs(const char* mode, const Study& study)
{
    std::vector<std::string> args{mode};
    for (const QString& path : study.paths) args.push_back(path.toStdString());
    return args;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct OpenFigures {
    double ms = 0, faults = 0, peakMb = 0, heldMb = 0, stillMs = 0, freedHeldMb = 0;
    int frames = 0;
};

bool parseOpen(const std::string& line, OpenFigures& f)
{
    long faults = 0, peak = 0, held = 0, freedHeld = 0;
    if (std::sscanf(line.c_str(), "%lf %ld %ld %ld %d %lf %ld", &f.ms, &faults, &peak, &held,
                    &f.frames, &f.stillMs, &freedHeld) != 7)
        return false;
    f.faults = double(faults);
    f.peakMb = peak / 1024.0;
    f.heldMb = held / 1024.0;
    f.freedHeldMb = freedHeld / 1024.0;
    return true;
}

// Rounds of floor then open; medians of each figure.
void BM_FirstOpen(benchmark::State& state, int index)
{
    const Study& study = studies()[size_t(index)];
    for (auto _ : state) {
        std::vector<double> opens, floors, faults, peaks, helds, stills, freedHelds;
        for (int round = 0; round < kRounds; ++round) {
            const std::string floorLine = runChild(childArgs("--floor", study), false);
            OpenFigures open;
            if (floorLine.empty() ||
                !parseOpen(runChild(childArgs("--open", study), false), open) ||
                open.frames != study.frames) {
                state.SkipWithError("a child did not open the study");
                return;
            }
            floors.push_back(std::atof(floorLine.c_str()));
            opens.push_back(open.ms);
            faults.push_back(open.faults);
            peaks.push_back(open.peakMb);
            helds.push_back(open.heldMb);
            stills.push_back(open.stillMs);
            freedHelds.push_back(open.freedHeldMb);
        }
        const double pixelMb = double(study.pixels) / (1024.0 * 1024.0);
        state.SetIterationTime(median(opens) / 1000.0);
        state.counters["open_ms"] = median(opens);
        state.counters["floor_ms"] = median(floors);
        state.counters["ratio"] = median(opens) / median(floors);
        state.counters["faults"] = median(faults);
        state.counters["pixel_MB"] = pixelMb;
        state.counters["peak_over_pixels"] = median(peaks) / pixelMb;
        state.counters["held_over_pixels"] = median(helds) / pixelMb;
        state.counters["still_ms"] = median(stills);
        state.counters["freed_held_MB"] = median(freedHelds);
    }
}

// Rounds of the open on every core and on one core.
void BM_OneCoreAgainstAll(benchmark::State& state, int index)
{
    const Study& study = studies()[size_t(index)];
    for (auto _ : state) {
        std::vector<double> all, one;
        for (int round = 0; round < 3; ++round) {
            OpenFigures a, b;
            if (!parseOpen(runChild(childArgs("--open", study), false), a) ||
                !parseOpen(runChild(childArgs("--open", study), true), b) ||
                a.frames != study.frames || b.frames != study.frames) {
                state.SkipWithError("a child did not open the study");
                return;
            }
            all.push_back(a.ms);
            one.push_back(b.ms);
        }
        state.SetIterationTime(median(all) / 1000.0);
        state.counters["open_ms"] = median(all);
        state.counters["one_core_ms"] = median(one);
        state.counters["speedup"] = median(one) / median(all);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 &&
        (std::strcmp(argv[1], "--open") == 0 || std::strcmp(argv[1], "--floor") == 0)) {
        QCoreApplication app(argc, argv);  // the loader is a QThread: Qt is set up first
        QStringList paths;
        for (int k = 2; k < argc; ++k) paths << QString::fromLocal8Bit(argv[k]);
        return std::strcmp(argv[1], "--open") == 0 ? childOpen(paths) : childFloor(paths);
    }
    studies();  // written before anything is timed
    for (int k = 0; k < 7; ++k)
        benchmark::RegisterBenchmark(
            (std::string("FirstOpen/") + studies()[size_t(k)].name).c_str(), BM_FirstOpen, k)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    for (int k = 3; k < 7; ++k)
        benchmark::RegisterBenchmark(
            (std::string("OneCoreAgainstAll/") + studies()[size_t(k)].name).c_str(),
            BM_OneCoreAgainstAll, k)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
