#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fixture {

// Where threads doing one kind of work meet, to make an overlap certain
// or to show that there is none: the first to arrive waits for a second
// one (once, for at most `patience`). Several threads on one core may
// meet here too; the point is that they were inside the work at once.
struct Rendezvous {
    std::chrono::milliseconds patience{250};
    bool met = false;     // two threads were here at once
    bool waited = false;  // one waited here (a thread came by)

    // Called by each thread as it comes by.
    void arrive();

private:
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
};

}  // namespace fixture
