#include "ForkAlone.h"

#include <oneapi/tbb/global_control.h>

#include <unistd.h>

#include <new>

namespace fixture {

pid_t forkAlone()
{
    oneapi::tbb::task_scheduler_handle pool{oneapi::tbb::attach{}};
    if (!oneapi::tbb::finalize(pool, std::nothrow)) return -1;
    return fork();
}

}  // namespace fixture
