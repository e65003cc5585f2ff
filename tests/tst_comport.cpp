/*
 * Tests openComPort, readComPort, writeComPort and flushComInput against pseudo-terminals. The
 * test keeps the master end as the device and links the slave as <dir>/COM<n> in the folder that
 * ComDir sets up, so the layer opens it by that name. Line owns one such pair, and OpenPort adds
 * an opened, set-up handle on it. Feeder replays timed device output on its own thread while the
 * test thread blocks in a read, and OpenWatch tells whether a non-terminal was opened at all. The
 * checks compare termios read back from the slave, the COMMCONFIG and COMMTIMEOUTS records that
 * the open fills in, and what the seam recorded. Elapsed time and CPU time are bounded to tell
 * which timeout ended a call, and buffers pre-filled with 0xEE show any byte written past what
 * came.
 */
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "comport.h"
#include "testsupport.h"

// The serial layer on pseudo-terminals: the test holds the master end, which
// plays the device, and the slave end is the COM port that the layer opens.
class tst_ComPort : public QObject
{
    Q_OBJECT

private slots:
    void openSetsUpTheLine();
    void openFails_data();
    void openFails();
    void setUpKeepsWhatThePortReported_data();
    void setUpKeepsWhatThePortReported();
    void nonTerminalDoesNotOpen_data();
    void nonTerminalDoesNotOpen();
    void portHeldByAnotherProcessDoesNotOpen_data();
    void portHeldByAnotherProcessDoesNotOpen();
    void portHeldHereIsRefusedToOthers();
    void portHeldHereDoesNotOpenTwice();
    void portThatRefusesSetUpIsStillOpen();
    void readTimeouts_data();
    void readTimeouts();
    void shortReadLeavesTheRestAlone();
    void noReadGivesZero_data();
    void noReadGivesZero();
    void farEndClosingEndsTheRead_data();
    void farEndClosingEndsTheRead();
    void bytesPassUnchangedBothWays();
    void countsPassTheirLowThirtyTwoBits();
    void writeFailsWithoutAPort_data();
    void writeFailsWithoutAPort();
    void drainOfSilentLine();
    void drainDiscardsWaitingBytes();
    void drainOfBusyLineEnds();
};

namespace {

// The dwSize that the open is expected to write into the caller's COMMCONFIG, whether it opened or
// not.
constexpr DWORD kConfigSize = 52;
// The timeouts that a successful open sets, in field order: 1000 ms between bytes, 10 ms per byte
// asked with no constant, and 1000 ms per byte written. A 30-byte read on a silent line thus gets
// 300 ms in all.
const COMMTIMEOUTS kLinkTimeouts = {1000, 10, 0, 1000, 0};
// What a record holds before a call that must not touch it.
const COMMTIMEOUTS kUntouchedTimeouts = {0xA5A5A5A5u, 7, 0x5A5A5A5Au, 3, 0xDEADBEEFu};

bool sameTimeouts(const COMMTIMEOUTS &a, const COMMTIMEOUTS &b)
{
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout
        && a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier
        && a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant
        && a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier
        && a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// Every byte value from 0 to 255 once, in order, so any translated or dropped byte shows.
QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

// A pseudo-terminal whose slave is linked as <dir>/COM<n>. The test keeps the
// slave open too, to read back the line settings and to keep the line up.
class Line
{
public:
    // A failed openpty leaves masterFd at -1 and linked false, so isValid() is false and the test
    // stops there.
    Line(const ComDir &dir, int number) : portName(QStringLiteral("COM%1").arg(number))
    {
        int m = -1;
        char slaveName[256];
        if (openpty(&m, &slaveFd, slaveName, nullptr, nullptr) != 0)
            return;
        masterFd = m;
        linkPath = dir.path() + "/COM" + std::to_string(number);
        linked = symlink(slaveName, linkPath.c_str()) == 0;
    }
    ~Line()
    {
        hangUp();
        if (slaveFd >= 0)
            close(slaveFd);
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bool isValid() const { return linked; }
    QString name() const { return portName; }
    std::string path() const { return linkPath; }
    int slave() const { return slaveFd; }

    // The device goes away: the master end is closed.
    void hangUp()
    {
        // exchange makes sure the close happens only once, even when the Feeder's thread and the
        // destructor both hang up. Afterwards send fails and receive returns nothing.
        const int m = masterFd.exchange(-1);
        if (m >= 0)
            close(m);
    }

    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        // Loops over short writes and retries interrupted ones; a write of 0 or any other error,
        // as after hangUp, returns false.
        while (done < bytes.size()) {
            const ssize_t r = write(masterFd, bytes.constData() + done, bytes.size() - done);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            done += r;
        }
        return true;
    }

    // What the device receives within the time, up to count bytes.
    QByteArray receive(int count, int timeoutMs)
    {
        QByteArray bytes;
        QElapsedTimer timer;
        timer.start();
        // The time left is worked out on each pass from one timer, so many small chunks still
        // share a single timeoutMs.
        while (bytes.size() < count) {
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                break;
            struct pollfd pfd = {masterFd, POLLIN, 0};
            // A poll timeout or error goes round again and meets the time check.
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[512];
            // Reads no more than count minus what it already has, so bytes beyond count stay on
            // the line for the next receive.
            const ssize_t r = read(masterFd, chunk, std::min<qsizetype>(sizeof chunk, count - bytes.size()));
            // End of file or an error, as on a hung-up line, ends the collection early.
            if (r <= 0)
                break;
            bytes.append(chunk, static_cast<int>(r));
        }
        return bytes;
    }

    // Waits until the port's input queue holds at least count bytes.
    bool waitQueued(int count, int timeoutMs) const
    {
        QElapsedTimer timer;
        timer.start();
        int queued = 0;
        // FIONREAD on the slave counts the bytes waiting at the port's end; if the ioctl fails the
        // loop ends, and the result rests on the last count read.
        while (ioctl(slaveFd, FIONREAD, &queued) == 0 && queued < count) {
            if (timer.elapsed() > timeoutMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return queued >= count;
    }

private:
    const QString portName;
    // Atomic because a Feeder's thread may hang up while the test thread sends or reads through
    // the same Line.
    std::atomic<int> masterFd{-1};
    int slaveFd = -1;
    std::string linkPath;
    bool linked = false;
};

// Plays the device's side on a thread: each step waits for its moment,
// counted from the feeder's start, then sends its bytes or hangs up. The
// thread is stopped and joined when the feeder goes, whatever the test did.
struct FeedStep {
    int atMs;
    QByteArray bytes;
    bool hangUp;
};

class Feeder
{
public:
    Feeder(Line &line, std::vector<FeedStep> steps)
    {
        timer.start();
        // The thread copies the steps but holds line by reference, so the Line must outlive the
        // Feeder; each test here declares the port before the feeder to ensure that.
        thread = std::thread([this, &line, steps]() {
            for (const FeedStep &step : steps) {
                // Sleeps in 200 µs slices rather than one long sleep, so finish() is noticed
                // almost at once.
                while (!stopping && timer.elapsed() < step.atMs)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (stopping)
                    return;
                if (step.hangUp)
                    line.hangUp();
                else
                    line.send(step.bytes);
                // Recorded after the step ran, on the same timer the steps are timed by.
                lastStepMs = timer.elapsed();
            }
        });
    }
    ~Feeder() { finish(); }
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    // Stops the steps still to come and waits for the thread.
    void finish()
    {
        // Safe to call twice: the destructor's call finds the thread already joined.
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    // Stays -1 until a step has run.
    qint64 lastStepAtMs() const { return lastStepMs; }

private:
    QElapsedTimer timer;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> lastStepMs{-1};
    std::thread thread;
};

// Tells whether a file has been opened since the watch began.
class OpenWatch
{
public:
    // Watches the path itself for IN_OPEN; if the watch cannot be added, the descriptor is closed
    // so that isValid() is false.
    explicit OpenWatch(const std::string &path) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0 && inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~OpenWatch()
    {
        if (fd >= 0)
            close(fd);
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    bool isValid() const { return fd >= 0; }
    bool sawOpen() const
    {
        // Non-blocking, so read returns -1 at once when no event is queued; any positive count
        // means at least one open was seen. The events read are used up.
        alignas(struct inotify_event) char events[4096];
        return read(fd, events, sizeof events) > 0;
    }

private:
    int fd;
};

// The DCB's 32-bit flag word, lowest bit first (fBinary is bit 0).
DWORD flagWord(const DCB &dcb)
{
    DWORD word;
    // The flag word sits right after BaudRate, which follows DCBlength; copying its bytes gets the
    // whole word, since a bitfield has no address of its own.
    std::memcpy(&word, reinterpret_cast<const char *>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD),
                sizeof word);
    return word;
}

QByteArray fileBytes(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Counts only the calling thread's CPU time, so time spent blocked does not count and a read that
// spins instead of waiting shows up.
qint64 threadCpuMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An open, set-up port on a fresh line, closed at the end of the test.
struct OpenPort {
    OpenPort(const ComDir &dir, int number) : line(dir, number)
    {
        // No open is tried on a line that failed, and isValid() then reports no handle.
        if (line.isValid())
            handle = openComPort(line.name(), &config, &timeouts);
    }
    ~OpenPort()
    {
        // Tests that close the handle themselves set it to INVALID_HANDLE_VALUE so that it is not
        // closed twice.
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    bool isValid() const { return handle != INVALID_HANDLE_VALUE; }

    Line line;
    COMMCONFIG config = {};
    COMMTIMEOUTS timeouts = {};
    HANDLE handle = INVALID_HANDLE_VALUE;
};

} // namespace

void tst_ComPort::openSetsUpTheLine()
{
    ComDir dir;
    Line line(dir, 1);
    QVERIFY(line.isValid());

    // Start from a line that is wrong in every respect the link cares about,
    // so each setting read back has been put there by the open.
    struct termios before;
    QCOMPARE(tcgetattr(line.slave(), &before), 0);
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_cflag |= CSTOPB | CRTSCTS;
    before.c_iflag |= INPCK | IXON | IXOFF | ICRNL | INLCR | ISTRIP;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ECHO | ICANON | ISIG;
    before.c_cc[VSTART] = 0x01;
    before.c_cc[VSTOP] = 0x02;
    QCOMPARE(tcsetattr(line.slave(), TCSANOW, &before), 0);

    COMMCONFIG config;
    // Filled with 0xA5, so every field checked below must have been written by the open.
    std::memset(&config, 0xA5, sizeof config);
    // Preset to kUntouchedTimeouts, so matching kLinkTimeouts afterwards proves that the open
    // wrote them.
    COMMTIMEOUTS timeouts = kUntouchedTimeouts;
    const HANDLE handle = openComPort(line.name(), &config, &timeouts);
    QVERIFY(handle != INVALID_HANDLE_VALUE);

    struct termios after;
    QCOMPARE(tcgetattr(line.slave(), &after), 0);
    // Expected on the line: 115200 both ways, 8 data bits, one stop bit, no parity check, no
    // hardware or software flow control, no CR or LF translation, no output processing, no echo or
    // signals, and the receiver on.
    QCOMPARE(cfgetospeed(&after), speed_t(B115200));
    QCOMPARE(cfgetispeed(&after), speed_t(B115200));
    QCOMPARE(after.c_cflag & CSIZE, tcflag_t(CS8));
    QVERIFY(!(after.c_cflag & CSTOPB));
    QVERIFY(!(after.c_iflag & INPCK));
    QVERIFY(!(after.c_cflag & CRTSCTS));
    QVERIFY(!(after.c_iflag & IXON));
    QVERIFY(!(after.c_iflag & IXOFF));
    QVERIFY(!(after.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)));
    QVERIFY(!(after.c_oflag & OPOST));
    QVERIFY(!(after.c_lflag & (ECHO | ICANON | ISIG)));
    QVERIFY(after.c_cflag & CREAD);
    // The flow-control characters are left as the port had them.
    QCOMPARE(int(after.c_cc[VSTART]), 0x01);
    QCOMPARE(int(after.c_cc[VSTOP]), 0x02);

    // The record says the same: 115200, 8 bits, one stop bit, binary, no parity check, no flow
    // control, RTS held off, and no abort on error.
    QCOMPARE(config.dwSize, kConfigSize);
    QCOMPARE(config.dcb.BaudRate, DWORD(115200));
    QCOMPARE(int(config.dcb.ByteSize), 8);
    QCOMPARE(int(config.dcb.StopBits), ONESTOPBIT);
    QCOMPARE(int(config.dcb.fBinary), 1);
    QCOMPARE(int(config.dcb.fParity), 0);
    QCOMPARE(int(config.dcb.fOutxCtsFlow), 0);
    QCOMPARE(int(config.dcb.fOutX), 0);
    QCOMPARE(int(config.dcb.fInX), 0);
    QCOMPARE(int(config.dcb.fNull), 0);
    QCOMPARE(int(config.dcb.fRtsControl), RTS_CONTROL_DISABLE);
    QCOMPARE(int(config.dcb.fAbortOnError), 0);

    QVERIFY(sameTimeouts(timeouts, kLinkTimeouts));
    QCOMPARE(CloseHandle(handle), TRUE);
}

void tst_ComPort::openFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("holdFirst");

    // COM9 has no link; the next four rows expect the name to be COM, in upper case, followed by a
    // number with no leading zero; the last row fails because this process already holds COM2.
    QTest::newRow("no port of that name") << QStringLiteral("COM9") << false;
    QTest::newRow("empty name") << QString() << false;
    QTest::newRow("not a COM name") << QStringLiteral("LPT1") << false;
    QTest::newRow("leading zero") << QStringLiteral("COM02") << false;
    QTest::newRow("lower-case name") << QStringLiteral("com2") << false;
    QTest::newRow("port already held") << QStringLiteral("COM2") << true;
}

void tst_ComPort::openFails()
{
    QFETCH(QString, name);
    QFETCH(bool, holdFirst);

    ComDir dir;
    Line line(dir, 2);
    QVERIFY(line.isValid());
    COMMCONFIG heldConfig = {};
    COMMTIMEOUTS heldTimeouts = {};
    // For the held row, COM2 is opened first with its own records, so the second open meets a port
    // this process holds.
    const HANDLE held = holdFirst ? openComPort(line.name(), &heldConfig, &heldTimeouts)
                                  : INVALID_HANDLE_VALUE;
    QCOMPARE(held != INVALID_HANDLE_VALUE, holdFirst);

    COMMCONFIG config;
    std::memset(&config, 0, sizeof config);
    COMMTIMEOUTS timeouts = kUntouchedTimeouts;
    const HANDLE handle = openComPort(name, &config, &timeouts);
    const bool failed = handle == INVALID_HANDLE_VALUE;
    // Both handles are closed before any check, since a failing QVERIFY returns at once and would
    // leave them open.
    if (!failed)
        CloseHandle(handle);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);

    QVERIFY(failed);
    // Even a failed open is expected to write dwSize, yet leave the timeouts as the caller had
    // them.
    QCOMPARE(config.dwSize, kConfigSize);
    QVERIFY(sameTimeouts(timeouts, kUntouchedTimeouts));
}

void tst_ComPort::setUpKeepsWhatThePortReported_data()
{
    QTest::addColumn<int>("parity");
    // What the caller's record holds before the open, byte for byte.
    QTest::addColumn<int>("fill");

    // Five parities by three fill bytes give fifteen rows.
    const std::pair<const char *, int> parities[] = {
        {"even", EVENPARITY}, {"odd", ODDPARITY}, {"mark", MARKPARITY},
        {"space", SPACEPARITY}, {"no", NOPARITY},
    };
    for (const auto &parity : parities) {
        for (int fill : {0xA5, 0xFF, 0x00})
            QTest::addRow("%s parity, record of 0x%02X", parity.first, fill) << parity.second << fill;
    }
}

void tst_ComPort::setUpKeepsWhatThePortReported()
{
    QFETCH(int, parity);
    QFETCH(int, fill);

    ComDir dir;
    Line line(dir, 16);
    QVERIFY(line.isValid());
    // A pseudo-terminal holds no parity; the seam reports the port's.
    InstalledSeam seam;
    seam.reportedParity = parity;

    // What the port reports, read into a record that held the same bytes.
    COMMCONFIG reported;
    std::memset(&reported, fill, sizeof reported);
    {
        // Opened directly rather than through openComPort, so the record shows what the port
        // reports before any set-up.
        const HANDLE handle = CreateFileA(line.name().toLatin1().constData(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(handle != INVALID_HANDLE_VALUE);
        // GetCommConfig is given the record's size, 52.
        DWORD size = kConfigSize;
        const BOOL got = GetCommConfig(handle, &reported, &size);
        CloseHandle(handle);
        QCOMPARE(got, TRUE);
    }
    QCOMPARE(int(reported.dcb.Parity), parity);
    // The flags that the port has no setting for come from the record, so
    // with 0xFF the ones the set-up must clear arrive set.
    const DWORD fromRecord = 0x8u | 0x40u | 0x80u | 0x400u | 0x800u | 0x4000u | 0xFFFF8000u;
    // fill * 0x01010101 repeats the fill byte in all four bytes (0xA5 gives 0xA5A5A5A5), so the
    // masked bits must be the fill's own.
    QCOMPARE(flagWord(reported.dcb) & fromRecord, (DWORD(fill) * 0x01010101u) & fromRecord);

    COMMCONFIG config;
    std::memset(&config, fill, sizeof config);
    COMMTIMEOUTS timeouts = kUntouchedTimeouts;
    const HANDLE handle = openComPort(line.name(), &config, &timeouts);
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    QCOMPARE(config.dwSize, kConfigSize);
    // The set-up wrote the port's state once, and applied holds the DCB it wrote.
    QCOMPARE(seam.setStateCalls, 1);
    const DCB &applied = seam.applied;

    // The parity bit on the line stays; only the test of received parity goes.
    QCOMPARE(int(applied.Parity), parity);
    QCOMPARE(int(applied.fParity), 0);
    QCOMPARE(applied.BaudRate, DWORD(115200));
    QCOMPARE(int(applied.ByteSize), 8);
    QCOMPARE(int(applied.StopBits), ONESTOPBIT);
    QCOMPARE(int(applied.fBinary), 1);
    QCOMPARE(int(applied.fOutxCtsFlow), 0);
    QCOMPARE(int(applied.fOutX), 0);
    QCOMPARE(int(applied.fInX), 0);
    QCOMPARE(int(applied.fNull), 0);
    QCOMPARE(int(applied.fRtsControl), RTS_CONTROL_DISABLE);
    QCOMPARE(int(applied.fAbortOnError), 0);

    // Flag word: the low byte keeps bits 3 to 7 (DSR flow, DTR control, DSR
    // sensitivity, sending on after XOFF) with bit 0 set and bits 1 and 2
    // clear; the second byte keeps only fErrorChar and the lowest bit of
    // fDummy2; the upper two bytes are left alone.
    const DWORD before = flagWord(reported.dcb);
    const DWORD after = flagWord(applied);
    // With fill 0xA5: low byte 0xA5 & 0xF8 = 0xA0, plus bit 0, gives 0xA1; second byte 0xA5 & 0x84
    // gives 0x84.
    QCOMPARE(after & 0x000000FFu, (before & 0x000000F8u) | 0x1u);
    QCOMPARE(after & 0x0000FF00u, before & 0x00008400u);
    QCOMPARE(after & 0xFFFF0000u, before & 0xFFFF0000u);

    // Every other field goes back as the port reported it.
    QCOMPARE(applied.DCBlength, reported.dcb.DCBlength);
    QCOMPARE(applied.wReserved, reported.dcb.wReserved);
    QCOMPARE(applied.XonLim, reported.dcb.XonLim);
    QCOMPARE(applied.XoffLim, reported.dcb.XoffLim);
    QCOMPARE(applied.XonChar, reported.dcb.XonChar);
    QCOMPARE(applied.XoffChar, reported.dcb.XoffChar);
    QCOMPARE(applied.ErrorChar, reported.dcb.ErrorChar);
    QCOMPARE(applied.EofChar, reported.dcb.EofChar);
    QCOMPARE(applied.EvtChar, reported.dcb.EvtChar);
    QCOMPARE(applied.wReserved1, reported.dcb.wReserved1);
}

void tst_ComPort::nonTerminalDoesNotOpen_data()
{
    QTest::addColumn<NonTerminal>("kind");

    QTest::newRow("regular file") << NonTerminal::RegularFile;
    QTest::newRow("link to /dev/null") << NonTerminal::NullDevice;
    QTest::newRow("link to /dev/zero") << NonTerminal::ZeroDevice;
    QTest::newRow("FIFO") << NonTerminal::Fifo;
    QTest::newRow("dangling link") << NonTerminal::DanglingLink;
    QTest::newRow("directory") << NonTerminal::Directory;
    QTest::newRow("node of the null device") << NonTerminal::NullDeviceNode;
}

void tst_ComPort::nonTerminalDoesNotOpen()
{
    QFETCH(NonTerminal, kind);

    ComDir dir;
    const std::string path = dir.path() + "/COM3";
    // Making a node of the null device needs the right to do so; without that right the row is
    // skipped rather than failed.
    if (!placeNonTerminal(dir, 3, kind)) {
        if (kind == NonTerminal::NullDeviceNode && errno == EPERM)
            QSKIP("making a device node needs the right to do so");
        QFAIL(std::strerror(errno));
    }
    // What lies in the folder itself can be watched; a link's target may be
    // opened by anyone on the machine.
    struct stat st;
    // lstat looks at the link itself, not at what it points to.
    QCOMPARE(lstat(path.c_str(), &st), 0);
    const bool watched = !S_ISLNK(st.st_mode);
    const bool regular = S_ISREG(st.st_mode);
    // The file's bytes are kept to show that the failed open wrote nothing into it.
    const QByteArray bytesBefore = regular ? fileBytes(path) : QByteArray();
    std::unique_ptr<OpenWatch> watch;
    if (watched) {
        watch = std::make_unique<OpenWatch>(path);
        QVERIFY(watch->isValid());
    }

    COMMCONFIG config;
    std::memset(&config, 0, sizeof config);
    COMMTIMEOUTS timeouts = kUntouchedTimeouts;
    const HANDLE handle = openComPort(QStringLiteral("COM3"), &config, &timeouts);
    // Closed before the checks, so a wrong open leaves nothing behind when QVERIFY returns.
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);

    QVERIFY(handle == INVALID_HANDLE_VALUE);
    QCOMPARE(config.dwSize, kConfigSize);
    QVERIFY(sameTimeouts(timeouts, kUntouchedTimeouts));
    if (watch)
        QVERIFY2(!watch->sawOpen(), "opened");
    if (regular) {
        // The file must have held bytes, or the comparison would prove nothing.
        QVERIFY(!bytesBefore.isEmpty());
        QCOMPARE(fileBytes(path), bytesBefore);
    }
}

void tst_ComPort::portHeldByAnotherProcessDoesNotOpen_data()
{
    QTest::addColumn<int>("hold");

    QTest::newRow("advisory lock") << int(HoldingProcess::AdvisoryLock);
    QTest::newRow("exclusive mode") << int(HoldingProcess::ExclusiveMode);
}

void tst_ComPort::portHeldByAnotherProcessDoesNotOpen()
{
    QFETCH(int, hold);

    ComDir dir;
    Line line(dir, 3);
    QVERIFY(line.isValid());

    {
        // The child has opened the slave and tried its hold before the constructor returns;
        // leaving this scope reaps it, so the open after the scope meets a port that nobody holds.
        HoldingProcess other(line.path(), static_cast<HoldingProcess::Hold>(hold));
        QVERIFY(other.reported());
        QVERIFY(other.gotHold());

        // Root may open a terminal in exclusive mode; it must not count as ours.
        COMMCONFIG config = {};
        COMMTIMEOUTS timeouts = kUntouchedTimeouts;
        const HANDLE handle = openComPort(line.name(), &config, &timeouts);
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        QVERIFY(handle == INVALID_HANDLE_VALUE);
        QCOMPARE(config.dwSize, kConfigSize);
        QVERIFY(sameTimeouts(timeouts, kUntouchedTimeouts));

        // The failed open left the other program's exclusive mode alone.
        other.release();
        // Only the exclusive-mode row expects the flag to be still set when the child lets go.
        QCOMPARE(other.exclusiveAtRelease(), hold == HoldingProcess::ExclusiveMode);
    }

    // Once the other program has let go, the port is ours.
    COMMCONFIG config = {};
    COMMTIMEOUTS timeouts = {};
    const HANDLE handle = openComPort(line.name(), &config, &timeouts);
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    CloseHandle(handle);
}

void tst_ComPort::portHeldHereIsRefusedToOthers()
{
    ComDir dir;
    OpenPort port(dir, 3);
    QVERIFY(port.isValid());

    int exclusive = 0;
    // Reading from the slave shows that the open put the terminal in exclusive mode.
    QCOMPARE(ioctl(port.line.slave(), TIOCGEXCL, &exclusive), 0);
    QVERIFY(exclusive != 0);
    HoldingProcess other(port.line.path(), HoldingProcess::AdvisoryLock);
    const bool otherReported = other.reported();
    const bool otherGotLock = other.gotHold();
    other.release();
    QVERIFY(otherReported);
    // The other process did report, and its answer was that it got no lock.
    QVERIFY(!otherGotLock);

    // Our exclusive mode ends with our handle.
    QCOMPARE(CloseHandle(port.handle), TRUE);
    port.handle = INVALID_HANDLE_VALUE;
    // With the handle closed, the slave reports exclusive mode off.
    QCOMPARE(ioctl(port.line.slave(), TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
}

void tst_ComPort::portHeldHereDoesNotOpenTwice()
{
    ComDir dir;
    OpenPort first(dir, 24);
    QVERIFY(first.isValid());

    COMMCONFIG config = {};
    COMMTIMEOUTS timeouts = {};
    const HANDLE second = openComPort(first.line.name(), &config, &timeouts);
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
    QVERIFY(second == INVALID_HANDLE_VALUE);

    // The failed open left the first handle working.
    QCOMPARE(writeComPort(first.handle, "ok", 2), qint64(2));
    QCOMPARE(first.line.receive(2, 2000), QByteArray("ok"));

    QCOMPARE(CloseHandle(first.handle), TRUE);
    // Reopening after the close succeeds, so the refused open left no hold behind; the OpenPort
    // destructor closes this handle.
    first.handle = openComPort(first.line.name(), &config, &timeouts);
    QVERIFY(first.isValid());
}

void tst_ComPort::portThatRefusesSetUpIsStillOpen()
{
    ComDir dir;
    Line line(dir, 5);
    QVERIFY(line.isValid());
    InstalledSeam seam;
    // The seam refuses the set-up that the open asks for.
    seam.refuseSetUp = true;

    COMMCONFIG config = {};
    COMMTIMEOUTS timeouts = kUntouchedTimeouts;
    const HANDLE handle = openComPort(line.name(), &config, &timeouts);
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    // The set-up was tried once, and the timeouts were set even so.
    QCOMPARE(seam.setStateCalls, 1);
    QCOMPARE(config.dwSize, kConfigSize);
    QVERIFY(sameTimeouts(timeouts, kLinkTimeouts));
    // Open, whatever set-up it kept: bytes written reach the device.
    QCOMPARE(writeComPort(handle, "\x0D", 1), qint64(1));
    QCOMPARE(line.receive(1, 2000), QByteArray("\x0D", 1));
    QCOMPARE(CloseHandle(handle), TRUE);
}

void tst_ComPort::readTimeouts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("sendAtMs");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    QTest::addColumn<int>("minAfterLastByteMs");

    QByteArray fifty;
    for (int i = 0; i < 50; ++i)
        fifty.append(static_cast<char>(0xC0 + i));
    QByteArray hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(static_cast<char>(i * 7));

    // A read of n bytes lasts 10 ms per byte unless all n come, or unless
    // the line goes silent for 1000 ms after a byte.
    QTest::newRow("one byte, silent line") << 1 << 0 << QByteArray() << qint64(-1) << 8 << 500 << 0;
    QTest::newRow("thirty bytes, silent line") << 30 << 0 << QByteArray() << qint64(-1) << 280 << 1500 << 0;
    QTest::newRow("sixteen asked, two answered: whole total time")
        << 16 << 20 << QByteArray("\x0D\x0A", 2) << qint64(2) << 150 << 800 << 0;
    QTest::newRow("all asked bytes at once: no waiting")
        << 100 << 20 << hundred << qint64(100) << 0 << 500 << 0;
    QTest::newRow("fifty of two hundred, then silence: interval ends it")
        << 200 << 30 << fifty << qint64(50) << 1000 << 1800 << 950;
}

void tst_ComPort::readTimeouts()
{
    QFETCH(int, count);
    QFETCH(int, sendAtMs);
    QFETCH(QByteArray, sent);
    QFETCH(qint64, expected);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QFETCH(int, minAfterLastByteMs);

    ComDir dir;
    OpenPort port(dir, 10);
    QVERIFY(port.isValid());

    // Eight spare bytes past count, all 0xEE, catch any write beyond what came.
    std::vector<unsigned char> buffer(static_cast<size_t>(count) + 8, 0xEE);
    qint64 result;
    qint64 elapsedMs;
    qint64 lastByteAtMs;
    {
        std::vector<FeedStep> steps;
        if (!sent.isEmpty())
            steps.push_back({sendAtMs, sent, false});
        QElapsedTimer timer;
        // The feeder's timer starts just before this one, so step times and the read's time share
        // nearly the same start.
        Feeder feeder(port.line, steps);
        timer.start();
        // Blocks on this thread while the feeder sends from its own.
        result = readComPort(port.handle, buffer.data(), count);
        elapsedMs = timer.elapsed();
        // Joined before lastStepAtMs is read, so its value is final.
        feeder.finish();
        lastByteAtMs = feeder.lastStepAtMs();
    }

    QCOMPARE(result, expected);
    QVERIFY2(elapsedMs >= minMs && elapsedMs < maxMs, qPrintable(QString::number(elapsedMs)));
    if (!sent.isEmpty()) {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), sent.size()), sent);
        // For the interval row, the read must have lasted at least 950 ms after the last byte was
        // sent, which shows the silence ended it.
        if (minAfterLastByteMs > 0)
            QVERIFY2(elapsedMs - lastByteAtMs >= minAfterLastByteMs,
                     qPrintable(QString::number(elapsedMs - lastByteAtMs)));
    }
    // Everything past what was sent must still be 0xEE; on a silent line that is the whole buffer.
    for (size_t i = static_cast<size_t>(sent.size()); i < buffer.size(); ++i)
        QCOMPARE(int(buffer[i]), 0xEE);
}

void tst_ComPort::shortReadLeavesTheRestAlone()
{
    ComDir dir;
    OpenPort port(dir, 4);
    QVERIFY(port.isValid());
    QVERIFY(port.line.send(QByteArray("0123456789")));
    // Waits until all ten bytes are at the port, so the first read finds its four waiting.
    QVERIFY(port.line.waitQueued(10, 2000));

    unsigned char buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    QCOMPARE(readComPort(port.handle, buffer, 4), qint64(4));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), 4), QByteArray("0123"));
    for (int i = 4; i < 16; ++i)
        QCOMPARE(int(buffer[i]), 0xEE);

    // The bytes not asked for wait for the next read.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Ten asked while six wait: the six come back, in order, and nothing after them is written.
    QCOMPARE(readComPort(port.handle, buffer, 10), qint64(6));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), 6), QByteArray("456789"));
    for (int i = 6; i < 16; ++i)
        QCOMPARE(int(buffer[i]), 0xEE);
}

void tst_ComPort::noReadGivesZero_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("count");

    QTest::newRow("silent line, one byte asked") << QStringLiteral("silent") << 1;
    QTest::newRow("silent line, five bytes asked") << QStringLiteral("silent") << 5;
    // Every row expects -1 and an untouched buffer, including the request for no bytes.
    QTest::newRow("zero bytes asked while bytes wait") << QStringLiteral("waiting") << 0;
    QTest::newRow("closed handle") << QStringLiteral("closed") << 4;
    QTest::newRow("invalid handle") << QStringLiteral("invalid") << 4;
    QTest::newRow("far end gone") << QStringLiteral("hung up") << 4;
}

void tst_ComPort::noReadGivesZero()
{
    QFETCH(QString, situation);
    QFETCH(int, count);

    ComDir dir;
    OpenPort port(dir, 6);
    QVERIFY(port.isValid());
    HANDLE handle = port.handle;
    if (situation == QLatin1String("waiting")) {
        QVERIFY(port.line.send(QByteArray("xyz")));
        QVERIFY(port.line.waitQueued(3, 2000));
    } else if (situation == QLatin1String("closed")) {
        // Bytes are sent and the handle is then closed, so the read fails even though data waits.
        QVERIFY(port.line.send(QByteArray("xyz")));
        QCOMPARE(CloseHandle(port.handle), TRUE);
        port.handle = INVALID_HANDLE_VALUE;
    } else if (situation == QLatin1String("invalid")) {
        handle = INVALID_HANDLE_VALUE;
    } else if (situation == QLatin1String("hung up")) {
        port.line.hangUp();
    }

    unsigned char buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    QElapsedTimer timer;
    timer.start();
    // Each situation must fail within 1000 ms, so none may wait out the interval timeout.
    QCOMPARE(readComPort(handle, buffer, count), qint64(-1));
    QVERIFY(timer.elapsed() < 1000);
    for (unsigned char byte : buffer)
        QCOMPARE(int(byte), 0xEE);
}

void tst_ComPort::farEndClosingEndsTheRead_data()
{
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("nothing came") << QByteArray();
    QTest::newRow("ten bytes came") << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 10);
}

void tst_ComPort::farEndClosingEndsTheRead()
{
    QFETCH(QByteArray, sent);

    ComDir dir;
    OpenPort port(dir, 7);
    QVERIFY(port.isValid());

    std::vector<unsigned char> buffer(200, 0xEE);
    qint64 result;
    qint64 elapsedMs;
    qint64 cpuMs;
    {
        std::vector<FeedStep> steps;
        if (!sent.isEmpty())
            steps.push_back({20, sent, false});
        // The device hangs up at 50 ms; in the second row it has sent ten bytes at 20 ms before
        // that.
        steps.push_back({50, QByteArray(), true});
        QElapsedTimer timer;
        Feeder feeder(port.line, steps);
        timer.start();
        const qint64 cpuBefore = threadCpuMs();
        result = readComPort(port.handle, buffer.data(), 200);
        cpuMs = threadCpuMs() - cpuBefore;
        elapsedMs = timer.elapsed();
    }

    // Neither the total time (2000 ms) nor the silence after the last byte
    // (1000 ms) may be what ends it, and the wait must not burn the processor.
    QVERIFY2(elapsedMs < 900, qPrintable(QString::number(elapsedMs)));
    QVERIFY2(cpuMs < 300, qPrintable(QString::number(cpuMs)));
    if (sent.isEmpty()) {
        QCOMPARE(result, qint64(-1));
    } else {
        // Bytes that came before the hang-up may be returned or lost with it; if they are
        // returned, they must be exact.
        QVERIFY(result == -1 || result == sent.size());
        if (result > 0)
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), sent.size()), sent);
    }
}

void tst_ComPort::bytesPassUnchangedBothWays()
{
    ComDir dir;
    OpenPort port(dir, 11);
    QVERIFY(port.isValid());

    // CR, LF, NUL, XON, XOFF and ^C come first: the bytes a cooked line
    // would translate, drop or act upon.
    const QByteArray bytes = QByteArray("\x0D\x0A\x00\x11\x13\x03\x0D\x0D\x0A", 9) + allByteValues();

    QCOMPARE(writeComPort(port.handle, bytes.constData(), bytes.size()), qint64(bytes.size()));
    // Asks for one byte more than was written and waits the full second, so an added byte, such as
    // a CR put before an LF, would show.
    QCOMPARE(port.line.receive(bytes.size() + 1, 1000), bytes);

    QVERIFY(port.line.send(bytes));
    // All 265 bytes are at the port before the read, so the read can return without waiting on any
    // timeout.
    QVERIFY(port.line.waitQueued(bytes.size(), 2000));
    std::vector<unsigned char> buffer(static_cast<size_t>(bytes.size()) + 1, 0xEE);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(readComPort(port.handle, buffer.data(), bytes.size()), qint64(bytes.size()));
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), bytes.size()), bytes);
    // Nothing is echoed back to the device.
    QCOMPARE(port.line.receive(1, 100), QByteArray());
}

void tst_ComPort::countsPassTheirLowThirtyTwoBits()
{
    ComDir dir;
    OpenPort port(dir, 12);
    QVERIFY(port.isValid());
    // 2^32 + 3 has 3 as its low 32 bits, so the test expects exactly three bytes to be written and
    // read.
    const qint64 aboveThirtyTwoBits = qint64(1) << 32;

    QCOMPARE(writeComPort(port.handle, "abc", aboveThirtyTwoBits + 3), qint64(3));
    // Asks for four but gets only abc: nothing past the third byte went out.
    QCOMPARE(port.line.receive(4, 500), QByteArray("abc"));

    QVERIFY(port.line.send(QByteArray("de")));
    QVERIFY(port.line.waitQueued(2, 2000));
    unsigned char buffer[4];
    std::memset(buffer, 0xEE, sizeof buffer);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(readComPort(port.handle, buffer, aboveThirtyTwoBits + 2), qint64(2));
    // Two bytes asked and both in: no waiting for more.
    QVERIFY(timer.elapsed() < 500);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), 2), QByteArray("de"));
    // The third buffer byte stays 0xEE, since only two were read.
    QCOMPARE(int(buffer[2]), 0xEE);
}

void tst_ComPort::writeFailsWithoutAPort_data()
{
    QTest::addColumn<QString>("situation");

    QTest::newRow("closed handle") << QStringLiteral("closed");
    QTest::newRow("invalid handle") << QStringLiteral("invalid");
    QTest::newRow("far end gone") << QStringLiteral("hung up");
}

void tst_ComPort::writeFailsWithoutAPort()
{
    QFETCH(QString, situation);

    ComDir dir;
    OpenPort port(dir, 8);
    QVERIFY(port.isValid());
    HANDLE handle = port.handle;
    if (situation == QLatin1String("closed")) {
        QCOMPARE(CloseHandle(port.handle), TRUE);
        port.handle = INVALID_HANDLE_VALUE;
    } else if (situation == QLatin1String("invalid")) {
        handle = INVALID_HANDLE_VALUE;
    } else {
        port.line.hangUp();
    }

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(writeComPort(handle, "\x0D", 1), qint64(-1));
    QVERIFY(timer.elapsed() < 2000);
    // With only the handle closed, the line is still up, so it can show that no byte went out.
    if (situation == QLatin1String("closed"))
        QCOMPARE(port.line.receive(1, 100), QByteArray());
}

void tst_ComPort::drainOfSilentLine()
{
    ComDir dir;
    OpenPort port(dir, 13);
    QVERIFY(port.isValid());

    QElapsedTimer timer;
    timer.start();
    flushComInput(port.handle);
    const qint64 elapsedMs = timer.elapsed();
    // The drain must take at least 8 ms even with nothing to drain, and end within 500 ms.
    QVERIFY2(elapsedMs >= 8 && elapsedMs < 500, qPrintable(QString::number(elapsedMs)));

    // Bytes that come after the drain are read as usual.
    QVERIFY(port.line.send(QByteArray("\x0D", 1)));
    unsigned char byte = 0;
    // The byte sent after the drain is read normally.
    QCOMPARE(readComPort(port.handle, &byte, 1), qint64(1));
    QCOMPARE(int(byte), 0x0D);
}

void tst_ComPort::drainDiscardsWaitingBytes()
{
    ComDir dir;
    OpenPort port(dir, 14);
    QVERIFY(port.isValid());
    QVERIFY(port.line.send(QByteArray("\x01\x02\x03\x04\x05", 5)));
    QVERIFY(port.line.waitQueued(5, 2000));

    QElapsedTimer timer;
    timer.start();
    flushComInput(port.handle);
    const qint64 elapsedMs = timer.elapsed();
    QVERIFY2(elapsedMs >= 8 && elapsedMs < 500, qPrintable(QString::number(elapsedMs)));

    unsigned char byte = 0xEE;
    // The five bytes are gone: the read finds nothing and leaves the byte as it was.
    QCOMPARE(readComPort(port.handle, &byte, 1), qint64(-1));
    QCOMPARE(int(byte), 0xEE);
}

void tst_ComPort::drainOfBusyLineEnds()
{
    ComDir dir;
    OpenPort port(dir, 15);
    QVERIFY(port.isValid());

    // A byte every 2 ms for 3 s: the line never stays silent for one read.
    std::vector<FeedStep> steps;
    // 1500 steps, one every 2 ms.
    for (int at = 0; at < 3000; at += 2)
        steps.push_back({at, QByteArray("\x55", 1), false});

    qint64 elapsedMs;
    {
        Feeder flood(port.line, steps);
        // Waits for the flood to reach the port before draining.
        QVERIFY(port.line.waitQueued(1, 2000));
        QElapsedTimer timer;
        timer.start();
        flushComInput(port.handle);
        elapsedMs = timer.elapsed();
    }
    // The drain had to end while bytes were still arriving, under 2500 ms of the flood's 3000; the
    // feeder was stopped at the end of the block.
    QVERIFY2(elapsedMs < 2500, qPrintable(QString::number(elapsedMs)));
}

// QTEST_GUILESS_MAIN builds main around a QCoreApplication, which is enough because these tests
// show no window.
QTEST_GUILESS_MAIN(tst_ComPort)
#include "tst_comport.moc"
