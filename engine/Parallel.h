#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

// Work on every core goes through one pool of threads for the whole
// process (oneTBB's): a loop started inside an iteration of another loop,
// or inside a task of a TaskPool, shares the pool's threads, so that no more
// threads work than there are cores.
//
// The pool makes its threads when it is first used, as many as the process
// can make then (every core's, or fewer under a limit on threads or on
// memory), and keeps them: it never needs to start a thread later, when
// failing would end the process. With none made, everything below runs on
// the calling thread alone.

// Threads that work at once on a loop started here: the cores the process
// may run on (as its CPU mask allows), or fewer when the pool could not make
// a thread for each.
int cores();

// body(k) for every k in [0, count), side by side, the calling thread
// included. An iteration that returns false stops the loop: iterations not
// yet begun are skipped, and parallelAll returns false. What an iteration
// throws stops the loop too, and is thrown here once the iterations that
// were running have ended. True only when every iteration ran and returned
// true: a loop cut short because a loop around it stopped returns false.
// While the calling thread waits for the loop's end, it takes part in this
// loop only.
bool parallelAll(std::size_t count, const std::function<bool(std::size_t)>& body);

// Slots of the threads that can run iterations of one loop started here:
// iterations of one loop that run at the same time have distinct
// threadSlot() values in [0, threadSlots()). A loop's iterations on one
// thread are in the slot of that thread's arena: per-slot buffers belong to
// the arena that sized them.
int threadSlots();
// The calling thread's slot, within an iteration.
int threadSlot();

// background() on the pool while here() runs on the calling thread; returns
// when both have ended. When no thread of the pool is free, background() runs
// here after here(). What either throws is thrown once both have ended
// (here()'s first). While the calling thread waits for background(), it
// takes part in nothing else: called within an iteration, the iteration
// keeps its threadSlot() to itself.
void runBeside(const std::function<void()>& background, const std::function<void()>& here);

// For a thread that hands out tasks and waits for their results itself,
// outside the pool's loops: the tasks, and the loops they start, have every
// core of the pool while the owner waits. The tasks and the owner share
// mutex() and changed(): a task changes what the owner waits for under
// mutex(), then notifies changed().
class TaskPool {
public:
    TaskPool();
    // Waits for the tasks still running; those not yet begun are dropped.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs owner on the calling thread; start(), waitFor() and wait() are
    // called from it only.
    void host(const std::function<void()>& owner);
    // Starts task on the pool; its ticket, counted from 0 in order of start.
    std::size_t start(std::function<void()> task);
    // With `lock` held on mutex(): waits until until() holds (checked under
    // the lock). When the pool has no thread that can take a task (none
    // could be made, or it is held to one), task `ticket`, if not begun,
    // runs here meanwhile (unlocked), so the wait still ends. A task that
    // threw fails the pool: its exception is thrown here, and the tasks not
    // yet begun are dropped.
    void waitFor(std::unique_lock<std::mutex>& lock, std::size_t ticket,
                 const std::function<bool()>& until);
    // Takes part in the tasks until all have ended; throws what one threw.
    void wait();

    std::mutex& mutex();
    std::condition_variable& changed();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Ends the pool's threads, for a caller about to fork(): a child forked
// beside them would hand its work to threads it does not have, and wait for
// ever. False when work is still running. The pool starts again, in either
// process, when next used.
bool endPoolThreads();
