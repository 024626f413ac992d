#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "Parallel.h"

namespace {

// Counts the iterations that run at once.
struct Overlap {
    std::atomic<int> now{0};
    std::atomic<int> most{0};

    void enter()
    {
        const int running = ++now;
        int seen = most;
        while (running > seen && !most.compare_exchange_weak(seen, running)) {
        }
    }
    void leave() { --now; }
    void during(int milliseconds)
    {
        enter();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        leave();
    }
};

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
    void nestedWorkKeepsThePromises_data();
    void nestedWorkKeepsThePromises();
    void poolTasksHaveEveryCoreWhileTheOwnerWaits();
    void ownerRunsTheTasksNoThreadHasBegun();
    void taskThatThrowsFailsThePool();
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

    // With no thread of the pool free, background() is left to the caller:
    // it still runs when here() throws, before the exception goes on.
    const tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    background = false;
    QVERIFY_EXCEPTION_THROWN(runBeside([&] { background = true; }, [] { throw std::bad_alloc(); }),
                             std::bad_alloc);
    QVERIFY(background);
}

// Iterations of an outer loop that each start nested work: the loop's
// promises hold for the work inside it.
void TestParallel::nestedWorkKeepsThePromises_data()
{
    QTest::addColumn<QString>("inside");
    // A loop cut short by the outer loop's failure says so (it ran whole or
    // returns false), whether the outer loop failed by a false or a throw.
    QTest::newRow("loops of an outer loop that fails") << "fails";
    QTest::newRow("loops of an outer loop that throws") << "throws";
    // A thread waiting for nested work begins no other outer iteration,
    // which would share its slot (and per-slot buffers) with the one waiting.
    QTest::newRow("no outer iteration begins while a nested loop is waited for") << "loop";
    QTest::newRow("no outer iteration begins while waiting in runBeside") << "beside";
}

void TestParallel::nestedWorkKeepsThePromises()
{
    QFETCH(QString, inside);
    const std::size_t outer = 64 * std::size_t(cores());
    if (inside == "fails" || inside == "throws") {
        std::atomic<int> wholeOrFalse{0}, cutShortTrue{0};
        const auto body = [&](std::size_t k) {
            if (k == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (inside == "throws") throw std::bad_alloc();
                return false;
            }
            std::atomic<int> ran{0};
            const bool whole = parallelAll(500, [&](std::size_t) {
                ++ran;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                return true;
            });
            ++(whole && ran != 500 ? cutShortTrue : wholeOrFalse);
            return true;
        };
        bool result = true;
        try {
            result = parallelAll(outer, body);
        } catch (const std::bad_alloc&) {
            result = false;
        }
        QVERIFY(!result);
        QVERIFY(wholeOrFalse > 0);
        QCOMPARE(cutShortTrue.load(), 0);
        return;
    }
    const int slotCount = threadSlots();
    std::vector<std::atomic<int>> inUse(std::size_t(slotCount) + 1);
    std::atomic<int> reentered{0};
    QVERIFY(parallelAll(outer, [&](std::size_t) {
        const int slot = threadSlot();
        if (++inUse[std::size_t(slot)] != 1) ++reentered;
        const auto wait = [](int us) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        };
        if (inside == "loop")
            parallelAll(4, [&](std::size_t) {
                wait(200);
                return true;
            });
        else
            // Long enough here for another thread to take background(), which
            // this one then waits for.
            runBeside([&] { wait(300); }, [&] { wait(100); });
        --inUse[std::size_t(slot)];
        return true;
    }));
    QCOMPARE(reentered.load(), 0);
}

// The loader's owner waits on a condition variable for the files, outside
// the pool's loops: the tasks still get every core, and no more. The
// iterations wait (a generous while, for a loaded machine) until that many
// run at once.
void TestParallel::poolTasksHaveEveryCoreWhileTheOwnerWaits()
{
    Overlap overlap;
    const int expected = cores();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int done = 0;
    const int tasks = 2 * expected;
    TaskPool pool;
    pool.host([&] {
        for (int t = 0; t < tasks; ++t)
            pool.start([&] {
                parallelAll(4, [&](std::size_t) {
                    overlap.enter();
                    while (overlap.most < expected && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    overlap.leave();
                    return true;
                });
                const std::lock_guard<std::mutex> lock(pool.mutex());
                ++done;
            });
        // Waited for here without running a task: the pool alone works.
        std::unique_lock<std::mutex> lock(pool.mutex());
        pool.changed().wait(lock, [&] { return done == tasks; });
        lock.unlock();
        pool.wait();
    });
    QCOMPARE(overlap.most.load(), expected);
}

// With no thread of the pool to run them (a limit of one, as a developer
// sets it to debug serially), the owner runs each task it waits for itself:
// the work ends, in order, loops inside the tasks included.
void TestParallel::ownerRunsTheTasksNoThreadHasBegun()
{
    const tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    const int tasks = 8;
    std::vector<int> finished;
    std::vector<std::thread::id> ranOn;
    TaskPool pool;
    pool.host([&] {
        for (int t = 0; t < tasks; ++t)
            pool.start([&, t] {
                std::atomic<int> iterations{0};
                parallelAll(16, [&](std::size_t) {
                    ++iterations;
                    return true;
                });
                const std::lock_guard<std::mutex> lock(pool.mutex());
                if (iterations == 16) finished.push_back(t);
                ranOn.push_back(std::this_thread::get_id());
            });
        for (int t = 0; t < tasks; ++t) {
            std::unique_lock<std::mutex> lock(pool.mutex());
            pool.waitFor(lock, std::size_t(t), [&] { return int(finished.size()) > t; });
        }
        pool.wait();
    });
    QCOMPARE(finished, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (const std::thread::id& id : ranOn) QCOMPARE(id, std::this_thread::get_id());
}

// What a task throws ends the owner's wait (which would otherwise wait for
// ever for what the task never did) and drops the tasks not yet begun.
void TestParallel::taskThatThrowsFailsThePool()
{
    for (const bool serial : {false, true}) {
        std::unique_ptr<tbb::global_control> limit(
            serial ? new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1)
                   : nullptr);
        bool caught = false, caughtAgain = false;
        std::atomic<int> ranAfter{0};
        TaskPool pool;
        pool.host([&] {
            pool.start([] { throw std::bad_alloc(); });
            std::unique_lock<std::mutex> lock(pool.mutex());
            try {
                pool.waitFor(lock, 0, [] { return false; });
            } catch (const std::bad_alloc&) {
                caught = true;
            }
            lock.unlock();
            for (int t = 0; t < 4; ++t) pool.start([&] { ++ranAfter; });
            try {
                pool.wait();
            } catch (const std::bad_alloc&) {
                caughtAgain = true;
            }
        });
        QVERIFY(caught);
        QVERIFY(caughtAgain);
        QCOMPARE(ranAfter.load(), 0);
    }
}

QTEST_GUILESS_MAIN(TestParallel)
#include "tst_parallel.moc"
