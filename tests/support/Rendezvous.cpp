/*
 * The first arrival waits up to patience for a second, which sets met; once that wait ends, later
 * arrivals return at once.
 */
#include "Rendezvous.h"

namespace fixture {

void Rendezvous::arrive()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (met || (waited && waiting == 0)) return;
    if (++waiting >= 2) {
        met = true;
        arrived.notify_all();
    } else {
        waited = true;
        arrived.wait_for(lock, patience, [this] { return met; });
    }
    --waiting;
}

}  // namespace fixture
