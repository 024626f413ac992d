#include "Parallel.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <exception>
#include <utility>

bool parallelAll(std::size_t count, const std::function<bool(std::size_t)>& body)
{
    std::atomic<bool> failed{false};
    tbb::task_group_context loop;
    // Isolated: while this thread waits for the loop, it takes no other work
    // of the pool, which would hold this loop's end back until it is done.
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
                }
            },
            tbb::simple_partitioner(), loop);
    });
    return !failed;
}

int threadSlots()
{
    return tbb::this_task_arena::max_concurrency();
}

int threadSlot()
{
    return tbb::this_task_arena::current_thread_index();
}

void runBeside(const std::function<void()>& background, const std::function<void()>& here)
{
    tbb::task_group group;
    group.run([&background] { background(); });
    std::exception_ptr failure;
    try {
        here();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        group.wait();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

struct TaskPool::Impl {
    // The owner waits in a slot of its own, and one more thread of the pool
    // takes the core it leaves.
    const int cores = tbb::info::default_concurrency();
    tbb::global_control oneMore{tbb::global_control::max_allowed_parallelism,
                                std::size_t(cores) + 1};
    tbb::task_arena arena{cores + 1, 1};
    tbb::task_group group;
};

TaskPool::TaskPool() : impl(new Impl) {}

TaskPool::~TaskPool()
{
    try {
        impl->arena.execute([this] { impl->group.wait(); });
    } catch (...) {
        // The owner has left through an exception of its own; the tasks'
        // failures are theirs.
    }
}

void TaskPool::host(const std::function<void()>& owner)
{
    impl->arena.execute([&owner] { owner(); });
}

void TaskPool::start(std::function<void()> task)
{
    impl->group.run(std::move(task));
}

void TaskPool::wait()
{
    impl->group.wait();
}
