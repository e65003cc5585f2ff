// The real program, started as a user starts it, ends with exit status 0
// when its window is closed: with no port open, with a port open, and in the
// middle of a programming run, which the close ends at once. Ctrl+C (SIGINT),
// SIGTERM and SIGHUP end it the same way, also while the window is still
// being built; a signal ignored at start stays ignored. Started from a
// terminal, its scan leaves that terminal alone, whichever name reaches it,
// also where it cannot look through the processes. A driver preloaded into
// the program plays the user (tests/support/exitdriver.cpp).

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include "fakebootloader.h"
#include "testsupport.h"

namespace {

constexpr int kPortNumber = 2;
// Slow enough that the whole run of the image would take about 16 s.
constexpr int kBytePauseUs = 2000;
constexpr int kBlockSize = 16;
constexpr int kImageSize = 7168;
// Generous bounds for noisy machines and sanitizer builds.
constexpr int kProgramLimitMs = 60000;
constexpr qint64 kExitAfterCloseMs = 5000;
// How long a program given an ignored signal is watched for a close.
constexpr int kIgnoredSignalWatchMs = 1000;
// The exit status of a child that could not take its terminal.
constexpr int kNoTerminalExitCode = 4;

const QString kClosedPattern = QStringLiteral("drive: the window closed after (\\d+) blocks");

QByteArray image()
{
    QByteArray data(kImageSize, '\0');
    for (int i = 0; i < kImageSize; ++i)
        data[i] = static_cast<char>(i * 13 + 7);
    return data;
}

// The program with the quitting signals at their defaults in the child,
// whatever this test inherited (a run under nohup, a shell's background
// job); when one is named, that one ignored, as nohup leaves SIGHUP. Given
// a terminal, the program starts from it, as from a shell: in a session of
// its own, with that terminal as its controlling terminal and its input.
class Program : public QProcess
{
public:
    Program(int ignoredSignal, const QByteArray &terminal) : ignoredSignal(ignoredSignal), terminal(terminal) {}

protected:
    void setupChildProcess() override
    {
        // In the forked child: only async-signal-safe calls.
        sigset_t quitting;
        sigemptyset(&quitting);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action = {};
            sigemptyset(&action.sa_mask);
            action.sa_handler = signal == ignoredSignal ? SIG_IGN : SIG_DFL;
            sigaction(signal, &action, nullptr);
            sigaddset(&quitting, signal);
        }
        sigprocmask(SIG_UNBLOCK, &quitting, nullptr);

        if (terminal.isEmpty())
            return;
        setsid();
        // The first terminal a session leader opens becomes its own.
        const int fd = ::open(terminal.constData(), O_RDWR);
        if (fd < 0)
            _exit(kNoTerminalExitCode);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, STDIN_FILENO);
        if (fd != STDIN_FILENO)
            ::close(fd);
    }

private:
    const int ignoredSignal;
    const QByteArray terminal;
};

// One start of the program with the driver, against the fake device on a
// slow line, with a flash image at hand for the driver to load.
class Session
{
public:
    struct Options {
        QString script;
        // What the script's last step does: "close" the window, or report
        // that it waits for a "signal".
        QString end = QStringLiteral("close");
        int ignoredSignal = 0;
        // The signal that the "built" script raises.
        int raisedSignal = 0;
        // The terminal that the program is started from.
        QByteArray terminal = QByteArray();
        // Where the name COM1 leads, besides the fake device on its own port.
        QByteArray com1Target = QByteArray();
    };

    explicit Session(const Options &options)
        : options(options), program(options.ignoredSignal, options.terminal)
    {
    }

    ~Session()
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    }

    bool start()
    {
        if (!dir.isValid() || !files.isValid() || !locks.isValid() || !processes.isValid())
            return false;
        hexPath = files.filePath(QStringLiteral("image.hex"));
        QFile file(hexPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(hexRecords(0, image()) + hexEnd()) < 0)
            return false;
        file.close();
        FakeBootloader::Settings settings;
        settings.blockSize = kBlockSize;
        settings.bytePauseUs = kBytePauseUs;
        device.setSettings(settings);
        if (!device.start(dir.path(), kPortNumber))
            return false;
        if (!options.com1Target.isEmpty()
            && symlink(options.com1Target.constData(), (dir.path() + "/COM1").c_str()) != 0)
            return false;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUORVEL_EXIT_DRIVER));
        env.insert(QStringLiteral("QUORVEL_TEST_DRIVE"), options.script);
        env.insert(QStringLiteral("QUORVEL_TEST_END"), options.end);
        env.insert(QStringLiteral("QUORVEL_TEST_SIGNAL"), QString::number(options.raisedSignal));
        env.insert(QStringLiteral("QUORVEL_TEST_HEX"), hexPath);
        // The machine's lock files, and its terminals in use, are not the test's.
        env.insert(QStringLiteral("QUORVEL_TEST_LOCK_DIR"), locks.path());
        env.insert(QStringLiteral("QUORVEL_TEST_PROCESS_DIR"), processes.path());
        // A sanitizer build wants its runtime first among the libraries; the
        // preloaded driver comes before it, which is harmless here.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QUORVEL_PROGRAM), QStringList());
        return program.waitForStarted();
    }

    // Reads the driver's reports until the pattern shows, the program ends
    // or the time is up.
    QRegularExpressionMatch waitFor(const QString &pattern, int limitMs = kProgramLimitMs)
    {
        const QRegularExpression expression(pattern);
        QRegularExpressionMatch match;
        QElapsedTimer elapsed;
        elapsed.start();
        for (;;) {
            errorText += program.readAllStandardError();
            match = expression.match(QString::fromUtf8(errorText));
            if (match.hasMatch() || program.state() == QProcess::NotRunning || elapsed.elapsed() > limitMs)
                return match;
            program.waitForReadyRead(50);
        }
    }

    bool signal(int number) { return kill(static_cast<pid_t>(program.processId()), number) == 0; }

    bool running() { return program.state() != QProcess::NotRunning && !program.waitForFinished(0); }

    bool portHeld() const { return !portFreeForAnotherProcess(device.slavePath()); }
    const QByteArray &errors() const { return errorText; }

    // Waits, from now, for the end that closing the window gives: a normal
    // exit with status 0 soon after the close or the signal, nothing on the
    // wire beyond what the steps before the close sent, and the port free at
    // once for this program and for any other.
    void expectEndAsClosed(const char *stillRunning)
    {
        QElapsedTimer since;
        since.start();
        const bool finished =
            program.state() == QProcess::NotRunning || program.waitForFinished(2 * kExitAfterCloseMs);
        const qint64 exitMs = since.elapsed();
        errorText += program.readAllStandardError();
        QVERIFY2(finished, stillRunning);
        checkEndedAsClosed(exitMs);
    }

private:
    void checkEndedAsClosed(qint64 exitMs)
    {
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, errorText.constData());
        QVERIFY2(exitMs < kExitAfterCloseMs, qPrintable(QStringLiteral("exited %1 ms after the close or the signal").arg(exitMs)));

        const QRegularExpressionMatch closed = QRegularExpression(kClosedPattern).match(QString::fromUtf8(errorText));
        QVERIFY2(closed.hasMatch(), errorText.constData());
        QByteArray expected;
        if (options.script != QLatin1String("idle") && options.script != QLatin1String("built"))
            expected += 'S';
        if (options.script == QLatin1String("run")) {
            expected += QByteArray("bA\0\0", 4);
            const int blocks = closed.captured(1).toInt();
            QVERIFY2(blocks >= 3 && blocks * kBlockSize < kImageSize, qPrintable(closed.captured(0)));
            for (int i = 0; i < blocks; ++i)
                expected += "BF" + image().mid(i * kBlockSize, kBlockSize);
        }
        QTest::qWait(100);
        const std::vector<unsigned char> got = device.received();
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(got.data()), static_cast<int>(got.size())), expected);
        QVERIFY2(portFreeForAnotherProcess(device.slavePath()), "the port is still locked or in exclusive mode");
        QVERIFY(portIsFree(QStringLiteral("COM%1").arg(kPortNumber)));
    }

    const Options options;
    ComDir dir;
    QTemporaryDir files;
    QTemporaryDir locks;
    QTemporaryDir processes;
    QString hexPath;
    FakeBootloader device;
    Program program;
    QByteArray errorText;
};

} // namespace

class tst_Entry : public QObject
{
    Q_OBJECT

private slots:
    void closingTheWindowEndsTheProgram_data();
    void closingTheWindowEndsTheProgram();
    void quittingSignalEndsTheProgramAsClosingTheWindow_data();
    void quittingSignalEndsTheProgramAsClosingTheWindow();
    void quittingSignalWhileTheWindowIsBuiltWaitsForTheEventLoop();
    void scanLeavesTheOwnTerminalAlone_data();
    void scanLeavesTheOwnTerminalAlone();
};

void tst_Entry::closingTheWindowEndsTheProgram_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("no port open") << QStringLiteral("idle");
    QTest::newRow("port open") << QStringLiteral("open");
    QTest::newRow("during a programming run") << QStringLiteral("run");
}

void tst_Entry::closingTheWindowEndsTheProgram()
{
    QFETCH(QString, script);

    Session session({script});
    QVERIFY(session.start());
    QVERIFY2(session.waitFor(kClosedPattern).hasMatch(), session.errors().constData());
    session.expectEndAsClosed("the program is still running after its window closed");
}

void tst_Entry::quittingSignalEndsTheProgramAsClosingTheWindow_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("ignoredSignal");
    QTest::newRow("port open, Ctrl+C") << QStringLiteral("open") << SIGINT << 0;
    QTest::newRow("port open, SIGTERM") << QStringLiteral("open") << SIGTERM << 0;
    QTest::newRow("port open, SIGHUP") << QStringLiteral("open") << SIGHUP << 0;
    QTest::newRow("during a programming run, Ctrl+C") << QStringLiteral("run") << SIGINT << 0;
    QTest::newRow("file dialog open, SIGTERM") << QStringLiteral("dialog") << SIGTERM << 0;
    QTest::newRow("SIGHUP ignored at start, then SIGTERM") << QStringLiteral("open") << SIGTERM << SIGHUP;
}

void tst_Entry::quittingSignalEndsTheProgramAsClosingTheWindow()
{
    QFETCH(QString, script);
    QFETCH(int, signal);
    QFETCH(int, ignoredSignal);

    Session session({script, QStringLiteral("signal"), ignoredSignal});
    QVERIFY(session.start());
    QVERIFY2(session.waitFor(QStringLiteral("drive: ready for a signal")).hasMatch(), session.errors().constData());
    if (ignoredSignal != 0) {
        QVERIFY(session.signal(ignoredSignal));
        QVERIFY2(!session.waitFor(kClosedPattern, kIgnoredSignalWatchMs).hasMatch(), session.errors().constData());
        QVERIFY2(session.running(), "an ignored signal ended the program");
        QVERIFY2(session.portHeld(), "the port was let go after an ignored signal");
    }
    QVERIFY(session.signal(signal));
    session.expectEndAsClosed("the program is still running after the signal");
}

void tst_Entry::quittingSignalWhileTheWindowIsBuiltWaitsForTheEventLoop()
{
    Session session({QStringLiteral("built"), QStringLiteral("signal"), 0, SIGINT});
    QVERIFY(session.start());
    QVERIFY2(session.waitFor(QStringLiteral("drive: raising signal")).hasMatch(), session.errors().constData());
    session.expectEndAsClosed("the program is still running after the signal");
}

void tst_Entry::scanLeavesTheOwnTerminalAlone_data()
{
    QTest::addColumn<bool>("byItsOwnName");
    QTest::newRow("COM1 leads to /dev/tty") << false;
    QTest::newRow("COM1 leads to the terminal's /dev/pts name") << true;
}

void tst_Entry::scanLeavesTheOwnTerminalAlone()
{
    QFETCH(bool, byItsOwnName);

    // The terminal the program is started from, and COM1 leading to it.
    // Its settings are a user's shell: cooked, echoing, with signals, at
    // 9600 baud. The program's look at the processes finds none (an empty
    // folder of the test's), as where /proc is hidden from it.
    int master = -1;
    int slave = -1;
    char terminalName[256];
    QCOMPARE(openpty(&master, &slave, terminalName, nullptr, nullptr), 0);
    struct termios before;
    QCOMPARE(tcgetattr(slave, &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    QCOMPARE(tcsetattr(slave, TCSANOW, &before), 0);
    QCOMPARE(tcgetattr(slave, &before), 0);

    Session::Options options{QStringLiteral("idle")};
    options.terminal = terminalName;
    options.com1Target = byItsOwnName ? QByteArray(terminalName) : QByteArray("/dev/tty");
    Session session(options);
    QVERIFY(session.start());
    QVERIFY2(session.waitFor(kClosedPattern).hasMatch(), session.errors().constData());
    session.expectEndAsClosed("the program is still running after its window closed");
    if (QTest::currentTestFailed())
        return;

    struct termios after;
    QCOMPARE(tcgetattr(slave, &after), 0);
    struct pollfd written = {master, POLLIN, 0};
    const int readable = poll(&written, 1, 0);
    close(slave);
    close(master);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_oflag, before.c_oflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(cfgetospeed(&after), cfgetospeed(&before));
    QCOMPARE(cfgetispeed(&after), cfgetispeed(&before));
    QVERIFY(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc) == 0);
    QVERIFY2(readable == 0, "the program wrote into the terminal it was started from");
}

QTEST_GUILESS_MAIN(tst_Entry)
#include "tst_entry.moc"
