/*
 * Builds the fixtures that the window and serial-port tests share: temporary folders and an
 * environment for the serial layer's test seam, pseudo-terminals linked as COM ports, child
 * processes that hold a port or simply stay alive, and helpers that read the main window's log or
 * answer its file dialog. The folder helpers each keep a function-local temporary folder for the
 * whole run, and a global InstalledSeam points the seam at them before main starts. Child
 * processes talk to the parent only through pipes. A child sends one byte per report and then
 * waits for end of file on a release pipe, so closing the parent's end tells it to let go, and the
 * parent reaps every child with waitpid. The text helpers at the end build the exact bytes of lock
 * files, log dumps and Intel HEX records, so tests can compare against them.
 */
#include "testsupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "comport.h"

namespace {

// A folder of the hermetic seam's, for the test program's whole run: the
// lock and process folders stay empty, and the consoles' holds only their
// empty list.
struct SeamFolder {
    // A folder that cannot be made ends the whole program at once, because the seam's paths would
    // otherwise point nowhere.
    SeamFolder()
    {
        if (!dir.isValid())
            qFatal("no temporary folder for the hermetic seam");
    }
    QTemporaryDir dir;
    // Declared after dir, so it is built from the folder already made; it lives as long as the
    // folder, so the c_str() pointers handed out stay valid.
    const std::string path = dir.path().toStdString();
};

} // namespace

// Each of these three functions holds its own SeamFolder, so locks, processes and consoles live in
// three different folders. Each folder is made on the first call and removed when the program
// ends.
const char *hermeticLockDirectory()
{
    static const SeamFolder folder;
    return folder.path.c_str();
}

const char *hermeticProcessDirectory()
{
    static const SeamFolder folder;
    return folder.path.c_str();
}

const char *hermeticConsoles()
{
    static const SeamFolder folder;
    static const std::string path = folder.path + "/consoles";
    // Runs on the first call only and writes an empty file; if that fails, the program ends there.
    static const bool made = writeFile(QString::fromStdString(path), QByteArray());
    if (!made)
        qFatal("no empty list of consoles for the hermetic seam");
    return path.c_str();
}

namespace {

// Built before main runs, so every test starts with the hermetic folders in place; a test's own
// InstalledSeam stacks on top of this one and hands it back when it goes.
InstalledSeam programSeam;

} // namespace

LookClock::LookClock(WinserialTestSeam &seam, std::chrono::milliseconds lookTime) : seam(seam)
{
    // Each call compares the seam's processLooks count with the last one seen and moves the time
    // on by lookTime once per change, however many looks happened in between. With lookTime 50 ms,
    // calls that see 0, 1, 1, 3 return start, +50, +50 and +100 ms.
    seam.clock = [this, lookTime]() {
        if (this->seam.processLooks.load() != looksSeen) {
            looksSeen = this->seam.processLooks.load();
            now += lookTime;
        }
        return now;
    };
}

LookClock::~LookClock()
{
    // Cleared so that the seam never calls the lambda, which holds this, after the clock is gone.
    seam.clock = nullptr;
}

// Remembers whether the variable was set at all, so the destructor can tell an empty value from no
// value.
ComDir::ComDir()
    : previous(qgetenv("QUORVEL_COM_DIR")), hadPrevious(qEnvironmentVariableIsSet("QUORVEL_COM_DIR"))
{
    qputenv("QUORVEL_COM_DIR", dir.path().toLocal8Bit());
}

ComDir::~ComDir()
{
    // Puts back exactly what was there before: the old value, or no variable at all.
    if (hadPrevious)
        qputenv("QUORVEL_COM_DIR", previous);
    else
        qunsetenv("QUORVEL_COM_DIR");
}

std::string ComDir::path() const
{
    return dir.path().toStdString();
}

HANDLE openPort(const char *name)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

OpenAttempt tryOpen(const char *name)
{
    // Cleared first, so error shows what this open set and not a value left over from an earlier
    // call.
    errno = 0;
    const HANDLE handle = openPort(name);
    const OpenAttempt attempt = {handle != INVALID_HANDLE_VALUE, errno};
    if (attempt.opened)
        CloseHandle(handle);
    return attempt;
}

void expectHeld(const OpenAttempt &attempt, const WinserialTestSeam &seam, bool held)
{
    // A held port must not open; a free one must.
    QCOMPARE(!attempt.opened, held);
    if (held) {
        // Busy, with the seam's openCalls still at zero: the refusal came before anything was
        // opened.
        QCOMPARE(attempt.error, EBUSY);
        QCOMPARE(seam.openCalls.load(), 0);
    }
}

Pty::Pty()
{
    // On failure, made stays false and both descriptors stay -1, which the destructor skips.
    if (openpty(&master, &slave, slaveName, nullptr, nullptr) != 0)
        return;
    // Raw, so that what the master sees is only what the port sent.
    struct termios tio;
    // The comma runs cfmakeraw, which returns nothing, before tcsetattr, so made is true only when
    // both reading and writing the settings succeeded.
    made = tcgetattr(slave, &tio) == 0 && (cfmakeraw(&tio), tcsetattr(slave, TCSANOW, &tio) == 0);
}

Pty::Pty(const ComDir &dir, int number) : Pty()
{
    // The link points at the slave's device name, so opening <dir>/COM<n> opens the slave; if that
    // name already exists, symlink fails and linked is false.
    linked = made && symlink(slaveName, (dir.path() + "/COM" + std::to_string(number)).c_str()) == 0;
}

Pty::~Pty()
{
    if (master >= 0)
        close(master);
    if (slave >= 0)
        close(slave);
}

bool Pty::masterReadable(int timeoutMs) const
{
    struct pollfd pfd = {master, POLLIN, 0};
    // True only when poll reports this one descriptor with POLLIN; a timeout, an error or a
    // POLLHUP alone all give false.
    return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN);
}

QStringList logLines(QWidget *window)
{
    QStringList lines;
    QTextDocument *document = widget<QTextBrowser>(window, "textBrowser")->document();
    // An empty document still holds one empty block; returning no lines here tells an empty log
    // apart from a log with one empty paragraph.
    if (document->isEmpty() && document->blockCount() == 1)
        return lines;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines << block.text();
    return lines;
}

QStringList colouredRuns(QWidget *window, const QColor &colour)
{
    QStringList runs;
    QTextDocument *document = widget<QTextBrowser>(window, "textBrowser")->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // A fragment with no colour of its own still has a default brush whose colour can
            // match, so the explicit ForegroundBrush property is required as well.
            if (fragment.isValid() && fragment.charFormat().foreground().color() == colour
                && fragment.charFormat().hasProperty(QTextFormat::ForegroundBrush))
                runs << fragment.text();
        }
    }
    return runs;
}

void clearLog(QWidget *window)
{
    widget<QTextBrowser>(window, "textBrowser")->clear();
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is checked before the clock, so a condition that already holds returns true
    // even with a timeout of zero.
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        // processEvents serves pending events for up to 10 ms, then qWait pauses 5 ms while still
        // serving events, so queued signals and timers can change the condition between checks.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

void answerFileDialog(const QString &path, int timeoutMs)
{
    // The timer, parented to qApp, fires from the event loop, so it keeps polling while the test
    // sits in the dialog's nested event loop. The QElapsedTimer lives on the heap because the
    // lambda outlives this call.
    auto *poller = new QTimer(qApp);
    auto *elapsed = new QElapsedTimer;
    elapsed->start();
    poller->setInterval(10);
    QObject::connect(poller, &QTimer::timeout, qApp, [poller, elapsed, path, timeoutMs]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            // No dialog appeared within timeoutMs: polling ends and nothing is answered.
            if (elapsed->elapsed() > timeoutMs) {
                poller->deleteLater();
                delete elapsed;
            }
            return;
        }
        // Stopped at once, so one call answers only one dialog.
        poller->stop();
        poller->deleteLater();
        delete elapsed;
        // An empty path means cancel.
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        // The line edit is found by its object name among the dialog's children; a dialog without
        // one is rejected, so the test does not stay blocked in it.
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!edit) {
            dialog->reject();
            return;
        }
        edit->setText(path);
        // QFileDialog hides accept(); through QDialog it still reaches it.
        static_cast<QDialog *>(dialog)->accept();
    });
    poller->start();
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    // Truncate makes the file exactly these bytes, even when a longer file was there before.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as failure, so true means every byte was accepted.
    const bool written = file.write(contents) == contents.size();
    file.close();
    return written;
}

bool terminalSettings(const std::string &path, struct termios *settings)
{
    std::memset(settings, 0, sizeof *settings);
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal, and
    // O_NONBLOCK keeps the open from waiting on the line.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // fd is closed whatever tcgetattr returned; on failure the settings stay all zero.
    const bool read = fd >= 0 && tcgetattr(fd, settings) == 0;
    if (fd >= 0)
        close(fd);
    return read;
}

bool portIsFree(const QString &name)
{
    COMMCONFIG config;
    COMMTIMEOUTS timeouts;
    // openComPort fills these records, but only whether it opened matters here.
    HANDLE handle = openComPort(name, &config, &timeouts);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

bool portFreeForAnotherProcess(const std::string &path)
{
    // The check runs in a child, so it meets the port as another program would, and its open and
    // lock end when the child does.
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        alarm(10);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int exclusive = 1;
        // All three must hold: the open succeeds, the non-blocking lock is granted, and TIOCGEXCL
        // reports exclusive mode off. The exit status carries the answer back.
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCGEXCL, &exclusive) == 0
            && exclusive == 0;
        // _exit skips the atexit handlers and stdio buffers inherited from the parent.
        _exit(free ? 0 : 1);
    }
    // A failed fork counts as not free.
    if (pid < 0)
        return false;
    int status = 0;
    // Retried on EINTR, so a signal to the test cannot lose the child's status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool placeNonTerminal(const ComDir &dir, int number, NonTerminal kind)
{
    // Number 3 gives the folder's path followed by /COM3.
    return placeNonTerminal(dir.path() + "/COM" + std::to_string(number), kind);
}

bool placeNonTerminal(const std::string &path, NonTerminal kind)
{
    switch (kind) {
    case NonTerminal::RegularFile:
        // A non-empty file, so a test can check that its bytes were not touched.
        return writeFile(QString::fromStdString(path), "Notes on the device, not a port.\n");
    case NonTerminal::NullDevice:
        return symlink("/dev/null", path.c_str()) == 0;
    case NonTerminal::ZeroDevice:
        return symlink("/dev/zero", path.c_str()) == 0;
    case NonTerminal::Fifo:
        return mkfifo(path.c_str(), 0600) == 0;
    case NonTerminal::DanglingLink:
        // The target is the same path plus .gone, which nothing creates, so the link dangles.
        return symlink((path + ".gone").c_str(), path.c_str()) == 0;
    case NonTerminal::Directory:
        return mkdir(path.c_str(), 0700) == 0;
    case NonTerminal::NullDeviceNode:
        // Major 1, minor 3 make the null device, as the enum says; without the right to make nodes
        // this fails, and the test treats EPERM as a reason to skip.
        return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    }
    // Reached only for a value outside the enum.
    errno = EINVAL;
    return false;
}

namespace {

// In a child: closes every descriptor but the standard ones and the two it
// keeps, so that it holds no copy of another child's pipe, which would keep
// that child from seeing its release.
void keepOnlyDescriptors(int first, int second)
{
    // Keeping 5 and 8 closes 3 to 4, 6 to 7, and 9 upward. A range whose start is past its end,
    // such as 3 to 2 when low is 3, closes nothing.
    const unsigned int low = static_cast<unsigned int>(std::min(first, second));
    const unsigned int high = static_cast<unsigned int>(std::max(first, second));
    close_range(3, low - 1, 0);
    close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0u, 0);
}

void sendByte(int fd, char byte)
{
    // Retried only on EINTR; any other failure is dropped, and the parent then gets no byte.
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// One byte from the child, or 0 when none came within the time.
char receiveByte(int fd, int timeoutMs)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    char byte = 0;
    // A timeout, an error or end of file all give 0, which reported() reads as no answer, since
    // the child sends only '0' or '1'.
    if (poll(&pfd, 1, timeoutMs) == 1 && read(fd, &byte, 1) == 1)
        return byte;
    return 0;
}

} // namespace

HoldingProcess::HoldingProcess(const std::string &path, Hold hold)
{
    // answers carries the child's two one-byte reports to the parent. release is never written to:
    // closing its write end is what tells the child to let go.
    int answers[2];
    int release[2];
    if (pipe2(answers, O_CLOEXEC) != 0)
        return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(answers[0]);
        close(answers[1]);
        return;
    }
    // Taken before fork, so the child needs no allocation and keeps to async-signal-safe calls.
    const char *const file = path.c_str();
    pid = fork();
    if (pid == 0) {
        // O_CLOEXEC acts only at exec, which never comes here, so the child closes every other
        // inherited descriptor itself.
        keepOnlyDescriptors(answers[1], release[0]);
        alarm(30); // never outlives a test run that went wrong
        int fd;
        bool got = false;
        if (hold == ControllingTerminal) {
            // A session leader without a terminal takes the first it opens.
            fd = setsid() < 0 ? -1 : open(file, O_RDWR | O_NONBLOCK);
            pid_t session = 0;
            // setsid makes the child a session leader with no controlling terminal; opening the
            // terminal without O_NOCTTY then makes it the controlling one, which TIOCGSID confirms
            // by naming this process's own session.
            got = fd >= 0 && ioctl(fd, TIOCGSID, &session) == 0 && session == getpid();
        } else {
            fd = open(file, O_RDWR | O_NOCTTY | O_NONBLOCK);
            // Each hold is taken without blocking, so a port held elsewhere gives '0' at once
            // instead of a wait.
            if (fd >= 0 && hold == AdvisoryLock)
                got = flock(fd, LOCK_EX | LOCK_NB) == 0;
            else if (fd >= 0 && hold == ExclusiveMode)
                got = ioctl(fd, TIOCEXCL) == 0;
            else
                got = fd >= 0;
        }
        // First report: whether the hold was taken.
        sendByte(answers[1], got ? '1' : '0');
        char c;
        // Blocks until the parent closes its release end, when read returns 0 at end of file.
        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        int exclusive = 0;
        const bool stillExclusive = fd >= 0 && ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
        sendByte(answers[1], stillExclusive ? '1' : '0');
        // Only a hold this child set is cleared; a child that failed to take exclusive mode leaves
        // the flag to whoever set it.
        if (got && hold == ExclusiveMode)
            ioctl(fd, TIOCNXCL);
        _exit(0);
    }
    // The parent drops the child's ends, so end of file on each pipe depends on one process only.
    close(answers[1]);
    close(release[0]);
    answerFd = answers[0];
    releaseFd = release[1];
    // If fork failed, pid is -1 and answer stays 0, so reported() is false; otherwise the
    // constructor waits up to 5 s for the first report.
    if (pid > 0)
        answer = receiveByte(answerFd, 5000);
}

HoldingProcess::~HoldingProcess()
{
    release();
}

void HoldingProcess::release()
{
    // Closing first wakes the child, which then sends its second report before it exits.
    if (releaseFd >= 0) {
        close(releaseFd);
        releaseFd = -1;
    }
    if (answerFd >= 0) {
        if (pid > 0)
            finalAnswer = receiveByte(answerFd, 5000);
        close(answerFd);
        answerFd = -1;
    }
    // Every field is reset to -1, so a second call, such as the destructor after an explicit
    // release, does nothing.
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
}

struct TerminalAliasesKept::Kept {
    int fd;
    struct termios settings;
};

TerminalAliasesKept::TerminalAliasesKept()
{
    // An alias that does not open here, such as /dev/tty without a controlling terminal, or that
    // is not a terminal, is skipped.
    for (const char *alias : {"/dev/tty", "/dev/console"}) {
        const int fd = open(alias, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct termios settings;
        if (tcgetattr(fd, &settings) != 0) {
            close(fd);
            continue;
        }
        // The descriptor stays open until the destructor, so the settings go back through the same
        // open terminal.
        kept.push_back(std::make_unique<Kept>(Kept{fd, settings}));
    }
}

TerminalAliasesKept::~TerminalAliasesKept()
{
    for (const auto &k : kept) {
        // Return values are ignored: a restore that fails still closes the descriptor.
        tcsetattr(k->fd, TCSANOW, &k->settings);
        close(k->fd);
    }
}

LiveProcesses::LiveProcesses(int count, int lifetimeSeconds)
{
    // One pipe serves all the children: each blocks reading it, and closing the parent's single
    // write end wakes them all at once.
    int release[2];
    if (pipe2(release, O_CLOEXEC) != 0)
        return;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // Keeps the read end and standard error (2), so the standard descriptors survive and
            // everything from 3 up, except the read end, is closed.
            keepOnlyDescriptors(release[0], STDERR_FILENO);
            alarm(static_cast<unsigned int>(lifetimeSeconds)); // never outlives a run that went wrong
            char c;
            while (read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        // A failed fork stops the loop; count() then reports how many were started.
        if (child < 0)
            break;
        children.push_back(child);
    }
    close(release[0]);
    releaseFd = release[1];
}

LiveProcesses::~LiveProcesses()
{
    // Closing gives every child end of file at the same moment; each is then reaped in turn.
    if (releaseFd >= 0)
        close(releaseFd);
    for (const pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

QString deviceLockName(const std::string &devicePath)
{
    // Drops the first five characters, whatever they are, and turns each remaining '/' into '_':
    // /dev/pts/3 gives pts_3, and /dev/ttyUSB0 gives ttyUSB0.
    return QString::fromStdString(devicePath).mid(int(std::strlen("/dev/"))).replace(QLatin1Char('/'), QLatin1Char('_'));
}

pid_t endedProcessId()
{
    // The child exits at once and is reaped here, so its id names neither a live process nor a
    // zombie; a failed fork returns -1 without waiting.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

QByteArray hdbLock(pid_t pid)
{
    // Pid 1234 gives six blanks, 1234 and a line break: eleven bytes in all.
    return QByteArray::number(static_cast<qlonglong>(pid)).rightJustified(10, ' ') + '\n';
}

QStringList dumpParagraphs(const QByteArray &bytes)
{
    QStringList lines;
    QString line;
    // 17 bytes give one line of sixteen entries and a second line holding one entry; no bytes at
    // all give a single empty string.
    for (int i = 0; i < bytes.size(); ++i) {
        line += QString::asprintf("%02X ", static_cast<unsigned char>(bytes.at(i)));
        if ((i + 1) % 16 == 0) {
            lines << line;
            line.clear();
        }
    }
    // The tail is always appended, so exactly 16 bytes also end with an empty line.
    lines << line;
    return lines;
}

QByteArray hexRecords(int address, const QByteArray &data)
{
    QByteArray text;
    // Empty data gives empty text; the end record comes from hexEnd().
    for (int offset = 0; offset < data.size(); offset += 16) {
        const QByteArray chunk = data.mid(offset, 16);
        // Only the low 16 bits of the address go into the record.
        const int at = address + offset;
        QByteArray record;
        record.append(static_cast<char>(chunk.size()));
        record.append(static_cast<char>(at >> 8));
        record.append(static_cast<char>(at & 0xFF));
        record.append('\0');
        record.append(chunk);
        // The checksum is the two's complement of the byte sum. One byte 0x01 at 0x0100 sums
        // 01+01+00+00+01 = 3, giving checksum 0xFD and the line :0101000001FD.
        int sum = 0;
        for (char c : record)
            sum += static_cast<unsigned char>(c);
        record.append(static_cast<char>(-sum & 0xFF));
        text += ':' + record.toHex().toUpper() + '\n';
    }
    return text;
}
