#include "winserial.h"
#include "portrules.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for written bytes to leave a line that flow control holds:
// the program must never block for ever on a stalled line.
constexpr std::chrono::milliseconds kFlushLimit(5000);
// Port numbers above this are not port names (keeps the parse in range).
constexpr unsigned long kMaxPortNumber = 9999;

// One open port, always a terminal. The descriptor is closed when the last
// user lets go, so a call running while the handle is closed never touches a
// reused descriptor.
struct Port {
    explicit Port(int descriptor) : fd(descriptor) {}
    ~Port()
    {
        if (exclusive)
            ioctl(fd, TIOCNXCL);
        close(fd);
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    const int fd;
    // Set only once we have put the terminal in exclusive mode ourselves, so
    // that closing never ends another program's exclusive mode.
    bool exclusive = false;
    std::mutex timeoutsLock;
    COMMTIMEOUTS timeouts = {};
};

// The handle table. Handle values are never reused, so a closed handle can
// never name a port (or any file) opened later.
struct HandleTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<Port>> ports;
    uintptr_t nextValue = 0x100;
};

HandleTable &handles()
{
    static HandleTable table;
    return table;
}

std::shared_ptr<Port> portOf(HANDLE handle)
{
    HandleTable &table = handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.ports.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.ports.end()) {
        errno = EBADF;
        return nullptr;
    }
    return it->second;
}

COMMTIMEOUTS timeoutsOf(Port &port)
{
    std::lock_guard<std::mutex> guard(port.timeoutsLock);
    return port.timeouts;
}

// Waits for the descriptor to become ready; false when the deadline passed.
// A deadline of Clock::time_point::max() waits without limit.
bool waitReady(int fd, short events, Clock::time_point deadline, short *revents)
{
    for (;;) {
        struct timespec ts;
        struct timespec *timeout = nullptr;
        if (deadline != Clock::time_point::max()) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &ts;
        }
        struct pollfd pfd = {fd, events, 0};
        int r = ppoll(&pfd, 1, timeout, nullptr);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        *revents = pfd.revents;
        return true;
    }
}

struct Speed {
    DWORD baud;
    speed_t code;
};

const Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

std::atomic<WinserialTestSeam *> testSeam{nullptr};

HANDLE failOpen(int fd, int error)
{
    if (fd >= 0)
        close(fd);
    errno = error;
    return INVALID_HANDLE_VALUE;
}

// Whether snprintf wrote the whole text into a buffer of this size.
bool fitsInto(int written, DWORD bufferSize)
{
    return written > 0 && static_cast<DWORD>(written) < bufferSize;
}

bool setUpRefused()
{
    WinserialTestSeam *seam = testSeam.load();
    return seam && seam->refuseSetUp;
}

} // namespace

WinserialTestSeam *winserialTestSeam()
{
    return testSeam.load();
}

WinserialTestSeam *winserialSetTestSeam(WinserialTestSeam *seam)
{
    // What the last look at the processes saw belongs to the seam it was taken under.
    portrules::forgetProcessLook();
    return testSeam.exchange(seam);
}

BOOL winserialPortPath(LPCSTR portName, char *path, DWORD pathSize)
{
    if (!portName || !path || pathSize == 0)
        return FALSE;
    if (std::strncmp(portName, "COM", 3) != 0)
        return FALSE;
    const char *digits = portName + 3;
    if (*digits < '1' || *digits > '9')
        return FALSE;
    unsigned long number = 0;
    for (const char *p = digits; *p; ++p) {
        if (*p < '0' || *p > '9')
            return FALSE;
        number = number * 10 + static_cast<unsigned long>(*p - '0');
        if (number > kMaxPortNumber)
            return FALSE;
    }

    const char *dir = std::getenv("QUORVEL_COM_DIR");
    if (dir && *dir)
        return fitsInto(std::snprintf(path, pathSize, "%s/COM%lu", dir, number), pathSize);
    const char *devices = portrules::deviceFolder();
    const std::string comName = std::string(devices) + "/COM" + std::to_string(number);
    // A COM name that is there at all is the port, also a link that leads
    // nowhere now (its adapter unplugged): that port is missing, and another
    // line must not be opened and probed in its place.
    struct stat st;
    if (lstat(comName.c_str(), &st) == 0)
        return fitsInto(std::snprintf(path, pathSize, "%s", comName.c_str()), pathSize);
    return fitsInto(std::snprintf(path, pathSize, "%s/ttyS%lu", devices, number - 1), pathSize);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, SECURITY_ATTRIBUTES *, DWORD, DWORD, HANDLE)
{
    char path[4096];
    if (!winserialPortPath(fileName, path, sizeof path))
        return failOpen(-1, ENOENT);

    // A port name opens a port and nothing else, as on Windows. Whatever
    // else the name leads to is left unopened, like a missing port: a file
    // there is never changed, and nothing can block the open.
    struct stat named;
    if (stat(path, &named) != 0 || !S_ISCHR(named.st_mode) || !portrules::isPort(named.st_rdev))
        return failOpen(-1, ENOENT);
    // Opening, setting up and purging a terminal someone is typing in would
    // take their input and leave their terminal raw.
    if (portrules::inUseAsTerminal(named.st_rdev))
        return failOpen(-1, EBUSY);
    // A program that marks its port only with a lock file would otherwise
    // share the line with us, each taking the other's bytes. Asked after the
    // look at the processes, which can take a while on a busy machine, so
    // that a lock made meanwhile is still seen before the open.
    if (portrules::heldByLockFile(path, named.st_rdev))
        return failOpen(-1, EBUSY);

    int fd;
    do {
        if (WinserialTestSeam *seam = testSeam.load())
            ++seam->openCalls;
        // Non-blocking, so that a line without carrier cannot hold the open.
        fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;

    // The name may lead elsewhere by now; what counts is the open descriptor.
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_rdev != named.st_rdev || isatty(fd) != 1)
        return failOpen(fd, ENOENT);

    // Exclusive mode turns away everyone but root, so for root the open above
    // succeeds on a terminal that another program holds that way. It is theirs
    // whoever we are; and it stays theirs: this close does not end their mode.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return failOpen(fd, EBUSY);

    // The advisory lock stops root too, and every program that takes it.
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked < 0 && errno == EINTR);
    if (locked < 0)
        return failOpen(fd, EBUSY);

    auto port = std::make_shared<Port>(fd);
    port->exclusive = ioctl(fd, TIOCEXCL) == 0;
    // An opened port starts with empty queues: bytes left on the line from
    // before belong to no exchange of this opening.
    tcflush(fd, TCIOFLUSH);

    HandleTable &table = handles();
    std::lock_guard<std::mutex> guard(table.lock);
    uintptr_t value = table.nextValue;
    table.nextValue += 4;
    table.ports.emplace(value, std::move(port));
    return reinterpret_cast<HANDLE>(value);
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<Port> port;
    {
        HandleTable &table = handles();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.ports.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.ports.end()) {
            errno = EBADF;
            return FALSE;
        }
        port = std::move(it->second);
        table.ports.erase(it);
    }
    return TRUE;
}

void winserialTermiosToDcb(const struct termios *tio, DCB *dcb)
{
    dcb->DCBlength = sizeof(DCB);
    const speed_t code = cfgetospeed(tio);
    for (const Speed &s : kSpeeds) {
        if (s.code == code)
            dcb->BaudRate = s.baud;
    }
    switch (tio->c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
    }
    dcb->StopBits = (tio->c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    if (!(tio->c_cflag & PARENB))
        dcb->Parity = NOPARITY;
    else if (tio->c_cflag & CMSPAR)
        dcb->Parity = (tio->c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        dcb->Parity = (tio->c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    dcb->fBinary = 1; // a POSIX line knows no text mode
    dcb->fParity = (tio->c_iflag & INPCK) ? 1 : 0;
    const bool hardwareFlow = (tio->c_cflag & CRTSCTS) != 0;
    dcb->fOutxCtsFlow = hardwareFlow ? 1 : 0;
    if (hardwareFlow)
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (dcb->fRtsControl == RTS_CONTROL_HANDSHAKE)
        dcb->fRtsControl = RTS_CONTROL_ENABLE;
    dcb->fOutX = (tio->c_iflag & IXON) ? 1 : 0;
    dcb->fInX = (tio->c_iflag & IXOFF) ? 1 : 0;
    dcb->XonChar = static_cast<CHAR>(tio->c_cc[VSTART]);
    dcb->XoffChar = static_cast<CHAR>(tio->c_cc[VSTOP]);
}

void winserialDcbToTermios(const DCB *dcb, struct termios *tio)
{
    // Raw in both directions: bytes pass unchanged (a CR stays 0x0D), no
    // echo, no signals; modem-status lines are ignored.
    tio->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR
                                           | ICRNL | IXANY | IUCLC | IMAXBEL);
    tio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio->c_cflag |= CREAD | CLOCAL;
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;

    for (const Speed &s : kSpeeds) {
        if (s.baud == dcb->BaudRate) {
            cfsetispeed(tio, s.code);
            cfsetospeed(tio, s.code);
        }
    }
    // CS5 is 0, so an unknown size is told apart by the flag, not the value.
    bool knownSize = true;
    tcflag_t size = CS8;
    switch (dcb->ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: knownSize = false; break;
    }
    if (knownSize) {
        tio->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        tio->c_cflag |= size;
    }
    if (dcb->StopBits == ONESTOPBIT)
        tio->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else
        tio->c_cflag |= CSTOPB;

    tio->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    switch (dcb->Parity) {
    case ODDPARITY: tio->c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio->c_cflag |= PARENB; break;
    case MARKPARITY: tio->c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: tio->c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (dcb->fParity)
        tio->c_iflag |= INPCK;
    else
        tio->c_iflag &= ~static_cast<tcflag_t>(INPCK);

    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE)
        tio->c_cflag |= CRTSCTS;
    else
        tio->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (dcb->fOutX)
        tio->c_iflag |= IXON;
    else
        tio->c_iflag &= ~static_cast<tcflag_t>(IXON);
    if (dcb->fInX)
        tio->c_iflag |= IXOFF;
    else
        tio->c_iflag &= ~static_cast<tcflag_t>(IXOFF);
    tio->c_cc[VSTART] = static_cast<cc_t>(dcb->XonChar);
    tio->c_cc[VSTOP] = static_cast<cc_t>(dcb->XoffChar);
}

BOOL GetCommState(HANDLE handle, DCB *dcb)
{
    auto port = portOf(handle);
    if (!port || !dcb || setUpRefused())
        return FALSE;
    struct termios tio;
    if (tcgetattr(port->fd, &tio) != 0)
        return FALSE;
    winserialTermiosToDcb(&tio, dcb);
    WinserialTestSeam *seam = testSeam.load();
    if (seam && seam->reportedParity >= 0)
        dcb->Parity = static_cast<BYTE>(seam->reportedParity);
    int lines = 0;
    if (ioctl(port->fd, TIOCMGET, &lines) == 0) {
        dcb->fDtrControl = (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        if (dcb->fRtsControl != RTS_CONTROL_HANDSHAKE)
            dcb->fRtsControl = (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    return TRUE;
}

BOOL SetCommState(HANDLE handle, DCB *dcb)
{
    auto port = portOf(handle);
    if (!port || !dcb)
        return FALSE;
    if (WinserialTestSeam *seam = testSeam.load()) {
        seam->applied = *dcb;
        ++seam->setStateCalls;
        if (seam->refuseSetUp)
            return FALSE;
    }
    struct termios tio;
    if (tcgetattr(port->fd, &tio) != 0)
        return FALSE;
    winserialDcbToTermios(dcb, &tio);
    if (tcsetattr(port->fd, TCSANOW, &tio) != 0)
        return FALSE;
    // DTR is left as it is. A pseudo-terminal has no modem lines, so a failure
    // to move RTS is not a failure of the set-up.
    int rts = TIOCM_RTS;
    if (dcb->fRtsControl == RTS_CONTROL_DISABLE)
        ioctl(port->fd, TIOCMBIC, &rts);
    else if (dcb->fRtsControl == RTS_CONTROL_ENABLE)
        ioctl(port->fd, TIOCMBIS, &rts);
    return TRUE;
}

BOOL GetCommConfig(HANDLE handle, COMMCONFIG *config, LPDWORD size)
{
    if (!config || !size || *size < sizeof(COMMCONFIG)) {
        if (size)
            *size = sizeof(COMMCONFIG);
        return FALSE;
    }
    auto port = portOf(handle);
    if (!port || setUpRefused())
        return FALSE;
    config->dwSize = sizeof(COMMCONFIG);
    config->wVersion = 1;
    config->dwProviderSubType = 1; // a plain serial port
    config->dwProviderOffset = 0;
    config->dwProviderSize = 0;
    *size = sizeof(COMMCONFIG);
    return GetCommState(handle, &config->dcb);
}

BOOL SetCommConfig(HANDLE handle, COMMCONFIG *config, DWORD size)
{
    if (!config || size < sizeof(COMMCONFIG))
        return FALSE;
    return SetCommState(handle, &config->dcb);
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts)
{
    auto port = portOf(handle);
    if (!port || !timeouts || setUpRefused())
        return FALSE;
    std::lock_guard<std::mutex> guard(port->timeoutsLock);
    port->timeouts = *timeouts;
    return TRUE;
}

BOOL ClearCommError(HANDLE handle, LPDWORD errors, COMSTAT *stat)
{
    auto port = portOf(handle);
    if (!port)
        return FALSE;
    if (errors)
        *errors = 0;
    if (stat) {
        std::memset(stat, 0, sizeof *stat);
        int waiting = 0;
        if (ioctl(port->fd, FIONREAD, &waiting) == 0 && waiting > 0)
            stat->cbInQue = static_cast<DWORD>(waiting);
        int queued = 0;
        if (ioctl(port->fd, TIOCOUTQ, &queued) == 0 && queued > 0)
            stat->cbOutQue = static_cast<DWORD>(queued);
    }
    return TRUE;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED *)
{
    if (bytesRead)
        *bytesRead = 0;
    if (WinserialTestSeam *seam = testSeam.load())
        ++seam->readCalls;
    auto port = portOf(handle);
    if (!port || (!buffer && bytesToRead))
        return FALSE;
    auto *bytes = static_cast<unsigned char *>(buffer);
    const COMMTIMEOUTS t = timeoutsOf(*port);

    // The read ends when all bytes are in, when its total time has passed,
    // or, once a byte has come, when the line stays silent for the interval.
    const Clock::time_point start = Clock::now();
    const bool returnAtOnce = t.ReadIntervalTimeout == MAXDWORD
        && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool hasTotal = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    const bool hasInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
    const Clock::time_point totalDeadline = hasTotal
        ? start + std::chrono::milliseconds(static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * bytesToRead
                                            + t.ReadTotalTimeoutConstant)
        : Clock::time_point::max();

    DWORD got = 0;
    Clock::time_point lastByte = start;
    bool hungUp = false;
    while (got < bytesToRead) {
        ssize_t r = read(port->fd, bytes + got, bytesToRead - got);
        if (r > 0) {
            got += static_cast<DWORD>(r);
            lastByte = Clock::now();
            continue;
        }
        if (r == 0)
            break; // the other end has gone: end of file
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (got > 0)
                break;
            if (bytesRead)
                *bytesRead = 0;
            return FALSE;
        }
        if (returnAtOnce || hungUp)
            break;

        Clock::time_point deadline = totalDeadline;
        if (got > 0 && hasInterval)
            deadline = std::min(deadline, lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout));
        short revents = 0;
        if (!waitReady(port->fd, POLLIN, deadline, &revents))
            break;
        // A hang-up with nothing to read must end the read, not spin it.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN))
            hungUp = true;
    }
    if (bytesRead)
        *bytesRead = got;
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED *)
{
    if (bytesWritten)
        *bytesWritten = 0;
    auto port = portOf(handle);
    if (!port || (!buffer && bytesToWrite))
        return FALSE;
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const COMMTIMEOUTS t = timeoutsOf(*port);
    const bool hasTotal = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    const Clock::time_point deadline = hasTotal
        ? Clock::now() + std::chrono::milliseconds(static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * bytesToWrite
                                                   + t.WriteTotalTimeoutConstant)
        : Clock::time_point::max();

    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t r = write(port->fd, bytes + done, bytesToWrite - done);
        if (r > 0) {
            done += static_cast<DWORD>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (bytesWritten)
                *bytesWritten = done;
            return FALSE;
        }
        short revents = 0;
        if (!waitReady(port->fd, POLLOUT, deadline, &revents))
            break; // timed out: a short write
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLOUT)) {
            if (bytesWritten)
                *bytesWritten = done;
            return FALSE;
        }
    }
    if (bytesWritten)
        *bytesWritten = done;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle)
{
    auto port = portOf(handle);
    if (!port)
        return FALSE;

    // Wait until the output queue is empty, bounded so that a line held by
    // flow control cannot hold the program for ever.
    const Clock::time_point deadline = Clock::now() + kFlushLimit;
    for (;;) {
        int queued = 0;
        // Without a view of the queue there is no bounded way to wait for it
        // (tcdrain waits on flow control for ever).
        if (ioctl(port->fd, TIOCOUTQ, &queued) != 0)
            return FALSE;
        if (queued <= 0)
            return TRUE;
        if (Clock::now() >= deadline)
            return FALSE;
        // About the time the queued bytes need on a 115200-baud line.
        std::this_thread::sleep_for(std::chrono::microseconds(87) * std::min(queued, 64));
    }
}
