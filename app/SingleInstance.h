#pragma once

class QSharedMemory;
class QString;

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
