#include "portrules.h"
#include "winserial.h"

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
#include <termios.h>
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

// The kernel's consoles, each line ending in the device number of its
// terminal ("ttyS0 -W- (EC p a) 4:64"). A handful of lines.
constexpr const char *kKernelConsoles = "/proc/consoles";
constexpr size_t kKernelConsolesMaxSize = 16 * 1024;

// Where programs that follow the Filesystem Hierarchy Standard leave
// LCK..<device> files naming the process that uses a port.
constexpr const char *kLockDirectory = "/var/lock";
constexpr const char *kLockPrefix = "LCK..";
// An HDB lock holds ten characters and a line break, some tools add the
// program and user after a blank; old tools store the process id as a 4-byte
// binary integer. A head of this size holds every such lock whole, and of a
// longer one at least the process id and the blank after it.
constexpr size_t kLockHeadSize = 64;
constexpr size_t kLockMaxDigits = 10;
constexpr size_t kBinaryLockSize = sizeof(int32_t);

// The names a device goes by: the device folder, udev's stable links to
// serial devices below it, and the COM names a scan asks for. Each folder
// holds a handful of links; more than these are not looked through, and a
// chain of links is followed no further than the kernel itself would.
constexpr const char *kDeviceDirectory = "/dev";
constexpr const char *kSerialLinkFolders[] = {"serial/by-id", "serial/by-path"};
constexpr size_t kMaxLinksPerFolder = 256;
constexpr int kMaxLinksFollowed = 40;
constexpr int kComNamesLookedAt = 24;

// Every process's controlling terminal is the 7th field of its
// /proc/<pid>/stat, the 5th after the name in parentheses. The name is at
// most 64 bytes, so the fields up to the terminal lie well within the head
// that is read.
constexpr const char *kProcessDirectory = "/proc";
constexpr size_t kStatHeadSize = 512;
constexpr int kTerminalFieldAfterName = 5;
// A look at every process costs some microseconds a process, and a scan asks
// for up to 24 ports in a row: one look serves every open that follows
// within this time of the look's end or of the last open it served, so that
// the scan takes one look however many processes there are.
constexpr std::chrono::milliseconds kProcessLookLifetime(100);

template <typename T>
T seamValue(T WinserialTestSeam::*field, T fallback)
{
    WinserialTestSeam *seam = winserialTestSeam();
    return seam && seam->*field ? seam->*field : fallback;
}

// The first bytes of an open file, at most maxSize; *cut tells whether more
// follow. False when it cannot be read.
bool readHead(int fd, size_t maxSize, std::string *head, bool *cut)
{
    std::string text(maxSize + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t r = read(fd, &text[got], text.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    *cut = got > maxSize;
    head->assign(text, 0, std::min(got, maxSize));
    return true;
}

// The whole of a small open file; false when it cannot be read or is larger.
bool readSmallFile(int fd, size_t maxSize, std::string *text)
{
    bool cut = false;
    return readHead(fd, maxSize, text, &cut) && !cut;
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
// Only a regular file is a lock: a link in its place could lead anywhere, and
// a FIFO or a device there is not opened at all.
bool lockedByAnotherProcess(const std::string &name)
{
    const std::string lockPath = std::string(seamValue(&WinserialTestSeam::lockDirectory, kLockDirectory))
        + "/" + kLockPrefix + name;
    struct stat named;
    if (lstat(lockPath.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return false;
    const int fd = openForReading(lockPath.c_str(), O_NOFOLLOW);
    if (fd < 0)
        return false;
    // The file read must be the one checked, not one put in its place since.
    struct stat opened;
    std::string head;
    bool cut = false;
    const bool read = fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino
        && readHead(fd, kLockHeadSize, &head, &cut);
    close(fd);
    if (!read)
        return false;
    const long holder = portrules::lockProcess(head.data(), head.size(), cut);
    if (holder <= 0 || holder == getpid())
        return false;
    // Refused means the process lives, under another user.
    return kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM;
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string realPath(const std::string &path)
{
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::string();
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// A link's own path with its folder resolved (/dev/serial/by-id/x however
// the folder was reached), so that it names the link, not its target.
std::string linkPath(const std::string &path)
{
    const std::string folder = realPath(folderOf(path));
    if (folder.empty())
        return path;
    return (folder == "/" ? "" : folder) + "/" + baseName(path);
}

// The lock names that programs give a device they reach by this path: its
// base name (as cu writes it: ttyUSB0, COM3) and its path below the device
// folder with each '/' written '_' (as minicom writes it: pts_3,
// serial_by-id_usb-...).
void addLockNames(const std::string &path, const std::string &deviceFolder, std::vector<std::string> *names)
{
    names->push_back(baseName(path));
    const std::string prefix = deviceFolder == "/" ? "/" : deviceFolder + "/";
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
        std::string below = path.substr(prefix.size());
        std::replace(below.begin(), below.end(), '/', '_');
        names->push_back(below);
    }
}

// The path itself and every link it passes on the way to its device, each
// as the path or the link before it reads (how a user who follows it names
// it) and with its folder resolved (how one who reached the folder by
// another way names it).
std::vector<std::string> linkChain(const std::string &path)
{
    std::vector<std::string> chain = {path, linkPath(path)};
    std::string current = path;
    for (int i = 0; i < kMaxLinksFollowed; ++i) {
        char target[4096];
        const ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0)
            break;
        target[length] = '\0';
        current = target[0] == '/' ? std::string(target) : folderOf(current) + "/" + target;
        chain.push_back(current);
        chain.push_back(linkPath(current));
    }
    return chain;
}

bool leadsTo(const std::string &path, dev_t device)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

// Every path by which a user may reach the device behind the port path: the
// links from the port path to the device, the device itself, udev's stable
// links to it, and the other COM names that lead to it with their links.
std::vector<std::string> pathsOfDevice(const char *portPath, dev_t device, const std::string &deviceFolder)
{
    std::vector<std::string> paths = linkChain(portPath);
    for (const char *links : kSerialLinkFolders) {
        const std::string folder = deviceFolder + "/" + links;
        DIR *dir = opendir(folder.c_str());
        if (!dir)
            continue;
        size_t seen = 0;
        while (const struct dirent *entry = readdir(dir)) {
            if (++seen > kMaxLinksPerFolder)
                break;
            const std::string path = folder + "/" + entry->d_name;
            if (entry->d_name[0] != '.' && leadsTo(path, device))
                paths.push_back(path);
        }
        closedir(dir);
    }
    for (int number = 1; number <= kComNamesLookedAt; ++number) {
        char name[16];
        char path[4096];
        std::snprintf(name, sizeof name, "COM%d", number);
        if (!winserialPortPath(name, path, sizeof path) || std::strcmp(path, portPath) == 0 || !leadsTo(path, device))
            continue;
        for (const std::string &link : linkChain(path))
            paths.push_back(link);
    }
    return paths;
}

// The device number of a controlling terminal as the kernel writes it in
// /proc/<pid>/stat.
uint32_t kernelTerminalNumber(unsigned int majorNumber, unsigned int minorNumber)
{
    return (minorNumber & 0xffu) | (majorNumber << 8) | ((minorNumber & ~0xffu) << 12);
}

// The controlling terminals of the processes that this process can see, as
// the kernel numbers them. One look serves a run of opens (a scan).
struct ProcessLook {
    std::mutex lock;
    bool valid = false;
    Clock::time_point lastUse;
    std::string directory;
    std::vector<uint32_t> terminals;
};

ProcessLook &processLook()
{
    static ProcessLook look;
    return look;
}

Clock::time_point lookClock()
{
    WinserialTestSeam *seam = winserialTestSeam();
    return seam && seam->clock ? seam->clock() : Clock::now();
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
    if (WinserialTestSeam *seam = winserialTestSeam())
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
        if (portrules::statTerminal(head, &terminal) && terminal != 0)
            terminals.push_back(static_cast<uint32_t>(terminal));
    }
    closedir(dir);
    return terminals;
}

// This process's own controlling terminal, when one of its standard
// descriptors is on it: known without /proc, and without opening anything.
bool ownControllingTerminal(dev_t device)
{
    const pid_t session = getsid(0);
    if (session <= 0)
        return false;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st;
        if (isatty(fd) == 1 && tcgetsid(fd) == session && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)
            && st.st_rdev == device)
            return true;
    }
    return false;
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
    // The kernel writes its messages to a console line, and a login may run
    // on it; bytes for a device there would go into the kernel's console.
    std::string consoles;
    if (readSmallFile(seamValue(&WinserialTestSeam::kernelConsoles, kKernelConsoles), kKernelConsolesMaxSize,
                      &consoles)
        && consolesList(consoles.c_str(), major(device), minor(device)))
        return false;
    std::string table;
    if (readSmallFile(seamValue(&WinserialTestSeam::terminalDrivers, kTerminalDrivers),
                      kTerminalDriversMaxSize, &table))
        return tableServesPort(table.c_str(), major(device), minor(device));
    for (const DeviceRange &never : kNeverPorts) {
        if (major(device) == never.majorNumber && minor(device) >= never.firstMinor
            && minor(device) <= never.lastMinor)
            return false;
    }
    return true;
}

// Another program may know the port by any name that leads to its device:
// the COM name it was given, a link on the way, the device, udev's stable
// link (how most users open a USB adapter) or another COM name. Each name is
// asked once.
bool heldByLockFile(const char *path, dev_t device)
{
    const std::string given = deviceFolder();
    const std::string resolved = realPath(given);
    const std::string deviceFolder = resolved.empty() ? given : resolved;
    std::vector<std::string> names;
    for (const std::string &reached : pathsOfDevice(path, device, deviceFolder)) {
        if (!reached.empty())
            addLockNames(reached, deviceFolder, &names);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        if (name.empty() || name == "." || name == ".."
            || std::find(names.begin(), names.begin() + i, name) != names.begin() + i)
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
    if (ownControllingTerminal(device))
        return true;
    const std::string directory = seamValue(&WinserialTestSeam::processDirectory, kProcessDirectory);
    ProcessLook &look = processLook();
    std::lock_guard<std::mutex> guard(look.lock);
    Clock::time_point now = lookClock();
    if (!look.valid || look.directory != directory || now - look.lastUse >= kProcessLookLifetime) {
        look.terminals = controllingTerminals(directory);
        look.directory = directory;
        look.valid = true;
        now = lookClock();
    }
    // Counted from the look's end and then from each open it serves, so that
    // a slow look, and a scan slowed by a busy machine, still take one look.
    look.lastUse = now;
    const uint32_t number = kernelTerminalNumber(major(device), minor(device));
    return std::find(look.terminals.begin(), look.terminals.end(), number) != look.terminals.end();
}

const char *deviceFolder()
{
    return seamValue(&WinserialTestSeam::deviceDirectory, kDeviceDirectory);
}

void forgetProcessLook()
{
    ProcessLook &look = processLook();
    std::lock_guard<std::mutex> guard(look.lock);
    look.valid = false;
}

bool tableServesPort(const char *driversTable, unsigned int majorNumber, unsigned int minorNumber)
{
    if (!driversTable)
        return false;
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
            return false;
        port = true;
    }
    return port;
}

bool consolesList(const char *consoles, unsigned int majorNumber, unsigned int minorNumber)
{
    if (!consoles)
        return false;
    // A console with a terminal ends its line in "major:minor"; others
    // (netconsole) have no number there.
    for (const char *line = consoles; *line;) {
        const char *end = std::strchr(line, '\n');
        const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        const std::string text(line, length);
        line += end ? length + 1 : length;

        const size_t last = text.find_last_not_of(" \t\r");
        if (last == std::string::npos)
            continue;
        const size_t blank = text.find_last_of(" \t", last);
        const size_t start = blank == std::string::npos ? 0 : blank + 1;
        const std::string field = text.substr(start, last + 1 - start);
        unsigned int lineMajor = 0;
        unsigned int lineMinor = 0;
        int used = 0;
        if (field.empty() || field[0] < '0' || field[0] > '9'
            || std::sscanf(field.c_str(), "%u:%u%n", &lineMajor, &lineMinor, &used) != 2
            || static_cast<size_t>(used) != field.size())
            continue;
        if (lineMajor == majorNumber && lineMinor == minorNumber)
            return true;
    }
    return false;
}

long lockProcess(const void *bytes, size_t size, bool cut)
{
    const char *text = static_cast<const char *>(bytes);
    if (!text)
        return 0;
    // A process id is below 2^22, so a binary one always ends in a NUL byte,
    // which no text lock holds.
    if (std::memchr(text, '\0', size)) {
        if (size != kBinaryLockSize || cut)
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
    // Of a longer file, only that form can be told from its head: what the
    // rest holds after the digits decides every other.
    if (cut)
        return 0;
    for (; pos < size; ++pos) {
        if (!space(text[pos]))
            return 0;
    }
    return pid;
}

bool statTerminal(const char *statLine, long *terminal)
{
    if (!statLine || !terminal)
        return false;
    // The name may hold blanks and parentheses; the numbers after it hold none.
    const char *name = std::strrchr(statLine, ')');
    if (!name)
        return false;
    const char *field = name;
    for (int i = 0; i < kTerminalFieldAfterName; ++i) {
        field = std::strchr(field + 1, ' ');
        if (!field)
            return false;
    }
    char *end = nullptr;
    errno = 0;
    // Written as a signed 32-bit number: high minors make it negative.
    const long long value = std::strtoll(field, &end, 10);
    if (end == field || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')
        || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<uint32_t>::max())
        return false;
    *terminal = static_cast<long>(static_cast<uint32_t>(value));
    return true;
}

} // namespace portrules
