#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "comport.h"
#include "fakebootloader.h"
#include "mainwindow.h"
#include "testsupport.h"

namespace {

// Bytes that a pseudo-terminal's input queue takes before the sender blocks
// (4095 on Linux), with room to spare.
constexpr int kLineHolds = 1000;

// A window and a handle of its own on the fake device's port, for calling
// the waits directly. By default the device answers nothing, so that only
// the bytes a test sends reach the waits.
struct Line {
    ComDir dir;
    FakeBootloader device;
    std::unique_ptr<MainWindow> window;
    COMMCONFIG config;
    COMMTIMEOUTS timeouts;
    HANDLE handle = INVALID_HANDLE_VALUE;

    bool start(FakeBootloader::Settings settings = silentSettings())
    {
        device.setSettings(settings);
        if (!device.start(dir.path(), 1))
            return false;
        window = std::make_unique<MainWindow>();
        handle = openComPort(QStringLiteral("COM1"), &config, &timeouts);
        return handle != INVALID_HANDLE_VALUE;
    }
    ~Line()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }

    static FakeBootloader::Settings silentSettings()
    {
        FakeBootloader::Settings settings;
        settings.silent = true;
        return settings;
    }
    void send(const QByteArray &bytes) { device.send(bytes.toStdString()); }
    std::string received() const
    {
        const auto bytes = device.received();
        return std::string(bytes.begin(), bytes.end());
    }
    QStringList log() { return logLines(window.get()); }
    // What is waiting on the line, read without any wait of the window.
    QByteArray pending()
    {
        unsigned char buffer[64];
        const qint64 got = readComPort(handle, buffer, sizeof buffer);
        return got > 0 ? QByteArray(reinterpret_cast<const char *>(buffer), static_cast<int>(got)) : QByteArray();
    }
};

QByteArray counting(int count, int first = 0)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += static_cast<char>(first + i);
    return bytes;
}

} // namespace

class tst_Exchange : public QObject
{
    Q_OBJECT

private slots:
    void ackAfterStrayBytes_data();
    void ackAfterStrayBytes();
    void ackWithoutAttemptsReadsNothing_data();
    void ackWithoutAttemptsReadsNothing();
    void ackSilentLine();
    void blockSize_data();
    void blockSize();
    void blockSizeInTwoReads();
    void blockSizeBehindStrayByte();
    void blockSizeWithoutAttempts();
    void readExactInTwoPieces_data();
    void readExactInTwoPieces();
    void readExactShortBlock();
    void readExactNothing();
};

void tst_Exchange::ackAfterStrayBytes_data()
{
    QTest::addColumn<int>("strayBytes");
    QTest::addColumn<int>("attempts");
    // Attempts count empty reads only: one is enough behind two other bytes.
    QTest::newRow("two other bytes") << 2 << 1;
    // Far more than the line holds at once: the device keeps sending while
    // the wait reads, and however long that goes on, no attempt is used up.
    QTest::newRow("a flood of 20000 other bytes") << 20000 << 30;
}

void tst_Exchange::ackAfterStrayBytes()
{
    QFETCH(int, strayBytes);
    QFETCH(int, attempts);
    Line line;
    QVERIFY(line.start());
    // What the line holds is there before the wait starts; the rest follows
    // while it reads.
    const QByteArray bytes = QByteArray(strayBytes, 'x') + "\rz";
    const int atOnce = std::min(static_cast<int>(bytes.size()), kLineHolds);
    line.send(bytes.left(atOnce));
    std::thread device([&line, &bytes, atOnce]() { line.send(bytes.mid(atOnce)); });

    const int result = line.window->waitForAck(line.handle, attempts);
    device.join();
    QCOMPARE(result, 0);
    QVERIFY(line.log().isEmpty());
    // The wait ends at the CR and leaves what follows.
    QCOMPARE(line.pending(), QByteArray("z"));
}

void tst_Exchange::ackWithoutAttemptsReadsNothing_data()
{
    QTest::addColumn<int>("attempts");
    QTest::newRow("no attempts") << 0;
    QTest::newRow("negative attempts") << -1;
}

void tst_Exchange::ackWithoutAttemptsReadsNothing()
{
    QFETCH(int, attempts);
    Line line;
    QVERIFY(line.start());
    line.send("\r");

    QCOMPARE(line.window->waitForAck(line.handle, attempts), -1);
    QCOMPARE(line.pending(), QByteArray("\r"));
    QVERIFY(line.log().isEmpty());
}

void tst_Exchange::ackSilentLine()
{
    Line line;
    QVERIFY(line.start());

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(line.window->waitForAck(line.handle, 3), -1);
    // Three empty one-byte reads of about 10 ms each.
    QVERIFY2(elapsed.elapsed() >= 25, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY2(elapsed.elapsed() < 3000, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(line.log().isEmpty());
}

void tst_Exchange::blockSize_data()
{
    QTest::addColumn<int>("reported");
    QTest::newRow("0x01 0x00") << 256;
    QTest::newRow("0xFF 0xFF") << 65535;
    QTest::newRow("0x00 0x00") << 0;
    QTest::newRow("0x00 0x80") << 128;
}

void tst_Exchange::blockSize()
{
    QFETCH(int, reported);
    FakeBootloader::Settings settings;
    settings.blockSize = static_cast<uint16_t>(reported);
    Line line;
    QVERIFY(line.start(settings));

    int size = -7;
    QCOMPARE(line.window->queryBlockSize(line.handle, &size, 1), 0);
    QCOMPARE(size, reported);
    QCOMPARE(line.received(), std::string("b"));
    QVERIFY(line.log().isEmpty());
}

void tst_Exchange::blockSizeInTwoReads()
{
    Line line;
    QVERIFY(line.start());
    line.send(QByteArray("\x01", 1));
    // The second byte comes after the first read has ended with one byte.
    QTimer::singleShot(250, line.window.get(), [&]() { line.send(QByteArray("\x00", 1)); });

    int size = -7;
    QCOMPARE(line.window->queryBlockSize(line.handle, &size, 1), -1);
    QCOMPARE(size, -7);

    QStringList expected;
    expected << QStringLiteral("ERROR: Размер блока - принято 1 байт") << dumpParagraphs("\x01");
    expected << QStringLiteral("ERROR: Размер блока - принято 1 байт") << dumpParagraphs(QByteArray(1, '\0'));
    QCOMPARE(line.log(), expected);
    QCOMPARE(colouredRuns(line.window.get(), QColor("red")), (QStringList{"ERROR:", "ERROR:"}));
    QCOMPARE(line.received(), std::string("b"));
}

void tst_Exchange::blockSizeBehindStrayByte()
{
    Line line;
    QVERIFY(line.start());
    line.send("\x05\x01\x02");
    // The wait goes on after the wrong reply and takes a right one.
    QTimer::singleShot(400, line.window.get(), [&]() { line.send("\x02\x01"); });

    int size = -7;
    QCOMPARE(line.window->queryBlockSize(line.handle, &size, 1), 0);
    QCOMPARE(size, 0x0201);
    QStringList expected{QStringLiteral("ERROR: Размер блока - принято 3 байт")};
    expected << dumpParagraphs("\x05\x01\x02");
    QCOMPARE(line.log(), expected);
    QCOMPARE(colouredRuns(line.window.get(), QColor("red")), QStringList{"ERROR:"});
}

void tst_Exchange::blockSizeWithoutAttempts()
{
    Line line;
    QVERIFY(line.start());
    line.send("\x01\x02");

    int size = -7;
    QCOMPARE(line.window->queryBlockSize(line.handle, &size, 0), -1);
    QCOMPARE(size, -7);
    // The command still went out; the reply was not read.
    QVERIFY(waitUntil([&] { return line.received() == "b"; }, 2000));
    QCOMPARE(line.pending(), QByteArray("\x01\x02"));
    QVERIFY(line.log().isEmpty());
}

void tst_Exchange::readExactInTwoPieces_data()
{
    QTest::addColumn<int>("pauseMs");
    // The first read, for 250 bytes, ends 1000 ms after its 40 bytes came
    // (the line stayed silent); the second, for the remaining 210, lasts
    // 2100 ms more: wide windows, so a busy machine does not move the piece.
    QTest::newRow("second piece within the first read") << 300;
    QTest::newRow("second piece in the next read") << 1800;
}

void tst_Exchange::readExactInTwoPieces()
{
    QFETCH(int, pauseMs);
    Line line;
    QVERIFY(line.start());
    const QByteArray block = counting(250, 0x40);
    line.send(block.left(40));
    std::thread late([&line, &block, pauseMs]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        line.send(block.mid(40));
    });

    unsigned char buffer[250] = {};
    const int result = line.window->readExact(line.handle, buffer, 250, 10);
    late.join();
    QCOMPARE(result, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), 250), block);
    QVERIFY(line.log().isEmpty());
}

void tst_Exchange::readExactShortBlock()
{
    Line line;
    QVERIFY(line.start());
    const QByteArray part = counting(40, 0x10);
    line.send(part);

    unsigned char buffer[64] = {};
    QCOMPARE(line.window->readExact(line.handle, buffer, 64, 10), -1);

    QStringList expected{QStringLiteral("ERROR: Чтение блока - принято 40 байт")};
    expected << dumpParagraphs(part);
    QCOMPARE(line.log(), expected);
    QCOMPARE(colouredRuns(line.window.get(), QColor("red")), QStringList{"ERROR:"});
}

void tst_Exchange::readExactNothing()
{
    Line line;
    QVERIFY(line.start());

    unsigned char buffer[16] = {};
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(line.window->readExact(line.handle, buffer, 16, 3), -1);
    // Three empty reads of 16 bytes, about 160 ms each.
    QVERIFY2(elapsed.elapsed() >= 400, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(line.log().isEmpty());

    QCOMPARE(line.window->readExact(line.handle, buffer, 16, 0), -1);
    QVERIFY(line.log().isEmpty());
}

QTEST_MAIN(tst_Exchange)
#include "tst_exchange.moc"
