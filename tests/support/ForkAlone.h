#pragma once

#include <sys/types.h>

namespace fixture {

// fork() once the threads of the process's work pool have ended: a child
// forked beside them would hand its work to threads it does not have, and
// wait for ever. The pool starts again in either process when next used.
// As fork(): the child's 0, the child's pid, or -1.
pid_t forkAlone();

}  // namespace fixture
