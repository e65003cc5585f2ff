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

// A device of a serial driver or a pseudo-terminal's slave side.
bool isPort(dev_t device);
// A lock file names a live process under one of the names of the device
// that the path leads to.
bool heldByLockFile(const char *path);
// Some process's controlling terminal, this one's included.
bool inUseAsTerminal(dev_t device);
// The next check of a terminal in use looks at the processes afresh.
void forgetProcessLook();

} // namespace portrules

#endif // PORTRULES_H
