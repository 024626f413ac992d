#include "Parallel.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The stack of each of the pool's threads (oneTBB's own default, set here
// so that the check of how many can be made uses the same): a study file's
// header parse is held to a share of it (StudyFile.cpp).
constexpr std::size_t kWorkerStack = std::size_t(4) << 20;
// Room each thread of the check holds besides its stack: a new worker of the
// library allocates for itself as it starts, and fails the process when it
// cannot.
constexpr std::size_t kWorkerRoom = std::size_t(2) << 20;

// Up to `wanted` threads of the pool's stack, all alive at once, each
// holding kWorkerRoom of address space as well; how many could be made.
// They end before this returns, and the pool's threads take their place.
int threadsThatCanBeMade(int wanted)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    } gate;
    const auto hold = [](void* arg) -> void* {
        Gate& gate = *static_cast<Gate*>(arg);
        void* room = mmap(nullptr, kWorkerRoom, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.opened.wait(lock, [&] { return gate.open; });
        lock.unlock();
        if (room == MAP_FAILED) return nullptr;
        munmap(room, kWorkerRoom);
        return &gate;
    };
    std::vector<pthread_t> made;
    pthread_attr_t attributes;
    try {
        made.reserve(std::size_t(std::max(0, wanted)));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (pthread_attr_init(&attributes) != 0) return 0;
    if (pthread_attr_setstacksize(&attributes, kWorkerStack) == 0) {
        for (int k = 0; k < wanted; ++k) {
            pthread_t thread;
            if (pthread_create(&thread, &attributes, +hold, &gate) != 0) break;
            made.push_back(thread);
        }
    }
    pthread_attr_destroy(&attributes);
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    int roomy = 0;
    for (pthread_t thread : made) {
        void* result = nullptr;
        pthread_join(thread, &result);
        if (result) ++roomy;
    }
    return roomy;
}

struct Pool {
    std::mutex mutex;
    std::atomic<bool> started{false};
    int cores = 1;    // the process's CPU mask allows
    int workers = 0;  // threads made besides the callers'
    std::unique_ptr<tbb::global_control> stack;
    std::unique_ptr<tbb::global_control> parallelism;
    // Keeps the workers: without a hold on the library, they end with the
    // last thread that used it, and would be made again on the next use.
    std::unique_ptr<tbb::task_scheduler_handle> hold;
};

Pool& pool()
{
    static Pool instance;
    return instance;
}

// Has each worker that the library may use now start, and waits (a while)
// until all have: they are made here, right after the check, and not at
// some later moment when the room may be gone.
void startWorkers(int workers)
{
    const int allowed =
        int(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) - 1;
    const int count = std::min(workers, allowed);
    if (count <= 0) return;
    tbb::task_arena all;
    all.initialize(count + 1, 1);
    std::atomic<int> arrived{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    all.execute([&] {
        tbb::parallel_for(
            0, count + 1,
            [&](int) {
                ++arrived;
                while (arrived < count + 1 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            },
            tbb::simple_partitioner());
    });
}

// The pool, started on its first use.
Pool& startedPool()
{
    Pool& p = pool();
    if (p.started.load(std::memory_order_acquire)) return p;
    const std::lock_guard<std::mutex> lock(p.mutex);
    if (p.started.load(std::memory_order_relaxed)) return p;
    // The stack before the library makes anything: its threads take the
    // size in force when the first of them is made.
    p.stack.reset(new tbb::global_control(tbb::global_control::thread_stack_size, kWorkerStack));
    p.cores = std::max(1, tbb::info::default_concurrency());
    // One worker for every core: a TaskPool's owner waits outside the
    // loops while its tasks work on all of them.
    p.workers = threadsThatCanBeMade(p.cores);
    p.parallelism.reset(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                                std::size_t(p.workers) + 1));
    p.hold.reset(new tbb::task_scheduler_handle(tbb::attach{}));
    startWorkers(p.workers);
    p.started.store(true, std::memory_order_release);
    return p;
}

}  // namespace

int cores()
{
    const Pool& p = startedPool();
    return std::min(p.cores, p.workers + 1);
}

bool endPoolThreads()
{
    Pool& p = pool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    if (p.hold && !tbb::finalize(*p.hold, std::nothrow)) return false;
    if (!p.hold) {
        // Never started here: whatever the library runs must end all the same.
        tbb::task_scheduler_handle any{tbb::attach{}};
        if (!tbb::finalize(any, std::nothrow)) return false;
    }
    p.hold.reset();
    p.parallelism.reset();
    p.stack.reset();
    p.workers = 0;
    p.started.store(false, std::memory_order_release);
    return true;
}

bool parallelAll(std::size_t count, const std::function<bool(std::size_t)>& body)
{
    startedPool();
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> done{0};
    // Bound to the loop around it, if any: when that stops, this one is cut
    // short too, and says so.
    tbb::task_group_context loop;
    // Isolated: while this thread waits for the loop, it takes no other work
    // of the pool, which would hold this loop's end back until it is done
    // and run another iteration of a loop around it in this thread's slot.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t k = range.begin(); k != range.end(); ++k) {
                    if (failed.load(std::memory_order_relaxed)) return;
                    if (!body(k)) {
                        failed = true;
                        loop.cancel_group_execution();
                        return;
                    }
                    ++done;
                }
            },
            tbb::simple_partitioner(), loop);
    });
    return !failed && done == count;
}

int threadSlots()
{
    startedPool();
    return tbb::this_task_arena::max_concurrency();
}

int threadSlot()
{
    return tbb::this_task_arena::current_thread_index();
}

void runBeside(const std::function<void()>& background, const std::function<void()>& here)
{
    startedPool();
    std::exception_ptr failure;
    // Isolated, as a loop's wait is: the wait for background() takes no
    // other work.
    tbb::this_task_arena::isolate([&] {
        tbb::task_group group;
        group.run([&background] { background(); });
        try {
            here();
        } catch (...) {
            // background() may not have begun: the group is waited for, not
            // cancelled, so it runs all the same.
            failure = std::current_exception();
        }
        try {
            group.wait();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

struct TaskPool::Impl {
    // The owner waits in a slot of its own, and each worker of the pool
    // takes a core.
    const int workers = startedPool().workers;
    // Initialized in the constructor: the library's own first use would
    // leave the arena half made, and every later use spinning, when it
    // fails for want of memory.
    tbb::task_arena arena;
    tbb::task_group group;

    std::mutex mutex;
    std::condition_variable changed;
    // By ticket; a task is taken out when it begins.
    struct Job {
        std::function<void()> task;
        bool begun = false;
    };
    std::deque<Job> jobs;
    std::exception_ptr failure;

    // No thread of the pool can take a task: none could be made, or the
    // pool is held to the calling thread (a limit of one, as a developer
    // sets to debug serially). Otherwise the owner leaves the tasks to the
    // pool, which begins each soon, and goes on judging.
    bool alone() const
    {
        return workers == 0 ||
               tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) <= 1;
    }

    // Under `mutex`: the task of the ticket, taken to run now, or an empty
    // one when it has begun already or the pool has failed.
    std::function<void()> take(std::size_t ticket)
    {
        Job& job = jobs[ticket];
        if (job.begun || failure) return {};
        job.begun = true;
        return std::move(job.task);
    }

    void run(const std::function<void()>& task)
    {
        try {
            task();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
        }
        changed.notify_all();
    }
};

TaskPool::TaskPool() : impl(new Impl)
{
    impl->arena.initialize(impl->workers + 1, 1);
}

TaskPool::~TaskPool()
{
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        // The owner has left: no task that has not begun is of use to it.
        for (Impl::Job& job : impl->jobs) job.begun = true;
    }
    try {
        impl->arena.execute([this] { impl->group.wait(); });
    } catch (...) {
        // The tasks' failures reach the owner through waitFor and wait only.
    }
}

void TaskPool::host(const std::function<void()>& owner)
{
    impl->arena.execute([&owner] { owner(); });
}

std::size_t TaskPool::start(std::function<void()> task)
{
    std::size_t ticket = 0;
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        ticket = impl->jobs.size();
        impl->jobs.push_back({std::move(task), false});
    }
    Impl* const pool = impl.get();
    impl->group.run([pool, ticket] {
        std::function<void()> task;
        {
            const std::lock_guard<std::mutex> lock(pool->mutex);
            task = pool->take(ticket);
        }
        if (task) pool->run(task);
    });
    return ticket;
}

void TaskPool::waitFor(std::unique_lock<std::mutex>& lock, std::size_t ticket,
                       const std::function<bool()>& until)
{
    for (;;) {
        if (impl->failure) std::rethrow_exception(impl->failure);
        if (until()) return;
        if (ticket < impl->jobs.size() && impl->alone()) {
            if (std::function<void()> task = impl->take(ticket)) {
                // No thread of the pool has got to it: it runs here.
                lock.unlock();
                impl->run(task);
                lock.lock();
                continue;
            }
        }
        impl->changed.wait(lock);
    }
}

void TaskPool::wait()
{
    impl->group.wait();
    const std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->failure) std::rethrow_exception(impl->failure);
}

std::mutex& TaskPool::mutex()
{
    return impl->mutex;
}

std::condition_variable& TaskPool::changed()
{
    return impl->changed;
}
