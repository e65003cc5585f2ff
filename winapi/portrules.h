#ifndef PORTRULES_H
#define PORTRULES_H

// The rules by which the serial stand-in tells whether a name leads to a free
// port, each told without opening the device: whether the device is a port at
// all, and whether another program holds it by a lock file or uses it as a
// terminal; and the readers of the kernel's and other programs' files that
// they rest on. The machine's files that they read can be put elsewhere
// through the stand-in's test seam (winserial.h).

#include <cstddef>

#include <sys/types.h>

namespace portrules {

// A device that may be a port: one that the kernel's table of terminal
// drivers serves as a port (a serial driver or a pseudo-terminal's slave
// side), and no line that the kernel uses as its console. Where the table
// cannot be read, any device but the terminal aliases and the virtual
// consoles, which are never ports.
bool isPort(dev_t device);
// A lock file names a live process under one of the names of the device
// that the path leads to: the path and each link from it to the device (each
// by the path that reaches it and with its folder resolved), the device, its
// links in /dev/serial/by-id and /dev/serial/by-path, and COM1..COM24 where
// they lead to it with their links; each by its base name and by its path
// below /dev with every '/' written '_'.
bool heldByLockFile(const char *path, dev_t device);
// Some process's controlling terminal, this one's included (seen also
// without /proc when it is on a standard descriptor).
bool inUseAsTerminal(dev_t device);
// The next check of a terminal in use looks at the processes afresh.
void forgetProcessLook();
// The folder that stands for /dev: the test seam's, or /dev itself.
const char *deviceFolder();

// Whether the kernel's table of terminal drivers (the text of
// /proc/tty/drivers) has the device number served as a port: by a serial
// driver or as a pseudo-terminal's slave side.
bool tableServesPort(const char *driversTable, unsigned int majorNumber, unsigned int minorNumber);

// Whether the kernel's list of its consoles (the text of /proc/consoles) has
// the device number.
bool consolesList(const char *consoles, unsigned int majorNumber, unsigned int minorNumber);

// The process id in the bytes of a lock file, 0 when they hold none. Text:
// digits with blanks and line breaks around them, or followed after a blank
// by more text ("pid program user"), and no NUL byte; or, in 4 bytes, a
// binary integer. With cut, the bytes are the head of a longer file: it
// names a process only when the head holds the digits and the blank after
// them, since what follows a blank does not matter.
long lockProcess(const void *bytes, size_t size, bool cut = false);

// The controlling terminal in a line of /proc/<pid>/stat, as the kernel
// numbers devices there (0: none). False when the line has no such field.
bool statTerminal(const char *statLine, long *terminal);

} // namespace portrules

#endif // PORTRULES_H
