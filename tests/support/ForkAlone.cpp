#include "ForkAlone.h"

#include <unistd.h>

#include "Parallel.h"

namespace fixture {

pid_t forkAlone()
{
    if (!endPoolThreads()) return -1;
    return fork();
}

}  // namespace fixture
