#pragma once

#include <sys/types.h>

#include <functional>

namespace fixture {

// fork() once the threads of the process's work pool have ended: a child
// forked beside them would hand its work to threads it does not have, and
// wait for ever. The pool starts again in either process when next used.
// As fork(): the child's 0, the child's pid, or -1.
pid_t forkAlone();

// What inChild gives for a child that did not exit by itself.
constexpr int kChildSignalled = -1;  // ended by a signal (an abort, a crash)
constexpr int kChildHung = -2;       // still running after two minutes; killed
constexpr int kNoChild = -3;         // could not be forked

// fn() in a child forked alone; the exit code it returns (what it throws
// exits with 4), or one of the codes above.
int inChild(const std::function<int()>& fn);

}  // namespace fixture
