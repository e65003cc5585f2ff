// Opens a COM name through the serial stand-in as another program would, and
// tells by its exit status what came of it: 0 opened, 1 held by another
// program, 2 anything else. The tests start it under another user.
//   openprobe <port name> <lock folder> <process folder>

#include <cerrno>
#include <cstdio>

#include "winserial.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: openprobe <port name> <lock folder> <process folder>\n");
        return 2;
    }
    WinserialTestSeam seam;
    seam.lockDirectory = argv[2];
    seam.processDirectory = argv[3];
    winserialSetTestSeam(&seam);
    const HANDLE handle = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const int error = errno;
    winserialSetTestSeam(nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return 0;
    }
    return error == EBUSY ? 1 : 2;
}
