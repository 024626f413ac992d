#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "Parallel.h"

namespace {

// Counts the iterations that run at once.
struct Overlap {
    std::atomic<int> now{0};
    std::atomic<int> most{0};

    void during(int milliseconds)
    {
        const int running = ++now;
        int seen = most;
        while (running > seen && !most.compare_exchange_weak(seen, running)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        --now;
    }
};

int cores()
{
    return std::max(1, int(std::thread::hardware_concurrency()));
}

}  // namespace

// The one pool that every read, check, decode and transform runs on.
class TestParallel : public QObject {
    Q_OBJECT

private slots:
    void everyIterationRunsOnce();
    void failureStopsTheLoop();
    void whatAnIterationThrowsReachesTheCaller();
    void nestedLoopsStayWithinTheCores();
    void slotsOfIterationsAtOnceDiffer();
    void besideRunsBothAndPassesOnWhatTheyThrow();
    void poolTasksHaveEveryCoreWhileTheOwnerWaits();
};

void TestParallel::everyIterationRunsOnce()
{
    std::vector<std::atomic<int>> runs(1000);
    QVERIFY(parallelAll(runs.size(), [&](std::size_t k) {
        ++runs[k];
        return true;
    }));
    for (const std::atomic<int>& r : runs) QCOMPARE(r.load(), 1);
    QVERIFY(parallelAll(0, [](std::size_t) { return false; }));
}

void TestParallel::failureStopsTheLoop()
{
    std::atomic<int> ran{0};
    QVERIFY(!parallelAll(100000, [&](std::size_t k) {
        ++ran;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return k != 3;
    }));
    QVERIFY2(ran < 100000, "the iterations after a failure were not skipped");
}

// std::bad_alloc in one iteration of several threads: the caller gets it
// once the others have ended, and the process goes on.
void TestParallel::whatAnIterationThrowsReachesTheCaller()
{
    std::atomic<int> running{0};
    bool caught = false;
    try {
        parallelAll(64, [&](std::size_t k) {
            ++running;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
            if (k == 5) throw std::bad_alloc();
            return true;
        });
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    QVERIFY(caught);
    QCOMPARE(running.load(), 0);
}

void TestParallel::nestedLoopsStayWithinTheCores()
{
    Overlap overlap;
    QVERIFY(parallelAll(4 * cores(), [&](std::size_t) {
        return parallelAll(4 * cores(), [&](std::size_t) {
            overlap.during(2);
            return true;
        });
    }));
    QVERIFY2(overlap.most <= cores(), qPrintable(QString::number(overlap.most)));
}

void TestParallel::slotsOfIterationsAtOnceDiffer()
{
    const int slotCount = threadSlots();
    QVERIFY(slotCount >= 1);
    std::vector<std::atomic<int>> inUse(std::size_t(slotCount) + 1);
    std::atomic<bool> clash{false};
    QVERIFY(parallelAll(256, [&](std::size_t) {
        const int slot = threadSlot();
        if (slot < 0 || slot >= slotCount) {
            clash = true;
            return true;
        }
        if (++inUse[std::size_t(slot)] != 1) clash = true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        --inUse[std::size_t(slot)];
        return true;
    }));
    QVERIFY(!clash);
}

void TestParallel::besideRunsBothAndPassesOnWhatTheyThrow()
{
    bool background = false, here = false;
    runBeside([&] { background = true; }, [&] { here = true; });
    QVERIFY(background && here);

    here = false;
    QVERIFY_EXCEPTION_THROWN(runBeside([] { throw std::bad_alloc(); }, [&] { here = true; }),
                             std::bad_alloc);
    QVERIFY(here);
}

// The loader's owner waits on a condition variable for the files, outside
// the pool: the tasks still get every core, and no more.
void TestParallel::poolTasksHaveEveryCoreWhileTheOwnerWaits()
{
    Overlap overlap;
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    const int tasks = 4 * cores();
    TaskPool pool;
    pool.host([&] {
        for (int t = 0; t < tasks; ++t)
            pool.start([&] {
                parallelAll(4, [&](std::size_t) {
                    overlap.during(5);
                    return true;
                });
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    ++done;
                }
                changed.notify_all();
            });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done == tasks; });
        lock.unlock();
        pool.wait();
    });
    QCOMPARE(overlap.most.load(), cores());
}

QTEST_GUILESS_MAIN(TestParallel)
#include "tst_parallel.moc"
