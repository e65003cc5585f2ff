// The device goes away in the middle of every kind of exchange: its end of
// the line closes, it falls silent for good, or it floods the line with
// bytes and answers nothing. Each exchange must end with its failure lines
// within a bounded time (a flood keeps a wait for an acknowledgement going
// until the port is closed), the window must stay usable, and once the device
// is back a new connection must work. Closing the port, or the window, while
// an exchange waits must end that exchange without another byte reaching the
// device, and leave the port free at once.

#include <QElapsedTimer>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakebootloader.h"
#include "mainwindow.h"
#include "testsupport.h"

namespace {

constexpr int kPortNumber = 3;
const QString kPortName = QStringLiteral("COM3");
constexpr int kBlockSize = 32;
constexpr int kImageSize = 256; // 8 blocks
// Progress after the second of the eight blocks: where the device goes away.
constexpr int kProgressAfterTwoBlocks = 25;
// The window logs that the device does not answer on every fifth failed poll.
constexpr int kPollsPerNoAnswerLine = 5;
// Generous bounds for noisy machines; the slowest case (a flood during
// identification and five polls, each drain capped at 1 s) needs about 12 s.
constexpr qint64 kFailureBoundMs = 60000;
constexpr int kWatchdogSeconds = 150;
constexpr unsigned long kFloodBacklogMs = 100;
// How long a flood keeps a wait for an acknowledgement going before the test
// closes the port: far longer than the wait would last on a silent line.
constexpr int kFloodWaitMs = 1500;
// How long a silent block-size query has been waiting when the window closes.
constexpr int kSilentQueryMs = 500;
// A close must end the wait within one read and a drain; the run it ends
// would otherwise go on for many seconds.
constexpr qint64 kLoopReturnBoundMs = 3000;
constexpr int kDialogMs = 10000;

const QString kNoAnswer = QStringLiteral("ERROR: устройство не отвечает.");
const QString kOpenLine = QStringLiteral("Открыт порт: COM3.");
const QString kClosingLine = QStringLiteral("Закрыт порт: COM3.");
const QString kModelLine = QStringLiteral("Модель устройства:");
const QString kProgramStart = QStringLiteral("Запись данных во FLASH память модуля...");
const QString kProgramEnd = QStringLiteral("Запись данных во FLASH память модуля завершена.");
const QString kVerifyStart = QStringLiteral("Проверка данных FLASH памяти...");
const QString kVerifyEnd = QStringLiteral("Проверка данных FLASH памяти завершена.");
const QString kBlockCountLine = QStringLiteral("FLASH всего блоков:");
const QString kEraseStart = QStringLiteral("Очистка EEPROM памяти...");
const QString kEraseEnd = QStringLiteral("Очистка EEPROM памяти завершена.");
const QString kRunEnd = QStringLiteral("Выход из режима программирования.");
const QString kNoAddressAnswer = QStringLiteral("ERROR: FLASH нет ответа на команду установки адреса.");

enum Exchange {
    IdentificationAtOpen,
    Poll,
    ProgrammingBlockSize,
    ProgrammingBlocks,
    VerificationBlockSize,
    VerificationBlocks,
    EepromErase,
    Run,
};

enum Fault { HangUp, Silence, Flood };

// Where a close by the port button lands.
enum Wait {
    IdentificationWait,
    PollWait,
    ProgramBlockSizeWait,
    ProgramAddressAckWait,
    ProgramBlockAckWait,
    VerifyBlockSizeWait,
    VerifyAddressAckWait,
    EraseAckWait,
    RunAckWait,
};

std::vector<unsigned char> flashImage()
{
    std::vector<unsigned char> image(kImageSize);
    for (int i = 0; i < kImageSize; ++i)
        image[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 37 + 11);
    return image;
}

QByteArray hexFile(const std::vector<unsigned char> &image)
{
    const QByteArray data(reinterpret_cast<const char *>(image.data()), static_cast<int>(image.size()));
    return hexRecords(0, data) + hexEnd();
}

// Ends the whole test program when one case runs far past any sane time: a
// slot that never returns cannot be stopped from the GUI thread itself.
class Watchdog
{
public:
    Watchdog(int seconds, const QByteArray &what)
        : thread_([this, seconds, what]() {
              std::unique_lock<std::mutex> guard(lock_);
              if (!woken_.wait_for(guard, std::chrono::seconds(seconds), [this]() { return done_; }))
                  qFatal("%s: still running after %d s, the window hangs", what.constData(), seconds);
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable woken_;
    bool done_ = false;
    std::thread thread_;
};

// Trimmed lines of the log; the dumps and coloured words come out as plain text.
QStringList trimmedLog(QWidget *window)
{
    QStringList lines;
    for (const QString &line : logLines(window))
        lines << line.trimmed();
    return lines;
}

bool startsAny(const QStringList &lines, const QString &prefix)
{
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

// True when the lines hold, in this order, lines that start with the given
// prefixes (other lines may come between them).
bool inOrder(const QStringList &lines, const QStringList &prefixes)
{
    int next = 0;
    for (const QString &line : lines) {
        if (next < prefixes.size() && line.startsWith(prefixes.at(next)))
            ++next;
    }
    return next == prefixes.size();
}

// One window on one fake device in its own COM folder.
class Rig
{
public:
    Rig() { settings.blockSize = kBlockSize; }

    bool startDevice()
    {
        device = std::make_unique<FakeBootloader>();
        device->setSettings(settings);
        return device->start(dir.path(), kPortNumber);
    }

    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        window->show();
    }

    QPushButton *button(const char *name) const { return widget<QPushButton>(window.get(), name); }
    QProgressBar *progress() const { return widget<QProgressBar>(window.get(), "progressBar"); }
    QTextBrowser *logView() const { return widget<QTextBrowser>(window.get(), "textBrowser"); }
    QStringList log() const { return trimmedLog(window.get()); }
    QString lastLine() const
    {
        const QStringList lines = log();
        return lines.isEmpty() ? QString() : lines.last();
    }

    void click(const char *name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    void poll(int times)
    {
        for (int i = 0; i < times; ++i)
            QMetaObject::invokeMethod(window.get(), "timeout", Qt::DirectConnection);
    }

    bool pollingActive() const
    {
        for (QTimer *timer : window->findChildren<QTimer *>()) {
            if (timer->isActive())
                return true;
        }
        return false;
    }

    bool connected() const { return startsAny(log(), kModelLine); }
    std::string portPath() const { return dir.path() + "/COM" + std::to_string(kPortNumber); }

    void setSilent(bool silent)
    {
        FakeBootloader::Settings now = device->settings();
        now.silent = silent;
        device->setSettings(now);
    }

    // Opens the port and waits (polling, up to three times) for the device.
    bool connect()
    {
        click("portButton");
        for (int i = 0; i < 3 && !connected(); ++i)
            poll(1);
        return connected();
    }

    bool loadFlash(const QString &path)
    {
        answerFileDialog(path);
        click("FlashFile_Button");
        flashLoaded = waitUntil([this]() { return startsAny(log(), QStringLiteral("Загружен файл:")); }, kDialogMs);
        return flashLoaded;
    }

    // Runs the action once, when a log entry that starts with the prefix is
    // appended: at once (inside the append) or at the window's next event
    // processing, which is the next wait of the running exchange.
    // With a delay, at the first event processing after it.
    void onLogLine(const QString &prefix, std::function<void()> action, bool atNextEvents, int delayMs = 0)
    {
        auto fired = std::make_shared<bool>(false);
        QObject::connect(logView(), &QTextEdit::textChanged, hooks.get(),
                         [this, prefix, action, atNextEvents, delayMs, fired]() {
            if (*fired || !logView()->document()->lastBlock().text().trimmed().startsWith(prefix))
                return;
            *fired = true;
            if (atNextEvents)
                QTimer::singleShot(delayMs, hooks.get(), action);
            else
                action();
        });
    }

    // The same, when the progress bar reaches the value (set after a block).
    void onProgress(int value, std::function<void()> action, bool atNextEvents)
    {
        auto fired = std::make_shared<bool>(false);
        QObject::connect(progress(), &QProgressBar::valueChanged, hooks.get(), [this, value, action, atNextEvents, fired](int now) {
            if (*fired || now != value)
                return;
            *fired = true;
            if (atNextEvents)
                QTimer::singleShot(0, hooks.get(), action);
            else
                action();
        });
    }

    void onPressed(const char *name, std::function<void()> action)
    {
        QObject::connect(button(name), &QPushButton::pressed, hooks.get(), action);
    }

    // Drops every hook and every action still due.
    void disarm()
    {
        hooks = std::make_unique<QObject>();
    }

    ComDir dir;
    FakeBootloader::Settings settings;
    std::unique_ptr<FakeBootloader> device;
    std::unique_ptr<MainWindow> window;
    bool flashLoaded = false;
    // Context of the hooks: destroyed first, so no hook outlives the window.
    std::unique_ptr<QObject> hooks = std::make_unique<QObject>();
};

} // namespace

class tst_DeviceFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deviceGoesAway_data();
    void deviceGoesAway();
    void closeDuringWait_data();
    void closeDuringWait();

private:
    QTemporaryDir files;
    QString hexPath;
};

void tst_DeviceFaults::initTestCase()
{
    QVERIFY(files.isValid());
    hexPath = files.filePath(QStringLiteral("image.hex"));
    QFile file(hexPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(hexFile(flashImage()));
}

void tst_DeviceFaults::deviceGoesAway_data()
{
    QTest::addColumn<int>("exchange");
    QTest::addColumn<int>("fault");
    // Lines (prefixes of them) that the failure logs, in this order.
    QTest::addColumn<QStringList>("failure");
    // Another acceptable failure (a flood may garble a block instead).
    QTest::addColumn<QStringList>("orFailure");
    // What the exchange logs when it succeeds: must not appear.
    QTest::addColumn<QString>("success");

    const QString waitLine = QStringLiteral("ERROR: Ожидание ответа - принято 30 байт");
    const QString sizeLine = QStringLiteral("ERROR: Размер блока - принято 16 байт");
    const QString block3Written = QStringLiteral("FLASH записываем блок номер: 3");
    const QString block3Read = QStringLiteral("FLASH читаем блок номер: 3");
    const QStringList none;

    struct Row {
        const char *name;
        Exchange exchange;
        Fault fault;
        QStringList failure;
        QStringList orFailure;
        QString success;
    };
    const Row rows[] = {
        {"identification at open, hang-up", IdentificationAtOpen, HangUp, {kOpenLine, kNoAnswer}, none, kModelLine},
        {"identification at open, silence", IdentificationAtOpen, Silence, {kOpenLine, kNoAnswer}, none, kModelLine},
        {"identification at open, flood", IdentificationAtOpen, Flood, {kOpenLine, waitLine, kNoAnswer}, none, kModelLine},
        {"poll, hang-up", Poll, HangUp, {kNoAnswer}, none, kModelLine},
        {"poll, silence", Poll, Silence, {kNoAnswer}, none, kModelLine},
        {"poll, flood", Poll, Flood, {waitLine, kNoAnswer}, none, kModelLine},
        // A silent block-size query when programming takes 300 reads of 160 ms
        // (48 s): the verification's query (4.8 s) shows the same path.
        {"programming block-size query, hang-up", ProgrammingBlockSize, HangUp, {kProgramStart, kNoAnswer}, none, QStringLiteral("FLASH размер блока")},
        {"programming block-size query, flood", ProgrammingBlockSize, Flood, {kProgramStart, sizeLine, kNoAnswer}, none, QStringLiteral("FLASH размер блока")},
        {"flash programming mid-blocks, hang-up", ProgrammingBlocks, HangUp, {block3Written, kNoAnswer}, none, kProgramEnd},
        {"flash programming mid-blocks, silence", ProgrammingBlocks, Silence, {block3Written, kNoAnswer}, none, kProgramEnd},
        // A flood keeps a wait for an acknowledgement going; the close of
        // the port ends it with the usual line.
        {"flash programming mid-blocks, flood", ProgrammingBlocks, Flood, {block3Written, kClosingLine, kNoAnswer}, none, kProgramEnd},
        {"verification block-size query, hang-up", VerificationBlockSize, HangUp, {kVerifyStart, kNoAnswer}, none, QStringLiteral("FLASH размер блока")},
        {"verification block-size query, silence", VerificationBlockSize, Silence, {kVerifyStart, kNoAnswer}, none, QStringLiteral("FLASH размер блока")},
        {"verification block-size query, flood", VerificationBlockSize, Flood, {kVerifyStart, sizeLine, kNoAnswer}, none, QStringLiteral("FLASH размер блока")},
        {"flash verification mid-blocks, hang-up", VerificationBlocks, HangUp, {block3Read, kNoAnswer}, none, kVerifyEnd},
        {"flash verification mid-blocks, silence", VerificationBlocks, Silence, {block3Read, kNoAnswer}, none, kVerifyEnd},
        {"flash verification mid-blocks, flood", VerificationBlocks, Flood,
         {block3Read, QStringLiteral("ERROR: данные не совпадают."), QStringLiteral("Получили:"), QStringLiteral("Ожидали получить:")},
         {block3Read, QStringLiteral("ERROR: Чтение блока - принято"), kNoAnswer}, kVerifyEnd},
        {"EEPROM erase, hang-up", EepromErase, HangUp, {kEraseStart, kNoAnswer}, none, kEraseEnd},
        {"EEPROM erase, silence", EepromErase, Silence, {kEraseStart, kNoAnswer}, none, kEraseEnd},
        {"EEPROM erase, flood", EepromErase, Flood, {kEraseStart, kClosingLine, kNoAnswer}, none, kEraseEnd},
        {"run, hang-up", Run, HangUp, {kNoAnswer}, none, kRunEnd},
        {"run, silence", Run, Silence, {kNoAnswer}, none, kRunEnd},
        {"run, flood", Run, Flood, {kClosingLine, kNoAnswer}, none, kRunEnd},
    };
    for (const Row &row : rows)
        QTest::newRow(row.name) << int(row.exchange) << int(row.fault) << row.failure << row.orFailure << row.success;
}

void tst_DeviceFaults::deviceGoesAway()
{
    QFETCH(int, exchange);
    QFETCH(int, fault);
    QFETCH(QStringList, failure);
    QFETCH(QStringList, orFailure);
    QFETCH(QString, success);
    const Watchdog watchdog(kWatchdogSeconds, QTest::currentDataTag());

    Rig rig;
    QVERIFY(rig.dir.isValid());
    // The poll case opens on a device that misses the request at opening and
    // the first poll's, so that the window is polling, and waiting for that
    // poll's answer, when the device goes away.
    if (exchange == Poll)
        rig.settings.ignoredIdentifications = 2;
    QVERIFY(rig.startDevice());
    rig.device->setFlash(flashImage()); // a verification that goes through passes
    rig.openWindow();

    // A flood never lets a wait for an acknowledgement end by itself.
    const bool endless = fault == Flood && (exchange == ProgrammingBlocks || exchange == EepromErase || exchange == Run);
    const auto injectFault = [&rig, fault, endless]() {
        switch (fault) {
        case HangUp:
            rig.device->hangUp();
            break;
        case Silence:
            rig.setSilent(true);
            break;
        case Flood:
            // A device that babbles instead of answering: its bytes have
            // filled the line's buffers before the window reads again.
            rig.setSilent(true);
            rig.device->startFlood();
            QThread::msleep(kFloodBacklogMs);
            if (endless)
                QTimer::singleShot(kFloodWaitMs, rig.hooks.get(), [&rig]() { rig.click("portButton"); });
            break;
        }
    };

    if (exchange != IdentificationAtOpen) {
        rig.click("portButton");
        QVERIFY(rig.log().contains(kOpenLine));
        QCOMPARE(rig.connected(), exchange != Poll);
        QCOMPARE(rig.pollingActive(), exchange == Poll);
    }
    if (exchange == ProgrammingBlockSize || exchange == ProgrammingBlocks || exchange == VerificationBlockSize
        || exchange == VerificationBlocks)
        QVERIFY(rig.loadFlash(hexPath));
    clearLog(rig.window.get());

    // The device goes away right after the exchange has begun: after the
    // open line, before the block-size query, between blocks 2 and 3, before
    // the erase and run commands go out, or while a poll waits.
    QElapsedTimer elapsed;
    elapsed.start();
    switch (exchange) {
    case IdentificationAtOpen:
        rig.onLogLine(kOpenLine, injectFault, false);
        rig.click("portButton");
        QVERIFY(!rig.connected());
        QVERIFY2(rig.pollingActive(), "a failed identification at opening starts polling");
        rig.poll(kPollsPerNoAnswerLine);
        break;
    case Poll:
        QTimer::singleShot(0, rig.hooks.get(), injectFault); // inside the first poll's wait
        rig.poll(1);
        QVERIFY(!rig.connected());
        rig.poll(kPollsPerNoAnswerLine - 1);
        break;
    case ProgrammingBlockSize:
        rig.onLogLine(kProgramStart, injectFault, false);
        rig.click("FlashProg_Button");
        break;
    case ProgrammingBlocks:
        rig.onProgress(kProgressAfterTwoBlocks, injectFault, false);
        rig.click("FlashProg_Button");
        break;
    case VerificationBlockSize:
        rig.onLogLine(kVerifyStart, injectFault, false);
        rig.click("FlashVerify_Button");
        break;
    case VerificationBlocks:
        rig.onProgress(kProgressAfterTwoBlocks, injectFault, false);
        rig.click("FlashVerify_Button");
        break;
    case EepromErase:
        rig.onLogLine(kEraseStart, injectFault, false);
        rig.click("EepromErase_Button");
        break;
    case Run:
        rig.onPressed("runButton", injectFault);
        rig.click("runButton");
        break;
    }
    const qint64 took = elapsed.elapsed();
    rig.disarm();

    const QStringList log = rig.log();
    const bool failed = inOrder(log, failure) || (!orFailure.isEmpty() && inOrder(log, orFailure));
    if (!failed)
        qWarning().noquote() << "log:" << log.join(QLatin1Char('\n'));
    QVERIFY2(failed, qPrintable(QStringLiteral("expected, in order: ") + failure.join(QStringLiteral(" / "))));
    QVERIFY2(!startsAny(log, success), qPrintable(success));
    QVERIFY2(took < kFailureBoundMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));

    // A run's failure line is its last entry, and the progress bar stays
    // where the last finished block left it.
    if (exchange == ProgrammingBlocks || exchange == VerificationBlocks) {
        if (failure.last() == kNoAnswer && !(exchange == VerificationBlocks && fault == Flood))
            QCOMPARE(rig.lastLine(), kNoAnswer);
        if (endless) // closing the port resets the bar
            QCOMPARE(rig.progress()->value(), 0);
        else if (fault == Flood) // the flood may let a block or two through first
            QVERIFY(rig.progress()->value() >= kProgressAfterTwoBlocks && rig.progress()->value() < 100);
        else
            QCOMPARE(rig.progress()->value(), kProgressAfterTwoBlocks);
    }
    if (exchange == ProgrammingBlockSize || exchange == VerificationBlockSize || exchange == EepromErase
        || exchange == Run)
        QCOMPARE(rig.lastLine(), kNoAnswer);
    if (exchange == EepromErase)
        QCOMPARE(rig.progress()->value(), 0);
    if (exchange == IdentificationAtOpen || exchange == Poll)
        QVERIFY2(rig.pollingActive(), "polling goes on while the device does not answer");
    if (endless)
        QVERIFY2(took >= kFloodWaitMs, qPrintable(QStringLiteral("the flooded wait ended after %1 ms").arg(took)));

    // The window stays usable: the port button still closes the port.
    if (!endless) {
        QCOMPARE(rig.button("portButton")->text(), QStringLiteral("Закрыть"));
        rig.click("portButton");
        QCOMPARE(rig.lastLine(), kClosingLine);
    }
    QCOMPARE(rig.button("portButton")->text(), QStringLiteral("Открыть"));
    QVERIFY(!rig.pollingActive());
    QVERIFY(!widget<QWidget>(rig.window.get(), "flashBox")->isEnabled());

    // The device comes back; a new connection and a programming run work.
    switch (fault) {
    case HangUp:
        rig.device->stop();
        rig.settings.ignoredIdentifications = 0;
        QVERIFY(rig.startDevice());
        break;
    case Silence:
        rig.setSilent(false);
        break;
    case Flood:
        rig.device->stopFlood();
        rig.setSilent(false);
        // The leave command may have reached the device behind the flood: it
        // then runs its application and is powered up afresh.
        if (rig.device->applicationStarted())
            QVERIFY(rig.device->start(rig.dir.path(), kPortNumber));
        break;
    }
    clearLog(rig.window.get());
    QVERIFY2(rig.connect(), qPrintable(rig.log().join(QLatin1Char('\n'))));
    if (!rig.flashLoaded)
        QVERIFY(rig.loadFlash(hexPath));
    rig.device->setFlash({});
    rig.click("FlashProg_Button");
    QVERIFY2(rig.log().contains(kProgramEnd), qPrintable(rig.log().join(QLatin1Char('\n'))));
    QCOMPARE(rig.progress()->value(), 100);
    const std::vector<unsigned char> written = rig.device->flash();
    const std::vector<unsigned char> image = flashImage();
    QVERIFY(std::equal(image.begin(), image.end(), written.begin()));
}

void tst_DeviceFaults::closeDuringWait_data()
{
    QTest::addColumn<int>("wait");
    // The exchange's own failure line, logged after the closing line (empty:
    // the exchange logs nothing of its own).
    QTest::addColumn<QString>("failure");
    // Closed by the window's close rather than by the port button.
    QTest::addColumn<bool>("byWindow");
    // The device answers nothing once the exchange starts.
    QTest::addColumn<bool>("silent");

    struct Row {
        const char *name;
        Wait wait;
        QString failure;
    };
    const Row rows[] = {
        {"identification at open", IdentificationWait, QString()},
        {"poll", PollWait, QString()},
        {"programming block-size query", ProgramBlockSizeWait, kNoAnswer},
        {"programming set-address acknowledgement", ProgramAddressAckWait, kNoAddressAnswer},
        {"programming block acknowledgement", ProgramBlockAckWait, kNoAnswer},
        {"verification block-size query", VerifyBlockSizeWait, kNoAnswer},
        {"verification set-address acknowledgement", VerifyAddressAckWait, kNoAddressAnswer},
        {"EEPROM erase acknowledgement", EraseAckWait, kNoAnswer},
        {"run acknowledgement", RunAckWait, kNoAnswer},
    };
    for (const Row &row : rows)
        QTest::newRow(row.name) << int(row.wait) << row.failure << false << false;
    // A silent device keeps the programming block-size query going for 48 s.
    for (const Row &row : rows) {
        if (row.wait > ProgramBlockAckWait)
            continue;
        QTest::newRow(qPrintable(QStringLiteral("window closed: %1").arg(QLatin1String(row.name))))
            << int(row.wait) << row.failure << true << false;
        if (row.wait == ProgramBlockSizeWait)
            QTest::newRow("window closed: programming block-size query, silent device")
                << int(row.wait) << row.failure << true << true;
    }
}

void tst_DeviceFaults::closeDuringWait()
{
    QFETCH(int, wait);
    QFETCH(QString, failure);
    QFETCH(bool, byWindow);
    QFETCH(bool, silent);
    const Watchdog watchdog(kWatchdogSeconds, QTest::currentDataTag());

    Rig rig;
    QVERIFY(rig.dir.isValid());
    if (wait == PollWait)
        rig.settings.ignoredIdentifications = 1;
    QVERIFY(rig.startDevice());
    rig.device->setFlash(flashImage());
    rig.openWindow();
    if (wait != IdentificationWait) {
        rig.click("portButton");
        QCOMPARE(rig.connected(), wait != PollWait);
    }
    if (wait >= ProgramBlockSizeWait && wait <= VerifyAddressAckWait)
        QVERIFY(rig.loadFlash(hexPath));
    clearLog(rig.window.get());
    if (silent)
        rig.setSilent(true);

    // The close lands in the exchange's next wait. Bytes already on their
    // way are given time to arrive; from the close on the device must
    // receive nothing, and another program can take the port at once.
    size_t receivedAtClose = 0;
    bool closedInWait = false;
    bool freeAtClose = false;
    QElapsedTimer sinceClose;
    const auto close = [&rig, &receivedAtClose, &closedInWait, &freeAtClose, &sinceClose, byWindow]() {
        QThread::msleep(20);
        receivedAtClose = rig.device->received().size();
        sinceClose.start();
        if (byWindow)
            rig.window->close();
        else
            rig.click("portButton");
        freeAtClose = portFreeForAnotherProcess(rig.portPath());
        closedInWait = true;
    };

    std::function<void()> start;
    switch (wait) {
    case IdentificationWait:
        rig.onLogLine(kOpenLine, close, true);
        start = [&rig]() { rig.click("portButton"); };
        break;
    case PollWait:
        start = [&rig, close]() {
            QTimer::singleShot(0, rig.hooks.get(), close);
            rig.poll(1);
        };
        break;
    case ProgramBlockSizeWait:
        rig.onLogLine(kProgramStart, close, true, silent ? kSilentQueryMs : 0);
        start = [&rig]() { rig.click("FlashProg_Button"); };
        break;
    case ProgramAddressAckWait:
        rig.onLogLine(kBlockCountLine, close, true);
        start = [&rig]() { rig.click("FlashProg_Button"); };
        break;
    case ProgramBlockAckWait:
        rig.onProgress(kProgressAfterTwoBlocks, close, true);
        start = [&rig]() { rig.click("FlashProg_Button"); };
        break;
    case VerifyBlockSizeWait:
        rig.onLogLine(kVerifyStart, close, true);
        start = [&rig]() { rig.click("FlashVerify_Button"); };
        break;
    case VerifyAddressAckWait:
        rig.onLogLine(kBlockCountLine, close, true);
        start = [&rig]() { rig.click("FlashVerify_Button"); };
        break;
    case EraseAckWait:
        rig.onLogLine(kEraseStart, close, true);
        start = [&rig]() { rig.click("EepromErase_Button"); };
        break;
    case RunAckWait:
        rig.onPressed("runButton", [&rig, close]() { QTimer::singleShot(0, rig.hooks.get(), close); });
        start = [&rig]() { rig.click("runButton"); };
        break;
    }

    QElapsedTimer elapsed;
    elapsed.start();
    qint64 loopReturnedMs = -1;
    if (byWindow) {
        // Closing the last window ends the application's event loop, as it
        // ends the program; the exchange is started from inside that loop.
        QTimer::singleShot(0, rig.hooks.get(), start);
        QTimer::singleShot(kFailureBoundMs, rig.hooks.get(), []() { qApp->exit(1); });
        QCOMPARE(qApp->exec(), 0);
        loopReturnedMs = sinceClose.elapsed();
    } else {
        start();
    }
    const qint64 took = elapsed.elapsed();
    rig.disarm();
    QVERIFY2(closedInWait, "the close was not handled inside the exchange");
    QVERIFY2(took < kFailureBoundMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QVERIFY2(freeAtClose, "another program cannot take the port right after the close");
    if (byWindow) {
        QVERIFY(!rig.window->isVisible());
        QVERIFY2(loopReturnedMs < kLoopReturnBoundMs,
                 qPrintable(QStringLiteral("the event loop returned %1 ms after the close").arg(loopReturnedMs)));
    }

    const QStringList log = rig.log();
    if (failure.isEmpty()) {
        QCOMPARE(rig.lastLine(), kClosingLine);
    } else {
        QVERIFY2(inOrder(log, {kClosingLine, failure}), qPrintable(log.join(QLatin1Char('\n'))));
        QCOMPARE(rig.lastLine(), failure);
    }
    QCOMPARE(log.count(kClosingLine), 1);
    QVERIFY(!startsAny(log, kModelLine));
    QVERIFY(!log.contains(kProgramEnd) && !log.contains(kVerifyEnd) && !log.contains(kEraseEnd)
            && !log.contains(kRunEnd));
    QCOMPARE(rig.button("portButton")->text(), QStringLiteral("Открыть"));
    QCOMPARE(rig.progress()->value(), 0);
    QVERIFY2(!rig.pollingActive(), "no polling for a port that was closed");

    QTest::qWait(100);
    const std::vector<unsigned char> received = rig.device->received();
    QVERIFY2(received.size() == receivedAtClose,
             qPrintable(QStringLiteral("the device received %1 bytes after the close")
                            .arg(static_cast<int>(received.size() - receivedAtClose))));
    if (byWindow)
        return; // the program ends here

    // The port opens again; a device that started its application is
    // powered up afresh first.
    if (wait == RunAckWait)
        QVERIFY(rig.device->start(rig.dir.path(), kPortNumber));
    FakeBootloader::Settings normal = rig.device->settings();
    normal.ignoredIdentifications = 0;
    normal.silent = false;
    rig.device->setSettings(normal);
    clearLog(rig.window.get());
    QVERIFY2(rig.connect(), qPrintable(rig.log().join(QLatin1Char('\n'))));
    QCOMPARE(rig.button("portButton")->text(), QStringLiteral("Закрыть"));
}

QTEST_MAIN(tst_DeviceFaults)
#include "tst_devicefaults.moc"
