#include <QtTest>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "testsupport.h"
#include "winserial.h"

// The POSIX stand-in for the Windows serial calls, where the program relies
// on it: which file a port name means, how the line settings translate to
// termios, and that a closed handle reaches nothing.
class tst_WinSerial : public QObject
{
    Q_OBJECT

private slots:
    void portPathInComDir_data();
    void portPathInComDir();
    void everyListedPortMapsIntoComDir();
    void portPathWithoutComDir_data();
    void portPathWithoutComDir();
    void missingComNameOpensNoOtherLine_data();
    void missingComNameOpensNoOtherLine();
    void portPathTooLongForBuffer();

    void parity_data();
    void parity();
    void dataBits_data();
    void dataBits();
    void stopBits();
    void hardwareFlowControl_data();
    void hardwareFlowControl();
    void softwareFlowControl_data();
    void softwareFlowControl();
    void rawLine();
    void baudRate();
    void fieldsWithoutTermiosCounterpartKept();

    void closedHandleFails();
    void closedHandleNeverReachesALaterFile();
    void closedHandleNeverReachesALaterPort();
};

namespace {

// Removes QUORVEL_COM_DIR for its lifetime.
class NoComDir
{
public:
    // Keeps both the old value and whether the variable was set, because qgetenv gives an empty
    // array both for an unset variable and for one set to the empty string.
    NoComDir()
        : previous(qgetenv("QUORVEL_COM_DIR")), hadPrevious(qEnvironmentVariableIsSet("QUORVEL_COM_DIR"))
    {
        qunsetenv("QUORVEL_COM_DIR");
    }
    ~NoComDir()
    {
        // A variable that was unset before stays unset after the test, rather than coming back as
        // an empty value.
        if (hadPrevious)
            qputenv("QUORVEL_COM_DIR", previous);
    }

private:
    QByteArray previous;
    bool hadPrevious;
};

// The path a name maps to, or a null string when it is no port name.
QString portPath(const QByteArray &name)
{
    char path[4096];
    // Filled with 'x' rather than zeros, so the compared string ends only where winserialPortPath
    // put a terminator.
    std::memset(path, 'x', sizeof path);
    if (!winserialPortPath(name.constData(), path, sizeof path))
        return QString();
    return QString::fromLocal8Bit(path);
}

// What a device folder holds under a COM name.
enum Placed { Nothing, LinkToTerminal, DanglingLink, RegularFile };

// Makes the device-folder entry a row asks for and returns false when that fails, so the caller's
// QVERIFY stops the test before a wrong setup is measured. For Nothing it creates nothing and
// reports success; QFile::link takes the target first and the link name second.
bool placeComName(const QString &path, Placed placed, const char *terminal)
{
    switch (placed) {
    case Nothing:
        return true;
    case LinkToTerminal:
        return QFile::link(QString::fromLocal8Bit(terminal), path);
    case DanglingLink:
        return placeNonTerminal(path.toStdString(), NonTerminal::DanglingLink);
    case RegularFile:
        return placeNonTerminal(path.toStdString(), NonTerminal::RegularFile);
    }
    // Reached only by an int that names no Placed value, which then counts as a failed setup.
    return false;
}

// The cooked line a terminal starts as.
struct termios cookedLine()
{
    struct termios tio;
    // Zeroed first, so that the fields and control characters not listed below start at zero
    // rather than at stack contents.
    std::memset(&tio, 0, sizeof tio);
    // These are cooked, editing and translating flags, plus CS7, parity and two stop bits, so the
    // raw and flow tests can see the converter clear or change each of them.
    tio.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT | INLCR | IGNCR | ISTRIP | PARMRK | INPCK;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_cflag = CS7 | CREAD | HUPCL | PARENB | CSTOPB;
    tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
    // The usual XON, XOFF and interrupt characters; softwareFlowControl replaces the first two
    // with 0x01 and 0x02 to show they are copied.
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    tio.c_cc[VINTR] = 0x03;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    return tio;
}

// The lowest descriptor number that a new open would get now.
int nextDescriptor()
{
    // POSIX gives an open the lowest free number, so opening and closing at once reports the
    // number the next open will get, unless another thread opens in between. Returns -1 when
    // /dev/null cannot be opened.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return fd;
}

} // namespace

void tst_WinSerial::portPathInComDir_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("file");

    // Only upper-case COM followed by a number from 1 up, without a leading zero, sign or anything
    // after it, maps to a file; every row with a null file must be refused.
    QTest::newRow("COM1") << QByteArray("COM1") << QStringLiteral("COM1");
    QTest::newRow("two-digit COM10 like COM1") << QByteArray("COM10") << QStringLiteral("COM10");
    QTest::newRow("COM24") << QByteArray("COM24") << QStringLiteral("COM24");
    QTest::newRow("leading zero") << QByteArray("COM01") << QString();
    QTest::newRow("empty name") << QByteArray("") << QString();
    QTest::newRow("COM0") << QByteArray("COM0") << QString();
    QTest::newRow("lower case") << QByteArray("com1") << QString();
    QTest::newRow("trailing letter") << QByteArray("COM1x") << QString();
    QTest::newRow("trailing blank") << QByteArray("COM1 ") << QString();
    QTest::newRow("no number") << QByteArray("COM") << QString();
    QTest::newRow("sign before the number") << QByteArray("COM+1") << QString();
    QTest::newRow("a path") << QByteArray("/dev/ttyS0") << QString();
    // Refused, so a name cannot climb out of the folder to another file.
    QTest::newRow("a path under the COM name") << QByteArray("COM1/../COM2") << QString();
}

void tst_WinSerial::portPathInComDir()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, file);

    ComDir dir;
    const QString path = portPath(name);
    // A null expected file means the name must be refused; QVERIFY2 prints the path that was
    // wrongly produced.
    if (file.isNull())
        QVERIFY2(path.isNull(), qPrintable(path));
    else
        QCOMPARE(path, QString::fromStdString(dir.path()) + QLatin1Char('/') + file);
}

void tst_WinSerial::everyListedPortMapsIntoComDir()
{
    ComDir dir;
    const QString prefix = QString::fromStdString(dir.path()) + QStringLiteral("/COM");
    // Mapping does not look for the file: every name from COM1 to COM24 maps into the folder even
    // though none of them exists there.
    for (int n = 1; n <= 24; ++n) {
        const QByteArray name = "COM" + QByteArray::number(n);
        QCOMPARE(portPath(name), prefix + QString::number(n));
        // No file of that name in the folder: the port does not open.
        QVERIFY(openPort(name.constData()) == INVALID_HANDLE_VALUE);
    }
}

void tst_WinSerial::portPathWithoutComDir_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("placed"); // what is named COM<number> in the device folder
    QTest::addColumn<QString>("file");

    // With no COMn entry the name falls back to ttyS(n-1): COM1 gives ttyS0, COM10 gives ttyS9,
    // COM24 gives ttyS23.
    QTest::newRow("nothing named COM1") << 1 << int(Nothing) << QStringLiteral("ttyS0");
    QTest::newRow("nothing named COM10") << 10 << int(Nothing) << QStringLiteral("ttyS9");
    QTest::newRow("nothing named COM24") << 24 << int(Nothing) << QStringLiteral("ttyS23");
    // Any entry named COMn, even a dangling link or a regular file, takes the name over from the
    // ttyS fallback.
    QTest::newRow("a link to a terminal") << 3 << int(LinkToTerminal) << QStringLiteral("COM3");
    QTest::newRow("a link that leads nowhere") << 3 << int(DanglingLink) << QStringLiteral("COM3");
    QTest::newRow("a regular file") << 12 << int(RegularFile) << QStringLiteral("COM12");
}

void tst_WinSerial::portPathWithoutComDir()
{
    QFETCH(int, number);
    QFETCH(int, placed);
    QFETCH(QString, file);

    NoComDir noDir;
    QTemporaryDir devices;
    QVERIFY(devices.isValid());
    Pty pty;
    QVERIFY(pty.made);
    QVERIFY(placeComName(devices.filePath(QStringLiteral("COM%1").arg(number)), Placed(placed), pty.slaveName));
    // Kept in a named string declared before the seam, because the seam stores only its c_str
    // pointer, which must stay valid while the seam is in use.
    const std::string deviceDir = devices.path().toStdString();
    InstalledSeam seam;
    seam.deviceDirectory = deviceDir.c_str();

    QCOMPARE(portPath("COM" + QByteArray::number(number)), devices.filePath(file));
    QVERIFY(portPath("COM0").isNull());
    // Without the seam, the machine's /dev.
    seam.deviceDirectory = nullptr;
    const QString machine = portPath("COM24");
    QVERIFY2(machine == QLatin1String("/dev/COM24") || machine == QLatin1String("/dev/ttyS23"), qPrintable(machine));
}

void tst_WinSerial::missingComNameOpensNoOtherLine_data()
{
    QTest::addColumn<int>("placed");
    QTest::addColumn<bool>("opens");

    // The second row shows that the line behind ttyS2 opens as COM3 at all.
    QTest::newRow("COM3 a link that leads nowhere") << int(DanglingLink) << false;
    // Shows that the same setup with no COM3 entry does open, through ttyS2.
    QTest::newRow("nothing named COM3") << int(Nothing) << true;
}

void tst_WinSerial::missingComNameOpensNoOtherLine()
{
    QFETCH(int, placed);
    QFETCH(bool, opens);

    NoComDir noDir;
    QTemporaryDir devices;
    QVERIFY(devices.isValid());
    Pty line;
    QVERIFY(line.made);
    QVERIFY(placeComName(devices.filePath(QStringLiteral("COM3")), Placed(placed), line.slaveName));
    // ttyS2 is the fallback name for COM3 and leads to the same pseudo-terminal.
    QVERIFY(QFile::link(QString::fromLocal8Bit(line.slaveName), devices.filePath(QStringLiteral("ttyS2"))));
    struct termios before;
    // Taken before the open attempt, so that the comparison below can show the failed open left
    // the line's settings untouched.
    QVERIFY(terminalSettings(line.slaveName, &before));
    const std::string deviceDir = devices.path().toStdString();
    InstalledSeam seam;
    seam.deviceDirectory = deviceDir.c_str();

    const OpenAttempt attempt = tryOpen("COM3");
    QCOMPARE(attempt.opened, opens);
    // The opening row ends here; the remaining checks apply only to the refused open.
    if (opens)
        return;
    QCOMPARE(attempt.error, ENOENT);
    // The seam's openCalls counter stays at zero for the refused name.
    QCOMPARE(seam.openCalls.load(), 0);
    struct termios after;
    QVERIFY(terminalSettings(line.slaveName, &after));
    QVERIFY(std::memcmp(&after, &before, sizeof before) == 0);
}

void tst_WinSerial::portPathTooLongForBuffer()
{
    ComDir dir;
    const std::string full = dir.path() + "/COM12";
    // Exactly one byte longer than the path, for its terminator. For a 20-character folder, full
    // has 26 characters and needs a 27-byte buffer.
    std::string path(full.size() + 1, 'x');
    QCOMPARE(winserialPortPath("COM12", &path[0], static_cast<DWORD>(full.size() + 1)), TRUE);
    QCOMPARE(std::string(path.c_str()), full);
    // One byte short: refused rather than cut to another name.
    QCOMPARE(winserialPortPath("COM12", &path[0], static_cast<DWORD>(full.size())), FALSE);
    // A zero-length buffer is refused as well.
    QCOMPARE(winserialPortPath("COM12", &path[0], 0), FALSE);
}

void tst_WinSerial::parity_data()
{
    QTest::addColumn<int>("parityFlags");
    QTest::addColumn<int>("parity");

    QTest::newRow("even") << int(PARENB) << EVENPARITY;
    QTest::newRow("odd") << int(PARENB | PARODD) << ODDPARITY;
    // Mark parity is PARENB with CMSPAR and PARODD; space parity is PARENB with CMSPAR alone.
    QTest::newRow("mark") << int(PARENB | CMSPAR | PARODD) << MARKPARITY;
    QTest::newRow("space") << int(PARENB | CMSPAR) << SPACEPARITY;
    QTest::newRow("none") << 0 << NOPARITY;
}

void tst_WinSerial::parity()
{
    QFETCH(int, parityFlags);
    QFETCH(int, parity);
    const tcflag_t parityBits = PARENB | PARODD | CMSPAR;

    // A port set to this parity, with the received parity tested.
    struct termios port = cookedLine();
    port.c_cflag = (port.c_cflag & ~parityBits) | static_cast<tcflag_t>(parityFlags);
    // INPCK means received parity is checked, which the DCB reports as fParity = 1.
    port.c_iflag |= INPCK;

    DCB dcb = {};
    winserialTermiosToDcb(&port, &dcb);
    QCOMPARE(int(dcb.Parity), parity);
    QCOMPARE(int(dcb.fParity), 1);

    // Switching the test off leaves the parity bit on the line as it was.
    dcb.fParity = 0;
    struct termios after = port;
    winserialDcbToTermios(&dcb, &after);
    QCOMPARE(int(after.c_cflag & parityBits), parityFlags);
    QVERIFY(!(after.c_iflag & INPCK));

    DCB again = {};
    winserialTermiosToDcb(&after, &again);
    QCOMPARE(int(again.Parity), parity);
    QCOMPARE(int(again.fParity), 0);

    // And the other way: a parity set in the DCB reaches the line.
    struct termios fromNone = cookedLine();
    fromNone.c_cflag &= ~parityBits;
    winserialDcbToTermios(&dcb, &fromNone);
    QCOMPARE(int(fromNone.c_cflag & parityBits), parityFlags);
}

void tst_WinSerial::dataBits_data()
{
    QTest::addColumn<int>("byteSize");
    QTest::addColumn<int>("sizeFlag");

    QTest::newRow("5 bits") << 5 << int(CS5);
    QTest::newRow("6 bits") << 6 << int(CS6);
    QTest::newRow("7 bits") << 7 << int(CS7);
    QTest::newRow("8 bits") << 8 << int(CS8);
}

void tst_WinSerial::dataBits()
{
    QFETCH(int, byteSize);
    QFETCH(int, sizeFlag);

    // Each size is tried from both CS5 and CS8, so no row can pass only because the start already
    // held its size.
    for (tcflag_t start : {tcflag_t(CS5), tcflag_t(CS8)}) {
        struct termios tio = cookedLine();
        tio.c_cflag = (tio.c_cflag & ~tcflag_t(CSIZE)) | start;
        DCB dcb = {};
        winserialTermiosToDcb(&tio, &dcb);
        // Overwritten after the first conversion, so only the DCB decides the size written back.
        dcb.ByteSize = static_cast<BYTE>(byteSize);
        winserialDcbToTermios(&dcb, &tio);
        QCOMPARE(int(tio.c_cflag & CSIZE), sizeFlag);

        DCB back = {};
        winserialTermiosToDcb(&tio, &back);
        QCOMPARE(int(back.ByteSize), byteSize);
    }
}

void tst_WinSerial::stopBits()
{
    struct termios tio = cookedLine();
    // The cooked line starts with two stop bits, so each step below changes the value.
    QVERIFY(tio.c_cflag & CSTOPB);
    DCB dcb = {};
    winserialTermiosToDcb(&tio, &dcb);
    QCOMPARE(int(dcb.StopBits), TWOSTOPBITS);

    dcb.StopBits = ONESTOPBIT;
    winserialDcbToTermios(&dcb, &tio);
    QVERIFY(!(tio.c_cflag & CSTOPB));
    winserialTermiosToDcb(&tio, &dcb);
    QCOMPARE(int(dcb.StopBits), ONESTOPBIT);

    dcb.StopBits = TWOSTOPBITS;
    winserialDcbToTermios(&dcb, &tio);
    QVERIFY(tio.c_cflag & CSTOPB);
}

void tst_WinSerial::hardwareFlowControl_data()
{
    QTest::addColumn<bool>("ctsFlow");
    QTest::addColumn<int>("rtsControl");
    QTest::addColumn<bool>("crtscts");

    // CRTSCTS follows either CTS output flow or RTS handshaking; RTS held on or off without CTS
    // flow gives no hardware flow control.
    QTest::newRow("CTS flow") << true << RTS_CONTROL_ENABLE << true;
    QTest::newRow("RTS handshake") << false << RTS_CONTROL_HANDSHAKE << true;
    QTest::newRow("RTS held off, no CTS flow") << false << RTS_CONTROL_DISABLE << false;
    QTest::newRow("RTS on, no CTS flow") << false << RTS_CONTROL_ENABLE << false;
}

void tst_WinSerial::hardwareFlowControl()
{
    QFETCH(bool, ctsFlow);
    QFETCH(int, rtsControl);
    QFETCH(bool, crtscts);

    for (bool startWithFlow : {false, true}) {
        struct termios tio = cookedLine();
        if (startWithFlow)
            tio.c_cflag |= CRTSCTS;
        DCB dcb = {};
        winserialTermiosToDcb(&tio, &dcb);
        QCOMPARE(bool(dcb.fOutxCtsFlow), startWithFlow);
        // Converting to the DCB maps CRTSCTS to both CTS output flow and RTS handshaking together.
        QCOMPARE(dcb.fRtsControl == RTS_CONTROL_HANDSHAKE, startWithFlow);

        dcb.fOutxCtsFlow = ctsFlow ? 1 : 0;
        dcb.fRtsControl = static_cast<DWORD>(rtsControl);
        winserialDcbToTermios(&dcb, &tio);
        QCOMPARE(bool(tio.c_cflag & CRTSCTS), crtscts);
    }
}

void tst_WinSerial::softwareFlowControl_data()
{
    QTest::addColumn<bool>("outX");
    QTest::addColumn<bool>("inX");

    QTest::newRow("neither") << false << false;
    QTest::newRow("sending held by XOFF") << true << false;
    QTest::newRow("XOFF sent to the other side") << false << true;
    QTest::newRow("both") << true << true;
}

void tst_WinSerial::softwareFlowControl()
{
    QFETCH(bool, outX);
    QFETCH(bool, inX);

    // Each row starts once with neither IXON nor IXOFF and once with both, so the written flags
    // cannot come from the start.
    for (tcflag_t start : {tcflag_t(0), tcflag_t(IXON | IXOFF)}) {
        struct termios tio = cookedLine();
        tio.c_iflag = (tio.c_iflag & ~tcflag_t(IXON | IXOFF)) | start;
        DCB dcb = {};
        winserialTermiosToDcb(&tio, &dcb);
        QCOMPARE(bool(dcb.fOutX), start != 0);
        QCOMPARE(bool(dcb.fInX), start != 0);

        dcb.fOutX = outX ? 1 : 0;
        dcb.fInX = inX ? 1 : 0;
        // These differ from the cooked line's 0x11 and 0x13, so copying them into VSTART and VSTOP
        // is visible.
        dcb.XonChar = 0x01;
        dcb.XoffChar = 0x02;
        winserialDcbToTermios(&dcb, &tio);
        QCOMPARE(bool(tio.c_iflag & IXON), outX);
        QCOMPARE(bool(tio.c_iflag & IXOFF), inX);
        QCOMPARE(int(tio.c_cc[VSTART]), 0x01);
        QCOMPARE(int(tio.c_cc[VSTOP]), 0x02);

        DCB back = {};
        winserialTermiosToDcb(&tio, &back);
        QCOMPARE(bool(back.fOutX), outX);
        QCOMPARE(bool(back.fInX), inX);
        QCOMPARE(int(back.XonChar), 0x01);
        QCOMPARE(int(back.XoffChar), 0x02);
    }
}

void tst_WinSerial::rawLine()
{
    struct termios tio = cookedLine();
    DCB dcb = {};
    winserialTermiosToDcb(&tio, &dcb);
    QCOMPARE(int(dcb.fBinary), 1);
    // All the cooked flags are still set in tio here, so the checks below show that this call
    // clears them.
    winserialDcbToTermios(&dcb, &tio);

    // Whatever the DCB holds, bytes pass unchanged both ways: no CR/LF translation, no stripping or
    // marking, no echo, no line editing, no signal characters.
    QVERIFY(!(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | IXANY)));
    QVERIFY(!(tio.c_oflag & OPOST));
    QVERIFY(!(tio.c_lflag & (ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN)));
    QVERIFY(tio.c_cflag & CREAD);
    QVERIFY(tio.c_cflag & CLOCAL);
    // Reads return what has come rather than waiting for a line.
    QCOMPARE(int(tio.c_cc[VMIN]), 1);
    QCOMPARE(int(tio.c_cc[VTIME]), 0);
}

void tst_WinSerial::baudRate()
{
    struct termios tio = cookedLine();
    DCB dcb = {};
    winserialTermiosToDcb(&tio, &dcb);
    QCOMPARE(dcb.BaudRate, DWORD(9600));

    dcb.BaudRate = 115200;
    winserialDcbToTermios(&dcb, &tio);
    // The speed is set for both directions; with only one set, a round trip could come back with
    // the other.
    QCOMPARE(cfgetospeed(&tio), speed_t(B115200));
    QCOMPARE(cfgetispeed(&tio), speed_t(B115200));
    winserialTermiosToDcb(&tio, &dcb);
    QCOMPARE(dcb.BaudRate, DWORD(115200));
}

void tst_WinSerial::fieldsWithoutTermiosCounterpartKept()
{
    // Zeroed and then given distinct nonzero values in fields that have no termios counterpart;
    // after the round trip through termios and back, each must be unchanged, so the converter
    // writes only the fields it maps.
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.fErrorChar = 1;
    dcb.fNull = 1;
    dcb.fAbortOnError = 1;
    dcb.fDummy2 = 0x1ABCD;
    dcb.wReserved = 0x1234;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x7E;
    dcb.wReserved1 = 0x5678;
    const DCB before = dcb;

    struct termios tio = cookedLine();
    winserialTermiosToDcb(&tio, &dcb);
    winserialDcbToTermios(&dcb, &tio);
    winserialTermiosToDcb(&tio, &dcb);

    QCOMPARE(dcb.fOutxDsrFlow, before.fOutxDsrFlow);
    QCOMPARE(dcb.fDtrControl, before.fDtrControl);
    QCOMPARE(dcb.fDsrSensitivity, before.fDsrSensitivity);
    QCOMPARE(dcb.fTXContinueOnXoff, before.fTXContinueOnXoff);
    QCOMPARE(dcb.fErrorChar, before.fErrorChar);
    QCOMPARE(dcb.fNull, before.fNull);
    QCOMPARE(dcb.fAbortOnError, before.fAbortOnError);
    QCOMPARE(dcb.fDummy2, before.fDummy2);
    QCOMPARE(dcb.wReserved, before.wReserved);
    QCOMPARE(dcb.XonLim, before.XonLim);
    QCOMPARE(dcb.XoffLim, before.XoffLim);
    QCOMPARE(dcb.ErrorChar, before.ErrorChar);
    QCOMPARE(dcb.EofChar, before.EofChar);
    QCOMPARE(dcb.EvtChar, before.EvtChar);
    QCOMPARE(dcb.wReserved1, before.wReserved1);
}

void tst_WinSerial::closedHandleFails()
{
    ComDir dir;
    Pty pty(dir, 3);
    QVERIFY(pty.linked);
    const HANDLE handle = openPort("COM3");
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    // Timeouts are set while the handle is open, so the later calls that fail do so because the
    // handle is closed.
    COMMTIMEOUTS timeouts = {1000, 10, 0, 1000, 0};
    QCOMPARE(SetCommTimeouts(handle, &timeouts), TRUE);
    QCOMPARE(CloseHandle(handle), TRUE);

    const char out[] = "\x0D";
    unsigned char in[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Bytes are waiting on the line, so a read that reached it would find data; in[0] staying 0xEE
    // shows nothing was copied.
    QVERIFY(write(pty.master, "ab", 2) == 2);
    // Preset to 77, so the zero checked below must be written by the failing call.
    DWORD count = 77;
    QCOMPARE(ReadFile(handle, in, sizeof in, &count, nullptr), FALSE);
    QCOMPARE(count, DWORD(0));
    QCOMPARE(int(in[0]), 0xEE);
    count = 77;
    QCOMPARE(WriteFile(handle, out, 1, &count, nullptr), FALSE);
    QCOMPARE(count, DWORD(0));
    // Nothing reached the master within 50 ms, so the written CR never went out.
    QVERIFY(!pty.masterReadable(50));

    DWORD errors = 0;
    COMSTAT stat = {};
    QCOMPARE(ClearCommError(handle, &errors, &stat), FALSE);
    DCB dcb = {};
    QCOMPARE(GetCommState(handle, &dcb), FALSE);
    QCOMPARE(SetCommState(handle, &dcb), FALSE);
    COMMCONFIG config = {};
    DWORD size = sizeof config;
    QCOMPARE(GetCommConfig(handle, &config, &size), FALSE);
    QCOMPARE(SetCommConfig(handle, &config, sizeof config), FALSE);
    QCOMPARE(SetCommTimeouts(handle, &timeouts), FALSE);
    QCOMPARE(FlushFileBuffers(handle), FALSE);
    // Closing twice fails, as does closing INVALID_HANDLE_VALUE.
    QCOMPARE(CloseHandle(handle), FALSE);
    QCOMPARE(CloseHandle(INVALID_HANDLE_VALUE), FALSE);
}

void tst_WinSerial::closedHandleNeverReachesALaterFile()
{
    ComDir dir;
    Pty pty(dir, 4);
    QVERIFY(pty.linked);

    // Measured just before openPort, so it is the descriptor the port will take.
    const int portDescriptor = nextDescriptor();
    const HANDLE handle = openPort("COM4");
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    QCOMPARE(CloseHandle(handle), TRUE);

    // The file gets the descriptor the port had, which shows that the close
    // released it, and sets up the case a stale handle could hit.
    const std::string filePath = dir.path() + "/later-file";
    const int file = open(filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(file >= 0);
    const int fileDescriptor = file;

    // All calls are made and the file is closed before any assertion, because a failing QCOMPARE
    // returns early and would leave the file open.
    DWORD written = 77;
    const BOOL wrote = WriteFile(handle, "stale", 5, &written, nullptr);
    const BOOL flushed = FlushFileBuffers(handle);
    char buffer[8];
    DWORD got = 77;
    const BOOL read = ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    struct stat st;
    const int statResult = fstat(file, &st);
    close(file);

    QCOMPARE(fileDescriptor, portDescriptor);
    QCOMPARE(wrote, FALSE);
    QCOMPARE(written, DWORD(0));
    QCOMPARE(flushed, FALSE);
    QCOMPARE(read, FALSE);
    QCOMPARE(got, DWORD(0));
    QCOMPARE(statResult, 0);
    // An empty file shows that the stale write never landed in it.
    QCOMPARE(qint64(st.st_size), qint64(0));
}

void tst_WinSerial::closedHandleNeverReachesALaterPort()
{
    ComDir dir;
    Pty first(dir, 5);
    Pty second(dir, 6);
    QVERIFY(first.linked && second.linked);

    const HANDLE old = openPort("COM5");
    QVERIFY(old != INVALID_HANDLE_VALUE);
    // The old handle is closed before the new port opens, so the new port may reuse what the old
    // one held.
    QCOMPARE(CloseHandle(old), TRUE);
    const HANDLE later = openPort("COM6");
    QVERIFY(later != INVALID_HANDLE_VALUE);

    DWORD written = 77;
    const BOOL wrote = WriteFile(old, "stale", 5, &written, nullptr);
    // A stale write that reached the new port would show up on its master within 100 ms.
    const bool reached = second.masterReadable(100);
    // The new port itself works.
    DWORD laterWritten = 0;
    const BOOL laterWrote = WriteFile(later, "new", 3, &laterWritten, nullptr);
    char echo[8] = {};
    // Reads the master only once it is readable, so the check waits up to one second without
    // blocking.
    const bool arrived = second.masterReadable(1000) && read(second.master, echo, sizeof echo) == 3;
    // Closed before the assertions so that an early return from a failing check does not leave the
    // port open.
    CloseHandle(later);

    QVERIFY(later != old);
    QCOMPARE(wrote, FALSE);
    QCOMPARE(written, DWORD(0));
    QVERIFY(!reached);
    QCOMPARE(laterWrote, TRUE);
    QCOMPARE(laterWritten, DWORD(3));
    QVERIFY(arrived);
    QCOMPARE(QByteArray(echo, 3), QByteArray("new"));
}

QTEST_GUILESS_MAIN(tst_WinSerial)
#include "tst_winserial.moc"
