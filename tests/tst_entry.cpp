// The real program, started as a user starts it, ends with exit status 0
// when its window is closed: with no port open, with a port open, and in the
// middle of a programming run, which the close ends at once. A driver
// preloaded into the program plays the user (tests/support/exitdriver.cpp).

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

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

QByteArray image()
{
    QByteArray data(kImageSize, '\0');
    for (int i = 0; i < kImageSize; ++i)
        data[i] = static_cast<char>(i * 13 + 7);
    return data;
}

} // namespace

class tst_Entry : public QObject
{
    Q_OBJECT

private slots:
    void closingTheWindowEndsTheProgram_data();
    void closingTheWindowEndsTheProgram();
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

    ComDir dir;
    QTemporaryDir files;
    QVERIFY(dir.isValid() && files.isValid());
    const QString hexPath = files.filePath(QStringLiteral("image.hex"));
    {
        QFile file(hexPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(hexRecords(0, image()) + hexEnd());
    }
    FakeBootloader device;
    FakeBootloader::Settings settings;
    settings.blockSize = kBlockSize;
    settings.bytePauseUs = kBytePauseUs;
    device.setSettings(settings);
    QVERIFY(device.start(dir.path(), kPortNumber));

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUORVEL_EXIT_DRIVER));
    env.insert(QStringLiteral("QUORVEL_TEST_DRIVE"), script);
    env.insert(QStringLiteral("QUORVEL_TEST_HEX"), hexPath);
    // A sanitizer build wants its runtime first among the libraries; the
    // preloaded driver comes before it, which is harmless here.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QUORVEL_PROGRAM), QStringList());
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));

    // The driver reports the close on its error output.
    const QRegularExpression closing(QStringLiteral("drive: closing the window after (\\d+) blocks"));
    QByteArray errors;
    QRegularExpressionMatch closed;
    QElapsedTimer sinceStart;
    sinceStart.start();
    while (!closed.hasMatch() && program.state() != QProcess::NotRunning && sinceStart.elapsed() < kProgramLimitMs) {
        program.waitForReadyRead(50);
        errors += program.readAllStandardError();
        closed = closing.match(QString::fromUtf8(errors));
    }
    QElapsedTimer sinceClose;
    sinceClose.start();
    const bool finished = program.state() == QProcess::NotRunning || program.waitForFinished(kProgramLimitMs);
    errors += program.readAllStandardError();
    const qint64 exitMs = sinceClose.elapsed();
    if (!finished)
        program.kill();
    QVERIFY2(closed.hasMatch(), errors.constData());
    QVERIFY2(finished, "the program is still running after its window closed");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, errors.constData());
    QVERIFY2(exitMs < kExitAfterCloseMs, qPrintable(QStringLiteral("exited %1 ms after the close").arg(exitMs)));

    // Nothing went on the wire after the close: the device has exactly what
    // the steps before it sent.
    QByteArray expected;
    if (script != QLatin1String("idle"))
        expected += 'S';
    if (script == QLatin1String("run")) {
        expected += QByteArray("bA\0\0", 4);
        const int blocks = closed.captured(1).toInt();
        QVERIFY2(blocks >= 3 && blocks * kBlockSize < kImageSize, qPrintable(closed.captured(0)));
        for (int i = 0; i < blocks; ++i)
            expected += "BF" + image().mid(i * kBlockSize, kBlockSize);
    }
    QTest::qWait(100);
    const std::vector<unsigned char> got = device.received();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(got.data()), static_cast<int>(got.size())), expected);
    QVERIFY(portIsFree(QStringLiteral("COM%1").arg(kPortNumber)));
}

QTEST_GUILESS_MAIN(tst_Entry)
#include "tst_entry.moc"
