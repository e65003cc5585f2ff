#ifndef WINSERIAL_H
#define WINSERIAL_H

// The serial-port part of the Windows API that the program is written
// against, provided on POSIX termios. Types and calls keep their Windows
// names and result rules so that the serial layer reads the same on both.
//
// Port names are "COM" followed by a number from 1 (no leading zero). COMn
// resolves to $QUORVEL_COM_DIR/COMn when that variable is set, otherwise to
// /dev/COMn when that name exists (a link that leads nowhere included: the
// port is then missing), otherwise to /dev/ttyS(n-1). Only a port opens:
// a device of a serial driver or the slave side of a pseudo-terminal. Any
// other file there, a terminal alias (/dev/tty, /dev/console, /dev/ptmx), a
// virtual console and a line that the kernel uses as its console included,
// fails like a missing port and is not opened; the aliases and the virtual
// consoles also where the kernel's table of terminal drivers cannot be read.
// A port opens once: a second open, from this process or another, fails, and
// so does the open of a port that another program holds, by its advisory
// lock (flock), in exclusive mode (TIOCEXCL), by a lock file in /var/lock
// naming a live process under any name of the device, or as the controlling
// terminal of a process (this one included), which means a terminal in use;
// those are not opened at all. The port rules (portrules.h) tell each of
// these without opening the device.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

typedef void *HANDLE;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef char CHAR;
typedef uint16_t WCHAR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// CreateFileA arguments
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u

// DCB values
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

#define MAXDWORD 0xffffffffu

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    // One 32-bit flag word, lowest bit first.
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    CHAR XonChar;
    CHAR XoffChar;
    CHAR ErrorChar;
    CHAR EofChar;
    CHAR EvtChar;
    WORD wReserved1;
};

struct COMMCONFIG {
    DWORD dwSize;
    WORD wVersion;
    WORD wReserved;
    DCB dcb;
    DWORD dwProviderSubType;
    DWORD dwProviderOffset;
    DWORD dwProviderSize;
    WCHAR wcProviderData[1];
};

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

static_assert(sizeof(DCB) == 28, "DCB keeps the platform's layout");
static_assert(sizeof(COMMCONFIG) == 52, "COMMCONFIG keeps the platform's layout");

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL GetCommConfig(HANDLE handle, COMMCONFIG *config, LPDWORD size);
BOOL GetCommState(HANDLE handle, DCB *dcb);
BOOL SetCommState(HANDLE handle, DCB *dcb);
BOOL SetCommConfig(HANDLE handle, COMMCONFIG *config, DWORD size);
BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts);
BOOL ClearCommError(HANDLE handle, LPDWORD errors, COMSTAT *stat);
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              OVERLAPPED *overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               OVERLAPPED *overlapped);
BOOL FlushFileBuffers(HANDLE handle);
BOOL CloseHandle(HANDLE handle);

// Writes the device path that a port name resolves to; FALSE for a name that
// is no port name. Exposed so that tests can check the mapping.
BOOL winserialPortPath(LPCSTR portName, char *path, DWORD pathSize);

// How DCB settings translate to and from termios; exposed for tests, since a
// pseudo-terminal ignores some of them (parity, data bits).
struct termios;
void winserialDcbToTermios(const DCB *dcb, struct termios *tio);
void winserialTermiosToDcb(const struct termios *tio, DCB *dcb);

// Test seam, never set by the program. A pseudo-terminal holds no parity,
// accepts every set-up and shows no trace of a read that found nothing, so
// tests stand in for the port's side of those here. They also count the
// stand-in's calls, and put fixtures of their own in place of the machine's
// files that tell a free port (the drivers table, the consoles, the lock
// folder, the processes, /dev) and of the clock by which a look at the
// processes ages, so that no outcome depends on the machine.
struct WinserialTestSeam {
    // The set-up calls (GetCommConfig, GetCommState, SetCommState,
    // SetCommConfig, SetCommTimeouts) fail and change nothing.
    bool refuseSetUp = false;
    // What GetCommState reports as Parity; -1: what the port reports.
    int reportedParity = -1;
    // The DCB that the last SetCommState was given, and how many were.
    DCB applied = {};
    int setStateCalls = 0;
    // ReadFile calls on any handle.
    std::atomic<int> readCalls{0};
    // Opens of a device that CreateFileA attempted, a retry after a signal
    // included, whether they succeeded or not: 0 when it opened nothing.
    std::atomic<int> openCalls{0};
    // Read in place of /proc/tty/drivers when set.
    const char *terminalDrivers = nullptr;
    // Searched for lock files in place of /var/lock when set.
    const char *lockDirectory = nullptr;
    // Looked through for processes' controlling terminals in place of /proc
    // when set (a folder of <pid>/stat files).
    const char *processDirectory = nullptr;
    // Looks through that folder. One serves every open that follows it
    // within 100 ms of the look's end or of the last open it served.
    std::atomic<int> processLooks{0};
    // Read in place of /proc/consoles when set.
    const char *kernelConsoles = nullptr;
    // Stands for /dev when set: COM names without QUORVEL_COM_DIR resolve in
    // it, udev's links are looked for in its serial/by-id and serial/by-path,
    // and lock files are named after paths below it.
    const char *deviceDirectory = nullptr;
    // The clock by which a look at the processes ages, in place of the
    // monotonic clock when set.
    std::function<std::chrono::steady_clock::time_point()> clock;
};
// nullptr removes the seam. Returns the seam it replaces. Whatever the last
// look at the processes saw is forgotten.
WinserialTestSeam *winserialSetTestSeam(WinserialTestSeam *seam);
// The seam in place, or nullptr.
WinserialTestSeam *winserialTestSeam();

#endif // WINSERIAL_H
