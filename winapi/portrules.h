#ifndef PORTRULES_H
#define PORTRULES_H

// The rules by which the serial stand-in tells whether a name leads to a free
// port, each told without opening the device: whether the device is a port at
// all, and whether another program holds it by a lock file or uses it as a
// terminal. Internal to the stand-in; winserial.h documents what they mean
// for CreateFileA.

#include <sys/types.h>

#include "winserial.h"

// The test seam in place, or nullptr.
WinserialTestSeam *activeTestSeam();

namespace portrules {

// A device of a serial driver or a pseudo-terminal's slave side, and no line
// that the kernel uses as its console.
bool isPort(dev_t device);
// A lock file names a live process under one of the names of the device
// that the path leads to: each link from the path to the device, the device,
// its links in /dev/serial/by-id and /dev/serial/by-path, and COM1..COM24
// where they lead to it with their links; each by its base name and by its
// path below /dev with every '/' written '_'.
bool heldByLockFile(const char *path, dev_t device);
// Some process's controlling terminal, this one's included (seen also
// without /proc when it is on a standard descriptor).
bool inUseAsTerminal(dev_t device);
// The next check of a terminal in use looks at the processes afresh.
void forgetProcessLook();

} // namespace portrules

#endif // PORTRULES_H
