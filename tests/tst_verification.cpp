// Verification runs: the read commands that reach the device, the blocks
// compared (whole, and nothing past them), the two dumps of a difference,
// a block that stops short, the refused block sizes, and one exchange at a
// time on the port.

#include <QtTest>

#include "runfixture.h"

using namespace run;

namespace {

// The device identifies as model 2 with the given block size; 128 unless a test needs another.
FakeBootloader::Settings model2(uint16_t blockSize = 128)
{
    FakeBootloader::Settings settings;
    settings.identification = model2Reply();
    settings.blockSize = blockSize;
    return settings;
}

const char *verifyButton(bool eeprom) { return eeprom ? "EepromVerify_Button" : "FlashVerify_Button"; }
int deviceSize(bool eeprom) { return eeprom ? FakeBootloader::kEepromSize : FakeBootloader::kFlashSize; }

// A verification run gives a device that stays silent 2 reads for the
// set-address acknowledgement, 3 times ten for the block size and 10 for
// the start of each block.
constexpr int kAddressAckReads = 2;
constexpr int kBlockSizeReads = 30;
constexpr int kBlockStartReads = 10;

// The device holds `bytes`, then 0x00 to its end.
void setDeviceMemory(FakeBootloader &device, bool eeprom, const QByteArray &bytes)
{
    std::vector<unsigned char> memory = filled(deviceSize(eeprom), 0x00);
    // At most the memory's size is copied, so a longer `bytes` is cut; the rest of the memory
    // stays 0x00.
    std::copy(bytes.begin(), bytes.begin() + std::min<int>(bytes.size(), deviceSize(eeprom)), memory.begin());
    if (eeprom)
        device.setEeprom(memory);
    else
        device.setFlash(memory);
}

} // namespace

class tst_Verification : public QObject
{
    Q_OBJECT

private slots:
    void readsEveryBlock_data();
    void readsEveryBlock();
    void refusesBlockSize_data();
    void refusesBlockSize();
    void reportsDifference_data();
    void reportsDifference();
    void stopsAtShortBlock_data();
    void stopsAtShortBlock();
    void stopsWithoutSetAddressAck_data();
    void stopsWithoutSetAddressAck();
    void stopsWithoutBlockSize_data();
    void stopsWithoutBlockSize();
    void clickAfterFailedLoad_data();
    void clickAfterFailedLoad();
    void ignoresClicksDuringRun();
    void closeDuringRun_data();
    void closeDuringRun();
};

void tst_Verification::readsEveryBlock_data()
{
    QTest::addColumn<bool>("eeprom");
    // Bytes of data in the file; a run covers no more than the limit of the
    // memory (7168 flash bytes, 512 EEPROM bytes).
    QTest::addColumn<int>("fileBytes");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<QList<int>>("progress");
    // Sent by the device before the click, unasked.
    QTest::addColumn<QByteArray>("leftOnLine");

    const QByteArray none;
    // Progress is the whole percent of blocks done: 300 bytes need 3 blocks of 128, giving 100 ×
    // 1/3 = 33, then 66, then 100, after the 0 set at the start.
    QTest::newRow("flash 300 in blocks of 128") << false << 300 << 128 << 3 << QList<int>{0, 33, 66, 100} << none;
    QTest::newRow("flash 256 in blocks of 128") << false << 256 << 128 << 2 << QList<int>{0, 50, 100} << none;
    QTest::newRow("eeprom 300 in blocks of 128") << true << 300 << 128 << 3 << QList<int>{0, 33, 66, 100} << none;
    QTest::newRow("eeprom 512 in blocks of 128") << true << 512 << 128 << 4 << QList<int>{0, 25, 50, 75, 100}
                                                 << none;
    // 12 bytes in blocks of 5 need 3 blocks, the last one holding only 2 data bytes plus padding.
    QTest::newRow("flash odd block size 5") << false << 12 << 5 << 3 << QList<int>{0, 33, 66, 100} << none;
    // 7168 / 128 = 56 blocks; the bar moves after each one.
    QTest::newRow("flash 7168 in blocks of 128") << false << 7168 << 128 << 56 << progressSteps(56, 56) << none;
    // The file holds 7300 bytes but the run covers only the 7168 flash bytes, so it still compares
    // 56 blocks.
    QTest::newRow("flash file of 7300 cut to 7168") << false << 7300 << 128 << 56 << progressSteps(56, 56) << none;
    // 600 bytes are cut to the 512 EEPROM bytes: 4 blocks of 128, progress 25 per block.
    QTest::newRow("eeprom file of 600 cut to 512") << true << 600 << 128 << 4 << QList<int>{0, 25, 50, 75, 100}
                                                   << none;
    // A late acknowledgement of an earlier exchange, still waiting at the click.
    QTest::newRow("eeprom 300, a CR left on the line") << true << 300 << 128 << 3 << QList<int>{0, 33, 66, 100}
                                                       << QByteArray("\r");
}

// The device holds the image over the blocks (the padding 0xFF included)
// and 0x00 past them: a run that compared beyond its blocks would fail.
void tst_Verification::readsEveryBlock()
{
    QFETCH(bool, eeprom);
    QFETCH(int, fileBytes);
    QFETCH(int, blockSize);
    QFETCH(int, blocks);
    QFETCH(QList<int>, progress);
    QFETCH(QByteArray, leftOnLine);

    Bench bench(model2(static_cast<uint16_t>(blockSize)));
    QVERIFY(bench.open());
    const QByteArray data = pattern(fileBytes, 2);
    QVERIFY(load(bench, eeprom, data));
    // For 300 bytes in blocks of 128 the device gets 384 bytes: the 300 data bytes and 84 of
    // padding.
    setDeviceMemory(bench.device(), eeprom, imageOf(data, capacity(eeprom)).left(blocks * blockSize));
    // Kept to show that verifying changed nothing on the device.
    const QByteArray before = deviceMemory(bench.device(), eeprom);

    bench.prepare();
    // The stray bytes go out before the click, and the 100 ms wait lets them reach the window's
    // side of the line first.
    bench.device().send(leftOnLine.toStdString());
    QTest::qWait(100);
    // The spy starts after prepare, so it records only the values set by this run.
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button(verifyButton(eeprom))->click();

    QCOMPARE(bench.log(), rendered(verifyLog(eeprom, blockSize, blocks)));
    QCOMPARE(values(spy), progress);
    const QByteArray expected = verifyBytes(eeprom, blocks);
    // The device must have received exactly the read commands for these blocks, no more.
    QCOMPARE(bench.received(expected.size()), expected);
    QCOMPARE(deviceMemory(bench.device(), eeprom), before);
}

void tst_Verification::refusesBlockSize_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("usedSize");
    QTest::addColumn<int>("blockSize");

    QTest::newRow("flash block size 0") << false << 300 << 0;
    QTest::newRow("eeprom block size 0") << true << 300 << 0;
    // The two sizes of one past the limit are refused just as size 0 is, before any address is
    // set.
    QTest::newRow("flash block reaching past the image") << false << 7168 << 16385;
    QTest::newRow("eeprom block reaching past the image") << true << 512 << 4097;
    // 65535 is the largest value the 16-bit block size can carry.
    QTest::newRow("eeprom largest block size") << true << 100 << 65535;
}

void tst_Verification::refusesBlockSize()
{
    QFETCH(bool, eeprom);
    QFETCH(int, usedSize);
    QFETCH(int, blockSize);

    Bench bench(model2(static_cast<uint16_t>(blockSize)));
    QVERIFY(bench.open());
    QVERIFY(load(bench, eeprom, pattern(usedSize)));

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button(verifyButton(eeprom))->click();

    // The run logs only its start and the refusal; no block is read.
    QCOMPARE(bench.log(), rendered({verifyStart(eeprom), badBlockSize(eeprom)}));
    // Only the 0 set at the start of the run reaches the bar.
    QCOMPARE(values(spy), QList<int>{0});
    // Only the single "b" sent before the size came back reached the device; no set-address
    // command followed the refusal.
    QCOMPARE(bench.received(1), QByteArray("b"));
}

void tst_Verification::reportsDifference_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("usedSize");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("corruptOffset");
    QTest::addColumn<int>("failingBlock");
    QTest::addColumn<QList<int>>("progress");

    // A difference in block 1 stops the run before any progress beyond the starting 0.
    QTest::newRow("first byte of the first block") << false << 512 << 128 << 0 << 1 << QList<int>{0};
    QTest::newRow("last byte of the first block") << false << 512 << 128 << 127 << 1 << QList<int>{0};
    // Offset 256 is the first byte of block 3, so blocks 1 and 2 complete first: progress 25, then
    // 50.
    QTest::newRow("first byte of block 3 of 4") << false << 512 << 128 << 256 << 3 << QList<int>{0, 25, 50};
    QTest::newRow("last byte of block 3 of 4") << false << 512 << 128 << 383 << 3 << QList<int>{0, 25, 50};
    QTest::newRow("eeprom last byte of block 2 of 4") << true << 512 << 128 << 255 << 2 << QList<int>{0, 25};
    // 300 bytes make 3 blocks of 128; offset 383 lies in the 0xFF padding of block 3 (bytes 300 to
    // 383), so padding is compared as well.
    QTest::newRow("padding past the used size") << false << 300 << 128 << 383 << 3 << QList<int>{0, 33, 66};
    // 12 bytes in blocks of 5 give 3 blocks; offset 9 is the last byte of block 2 (bytes 5 to 9).
    QTest::newRow("odd block size, last byte of block 2") << false << 12 << 5 << 9 << 2 << QList<int>{0, 33};
}

void tst_Verification::reportsDifference()
{
    QFETCH(bool, eeprom);
    QFETCH(int, usedSize);
    QFETCH(int, blockSize);
    QFETCH(int, corruptOffset);
    QFETCH(int, failingBlock);
    QFETCH(QList<int>, progress);

    FakeBootloader::Settings settings = model2(static_cast<uint16_t>(blockSize));
    settings.corruptReadOffset = corruptOffset;
    Bench bench(settings);
    QVERIFY(bench.open());
    const QByteArray data = pattern(usedSize, 4);
    QVERIFY(load(bench, eeprom, data));
    const QByteArray image = imageOf(data, capacity(eeprom));
    const int blocks = blockCount(usedSize, blockSize);
    // The device holds only whole blocks of the image, so a failure can come only from the
    // corrupted offset.
    setDeviceMemory(bench.device(), eeprom, image.left(blocks * blockSize));

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button(verifyButton(eeprom))->click();

    // Block n starts at (n − 1) × blockSize; for block 3 of 128 that is byte 256.
    const QByteArray expectedBlock = image.mid((failingBlock - 1) * blockSize, blockSize);
    QByteArray gotBlock = expectedBlock;
    // The position within the block is the offset modulo the block size (383 % 128 = 127); the
    // expected dump has that byte inverted bit by bit, as the device sends it.
    gotBlock[corruptOffset % blockSize] = static_cast<char>(~gotBlock.at(corruptOffset % blockSize));
    const QStringList entries = verifyHead(eeprom, blockSize, blocks) + verifyBlocks(eeprom, 1, failingBlock)
        + QStringList{error(QStringLiteral("данные не совпадают.")), QStringLiteral("Получили:"), dump(gotBlock),
                      QStringLiteral("Ожидали получить:"), dump(expectedBlock)};
    QCOMPARE(bench.log(), rendered(entries));
    QCOMPARE(values(spy), progress);
    // After the failure the bar keeps the last value it reached, without a reset.
    QCOMPARE(bench.progressBar()->value(), progress.last());
    // Nothing is asked past the failing block.
    const QByteArray expected = verifyBytes(eeprom, failingBlock);
    QCOMPARE(bench.received(expected.size()), expected);
}

void tst_Verification::stopsAtShortBlock_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("bytesSent");
    // Reads of the first block: once it has begun, the first read that
    // brings nothing ends it; before, each empty read is an attempt.
    QTest::addColumn<int>("reads");

    // 40 bytes of the block arrive in one read; the next read brings nothing and ends the block,
    // so there are 2 reads.
    QTest::newRow("flash, 40 bytes of 128") << false << 128 << 40 << 2;
    QTest::newRow("eeprom, 40 bytes of 128") << true << 128 << 40 << 2;
    // With nothing arriving, the block has not begun, so each of the 10 empty reads counts as an
    // attempt before giving up.
    QTest::newRow("flash, nothing of 8") << false << 8 << 0 << kBlockStartReads;
    QTest::newRow("eeprom, nothing of 8") << true << 8 << 0 << kBlockStartReads;
}

void tst_Verification::stopsAtShortBlock()
{
    QFETCH(bool, eeprom);
    QFETCH(int, blockSize);
    QFETCH(int, bytesSent);
    QFETCH(int, reads);
    FakeBootloader::Settings settings = model2(static_cast<uint16_t>(blockSize));
    settings.shortBlockBytes = bytesSent;
    Bench bench(settings);
    QVERIFY(bench.open());
    const QByteArray data = pattern(300, 8);
    QVERIFY(load(bench, eeprom, data));
    // The device holds the data without padding, so the short block stops the run before any
    // compare could fail.
    setDeviceMemory(bench.device(), eeprom, data);

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    // Counts the window's reads between two log entries, checked below.
    ReadCount readCount(bench.win());
    bench.button(verifyButton(eeprom))->click();

    QStringList entries = verifyHead(eeprom, blockSize, blockCount(300, blockSize)) + verifyBlocks(eeprom, 1, 1);
    // The partial-block error and a dump of what did arrive appear only when some bytes came.
    if (bytesSent > 0)
        entries << error(QStringLiteral("Чтение блока - принято %1 байт").arg(bytesSent)) << dump(data.left(bytesSent));
    entries << noAnswer();
    QCOMPARE(bench.log(), rendered(entries));
    QCOMPARE(readCount.between(verifyBlocks(eeprom, 1, 1).first(), noAnswer()), reads);
    QCOMPARE(values(spy), QList<int>{0});
    const QByteArray expected = verifyBytes(eeprom, 1);
    QCOMPARE(bench.received(expected.size()), expected);
}

void tst_Verification::stopsWithoutSetAddressAck_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("eeprom") << true;
}

void tst_Verification::stopsWithoutSetAddressAck()
{
    QFETCH(bool, eeprom);
    FakeBootloader::Settings settings = model2();
    // The device leaves the set-address command unanswered.
    settings.ignoreSetAddress = true;
    Bench bench(settings);
    QVERIFY(bench.open());
    QVERIFY(load(bench, eeprom, pattern(300)));

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    ReadCount reads(bench.win());
    bench.button(verifyButton(eeprom))->click();

    // 300 bytes in blocks of 128 give 3 blocks; the run stops at the missing acknowledgement,
    // before any block is read.
    QCOMPARE(bench.log(), rendered(verifyHead(eeprom, 128, 3) + QStringList{noAddressAck(eeprom)}));
    // Exactly the 2 reads of the acknowledgement wait happen after the block-count line.
    QCOMPARE(reads.between(blockCountLine(eeprom, 3), noAddressAck(eeprom)), kAddressAckReads);
    QCOMPARE(values(spy), QList<int>{0});
    // Four bytes reached the device: "b" and then the set-address command.
    QCOMPARE(bench.received(4), "b" + setAddressCommand());
}

void tst_Verification::stopsWithoutBlockSize_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("eeprom") << true;
}

void tst_Verification::stopsWithoutBlockSize()
{
    QFETCH(bool, eeprom);
    Bench bench(model2());
    QVERIFY(bench.open());
    QVERIFY(load(bench, eeprom, pattern(300)));

    // Only the first and last log lines and the count of block-size errors are checked, not the
    // whole log.
    const QStringList lines = logOfFloodedRun(bench, verifyButton(eeprom));
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), rendered({verifyStart(eeprom)}).first());
    QCOMPARE(lines.last(), rendered({noAnswer()}).first());
    // One error line for each of the 30 block-size reads.
    QCOMPARE(blockSizeErrorLines(lines), kBlockSizeReads);
    // Without a block size, no set-address command is ever sent.
    QCOMPARE(bench.received(1), QByteArray("b"));
}

void tst_Verification::clickAfterFailedLoad_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("eeprom") << true;
}

// The bar keeps the value of the run before: here a complete one.
void tst_Verification::clickAfterFailedLoad()
{
    QFETCH(bool, eeprom);
    Bench bench(model2());
    QVERIFY(bench.open());
    const QByteArray data = pattern(200);
    QVERIFY(load(bench, eeprom, data));
    // 200 bytes need 2 blocks of 128, so the device matches the image over 256 bytes and the first
    // run completes.
    setDeviceMemory(bench.device(), eeprom, imageOf(data, capacity(eeprom)).left(256));
    bench.button(verifyButton(eeprom))->click();
    QCOMPARE(bench.log().last(), rendered({verifyEnd(eeprom)}).last());
    QCOMPARE(bench.progressBar()->value(), 100);
    // An empty path makes the load fail; the checks below show the window no longer holds an image
    // to verify.
    QVERIFY(!bench.loadFile(eeprom ? "EepromFile_Button" : "FlashFile_Button", QString()));

    // The log and the device's record are cleared, so only the second click is checked.
    clearLog(bench.win());
    bench.device().clearReceived();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button(verifyButton(eeprom))->click();

    QCOMPARE(bench.log(), rendered({noImage()}));
    // No value is set at all: the bar keeps the 100 of the earlier run.
    QCOMPARE(values(spy), QList<int>());
    QCOMPARE(bench.progressBar()->value(), 100);
    // Without an image nothing is sent to the device.
    QCOMPARE(bench.received(0), QByteArray());
}

// Clicks handled during the two waits of a run start nothing.
void tst_Verification::ignoresClicksDuringRun()
{
    Bench bench(model2());
    QVERIFY(bench.open());
    const QByteArray data = pattern(300, 5);
    QVERIFY(bench.loadFlash(data));
    QVERIFY(bench.loadEeprom(pattern(200, 6)));
    setDeviceMemory(bench.device(), false, imageOf(data, kFlashImageSize).left(384));

    // All eight actions are enabled before the run, so a click that was not ignored would start
    // something.
    const char *others[] = {"FlashProg_Button", "FlashVerify_Button", "EepromProg_Button", "EepromVerify_Button",
                            "EepromErase_Button", "runButton", "FlashFile_Button", "EepromFile_Button"};
    for (const char *name : others)
        QVERIFY2(bench.button(name)->isEnabled(), name);
    int bursts = 0;
    const auto clickAll = [&]() {
        for (const char *name : others)
            bench.button(name)->click();
        // The window's slot named timeout is also called by name inside the run.
        QMetaObject::invokeMethod(bench.win(), "timeout");
        ++bursts;
    };

    bench.prepare();
    DialogGuard dialogs;
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    QObject context;
    bool armed = true;
    auto *browser = widget<QTextBrowser>(bench.win(), "textBrowser");
    // textChanged fires on every append; `armed` makes the second burst queue only once, after the
    // FLASH block-count line appears.
    connect(browser, &QTextEdit::textChanged, &context, [&, browser]() {
        if (armed && browser->document()->lastBlock().text().startsWith(QStringLiteral("   FLASH всего блоков"))) {
            armed = false;
            later(clickAll); // inside the wait for the set-address ack
        }
    });
    // Queued before the click, this burst runs while the run is waiting.
    later(clickAll); // inside the block-size query
    bench.button("FlashVerify_Button")->click();

    // Both bursts ran during the run, yet its log, progress and commands match an undisturbed run.
    QCOMPARE(bursts, 2);
    // The file buttons were clicked, but no dialog opened.
    QCOMPARE(dialogs.opened, 0);
    QCOMPARE(bench.log(), rendered(verifyLog(false, 128, 3)));
    // The parentheses keep the braced list's commas from splitting the macro's arguments.
    QCOMPARE(values(spy), (QList<int>{0, 33, 66, 100}));
    const QByteArray expected = verifyBytes(false, 3);
    QCOMPARE(bench.received(expected.size()), expected);
    // The run leaves the port open.
    QCOMPARE(bench.button("portButton")->text(), QStringLiteral("Закрыть"));
}

enum CloseMoment { DuringBlockSizeQuery, DuringSetAddressWait };
// Registering the enum lets it be used as a QTest data column.
Q_DECLARE_METATYPE(CloseMoment)

void tst_Verification::closeDuringRun_data()
{
    QTest::addColumn<CloseMoment>("moment");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("sent");

    const QString closed = QStringLiteral("Закрыт порт: COM1.");
    // Closed during the block-size query, only "b" has gone out and the run ends with no answer.
    QTest::newRow("while asking the block size")
        << DuringBlockSizeQuery << QStringList{verifyStart(false), closed, noAnswer()} << QByteArray("b");
    // Closed after the block-count line, the set-address command has been sent and the run ends
    // without its acknowledgement.
    QTest::newRow("while waiting for the set-address ack")
        << DuringSetAddressWait << verifyHead(false, 128, 3) + QStringList{closed, noAddressAck(false)}
        << "b" + setAddressCommand();
}

// The close is honoured; the run ends with its failure line and reads and
// sends nothing more.
void tst_Verification::closeDuringRun()
{
    QFETCH(CloseMoment, moment);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, sent);

    Bench bench(model2());
    QVERIFY(bench.open());
    const QByteArray data = pattern(300, 9);
    QVERIFY(bench.loadFlash(data));
    setDeviceMemory(bench.device(), false, imageOf(data, kFlashImageSize).left(384));

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    QAbstractButton *portButton = bench.button("portButton");
    // Clicking the port button while the port is open closes it.
    const auto close = [portButton]() { portButton->click(); };
    QObject context;
    bool armed = true;
    if (moment == DuringBlockSizeQuery) {
        later(close);
    } else {
        auto *browser = widget<QTextBrowser>(bench.win(), "textBrowser");
        connect(browser, &QTextEdit::textChanged, &context, [&, browser]() {
            if (armed && browser->document()->lastBlock().text().startsWith(QStringLiteral("   FLASH всего блоков"))) {
                armed = false;
                later(close);
            }
        });
    }
    bench.button("FlashVerify_Button")->click();

    QCOMPARE(bench.log(), rendered(entries));
    QCOMPARE(values(spy), QList<int>{0});
    QCOMPARE(portButton->text(), QStringLiteral("Открыть"));
    // After the close the flash controls are disabled.
    QVERIFY(!widget<QWidget>(bench.win(), "flashBox")->isEnabled());
    QCOMPARE(bench.received(sent.size()), sent);

    // Opened again, the window verifies as before.
    portButton->click();
    // Reopening identifies the device again; the test waits up to 3000 ms for the model line.
    QVERIFY(waitUntil([&]() { return !bench.log().filter(QStringLiteral("Модель устройства:")).isEmpty(); }, 3000));
    // Cleared so the comparison below covers only the new verification.
    clearLog(bench.win());
    bench.button("FlashVerify_Button")->click();
    QCOMPARE(bench.log(), rendered(verifyLog(false, 128, 3)));
}

QTEST_MAIN(tst_Verification)
#include "tst_verification.moc"
