#include <QProcess>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include "portrules.h"
#include "testsupport.h"
#include "winserial.h"

// The rules by which the serial stand-in tells a free port from a device that
// is no port or that another program holds, and the readers of the kernel's
// and other programs' files they rest on. Each rule is shown where the
// program meets it: a port name that opens, or does not, and is not touched.
class tst_PortRules : public QObject
{
    Q_OBJECT

private slots:
    // Each test that has a _data partner runs once for every row that the partner adds; the other
    // tests run once.
    void driversTable_data();
    void driversTable();
    void terminalAliasDoesNotOpen_data();
    void terminalAliasDoesNotOpen();
    void portOpensWithoutTheDriversTable();
    void lockFileText_data();
    void lockFileText();
    void lockFile_data();
    void lockFile();
    void lockHeldForAnotherUser_data();
    void lockHeldForAnotherUser();
    void lockUnderAnotherName_data();
    void lockUnderAnotherName();
    void lockUnderComFolderInDev();
    void lockNameNotARegularFile_data();
    void lockNameNotARegularFile();
    void lockMadeDuringTheLook();
    void consolesList_data();
    void consolesList();
    void kernelConsoleDoesNotOpen_data();
    void kernelConsoleDoesNotOpen();
    void statTerminal_data();
    void statTerminal();
    void controllingTerminal_data();
    void controllingTerminal();
    void processFolder_data();
    void processFolder();
    void processLookLifetime_data();
    void processLookLifetime();
};

namespace {

// A table of terminal drivers as the kernel gives it, with a few rows that
// this machine may lack and two that are not well formed. The last row has
// no line break.
const char kDriversTable[] =
    "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
    "/dev/console         /dev/console    5       1 system:console\n"
    "/dev/ptmx            /dev/ptmx       5       2 system\n"
    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
    "usbserial            /dev/ttyUSB   188 0-253 serial\n"
    "acm                  /dev/ttyACM   166 0-255 serial\n"
    "odd                  /dev/odd      166 255 console\n"
    "serial               /dev/ttyS       4      64 serial\n"
    "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
    "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
    "unknown              /dev/tty        4 1-63 console\n"
    "\n"
    "a row cut short\n"
    "negative             /dev/neg      200 -5 serial\n"
    "rfcomm               /dev/rfcomm   216 0-255 serial";

// Where a lock file is placed: under the COM name, under the device's base
// name (as cu writes it) or its path below /dev (as minicom writes it).
enum LockName { ComName, DeviceName, DevicePath };
// Another name by which the port's device is reached, besides COM4 (a link
// straight to the device); <dev> is the folder that stands for /dev.
enum OtherName {
    ByIdLink,              // <dev>/serial/by-id/usb-... to the device
    ByPathLink,            // <dev>/serial/by-path/pci-... to the device
    ByIdLinkOfAnother,     // that link to another pseudo-terminal
    LinkOnTheWay,          // COM4 to <dev>/adapters/bench to the device
    TwoLinksOnTheWay,      // COM4 to <dev>/adapters/bench to <dev>/adapters/bench-0 to the device
    LinkInLinkedFolder,    // COM4 to <dev>/lnk/mid, where <dev>/lnk leads to <dev>/real
    RelativeLinkOnTheWay,  // <dev>/coms/COM4 to ../adapters/bench to the device
    ComFolderBelowDev,     // <dev>/coms/COM4 to the device
    OtherComName,          // COM5 to the device as well
    LastComName,           // COM24 to the device as well
    OtherComNameOfAnother, // COM5 to another pseudo-terminal
    ComNameBeyondScan,     // COM25 to the device as well
};
// What lies at a lock's name that is not a lock.
enum LockNameKind { StaleLockFile, FifoWithoutWriter, FifoWithWriter, DeviceNode };
// Whom a lock names.
enum Holder { LiveHolder, EndedHolder, ThisProcess };
// How it names them.
enum LockForm {
    Hdb,
    Binary,
    DigitsAlone,
    ZeroPadded,
    ProgramAndUser,
    DigitsIntoText,
    LongProgramPath,     // "pid program user" longer than the head that is read
    LongAfterLineBreak,  // a pid, a line break, and more text further on
};

// Writes a lock naming pid in the given form. For pid 8240, ZeroPadded gives "0000008240\n", ten
// characters and a line break, and DigitsIntoText gives "8240x\n".
QByteArray lockBytes(LockForm form, pid_t pid)
{
    switch (form) {
    case Hdb:
        return hdbLock(pid);
    case Binary: {
        const int32_t value = pid;
        // The pid's four bytes in this machine's own order, with no line break. This is the form
        // that lockFileText's binary rows read back.
        return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
    }
    case DigitsAlone:
        return QByteArray::number(pid);
    case ZeroPadded:
        // rightJustified pads on the left to ten characters, so 8240 becomes 0000008240; a longer
        // number is left as it is.
        return QByteArray::number(pid).rightJustified(10, '0') + '\n';
    case ProgramAndUser:
        return QByteArray::number(pid) + " minicom root\n";
    case DigitsIntoText:
        return QByteArray::number(pid) + "x\n";
    // Ten characters of pid and a blank, then a program path long enough that the head read from
    // the file ends inside it, so the line break is never seen. lockFile still expects this lock
    // to hold the port.
    case LongProgramPath:
        return QByteArray::number(pid).rightJustified(10, ' ')
            + " /usr/local/lib/serial-tools/bin/serial-console-session operator\n";
    case LongAfterLineBreak:
        // A whole lock followed, after its line break, by 80 blanks and a word. Text after a line
        // break makes the lock unreadable, so lockFile expects the port free.
        return hdbLock(pid) + QByteArray(80, ' ') + "minicom\n";
    }
    // Reached only for a value outside LockForm. An empty lock reads as no pid, as the empty row
    // of lockFileText shows.
    return QByteArray();
}

// The number of a terminal as the kernel itself writes it in a process's
// stat line (a signed 32-bit value); 0 when it will not tell.
qint32 kernelTerminalNumber(int fd)
{
    unsigned int number = 0;
    // TIOCGDEV fills in the kernel's encoded number: the minor's low byte at the bottom, the major
    // in bits 8 to 19, and the minor's other bits from bit 20 up. For pts 0 that is 136 × 256 =
    // 34816. The cast turns the last pts, 4293953791, into -1013505, the way a stat line writes
    // it. A failed ioctl gives 0, which processFolder refuses.
    return ioctl(fd, TIOCGDEV, &number) == 0 ? qint32(number) : 0;
}

// Whether every folder above this one lets other users pass.
bool reachableByOthers(const std::string &path)
{
    // Walks the slashes from the last one back to the second. For /tmp/a/b it checks /tmp/a, then
    // /tmp, and stops at the leading slash, so neither / nor the path itself is checked. The slash
    // > 0 test also keeps slash - 1 from wrapping around.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
        struct stat st;
        // A folder that stat cannot read counts as closed, so the caller skips the test rather
        // than failing it.
        if (stat(path.substr(0, slash).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

// The opener of another user: the open probe, started as nobody.
class UnprivilegedProbe : public QProcess
{
public:
    UnprivilegedProbe(uid_t uid, gid_t gid) : uid(uid), gid(gid) {}

protected:
    // Runs in the child between fork and exec. Groups go first and the user last: once setuid has
    // dropped root, setgroups and setgid would be refused. Exit code 3 keeps a failed drop apart
    // from the 0 and 1 that lockHeldForAnotherUser expects.
    void setupChildProcess() override
    {
        // In the forked child: only async-signal-safe calls.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
    }

private:
    // The user and group the child takes on: nobody's, or 65534 when that user is not known.
    const uid_t uid;
    const gid_t gid;
};

// What every lock test starts from: COM4 on a pseudo-terminal, a folder of
// the test's for lock files, and a live process that a lock can name.
struct LockedPort {
    // True only when COM4 was linked to the pseudo-terminal, the lock folder exists and the live
    // process started. Every test that uses LockedPort checks this before it touches any member.
    bool isValid() const { return pty.linked && locks.isValid() && live.pid() > 0; }
    // Lock files carry the prefix LCK.. before the name, as in LCK..COM4.
    QString lockPath(const QString &name) const { return locks.filePath(QStringLiteral("LCK..") + name); }

    // Members are built in declaration order. dir comes before pty, which links COM4 inside it,
    // and locks comes before lockDir, which copies its path.
    ComDir dir;
    Pty pty{dir, 4};
    QTemporaryDir locks;
    LiveProcesses live;
    // Kept as a member string so that the const char* handed to InstalledSeam::lockDirectory stays
    // valid for as long as the seam is installed.
    const std::string lockDir = locks.path().toStdString();
};

} // namespace

// Each row pairs a major:minor with whether kDriversTable makes it a port. Only rows of type
// serial or pty:slave count, and a range a-b includes both ends. A console row inside a serial
// range wins, so 166:255 is refused while 166:0 is a port. Rows of type system, such as 5:0 to
// 5:2, make no port.
void tst_PortRules::driversTable_data()
{
    QTest::addColumn<uint>("majorNumber");
    QTest::addColumn<uint>("minorNumber");
    QTest::addColumn<bool>("port");

    QTest::newRow("/dev/tty") << 5u << 0u << false;
    QTest::newRow("/dev/console") << 5u << 1u << false;
    QTest::newRow("/dev/ptmx") << 5u << 2u << false;
    QTest::newRow("/dev/vc/0") << 4u << 0u << false;
    // Minors 1 to 63 of major 4 fall in the console row "1-63", so even the edges of that range
    // are refused.
    QTest::newRow("first virtual console") << 4u << 1u << false;
    QTest::newRow("last virtual console") << 4u << 63u << false;
    QTest::newRow("serial row of one minor") << 4u << 64u << true;
    QTest::newRow("minor after a one-minor row") << 4u << 65u << false;
    QTest::newRow("first minor of a serial range") << 188u << 0u << true;
    QTest::newRow("last minor of a serial range") << 188u << 253u << true;
    QTest::newRow("minor past a serial range") << 188u << 254u << false;
    QTest::newRow("serial range, in it also a console row") << 166u << 255u << false;
    QTest::newRow("serial range, console row elsewhere") << 166u << 0u << true;
    QTest::newRow("first pseudo-terminal slave") << 136u << 0u << true;
    QTest::newRow("last pseudo-terminal slave") << 136u << 1048575u << true;
    QTest::newRow("pseudo-terminal master") << 128u << 3u << false;
    QTest::newRow("major of no row") << 42u << 0u << false;
    QTest::newRow("minor of no row") << 5u << 3u << false;
    // The row with minor -5 yields no port at 200:5, so its sign is not simply dropped.
    QTest::newRow("row with a negative minor") << 200u << 5u << false;
    // The rfcomm row ends the table without a line break and still counts.
    QTest::newRow("last row, without line break") << 216u << 7u << true;
}

void tst_PortRules::driversTable()
{
    QFETCH(uint, majorNumber);
    QFETCH(uint, minorNumber);
    QFETCH(bool, port);

    QCOMPARE(portrules::tableServesPort(kDriversTable, majorNumber, minorNumber), port);
    // An empty table serves no port at all, whatever the numbers.
    QVERIFY(!portrules::tableServesPort("", majorNumber, minorNumber));
}

// Each alias and each virtual console is tried twice: with the drivers table readable and with it
// pointed at a missing file. So the refusal does not rest on the table alone.
void tst_PortRules::terminalAliasDoesNotOpen_data()
{
    QTest::addColumn<QByteArray>("alias");
    QTest::addColumn<int>("consoleMinor"); // a virtual console in place of the alias
    QTest::addColumn<bool>("tableReadable");

    for (const char *alias : {"/dev/tty", "/dev/console", "/dev/ptmx"}) {
        QTest::addRow("%s", alias) << QByteArray(alias) << -1 << true;
        QTest::addRow("%s, no drivers table", alias) << QByteArray(alias) << -1 << false;
    }
    for (int minorNumber : {0, 1, 63}) {
        QTest::addRow("virtual console %d", minorNumber) << QByteArray() << minorNumber << true;
        QTest::addRow("virtual console %d, no drivers table", minorNumber) << QByteArray() << minorNumber << false;
    }
}

void tst_PortRules::terminalAliasDoesNotOpen()
{
    QFETCH(QByteArray, alias);
    QFETCH(int, consoleMinor);
    QFETCH(bool, tableReadable);

    ComDir dir;
    const std::string link = dir.path() + "/COM1";
    // consoleMinor -1 marks an alias row, where COM1 becomes a link to the alias path; otherwise
    // COM1 becomes a node of major 4, the major of the table's console row.
    if (consoleMinor < 0) {
        QVERIFY(symlink(alias.constData(), link.c_str()) == 0);
    } else if (mknod(link.c_str(), S_IFCHR | 0600, makedev(4, consoleMinor)) != 0) {
        // Without the right to make nodes, the machine's own console serves.
        const std::string console = "/dev/tty" + std::to_string(consoleMinor);
        struct stat st;
        if (stat(console.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            QSKIP("no virtual console here, and no right to make a node of one");
        QVERIFY(symlink(console.c_str(), link.c_str()) == 0);
    }
    // A build that opens them anyway must not leave them changed.
    TerminalAliasesKept kept;
    InstalledSeam seam;
    // A path that does not exist makes the drivers table unreadable.
    if (!tableReadable)
        seam.terminalDrivers = "/proc/tty/no-such-table";

    // The handle is closed before the check, so that a failing row does not leave the alias open.
    const HANDLE handle = openPort("COM1");
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    QVERIFY(handle == INVALID_HANDLE_VALUE);
    QCOMPARE(seam.openCalls.load(), 0);
}

// A missing drivers table does not make an ordinary pseudo-terminal unusable: the one byte written
// through COM2 must reach the master side within a second.
void tst_PortRules::portOpensWithoutTheDriversTable()
{
    ComDir dir;
    Pty pty(dir, 2);
    QVERIFY(pty.linked);
    InstalledSeam seam;
    seam.terminalDrivers = "/proc/tty/no-such-table";

    const HANDLE handle = openPort("COM2");
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    QCOMPARE(WriteFile(handle, "S", 1, &written, nullptr), TRUE);
    CloseHandle(handle);
    QCOMPARE(written, DWORD(1));
    QVERIFY(pty.masterReadable(1000));
}

// A pid is read only from a whole lock: up to ten digits, zero-padded or not, with blanks and line
// breaks around them, or followed on the same line by a blank and more words. A sign, a NUL, text
// joined to the digits, text after a line break or a value past 4194303, the largest Linux process
// id, all give 0.
void tst_PortRules::lockFileText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qlonglong>("pid");
    QTest::addColumn<bool>("cut"); // the bytes are the head of a longer file

    QTest::newRow("ten characters and a line break") << QByteArray("      8240\n") << 8240LL << false;
    QTest::newRow("zero-padded") << QByteArray("0000008240\n") << 8240LL << false;
    QTest::newRow("digits alone") << QByteArray("8240") << 8240LL << false;
    QTest::newRow("pid, program and user") << QByteArray("8240 minicom root\n") << 8240LL << false;
    QTest::newRow("blanks and line breaks around") << QByteArray(" \t\n 8240 \r\n\n") << 8240LL << false;
    // A digit and then a blank or a line break, in binary: not text.
    QTest::newRow("binary 8240") << QByteArray("\x30\x20\x00\x00", 4) << 8240LL << false;
    QTest::newRow("binary 2613") << QByteArray("\x35\x0A\x00\x00", 4) << 2613LL << false;
    QTest::newRow("binary, the largest process id") << QByteArray("\xFF\xFF\x3F\x00", 4) << 4194303LL << false;
    QTest::newRow("binary zero") << QByteArray(4, '\0') << 0LL << false;
    // Four bytes are taken as binary only when one of them is NUL. These four are text, and not
    // digits, so they give 0.
    QTest::newRow("four bytes without a NUL are text") << QByteArray("\xFF\xFF\xFF\xFF", 4) << 0LL << false;
    // A NUL makes text of any other length unreadable.
    QTest::newRow("text with a NUL byte") << QByteArray("8240\n\0", 6) << 0LL << false;
    QTest::newRow("digits run into text") << QByteArray("8240x\n") << 0LL << false;
    QTest::newRow("text after a line break") << QByteArray("8240\nminicom\n") << 0LL << false;
    QTest::newRow("a sign") << QByteArray("-8240\n") << 0LL << false;
    // Eleven characters before the line break are one more than a lock's ten, so even a value as
    // small as 8240 is refused.
    QTest::newRow("eleven digits") << QByteArray("00000008240\n") << 0LL << false;
    QTest::newRow("beyond any process id") << QByteArray("9999999999\n") << 0LL << false;
    QTest::newRow("a word") << QByteArray("minicom\n") << 0LL << false;
    QTest::newRow("blanks only") << QByteArray("  \n") << 0LL << false;
    QTest::newRow("empty") << QByteArray() << 0LL << false;
    // The head of a lock longer than the head that is read.
    QTest::newRow("head: pid and a blank, the program cut off")
        << QByteArray("      4242 /usr/local/lib/serial-tools/bin/serial-console-sessi") << 4242LL << true;
    // When cut is true, the bytes end where reading stopped. A pid is taken only if a blank or tab
    // on its own line already ends it: digits that run to the end may go on, and a line break may
    // be followed by text further on.
    QTest::newRow("head: a tab after the pid") << QByteArray("4242\tserial-console-session operator") << 4242LL << true;
    QTest::newRow("head: digits up to its end") << QByteArray("      4242") << 0LL << true;
    QTest::newRow("head: pid and a line break") << QByteArray("      4242\n          ") << 0LL << true;
    QTest::newRow("head: pid and blanks only") << QByteArray("4242") + QByteArray(60, ' ') << 4242LL << true;
    // A binary lock is exactly four bytes, so a head, which stands for a longer file, never reads
    // as one.
    QTest::newRow("head: a binary pid") << QByteArray("\x30\x20\x00\x00", 4) << 0LL << true;
    QTest::newRow("head: blanks only") << QByteArray(64, ' ') << 0LL << true;
}

void tst_PortRules::lockFileText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qlonglong, pid);
    QFETCH(bool, cut);

    // The third argument tells whether the file went on past these bytes.
    QCOMPARE(qlonglong(portrules::lockProcess(bytes.constData(), size_t(bytes.size()), cut)), pid);
}

// held is false for a stale pid, for this test's own pid, for digits run into text and for a link
// at the lock's name. Only a readable lock naming another live process blocks COM4.
void tst_PortRules::lockFile_data()
{
    QTest::addColumn<int>("name");
    QTest::addColumn<int>("holder");
    QTest::addColumn<int>("form");
    QTest::addColumn<bool>("asLink");
    QTest::addColumn<bool>("held");

    QTest::newRow("live holder, under the device's name") << int(DeviceName) << int(LiveHolder) << int(Hdb) << false << true;
    QTest::newRow("live holder, under the COM name") << int(ComName) << int(LiveHolder) << int(Hdb) << false << true;
    QTest::newRow("live holder, under the device's path") << int(DevicePath) << int(LiveHolder) << int(Hdb) << false << true;
    QTest::newRow("live holder, binary, under the device's name")
        << int(DeviceName) << int(LiveHolder) << int(Binary) << false << true;
    QTest::newRow("live holder, binary, under the COM name") << int(ComName) << int(LiveHolder) << int(Binary) << false << true;
    QTest::newRow("live holder, digits alone") << int(DeviceName) << int(LiveHolder) << int(DigitsAlone) << false << true;
    QTest::newRow("live holder, zero-padded, under the device's path")
        << int(DevicePath) << int(LiveHolder) << int(ZeroPadded) << false << true;
    QTest::newRow("live holder, with program and user") << int(ComName) << int(LiveHolder) << int(ProgramAndUser) << false << true;
    QTest::newRow("live holder, with a long program path") << int(ComName) << int(LiveHolder) << int(LongProgramPath) << false << true;
    QTest::newRow("text after a line break, further on") << int(ComName) << int(LiveHolder) << int(LongAfterLineBreak) << false << false;
    QTest::newRow("stale lock") << int(DeviceName) << int(EndedHolder) << int(Hdb) << false << false;
    QTest::newRow("stale lock, binary") << int(ComName) << int(EndedHolder) << int(Binary) << false << false;
    QTest::newRow("stale lock, under the device's path") << int(DevicePath) << int(EndedHolder) << int(Hdb) << false << false;
    QTest::newRow("lock naming this process") << int(DeviceName) << int(ThisProcess) << int(Hdb) << false << false;
    QTest::newRow("lock naming this process, under the COM name") << int(ComName) << int(ThisProcess) << int(Hdb) << false << false;
    QTest::newRow("digits run into text") << int(ComName) << int(LiveHolder) << int(DigitsIntoText) << false << false;
    // A link where the lock belongs could lead anywhere: it is not followed.
    QTest::newRow("a link to a live holder's lock") << int(ComName) << int(LiveHolder) << int(Hdb) << true << false;
    QTest::newRow("a link to a live holder's lock, under the device's path")
        << int(DevicePath) << int(LiveHolder) << int(Hdb) << true << false;
}

void tst_PortRules::lockFile()
{
    QFETCH(int, name);
    QFETCH(int, holder);
    QFETCH(int, form);
    QFETCH(bool, asLink);
    QFETCH(bool, held);

    LockedPort port;
    QTemporaryDir elsewhere;
    QVERIFY(port.isValid() && elsewhere.isValid());
    const pid_t ended = endedProcessId();
    QVERIFY(ended > 0);
    // ThisProcess uses getpid(): a lock that names the opener itself must not block it.
    const pid_t pid = holder == LiveHolder ? port.live.pid() : holder == EndedHolder ? ended : getpid();

    char slaveName[256];
    // ttyname_r gives the slave's path, such as /dev/pts/3. The base name and the path form of the
    // lock name are derived from it, which is why it must lie under /dev/pts/.
    QCOMPARE(ttyname_r(port.pty.slave, slaveName, sizeof slaveName), 0);
    const QString devicePath = QString::fromLocal8Bit(slaveName);
    QVERIFY(devicePath.startsWith(QLatin1String("/dev/pts/")));
    const std::map<int, QString> names = {
        {ComName, QStringLiteral("COM4")},
        {DeviceName, QFileInfo(devicePath).fileName()},
        {DevicePath, deviceLockName(slaveName)},
    };
    const QByteArray lock = lockBytes(LockForm(form), pid);
    const QString lockPath = port.lockPath(names.at(name));
    // For a link row, the lock itself lives in another folder, and the name where the lock belongs
    // only points at it.
    const QString target = asLink ? elsewhere.filePath(QStringLiteral("lock")) : lockPath;
    QVERIFY(writeFile(target, lock));
    if (asLink)
        QVERIFY(QFile::link(target, lockPath));
    // A lock of another port changes nothing.
    QVERIFY(writeFile(port.lockPath(QStringLiteral("COM5")), hdbLock(port.live.pid())));
    InstalledSeam seam;
    // The seam is installed only after every file is in place. port is declared first, so lockDir
    // outlives the seam.
    seam.lockDirectory = port.lockDir.c_str();

    const OpenAttempt attempt = tryOpen("COM4");
    expectHeld(attempt, seam, held);
    // The lock is the other program's to remove, stale or not.
    QFile file(lockPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Comparing the bytes also shows that a stale lock is neither rewritten nor emptied by the
    // attempt.
    QCOMPARE(file.readAll(), lock);
}

// Exit code 1 is the probe's answer for a held port and 0 for a free one, as these two rows
// expect.
void tst_PortRules::lockHeldForAnotherUser_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("live holder of another user") << true << 1;
    QTest::newRow("stale lock") << false << 0;
}

void tst_PortRules::lockHeldForAnotherUser()
{
    QFETCH(bool, live);
    QFETCH(int, exitCode);

    // The signal test on another user's process is refused, which shows that
    // it lives all the same; only root can start an opener of another user.
    if (getuid() != 0)
        QSKIP("needs root, to open the port as another user");
    // getpwnam returns storage that a later passwd call may reuse, so both ids are copied out at
    // once.
    const struct passwd *nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;

    LockedPort port;
    QVERIFY(port.isValid());
    // The lock lies under COM4 and names the live process in the first row and an ended one in the
    // stale row.
    QVERIFY(writeFile(port.lockPath(QStringLiteral("COM4")), hdbLock(live ? port.live.pid() : endedProcessId())));
    // Only the folders above the COM folder are checked here; the COM folder, the lock folder and
    // the probe are opened up by the chmods below.
    if (!reachableByOthers(port.dir.path()))
        QSKIP("the temporary folder lies in a folder closed to other users");
    // Everything the opener needs is open to it, so only the lock can stop it.
    // The probe runs from beside the port: the build folder may be closed to
    // other users.
    const QString probePath = QString::fromStdString(port.dir.path()) + QStringLiteral("/openprobe");
    // The probe's built path comes from a macro; the copy beside the port is then made executable
    // for everyone.
    QVERIFY(QFile::copy(QStringLiteral(QUORVEL_OPEN_PROBE), probePath));
    QCOMPARE(chmod(probePath.toLocal8Bit().constData(), 0755), 0);
    QCOMPARE(chmod(port.dir.path().c_str(), 0755), 0);
    QCOMPARE(chmod(port.lockDir.c_str(), 0755), 0);
    // fchmod changes the slave's node through the open descriptor, with no path needed.
    QCOMPARE(fchmod(port.pty.slave, 0666), 0);

    UnprivilegedProbe probe(uid, gid);
    // Output is forwarded, so the probe's own messages show in the test log.
    probe.setProcessChannelMode(QProcess::ForwardedChannels);
    probe.start(probePath, {QStringLiteral("COM4"), port.locks.path(), QString::fromLocal8Bit(hermeticProcessDirectory())});
    QVERIFY2(probe.waitForStarted(10000), qPrintable(probe.errorString()));
    // Ten seconds each for start and finish: a probe that hangs fails the row instead of stalling
    // the run.
    QVERIFY(probe.waitForFinished(10000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), exitCode);
}

// The rows show the naming rule. A lock may be named by a link's path below the folder standing
// for /dev, with each slash made an underscore, or by that link's last part alone. Every link on
// the way from COM4 to the device counts, relative links are resolved, and a link in a linked
// folder is taken both as written and resolved. Other COM names count only up to COM24, and only
// when they lead to the same device.
void tst_PortRules::lockUnderAnotherName_data()
{
    QTest::addColumn<int>("otherName");
    QTest::addColumn<QString>("lockName"); // DEVICE: the device's base name
    QTest::addColumn<bool>("held");

    // These names must equal the link names placed in lockUnderAnotherName, or the by-id and
    // by-path rows test nothing.
    const QString byId = QStringLiteral("usb-Quorvel_Adapter_A1B2C3-if00-port0");
    const QString byPath = QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-port0");
    QTest::newRow("udev's by-id link, as minicom names it") << int(ByIdLink) << QStringLiteral("serial_by-id_") + byId << true;
    QTest::newRow("udev's by-id link, as cu names it") << int(ByIdLink) << byId << true;
    QTest::newRow("udev's by-path link, as minicom names it") << int(ByPathLink) << QStringLiteral("serial_by-path_") + byPath << true;
    QTest::newRow("udev's by-path link, as cu names it") << int(ByPathLink) << byPath << true;
    QTest::newRow("udev's link to another device") << int(ByIdLinkOfAnother) << QStringLiteral("serial_by-id_") + byId << false;
    QTest::newRow("a link between the COM name and the device") << int(LinkOnTheWay) << QStringLiteral("adapters_bench") << true;
    QTest::newRow("a link between, by its base name") << int(LinkOnTheWay) << QStringLiteral("bench") << true;
    QTest::newRow("a relative link between") << int(RelativeLinkOnTheWay) << QStringLiteral("adapters_bench") << true;
    QTest::newRow("the device itself, behind two links") << int(TwoLinksOnTheWay) << QStringLiteral("DEVICE") << true;
    QTest::newRow("the second of two links between") << int(TwoLinksOnTheWay) << QStringLiteral("adapters_bench-0") << true;
    QTest::newRow("a link in a linked folder, as the COM link reads") << int(LinkInLinkedFolder) << QStringLiteral("lnk_mid") << true;
    QTest::newRow("a link in a linked folder, the folder resolved") << int(LinkInLinkedFolder) << QStringLiteral("real_mid") << true;
    QTest::newRow("the COM link in a folder below /dev") << int(ComFolderBelowDev) << QStringLiteral("coms_COM4") << true;
    QTest::newRow("another COM name of the device") << int(OtherComName) << QStringLiteral("COM5") << true;
    QTest::newRow("the last COM name of the scan, of the device") << int(LastComName) << QStringLiteral("COM24") << true;
    QTest::newRow("another COM name, of another device") << int(OtherComNameOfAnother) << QStringLiteral("COM5") << false;
    QTest::newRow("a COM name beyond the scan's") << int(ComNameBeyondScan) << QStringLiteral("COM25") << false;
}

void tst_PortRules::lockUnderAnotherName()
{
    QFETCH(int, otherName);
    QFETCH(QString, lockName);
    QFETCH(bool, held);

    // COM4 leads to the port's device, another pseudo-terminal stands by,
    // and a folder of the test's stands for /dev.
    LockedPort port;
    QVERIFY(port.isValid());
    // A second pseudo-terminal gives the rows whose link or COM name leads elsewhere a real device
    // to lead to.
    Pty other;
    QVERIFY(other.made);
    const char *const device = port.pty.slaveName;
    const char *const otherDevice = other.slaveName;
    QTemporaryDir devFolder;
    QVERIFY(devFolder.isValid());
    const std::string dev = devFolder.path().toStdString();
    const std::string com = port.dir.path() + "/COM";
    const std::string com4 = com + "4";
    // Makes the folders above the given path under dev, then a link there to target, and gives
    // false if either step fails. For "serial/by-id/x" it makes dev/serial/by-id and then the link
    // x in it.
    const auto place = [&dev](const std::string &below, const std::string &target) {
        const std::string path = dev + "/" + below;
        return QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))))
            && symlink(target.c_str(), path.c_str()) == 0;
    };
    switch (OtherName(otherName)) {
    case ByIdLink:
        QVERIFY(place("serial/by-id/usb-Quorvel_Adapter_A1B2C3-if00-port0", device));
        break;
    case ByPathLink:
        QVERIFY(place("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", device));
        break;
    case ByIdLinkOfAnother:
        QVERIFY(place("serial/by-id/usb-Quorvel_Adapter_A1B2C3-if00-port0", otherDevice));
        break;
    case LinkOnTheWay:
        QVERIFY(place("adapters/bench", device));
        // COM4 first led straight to the device. It is replaced, so that the path from it passes
        // through the new link.
        QCOMPARE(unlink(com4.c_str()), 0);
        QCOMPARE(symlink((dev + "/adapters/bench").c_str(), com4.c_str()), 0);
        break;
    case TwoLinksOnTheWay:
        QVERIFY(place("adapters/bench-0", device));
        QVERIFY(place("adapters/bench", dev + "/adapters/bench-0"));
        QCOMPARE(unlink(com4.c_str()), 0);
        QCOMPARE(symlink((dev + "/adapters/bench").c_str(), com4.c_str()), 0);
        break;
    case LinkInLinkedFolder:
        QVERIFY(place("real/mid", device));
        // lnk is a relative link to real, so dev/lnk/mid and dev/real/mid are the same link,
        // reached two ways.
        QCOMPARE(symlink("real", (dev + "/lnk").c_str()), 0);
        QCOMPARE(unlink(com4.c_str()), 0);
        QCOMPARE(symlink((dev + "/lnk/mid").c_str(), com4.c_str()), 0);
        break;
    case RelativeLinkOnTheWay:
        QVERIFY(place("adapters/bench", device));
        QVERIFY(place("coms/COM4", "../adapters/bench"));
        // The COM folder moves below dev, so that COM4's own place there can name the lock. The
        // relative target resolves against dev/coms.
        qputenv("QUORVEL_COM_DIR", QByteArray::fromStdString(dev + "/coms"));
        break;
    case ComFolderBelowDev:
        QVERIFY(place("coms/COM4", device));
        qputenv("QUORVEL_COM_DIR", QByteArray::fromStdString(dev + "/coms"));
        break;
    case OtherComName:
        // COM5, beside COM4, leads to the same device, so a lock under COM5 guards it too.
        QCOMPARE(symlink(device, (com + "5").c_str()), 0);
        break;
    case OtherComNameOfAnother:
        QCOMPARE(symlink(otherDevice, (com + "5").c_str()), 0);
        break;
    case LastComName:
        QCOMPARE(symlink(device, (com + "24").c_str()), 0);
        break;
    case ComNameBeyondScan:
        QCOMPARE(symlink(device, (com + "25").c_str()), 0);
        break;
    }
    // DEVICE stands for the slave's base name, which is known only once the pseudo-terminal
    // exists.
    lockName.replace(QLatin1String("DEVICE"), QFileInfo(QString::fromLocal8Bit(device)).fileName());
    QVERIFY(writeFile(port.lockPath(lockName), hdbLock(port.live.pid())));
    InstalledSeam seam;
    seam.lockDirectory = port.lockDir.c_str();
    // deviceDirectory makes dev stand for /dev when lock names are built from paths below it.
    seam.deviceDirectory = dev.c_str();

    const OpenAttempt attempt = tryOpen("COM4");
    expectHeld(attempt, seam, held);
}

void tst_PortRules::lockUnderComFolderInDev()
{
    // The machine's own /dev, where a user may keep COM links in a folder.
    char folder[] = "/dev/shm/quorvel-XXXXXX";
    // mkdtemp rewrites the six X's in place, so folder then holds the path of the folder it made.
    if (!mkdtemp(folder))
        QSKIP("no folder can be made below /dev here");
    const std::string com4 = std::string(folder) + "/COM4";
    // Gone however the test ends: /dev/shm is the machine's, and lives on.
    const auto removeFolder = qScopeGuard([&folder, &com4]() {
        // The link goes first, because rmdir removes only an empty folder.
        unlink(com4.c_str());
        rmdir(folder);
    });
    ComDir dir;
    // From here on, COM names are looked up in the /dev/shm folder, as RelativeLinkOnTheWay does
    // with its coms folder.
    qputenv("QUORVEL_COM_DIR", folder);
    Pty pty;
    // This Pty gets no COM number, so the link from COM4 to its slave is made here by hand.
    QVERIFY(pty.made && symlink(pty.slaveName, com4.c_str()) == 0);
    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    LiveProcesses live;
    QVERIFY(live.pid() > 0);
    // The lock lies under the name derived from COM4's own path below the machine's /dev, not
    // under the device's name.
    const QString lockName = QStringLiteral("LCK..") + deviceLockName(com4);
    QVERIFY(writeFile(locks.filePath(lockName), hdbLock(live.pid())));
    const std::string lockDir = locks.path().toStdString();
    InstalledSeam seam;
    seam.lockDirectory = lockDir.c_str();

    const OpenAttempt attempt = tryOpen("COM4");
    // Pins down which name the lock used: the path below /dev, with its slash turned into an
    // underscore.
    QVERIFY(lockName.startsWith(QLatin1String("LCK..shm_quorvel-")));
    expectHeld(attempt, seam, true);
}

// lockOpened tells whether an open of LCK..COM4 was seen. Only a regular file at that name may be
// opened.
void tst_PortRules::lockNameNotARegularFile_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("lockOpened");

    // The first row shows that an open of the lock is seen at all.
    QTest::newRow("a regular file, stale") << int(StaleLockFile) << true;
    QTest::newRow("a FIFO without a writer") << int(FifoWithoutWriter) << false;
    QTest::newRow("a FIFO whose writer put a live holder's lock in it") << int(FifoWithWriter) << false;
    QTest::newRow("a device node") << int(DeviceNode) << false;
}

void tst_PortRules::lockNameNotARegularFile()
{
    QFETCH(int, kind);
    QFETCH(bool, lockOpened);

    LockedPort port;
    QVERIFY(port.isValid());
    const std::string lockPath = port.lockPath(QStringLiteral("COM4")).toStdString();
    std::atomic<int> writer{-1};
    switch (LockNameKind(kind)) {
    case StaleLockFile:
        QVERIFY(writeFile(QString::fromStdString(lockPath), hdbLock(endedProcessId())));
        break;
    case FifoWithoutWriter:
        QCOMPARE(mkfifo(lockPath.c_str(), 0600), 0);
        break;
    case FifoWithWriter: {
        QCOMPARE(mkfifo(lockPath.c_str(), 0600), 0);
        // On Linux, opening a FIFO with O_RDWR does not wait for a reader, and O_NONBLOCK lets the
        // write return at once; the lock's bytes then sit in the pipe.
        writer = open(lockPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(writer.load() >= 0);
        const QByteArray lock = hdbLock(port.live.pid());
        QCOMPARE(write(writer.load(), lock.constData(), size_t(lock.size())), ssize_t(lock.size()));
        break;
    }
    case DeviceNode:
        // Making a node needs the right to make device nodes; without it the row is skipped.
        if (mknod(lockPath.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("needs the right to make device nodes");
        break;
    }
    // The watch starts after the lock is in place, so it records only opens made during the
    // attempt and by the rescue.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(inotify_add_watch(watch, port.lockDir.c_str(), IN_OPEN) >= 0);
    InstalledSeam seam;
    seam.lockDirectory = port.lockDir.c_str();

    // Should the open, or a read, wait on the FIFO, a writer comes to its
    // rescue and then every writer goes, so that the test fails instead of
    // hanging.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    // Polls every 10 ms for up to 5 seconds. If the attempt is still running by then, opening a
    // writer releases an open that waits for one, and closing that writer and the test's own gives
    // a blocked read end of file.
    std::thread rescue([&lockPath, &done, &rescued, &writer]() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done.load())
            return;
        rescued = true;
        const int fd = open(lockPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // exchange takes the descriptor away, so that the main thread, which closes writer after
        // the join, does not close it a second time.
        const int kept = writer.exchange(-1);
        if (kept >= 0)
            close(kept);
        if (fd >= 0)
            close(fd);
    });
    const OpenAttempt attempt = tryOpen("COM4");
    done = true;
    rescue.join();
    // Read after the join, when the rescue can no longer change it.
    if (writer.load() >= 0)
        close(writer.load());

    bool opened = false;
    char events[4096];
    // The inotify descriptor is non-blocking, so read returns -1 once the queue is empty, which
    // ends the loop. Each record is a header plus len bytes of name. Events on the watched folder
    // itself have len 0 and are passed over.
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
            opened = opened || (event->len > 0 && std::strcmp(event->name, "LCK..COM4") == 0);
            at += ssize_t(sizeof *event + event->len);
        }
    }
    close(watch);
    QVERIFY2(!rescued, "the open waited on a FIFO at the lock's name");
    QCOMPARE(opened, lockOpened);
    // The port opens in every row: whatever lies at the lock's name, it does not hold COM4.
    QVERIFY(attempt.opened);
}

void tst_PortRules::lockMadeDuringTheLook()
{
    LockedPort port;
    QVERIFY(port.isValid());
    const QString lockPath = port.lockPath(QStringLiteral("COM4"));
    InstalledSeam seam;
    seam.lockDirectory = port.lockDir.c_str();
    // The look's clock is read again once the look has been through the
    // processes: the lock appears then, as that of a program started while a
    // long look runs.
    bool made = false;
    // The first clock read after a process look writes the lock, once; made stays true, so later
    // reads write nothing. A held result then shows that the locks are looked at again after the
    // processes, not only before.
    seam.clock = [&seam, &made, &lockPath, &port]() {
        if (seam.processLooks.load() > 0 && !made)
            made = writeFile(lockPath, hdbLock(port.live.pid()));
        return std::chrono::steady_clock::now();
    };

    const OpenAttempt attempt = tryOpen("COM4");
    // Cleared before the checks, so that no later read of the clock writes a lock or touches the
    // captured locals.
    seam.clock = nullptr;
    QVERIFY(made);
    expectHeld(attempt, seam, true);
}

// A line matches only when its numbers are exactly major:minor as a whole word. netcon0 has no
// numbers, "x4:64" and "4:64x" are not whole words, and blanks and a carriage return after the
// numbers are allowed.
void tst_PortRules::consolesList_data()
{
    QTest::addColumn<QByteArray>("consoles");
    QTest::addColumn<uint>("majorNumber");
    QTest::addColumn<uint>("minorNumber");
    QTest::addColumn<bool>("listed");

    const QByteArray machine = "tty0                 -WU (EC p  )    4:1\n"
                               "ttyS0                -W- (E  p a)    4:64\n"
                               "netcon0              -W- (E     )\n"
                               "ttyUSB0              -W- (E  p a)  188:0\n"
                               "hvc0                 -W- (E  p  )  229:0";
    QTest::newRow("a serial console line") << machine << 4u << 64u << true;
    QTest::newRow("a virtual console") << machine << 4u << 1u << true;
    QTest::newRow("a console on a USB adapter") << machine << 188u << 0u << true;
    QTest::newRow("the last line, without line break") << machine << 229u << 0u << true;
    QTest::newRow("another serial line") << machine << 4u << 65u << false;
    // Both numbers must come from the same line: 188 and 64 each appear, but on different lines.
    QTest::newRow("the minor of one line, the major of another") << machine << 188u << 64u << false;
    QTest::newRow("numbers that end a word") << QByteArray("ttyS0 -W- (E p a) x4:64\n") << 4u << 64u << false;
    QTest::newRow("numbers run into text") << QByteArray("ttyS0 -W- (E p a) 4:64x\n") << 4u << 64u << false;
    QTest::newRow("blanks after the numbers") << QByteArray("ttyS0 -W- (E p a) 4:64  \r\n") << 4u << 64u << true;
    QTest::newRow("no consoles") << QByteArray() << 4u << 64u << false;
}

void tst_PortRules::consolesList()
{
    QFETCH(QByteArray, consoles);
    QFETCH(uint, majorNumber);
    QFETCH(uint, minorNumber);
    QFETCH(bool, listed);

    QCOMPARE(portrules::consolesList(consoles.constData(), majorNumber, minorNumber), listed);
}

void tst_PortRules::kernelConsoleDoesNotOpen_data()
{
    QTest::addColumn<QByteArray>("consoles"); // PORT: the port's own numbers
    QTest::addColumn<bool>("opens");

    QTest::newRow("the kernel's console") << QByteArray("ttyS0 -W- (EC p a) PORT\n") << false;
    QTest::newRow("one of the kernel's consoles") << QByteArray("tty0 -WU (E p) 4:1\nttyS0 -W- (EC p a) PORT\n") << false;
    QTest::newRow("the console is another line") << QByteArray("ttyS0 -W- (EC p a) 4:64\n") << true;
    // An empty list means no file is written, so the path cannot be read, and the port then opens.
    QTest::newRow("the list cannot be read") << QByteArray() << true;
}

void tst_PortRules::kernelConsoleDoesNotOpen()
{
    QFETCH(QByteArray, consoles);
    QFETCH(bool, opens);

    ComDir dir;
    Pty pty(dir, 3);
    QVERIFY(pty.linked);
    struct stat port;
    QCOMPARE(fstat(pty.slave, &port), 0);
    // PORT becomes the slave's own numbers as fstat reads them from st_rdev, such as 136:3.
    consoles.replace("PORT", QByteArray::number(major(port.st_rdev)) + ':' + QByteArray::number(minor(port.st_rdev)));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string list = folder.path().toStdString() + "/consoles";
    if (!consoles.isEmpty())
        QVERIFY(writeFile(QString::fromStdString(list), consoles));
    InstalledSeam seam;
    seam.kernelConsoles = list.c_str();

    const OpenAttempt attempt = tryOpen("COM3");
    QCOMPARE(attempt.opened, opens);
    if (!opens) {
        // A refused console looks to the caller like a missing port: ENOENT, not the EBUSY of a
        // port held by a process.
        QCOMPARE(attempt.error, ENOENT);
        QCOMPARE(seam.openCalls.load(), 0);
        QVERIFY(!pty.masterReadable(0));
    }
}

void tst_PortRules::statTerminal_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qlonglong>("terminal");

    // The terminal is the fifth field after the last ')': state, parent, group, session, then
    // terminal. So a name that holds ") (" cannot shift it. 34816 is pts 0 (136 × 256), and 1088
    // is ttyS0 (4 × 256 + 64).
    QTest::newRow("shell on pts 0") << QByteArray("1234 (bash) S 1 1234 1234 34816 1234 4194560 0 0\n") << true << 34816LL;
    QTest::newRow("no terminal") << QByteArray("1 (init) S 0 1 1 0 -1 4194560\n") << true << 0LL;
    QTest::newRow("getty on ttyS0") << QByteArray("812 (agetty) S 1 812 812 1088 812 4194560\n") << true << 1088LL;
    QTest::newRow("name with blanks and parentheses")
        << QByteArray("4321 (a) R 1 1 1 0 0 (b) S 1 4321 4321 34817 4321 0\n") << true << 34817LL;
    // For pts 300: its low byte is 44, the major gives 136 × 256 = 34816, and the 256 above the
    // low byte moves up 12 bits to 1048576. The sum is 1083436.
    QTest::newRow("pts 300") << QByteArray("9 (sh) S 1 9 9 1083436 9 0\n") << true << 1083436LL;
    // -1013505, read as an unsigned 32-bit value, is 4294967296 - 1013505 = 4293953791, the number
    // of pts 1048575; found receives it unsigned.
    QTest::newRow("last pts, written negative") << QByteArray("9 (sh) S 1 9 9 -1013505 9 0\n") << true << 4293953791LL;
    QTest::newRow("terminal is the last field") << QByteArray("9 (sh) S 1 9 9 34818") << true << 34818LL;
    QTest::newRow("cut before the terminal") << QByteArray("1234 (bash) S 1 1234 1234") << false << 0LL;
    // A blank followed by nothing is no terminal field: the number needs at least one digit.
    QTest::newRow("cut after the blank before the terminal") << QByteArray("1234 (bash) S 1 1234 1234 ") << false << 0LL;
    QTest::newRow("line ends at the name") << QByteArray("1234 (bash)") << false << 0LL;
    // Without parentheses the name cannot be found, so the line is refused even though its fields
    // line up.
    QTest::newRow("no name") << QByteArray("1234 bash S 1 1234 1234 34816 1\n") << false << 0LL;
    QTest::newRow("terminal not a number") << QByteArray("1234 (bash) S 1 1234 1234 x 1\n") << false << 0LL;
    QTest::newRow("terminal run into text") << QByteArray("1234 (bash) S 1 1234 1234 34816x 1\n") << false << 0LL;
    QTest::newRow("empty") << QByteArray() << false << 0LL;
}

void tst_PortRules::statTerminal()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QFETCH(qlonglong, terminal);

    // found starts at -1, which no valid row expects, so a true result that never wrote to found
    // fails.
    long found = -1;
    QCOMPARE(portrules::statTerminal(line.constData(), &found), valid);
    if (valid)
        QCOMPARE(qlonglong(found), terminal);
}

void tst_PortRules::controllingTerminal_data()
{
    QTest::addColumn<int>("hold");
    QTest::addColumn<bool>("held");

    // Only a controlling terminal counts as held; another process that merely has the slave open
    // does not.
    QTest::newRow("a child session's controlling terminal") << int(HoldingProcess::ControllingTerminal) << true;
    QTest::newRow("held open by another process, not as its terminal") << int(HoldingProcess::OpenOnly) << false;
}

void tst_PortRules::controllingTerminal()
{
    QFETCH(int, hold);
    QFETCH(bool, held);

    ComDir dir;
    Pty pty(dir, 6);
    QVERIFY(pty.linked);
    HoldingProcess other(pty.slaveName, HoldingProcess::Hold(hold));
    QVERIFY(other.gotHold());
    struct termios before;
    // The settings are read before the attempt, so a refused open can be shown to leave them
    // untouched.
    QVERIFY(terminalSettings(pty.slaveName, &before));
    InstalledSeam seam;
    seam.processDirectory = nullptr; // the machine's own processes

    const OpenAttempt attempt = tryOpen("COM6");
    expectHeld(attempt, seam, held);
    // The rest applies only to the held row. It is skipped after a failed check, so settings are
    // not compared after a wrong open.
    if (!held || QTest::currentTestFailed())
        return;
    struct termios after;
    QVERIFY(terminalSettings(pty.slaveName, &after));
    QVERIFY(std::memcmp(&after, &before, sizeof before) == 0);
    QVERIFY(!pty.masterReadable(0));

    // Once the session has gone, and a fresh look at the processes is due,
    // the terminal is a port again.
    other.release();
    // 300 ms is past the 100 ms pause that processLookLifetime shows is enough for a fresh look,
    // so this open sees the processes without the released session.
    QTest::qWait(300);
    QVERIFY(tryOpen("COM6").opened);
}

void tst_PortRules::processFolder_data()
{
    QTest::addColumn<int>("minorNumber"); // -1: a pseudo-terminal of this test's
    // TTY: that pseudo-terminal's number, OTHER: another one's, both as the
    // kernel gives them; device nodes' numbers are written out.
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("held");

    // Rows with a real pseudo-terminal put its kernel number in place of TTY. The other rows make
    // COM7 a node of major 136 with the given minor and write its number out, so only the stat
    // line decides.
    QTest::newRow("a process whose terminal it is") << -1 << QByteArray("4321") << QByteArray("4321 (sh) S 1 4321 4321 TTY 4321 0\n") << true;
    QTest::newRow("a name with blanks and parentheses")
        << -1 << QByteArray("4321") << QByteArray("4321 (a) R 1 1 1 0 0 (b) S 1 4321 4321 TTY 4321 0\n") << true;
    QTest::newRow("a process of another terminal") << -1 << QByteArray("4321") << QByteArray("4321 (sh) S 1 4321 4321 OTHER 4321 0\n") << false;
    QTest::newRow("a process without a terminal") << -1 << QByteArray("4321") << QByteArray("4321 (sh) S 1 4321 4321 0 -1 0\n") << false;
    // A folder named self is not taken for a process, even though its stat line names COM7's
    // terminal.
    QTest::newRow("a folder that is no process") << -1 << QByteArray("self") << QByteArray("4321 (sh) S 1 4321 4321 TTY 4321 0\n") << false;
    QTest::newRow("a stat line cut short") << -1 << QByteArray("4321") << QByteArray("4321 (sh) S 1 4321") << false;
    // Numbers that a pseudo-terminal of this machine may not have; device
    // nodes of them stand in.
    QTest::newRow("pts 300") << 300 << QByteArray("77") << QByteArray("77 (sh) S 1 77 77 1083436 77 0\n") << true;
    QTest::newRow("the last pts, written negative") << 1048575 << QByteArray("77") << QByteArray("77 (sh) S 1 77 77 -1013505 77 0\n") << true;
    // 1083437 is pts 301's number, one more than pts 300's, so it names another terminal.
    QTest::newRow("pts 300, pts 301's process") << 300 << QByteArray("77") << QByteArray("77 (sh) S 1 77 77 1083437 77 0\n") << false;
}

void tst_PortRules::processFolder()
{
    QFETCH(int, minorNumber);
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, line);
    QFETCH(bool, held);

    ComDir dir;
    Pty pty(dir, 7);
    Pty other;
    QVERIFY(other.made);
    const std::string link = dir.path() + "/COM7";
    if (minorNumber < 0) {
        QVERIFY(pty.linked);
    } else {
        // COM7 is replaced by a node of major 136, the major of the pty:slave row in
        // kDriversTable.
        QCOMPARE(unlink(link.c_str()), 0);
        if (mknod(link.c_str(), S_IFCHR | 0600, makedev(136, minorNumber)) != 0)
            QSKIP("needs the right to make device nodes");
    }
    // Both numbers are needed even for node rows, because TTY and OTHER are replaced in every
    // line; 0 would mean TIOCGDEV failed.
    const qint32 number = kernelTerminalNumber(pty.slave);
    const qint32 otherNumber = kernelTerminalNumber(other.slave);
    QVERIFY(number != 0 && otherNumber != 0);
    line.replace("OTHER", QByteArray::number(otherNumber));
    line.replace("TTY", QByteArray::number(number));

    QTemporaryDir processes;
    QVERIFY(processes.isValid());
    // The fake process folder holds a single entry with a stat file, in the place a process's
    // folder takes.
    QVERIFY(QDir(processes.path()).mkpath(QString::fromLatin1(entry)));
    QVERIFY(writeFile(processes.filePath(QString::fromLatin1(entry + "/stat")), line));
    const std::string processDir = processes.path().toStdString();
    InstalledSeam seam;
    seam.processDirectory = processDir.c_str();

    const OpenAttempt attempt = tryOpen("COM7");
    // Past the checks the stand-in opens the device (a node of a missing
    // pseudo-terminal then fails).
    QCOMPARE(seam.openCalls.load() == 0, held);
    // A held port fails with EBUSY. A free node of a missing pseudo-terminal fails at its own
    // open, so only rows with a real pseudo-terminal must open.
    if (held)
        QCOMPARE(attempt.error, EBUSY);
    else if (minorNumber < 0)
        QVERIFY(attempt.opened);
    // There is exactly one look per attempt, even when the entry is no process or its line is cut
    // short.
    QCOMPARE(seam.processLooks.load(), 1);
}

void tst_PortRules::processLookLifetime_data()
{
    // The rows bound the look's lifetime. Opens 60 ms apart, 240 ms in all, share one look, while
    // opens 100 ms apart each look again. So the lifetime is over 60 ms and at most 100 ms, and it
    // restarts with each open that uses the look. A look that takes an hour still serves the opens
    // after it, so the lifetime is not spent by the look itself.
    QTest::addColumn<int>("opens");
    QTest::addColumn<int>("pauseMs"); // from one open to the next
    QTest::addColumn<int>("lookMs");  // how long each look at the processes takes
    QTest::addColumn<int>("looks");

    const int hour = 3600 * 1000;
    QTest::newRow("opens in a row share one look") << 5 << 0 << 0 << 1;
    QTest::newRow("a look longer than its lifetime serves the opens after it") << 5 << 0 << hour << 1;
    QTest::newRow("opens closer than the lifetime, together longer than it") << 5 << 60 << 0 << 1;
    QTest::newRow("a pause of the lifetime looks again") << 3 << 100 << 0 << 3;
    QTest::newRow("a slow look, then a pause of the lifetime") << 3 << 100 << hour << 3;
}

void tst_PortRules::processLookLifetime()
{
    QFETCH(int, opens);
    QFETCH(int, pauseMs);
    QFETCH(int, lookMs);
    QFETCH(int, looks);

    ComDir dir;
    Pty pty(dir, 7);
    QVERIFY(pty.linked);
    InstalledSeam seam;
    // Pauses go through clock.advance rather than a real wait; lookMs is how long each look takes
    // as the seam's clock sees it.
    LookClock clock(seam, std::chrono::milliseconds(lookMs));

    for (int i = 0; i < opens; ++i) {
        if (i > 0)
            clock.advance(std::chrono::milliseconds(pauseMs));
        // Every open must succeed, or the count of looks would not be tied to opens that used
        // them.
        QVERIFY(tryOpen("COM7").opened);
    }
    QCOMPARE(seam.processLooks.load(), looks);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication; the moc include supplies the
// meta-object of the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(tst_PortRules)
#include "tst_portrules.moc"
