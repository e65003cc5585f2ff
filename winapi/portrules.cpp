#include "portrules.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's table of terminal drivers: the device numbers each serves,
// and as what. It is small; a larger file is no table of the kernel's.
constexpr const char *kTerminalDrivers = "/proc/tty/drivers";
constexpr size_t kTerminalDriversMaxSize = 64 * 1024;
// Its row types that serve ports: a serial driver (ttyS, ttyUSB, ttyACM,
// rfcomm ...) and the slave side of a pseudo-terminal, which is how test
// benches and simulators present a port.
constexpr const char *kPortDriverTypes[] = {"serial", "pty:slave"};
// A row longer than this is cut; its fields come first.
constexpr size_t kDriverRowMaxSize = 256;

// Without the table, devices that are never ports are still known by their
// fixed numbers: the terminal aliases (the process's own terminal, the
// console, the pseudo-terminal multiplexer) and the virtual consoles.
struct DeviceRange {
    unsigned int majorNumber;
    unsigned int firstMinor;
    unsigned int lastMinor;
};
constexpr DeviceRange kNeverPorts[] = {{5, 0, 2}, {4, 0, 63}};

// Where programs that follow the Filesystem Hierarchy Standard leave
// LCK..<device> files naming the process that uses a port.
constexpr const char *kLockDirectory = "/var/lock";
constexpr const char *kLockPrefix = "LCK..";
constexpr const char *kDeviceDirectory = "/dev/";
// An HDB lock holds ten characters and a line break, some tools add the
// program and user after a blank; old tools store the process id as a 4-byte
// binary integer.
constexpr size_t kLockMaxSize = 64;
constexpr size_t kLockMaxDigits = 10;
constexpr size_t kBinaryLockSize = sizeof(int32_t);

// Every process's controlling terminal is the 7th field of its
// /proc/<pid>/stat, the 5th after the name in parentheses. The name is at
// most 64 bytes, so the fields up to the terminal lie well within the head
// that is read.
constexpr const char *kProcessDirectory = "/proc";
constexpr size_t kStatHeadSize = 512;
constexpr int kTerminalFieldAfterName = 5;
// A look at every process costs some microseconds a process, and a scan asks
// for up to 24 ports in a row: one look serves the opens that follow it
// within this time.
constexpr std::chrono::milliseconds kProcessLookReuse(100);

template <typename T>
T seamValue(T WinserialTestSeam::*field, T fallback)
{
    WinserialTestSeam *seam = activeTestSeam();
    return seam && seam->*field ? seam->*field : fallback;
}

// The whole of a small open file; false when it cannot be read or is larger.
bool readSmallFile(int fd, size_t maxSize, std::string *text)
{
    text->clear();
    char chunk[4096];
    for (;;) {
        const ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r == 0;
        text->append(chunk, static_cast<size_t>(r));
        if (text->size() > maxSize)
            return false;
    }
}

// Non-blocking, so that a FIFO put where a file belongs cannot hold us.
int openForReading(const char *path, int extraFlags)
{
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool readSmallFile(const char *path, size_t maxSize, std::string *text)
{
    const int fd = openForReading(path, 0);
    if (fd < 0)
        return false;
    const bool ok = readSmallFile(fd, maxSize, text);
    close(fd);
    return ok;
}

// A lock file naming a live process other than this one holds the port. A
// stale, empty or unreadable lock holds nothing; it is not ours to remove.
// A link in its place is not followed: it could lead anywhere.
bool lockedByAnotherProcess(const std::string &name)
{
    const std::string lockPath = std::string(seamValue(&WinserialTestSeam::lockDirectory, kLockDirectory))
        + "/" + kLockPrefix + name;
    const int fd = openForReading(lockPath.c_str(), O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    std::string text;
    const bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readSmallFile(fd, kLockMaxSize, &text);
    close(fd);
    if (!read)
        return false;
    const long holder = winserialLockProcess(text.data(), static_cast<DWORD>(text.size()));
    if (holder <= 0 || holder == getpid())
        return false;
    // Refused means the process lives, under another user.
    return kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM;
}

// A device's path below /dev as lock files name it: each '/' written '_'
// (pts_3 for /dev/pts/3); empty for a path elsewhere.
std::string lockNameBelowDev(const std::string &path)
{
    const size_t prefix = std::strlen(kDeviceDirectory);
    if (path.compare(0, prefix, kDeviceDirectory) != 0 || path.size() == prefix)
        return std::string();
    std::string name = path.substr(prefix);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The device number of a controlling terminal as the kernel writes it in
// /proc/<pid>/stat.
uint32_t kernelTerminalNumber(unsigned int majorNumber, unsigned int minorNumber)
{
    return (minorNumber & 0xffu) | (majorNumber << 8) | ((minorNumber & ~0xffu) << 12);
}

// The controlling terminals of the processes that this process can see, as
// the kernel numbers them. One look serves the opens that follow shortly.
struct ProcessLook {
    std::mutex lock;
    bool valid = false;
    Clock::time_point taken;
    std::string directory;
    std::vector<uint32_t> terminals;
};

ProcessLook &processLook()
{
    static ProcessLook look;
    return look;
}

std::vector<uint32_t> controllingTerminals(const std::string &directory)
{
    std::vector<uint32_t> terminals;
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return terminals;
    DIR *dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return terminals;
    }
    if (WinserialTestSeam *seam = activeTestSeam())
        ++seam->processLooks;
    while (const struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name))
            continue;
        char statPath[64];
        std::snprintf(statPath, sizeof statPath, "%.20s/stat", name);
        const int fd = openat(dirFd, statPath, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue; // ended meanwhile, or hidden from us
        char head[kStatHeadSize + 1];
        ssize_t got;
        do {
            got = read(fd, head, kStatHeadSize);
        } while (got < 0 && errno == EINTR);
        close(fd);
        if (got <= 0)
            continue;
        head[got] = '\0';
        long terminal = 0;
        if (winserialStatTerminal(head, &terminal) && terminal != 0)
            terminals.push_back(static_cast<uint32_t>(terminal));
    }
    closedir(dir);
    return terminals;
}

} // namespace

namespace portrules {

// Whether the device behind a port name is a port, told without opening it:
// opening some devices does something by itself (a watchdog starts counting,
// a tape rewinds on close, /dev/ptmx makes a new pseudo-terminal). Without
// the table, the test on the opened descriptor decides, but the devices that
// are never ports are still refused by number.
bool isPort(dev_t device)
{
    std::string table;
    if (readSmallFile(seamValue(&WinserialTestSeam::terminalDrivers, kTerminalDrivers),
                      kTerminalDriversMaxSize, &table))
        return winserialTableServesPort(table.c_str(), major(device), minor(device));
    for (const DeviceRange &never : kNeverPorts) {
        if (major(device) == never.majorNumber && minor(device) >= never.firstMinor
            && minor(device) <= never.lastMinor)
            return false;
    }
    return true;
}

// Another program may know the port by the COM name that it was given (COM3)
// or by its device (ttyUSB0), and name either by its base name or by its
// path below /dev (minicom's pts_3, serial_by-id_x for a udev link).
bool heldByLockFile(const char *path)
{
    std::vector<std::string> names = {baseName(path), lockNameBelowDev(path)};
    if (char *resolved = realpath(path, nullptr)) {
        names.push_back(baseName(resolved));
        names.push_back(lockNameBelowDev(resolved));
        std::free(resolved);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        if (name.empty() || std::find(names.begin(), names.begin() + i, name) != names.begin() + i)
            continue;
        if (lockedByAnotherProcess(name))
            return true;
    }
    return false;
}

// A terminal that is some process's controlling terminal, this one's
// included, is in use as a terminal: a shell, an editor or a login reads
// from it. It is held as surely as by a lock, and never reconfigured.
bool inUseAsTerminal(dev_t device)
{
    const std::string directory = seamValue(&WinserialTestSeam::processDirectory, kProcessDirectory);
    ProcessLook &look = processLook();
    std::lock_guard<std::mutex> guard(look.lock);
    const Clock::time_point now = Clock::now();
    if (!look.valid || look.directory != directory || now - look.taken >= kProcessLookReuse) {
        look.terminals = controllingTerminals(directory);
        look.directory = directory;
        look.taken = now;
        look.valid = true;
    }
    const uint32_t number = kernelTerminalNumber(major(device), minor(device));
    return std::find(look.terminals.begin(), look.terminals.end(), number) != look.terminals.end();
}

void forgetProcessLook()
{
    ProcessLook &look = processLook();
    std::lock_guard<std::mutex> guard(look.lock);
    look.valid = false;
}

} // namespace portrules

BOOL winserialTableServesPort(LPCSTR driversTable, DWORD majorNumber, DWORD minorNumber)
{
    if (!driversTable)
        return FALSE;
    // A row: driver name, device path prefix, major, one minor or a range
    // "first-last", type. Every row that holds the number must serve a port.
    bool port = false;
    for (const char *row = driversTable; *row;) {
        const char *end = std::strchr(row, '\n');
        const size_t length = end ? static_cast<size_t>(end - row) : std::strlen(row);
        char text[kDriverRowMaxSize];
        const size_t kept = std::min(length, sizeof text - 1);
        std::memcpy(text, row, kept);
        text[kept] = '\0';
        row += end ? length + 1 : length;

        unsigned int rowMajor = 0;
        char minors[32];
        char type[32];
        if (std::sscanf(text, "%*s %*s %u %31s %31s", &rowMajor, minors, type) != 3 || rowMajor != majorNumber)
            continue;
        if (minors[0] < '0' || minors[0] > '9')
            continue;
        char *rest = nullptr;
        errno = 0;
        const unsigned long firstMinor = std::strtoul(minors, &rest, 10);
        unsigned long lastMinor = firstMinor;
        if (*rest == '-')
            lastMinor = std::strtoul(rest + 1, &rest, 10);
        if (*rest != '\0' || errno != 0 || minorNumber < firstMinor || minorNumber > lastMinor)
            continue;
        bool portType = false;
        for (const char *accepted : kPortDriverTypes)
            portType = portType || std::strcmp(type, accepted) == 0;
        if (!portType)
            return FALSE;
        port = true;
    }
    return port ? TRUE : FALSE;
}

long winserialLockProcess(LPCVOID bytes, DWORD size)
{
    const char *text = static_cast<const char *>(bytes);
    if (!text)
        return 0;
    // A process id is below 2^22, so a binary one always ends in a NUL byte,
    // which no text lock holds.
    if (std::memchr(text, '\0', size)) {
        if (size != kBinaryLockSize)
            return 0;
        int32_t binary;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto space = [&blank](char c) { return blank(c) || c == '\n' || c == '\r'; };
    size_t pos = 0;
    while (pos < size && space(text[pos]))
        ++pos;
    long pid = 0;
    size_t digits = 0;
    for (; pos < size && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (++digits > kLockMaxDigits)
            return 0;
        pid = pid * 10 + (text[pos] - '0');
    }
    if (digits == 0 || pid > std::numeric_limits<pid_t>::max())
        return 0;
    // "pid program user": after a blank, anything may follow.
    if (pos < size && blank(text[pos]))
        return pid;
    for (; pos < size; ++pos) {
        if (!space(text[pos]))
            return 0;
    }
    return pid;
}

BOOL winserialStatTerminal(LPCSTR statLine, long *terminal)
{
    if (!statLine || !terminal)
        return FALSE;
    // The name may hold blanks and parentheses; the numbers after it hold none.
    const char *name = std::strrchr(statLine, ')');
    if (!name)
        return FALSE;
    const char *field = name;
    for (int i = 0; i < kTerminalFieldAfterName; ++i) {
        field = std::strchr(field + 1, ' ');
        if (!field)
            return FALSE;
    }
    char *end = nullptr;
    errno = 0;
    // Written as a signed 32-bit number: high minors make it negative.
    const long long value = std::strtoll(field, &end, 10);
    if (end == field || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')
        || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<uint32_t>::max())
        return FALSE;
    *terminal = static_cast<long>(static_cast<uint32_t>(value));
    return TRUE;
}
