/*
 * Runs a test function in a child forked after the work pool's threads end, and turns the child's
 * end into one code: the parent polls waitpid every 20 ms for up to two minutes, then kills a
 * child still running.
 */
#include "ForkAlone.h"

#include <QElapsedTimer>
#include <QThread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "Parallel.h"

namespace fixture {

pid_t forkAlone()
{
    if (!endPoolThreads()) return -1;
    return fork();
}

int inChild(const std::function<int()>& fn)
{
    const pid_t child = forkAlone();
    if (child < 0) return kNoChild;
    if (child == 0) {
        int code = 3;
        try {
            code = fn();
        } catch (...) {
            code = 4;
        }
        // _exit skips stdio's flush, so buffered child output would otherwise be lost.
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    pid_t ended = 0;
    QElapsedTimer clock;
    clock.start();
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && clock.elapsed() < 120000)
        QThread::msleep(20);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return kChildHung;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildSignalled;
}

}  // namespace fixture
