#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// Work on every core goes through one pool of threads for the whole
// process (oneTBB's): a loop started inside an iteration of another loop,
// or inside a task of a TaskPool, shares the pool's threads, so that no more
// threads work than there are cores. A thread waiting for its loop to end
// takes part in that loop only, never in unrelated work.

// body(k) for every k in [0, count), side by side, the calling thread
// included. An iteration that returns false stops the loop: iterations not
// yet begun are skipped, and parallelAll returns false. What an iteration
// throws stops the loop too, and is thrown here once the iterations that
// were running have ended. True when every iteration ran and returned true.
bool parallelAll(std::size_t count, const std::function<bool(std::size_t)>& body);

// Slots of the threads that can run iterations of one loop started here:
// iterations that run at the same time have distinct threadSlot() values
// in [0, threadSlots()).
int threadSlots();
// The calling thread's slot, within an iteration.
int threadSlot();

// background() on the pool while here() runs on the calling thread; returns
// when both have ended. When no thread of the pool is free, background() runs
// here after here(). What either throws is thrown once both have ended
// (here()'s first).
void runBeside(const std::function<void()>& background, const std::function<void()>& here);

// For a thread that hands out tasks and waits for their results itself
// (outside the pool, on a condition variable): while it does so from
// host(), the pool has one thread more than usual, so that the tasks, and
// the loops they start, have every core.
class TaskPool {
public:
    TaskPool();
    // Waits for the tasks still running.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs owner on the calling thread; start() and wait() are called from
    // it only.
    void host(const std::function<void()>& owner);
    // Starts task on the pool. A task must not throw (the pool keeps it until
    // wait()).
    void start(std::function<void()> task);
    // Takes part in the tasks until all have ended; rethrows what one threw.
    void wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
