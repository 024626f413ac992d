#pragma once

class QSharedMemory;
class QString;

// The single-instance key of the user with id userId: "Tovasi-" and the id,
// so that every user claims a segment of their own and neither a running
// instance nor a crashed one of another user stands in the way.
QString singleInstanceKey(unsigned long long userId);

// The single-instance key of the user running this process.
QString singleInstanceKey();

// Claims the one-byte segment keyed key that marks a running instance;
// guard keeps it for as long as it lives. Returns false when another
// running instance holds it (or the segment cannot be made).
//
// A segment outlives a crashed owner on Linux (System V shared memory is
// removed only when its last user detaches it); the guard first attaches
// and detaches once, which removes a segment that nobody holds any more.
bool claimSingleInstance(QSharedMemory& guard, const QString& key);

// The second-instance warning: "Tovasi is already running!" titled "Tovasi".
void warnAlreadyRunning();
