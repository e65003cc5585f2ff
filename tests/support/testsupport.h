#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// Helpers shared by the window tests: a folder of COM links for the serial
// layer, the main window's widgets by object name, its log, and the modal
// file dialog.

#include <QColor>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "winserial.h"

// Empty folders of this test program's own, where every test looks for lock
// files and controlling terminals unless it says otherwise, and an empty list
// of the kernel's consoles: what the machine's /var/lock and /proc hold must
// not decide a test's outcome.
const char *hermeticLockDirectory();
const char *hermeticProcessDirectory();
const char *hermeticConsoles();

// The stand-in's test seam, in place for as long as this lives; the one it
// replaced comes back after it. One is in place for the whole test program.
// It starts at the hermetic folders; a test about the machine's own sets a
// folder to nullptr.
struct InstalledSeam : WinserialTestSeam {
    InstalledSeam()
    {
        lockDirectory = hermeticLockDirectory();
        processDirectory = hermeticProcessDirectory();
        kernelConsoles = hermeticConsoles();
        previous = winserialSetTestSeam(this);
    }
    ~InstalledSeam() { winserialSetTestSeam(previous); }
    InstalledSeam(const InstalledSeam &) = delete;
    InstalledSeam &operator=(const InstalledSeam &) = delete;

private:
    WinserialTestSeam *previous;
};

// The clock of the seam's look at the processes, for as long as this lives:
// it stands still but when the test advances it, and across every look it
// moves on by the look's own time, as if the look took that long.
class LookClock
{
public:
    LookClock(WinserialTestSeam &seam, std::chrono::milliseconds lookTime);
    ~LookClock();
    LookClock(const LookClock &) = delete;
    LookClock &operator=(const LookClock &) = delete;

    void advance(std::chrono::milliseconds by) { now += by; }

private:
    WinserialTestSeam &seam;
    std::chrono::steady_clock::time_point now;
    int looksSeen = 0;
};

// A temporary folder that QUORVEL_COM_DIR points at for as long as it lives.
class ComDir
{
public:
    ComDir();
    ~ComDir();
    std::string path() const;
    bool isValid() const { return dir.isValid(); }

private:
    QTemporaryDir dir;
    QByteArray previous;
    bool hadPrevious;
};

// Opens a port name with the access the serial layer asks for.
HANDLE openPort(const char *name);

// One open of a port name, closed again at once: whether it opened, and the
// error when it did not.
struct OpenAttempt {
    bool opened;
    int error;
};
OpenAttempt tryOpen(const char *name);

// Whether the open failed as a port that another program holds fails: busy,
// and before anything was opened; or opened, when not held.
void expectHeld(const OpenAttempt &attempt, const WinserialTestSeam &seam, bool held);

// A pseudo-terminal in raw mode, linked as <dir>/COM<n> when given one; the
// test holds the master end.
struct Pty {
    Pty();
    Pty(const ComDir &dir, int number);
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    // Whether the master end has anything to read within the time.
    bool masterReadable(int timeoutMs) const;

    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    bool made = false;
    bool linked = false;
};

// A widget of the window by its object name; aborts the test when missing.
template <typename T>
T *widget(QWidget *window, const char *objectName)
{
    T *found = window->findChild<T *>(QString::fromLatin1(objectName));
    if (!found)
        qFatal("no widget named %s", objectName);
    return found;
}

// The log as plain text, one string per paragraph (a dump of more than 16
// bytes spans several paragraphs; an empty entry is one empty paragraph).
QStringList logLines(QWidget *window);
// The log's text drawn in the given colour, one string per run of it.
QStringList colouredRuns(QWidget *window, const QColor &colour);
void clearLog(QWidget *window);

// Waits, processing events, until the condition holds or the time is up.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

// Writes the file anew with these bytes; false when any of it failed.
bool writeFile(const QString &path, const QByteArray &contents);

// The settings of the terminal at the path, read without making it our own;
// cleared first, padding included, so that two readings compare byte for byte.
bool terminalSettings(const std::string &path, struct termios *settings);

// True when the COM port opens, that is when nobody holds it.
bool portIsFree(const QString &name);
// True when another process can take the port at this path as a program
// would: it opens, its lock is free and nobody holds it in exclusive mode.
bool portFreeForAnotherProcess(const std::string &path);

// What a port name can lead to that is no terminal.
enum class NonTerminal {
    RegularFile, // holds a few bytes of text
    NullDevice,  // a link to /dev/null
    ZeroDevice,  // a link to /dev/zero
    Fifo,
    DanglingLink,
    Directory,
    NullDeviceNode, // a node of the null device made in the folder; needs the right to make nodes
};
Q_DECLARE_METATYPE(NonTerminal)

// Places one as <dir>/COM<number>. False, with errno set, when it could not
// be made.
bool placeNonTerminal(const ComDir &dir, int number, NonTerminal kind);
// The same at any path.
bool placeNonTerminal(const std::string &path, NonTerminal kind);

// Another program holding a port: a child process opens the path, takes its
// hold and reports whether it got it, then keeps the hold until released
// (30 s at most). Only async-signal-safe calls run in the child.
class HoldingProcess
{
public:
    enum Hold {
        AdvisoryLock,
        ExclusiveMode,
        // In a session of its own, with the terminal as its controlling
        // terminal, as a shell in a terminal window has it.
        ControllingTerminal,
        // Open, and nothing more: as a simulator keeps its end.
        OpenOnly,
    };

    HoldingProcess(const std::string &path, Hold hold);
    ~HoldingProcess();
    HoldingProcess(const HoldingProcess &) = delete;
    HoldingProcess &operator=(const HoldingProcess &) = delete;

    bool reported() const { return answer != 0; }
    bool gotHold() const { return answer == '1'; }
    // Lets go and waits for the child. Before it goes, the child reports
    // whether the terminal was still in exclusive mode, and then leaves that
    // mode, as a program closing the port would.
    void release();
    bool exclusiveAtRelease() const { return finalAnswer == '1'; }

private:
    pid_t pid = -1;
    int answerFd = -1;
    int releaseFd = -1;
    char answer = 0;
    char finalAnswer = 0;
};

// Keeps the settings of the terminal aliases that can be opened here (this
// process's own terminal, the console) and puts them back when it goes, so
// that a build that wrongly opens them as ports leaves them as they were.
class TerminalAliasesKept
{
public:
    TerminalAliasesKept();
    ~TerminalAliasesKept();
    TerminalAliasesKept(const TerminalAliasesKept &) = delete;
    TerminalAliasesKept &operator=(const TerminalAliasesKept &) = delete;

private:
    struct Kept;
    std::vector<std::unique_ptr<Kept>> kept;
};

// Processes of this test's own that live until this goes (for the given
// time at most): the live holder that a lock file names, or a crowd in the
// process table.
class LiveProcesses
{
public:
    explicit LiveProcesses(int count = 1, int lifetimeSeconds = 30);
    ~LiveProcesses();
    LiveProcesses(const LiveProcesses &) = delete;
    LiveProcesses &operator=(const LiveProcesses &) = delete;

    // The first of them; -1 when none could be started.
    pid_t pid() const { return children.empty() ? -1 : children.front(); }
    int count() const { return static_cast<int>(children.size()); }

private:
    std::vector<pid_t> children;
    int releaseFd = -1;
};

// The name that minicom gives a lock of this device: its path below /dev,
// each '/' written '_' (pts_3 for /dev/pts/3).
QString deviceLockName(const std::string &devicePath);

// A process id that names no process any more: a child that has ended and
// been waited for.
pid_t endedProcessId();

// A lock file as serial programs leave it in /var/lock: the process id as ten
// characters, right-aligned, and a line break.
QByteArray hdbLock(pid_t pid);

// The paragraphs that a dump of these bytes adds to the log: 16 bytes a line,
// each as two hex digits and a blank; a full last line leaves an empty one.
QStringList dumpParagraphs(const QByteArray &bytes);

// Intel HEX data records of up to 16 bytes with their checksums, and the
// end record.
QByteArray hexRecords(int address, const QByteArray &data);
inline QByteArray hexEnd() { return ":00000001FF\n"; }

// Arms an answer for the next modal file dialog: types the path into it and
// accepts, or rejects it when the path is empty. A watchdog closes a dialog
// that is still open after timeoutMs, so a test never hangs on it.
void answerFileDialog(const QString &path, int timeoutMs = 10000);

#endif // TESTSUPPORT_H
