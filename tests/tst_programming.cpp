// Programming runs: the bytes that reach the device, block by block, the
// log lines and the progress values, the refused block sizes, the failures
// of the device's acknowledgements, the test that opens every run, and one
// exchange at a time on the port.

#include <QtTest>

#include "runfixture.h"

using namespace run;

namespace {

// Builds fake-bootloader settings that answer identification with model2Reply() and report the
// given block size. The default of 128 is what every run below uses unless a data row sets another
// size.
FakeBootloader::Settings model2(uint16_t blockSize = 128)
{
    FakeBootloader::Settings settings;
    settings.identification = model2Reply();
    settings.blockSize = blockSize;
    return settings;
}

// Gives the object name of the program button for the memory under test. The same eeprom flag
// picks flash or EEPROM throughout the tables here.
const char *progButton(bool eeprom) { return eeprom ? "EepromProg_Button" : "FlashProg_Button"; }

// A programming run gives a device that stays silent 30 reads of one byte
// for each acknowledgement and 30 times ten reads for the block size.
constexpr int kAckReads = 30;
// 30 rounds of ten reads make 300. stopsWithoutBlockSize compares this count with the block-size
// error lines of a flooded run.
constexpr int kBlockSizeReads = 300;

// Both memories hold 0x00, so that written padding and untouched bytes show.
void zeroMemories(FakeBootloader &device)
{
    // Both sizes come from FakeBootloader, so the whole of each memory is zeroed, not only the
    // part a run could reach.
    device.setFlash(filled(FakeBootloader::kFlashSize, 0x00));
    device.setEeprom(filled(FakeBootloader::kEepromSize, 0x00));
}

} // namespace

// Each slot ending in _data fills the table that QtTest feeds, row by row, to the slot of the same
// name. Every run is driven through a Bench from runfixture.
class tst_Programming : public QObject
{
    Q_OBJECT

private slots:
    void writesEveryBlock_data();
    void writesEveryBlock();
    void refusesBlockSize_data();
    void refusesBlockSize();
    void stopsAtUnacknowledgedBlock_data();
    void stopsAtUnacknowledgedBlock();
    void stopsWithoutSetAddressAck_data();
    void stopsWithoutSetAddressAck();
    void stopsWithoutBlockSize_data();
    void stopsWithoutBlockSize();
    void dropsStrayBytes_data();
    void dropsStrayBytes();
    void checkReadyGivesOneReason();
    void clickAfterFailedLoad_data();
    void clickAfterFailedLoad();
    void ignoresClicksDuringRun();
    void closeDuringRun_data();
    void closeDuringRun();
};

// blocks is the used size divided by the block size, rounded up. Example: 300 bytes in blocks of
// 128 gives 128 + 128 + 44, so 3 blocks. 12 bytes in blocks of 5 gives 5 + 5 + 2, also 3. The
// progress values are truncated percentages: 100 / 3 gives 33, then 66, then 100.
void tst_Programming::writesEveryBlock_data()
{
    QTest::addColumn<bool>("eeprom");
    // Bytes of data in the file; a run covers no more than the limit of the
    // memory (7168 flash bytes, 512 EEPROM bytes).
    QTest::addColumn<int>("fileBytes");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<QList<int>>("progress");
    // The bar as each block line k = 1, 2, ... is logged: after block k - 1.
    QTest::addColumn<QList<int>>("atBlockLines");

    QTest::newRow("flash 300 in blocks of 128") << false << 300 << 128 << 3 << QList<int>{0, 33, 66, 100}
                                                << QList<int>{0, 33, 66};
    QTest::newRow("flash 256 in blocks of 128") << false << 256 << 128 << 2 << QList<int>{0, 50, 100}
                                                << QList<int>{0, 50};
    QTest::newRow("eeprom 300 in blocks of 128") << true << 300 << 128 << 3 << QList<int>{0, 33, 66, 100}
                                                 << QList<int>{0, 33, 66};
    // The atBlockLines values are (k - 1) * 100 / 56 truncated, for k = 1 to 4: 0, 100/56 = 1,
    // 200/56 = 3 and 300/56 = 5.
    QTest::newRow("flash 7168 in blocks of 128") << false << 7168 << 128 << 56 << progressSteps(56, 56)
                                                 << QList<int>{0, 1, 3, 5};
    // With 200 blocks the bar moves only every second block: 0, 100/200 = 0, 200/200 = 1, 300/200
    // = 1, 400/200 = 2.
    QTest::newRow("flash 200 in blocks of 1") << false << 200 << 1 << 200 << progressSteps(200, 200)
                                              << QList<int>{0, 0, 1, 1, 2};
    QTest::newRow("flash odd block size 5") << false << 12 << 5 << 3 << QList<int>{0, 33, 66, 100}
                                            << QList<int>{0, 33, 66};
    QTest::newRow("eeprom odd block size 7") << true << 20 << 7 << 3 << QList<int>{0, 33, 66, 100}
                                             << QList<int>{0, 33, 66};
    // A block size larger than the used size is still taken, as one block, while the larger sizes
    // in refusesBlockSize_data are refused.
    QTest::newRow("flash 7168 in one block of 8000") << false << 7168 << 8000 << 1 << QList<int>{0, 100}
                                                     << QList<int>{0};
    // Above the limit lies the bootloader's own section: not one byte of it.
    QTest::newRow("flash file of 7300 cut to 7168") << false << 7300 << 128 << 56 << progressSteps(56, 56)
                                                    << QList<int>{0, 1, 3, 5};
    // The 600 bytes are cut to 512, which makes 4 blocks of 128. The steps are therefore 25 apart.
    QTest::newRow("eeprom file of 600 cut to 512") << true << 600 << 128 << 4 << QList<int>{0, 25, 50, 75, 100}
                                                   << QList<int>{0, 25, 50, 75};
}

// The checks follow the click directly. So the whole run, with its waits, has ended by the time
// click() returns.
void tst_Programming::writesEveryBlock()
{
    QFETCH(bool, eeprom);
    QFETCH(int, fileBytes);
    QFETCH(int, blockSize);
    QFETCH(int, blocks);
    QFETCH(QList<int>, progress);
    QFETCH(QList<int>, atBlockLines);

    Bench bench(model2(static_cast<uint16_t>(blockSize)));
    QVERIFY(bench.open());
    const QByteArray data = pattern(fileBytes);
    QVERIFY(load(bench, eeprom, data));
    // image is the file data as laid out for the memory's capacity. The expected bytes and the
    // memory check are both taken from it.
    const QByteArray image = imageOf(data, capacity(eeprom));
    zeroMemories(bench.device());
    // This snapshot is taken after zeroing. Bytes beyond the written blocks must still match it,
    // which proves the run touched nothing there.
    const QByteArray before = deviceMemory(bench.device(), eeprom);

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    // Records the bar's value each time a block line is logged. It must be created before the
    // click to see the first line.
    BlockLineProgress shown(bench.win());
    bench.button(progButton(eeprom))->click();

    QCOMPARE(bench.log(), rendered(programLog(eeprom, blockSize, blocks)));
    QCOMPARE(values(spy), progress);
    QCOMPARE(bench.progressBar()->value(), 100);
    // value(k, -1) yields -1 when block line k was never logged. A missing line therefore fails
    // the comparison instead of reading out of range.
    for (int k = 1; k <= atBlockLines.size(); ++k)
        QCOMPARE(shown.shown.value(k, -1), atBlockLines.at(k - 1));

    // Each block whole and nothing else: past the used size the image's 0xFF.
    const QByteArray expected = programBytes(eeprom, image, blockSize, blocks);
    QCOMPARE(bench.received(expected.size()), expected);
    // The written length can exceed the file. For example, 300 bytes in blocks of 128 write 3 *
    // 128 = 384 bytes, so bytes 300 to 383 of memory must equal the image there too.
    const int written = blocks * blockSize;
    const QByteArray memory = deviceMemory(bench.device(), eeprom);
    QCOMPARE(memory.left(written), image.left(written));
    QCOMPARE(memory.mid(written), before.mid(written));
}

// Block size 0 and oversized blocks are refused. 65535 is the largest value the uint16_t setting
// can carry.
void tst_Programming::refusesBlockSize_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("usedSize");
    QTest::addColumn<int>("blockSize");

    QTest::newRow("flash block size 0") << false << 300 << 0;
    QTest::newRow("eeprom block size 0") << true << 300 << 0;
    QTest::newRow("flash block reaching past the image") << false << 7168 << 16385;
    QTest::newRow("flash largest block size") << false << 300 << 65535;
    QTest::newRow("eeprom block reaching past the image") << true << 512 << 4097;
}

// A refused size ends the run after the block-size query. The device has received the single byte
// "b", the bar went only to 0, and both memories are still all zero.
void tst_Programming::refusesBlockSize()
{
    QFETCH(bool, eeprom);
    QFETCH(int, usedSize);
    QFETCH(int, blockSize);

    Bench bench(model2(static_cast<uint16_t>(blockSize)));
    QVERIFY(bench.open());
    QVERIFY(load(bench, eeprom, pattern(usedSize)));
    zeroMemories(bench.device());

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button(progButton(eeprom))->click();

    QCOMPARE(bench.log(), rendered({programStart(eeprom), badBlockSize(eeprom)}));
    QCOMPARE(values(spy), QList<int>{0});
    QCOMPARE(bench.received(1), QByteArray("b"));
    QCOMPARE(deviceMemory(bench.device(), eeprom), toBytes(filled(eeprom ? FakeBootloader::kEepromSize
                                                                          : FakeBootloader::kFlashSize, 0x00)));
}

void tst_Programming::stopsAtUnacknowledgedBlock_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("eeprom") << true;
}

void tst_Programming::stopsAtUnacknowledgedBlock()
{
    QFETCH(bool, eeprom);
    FakeBootloader::Settings settings = model2();
    settings.unacknowledgedBlock = 3;
    Bench bench(settings);
    QVERIFY(bench.open());
    const QByteArray data = pattern(512, 7);
    QVERIFY(load(bench, eeprom, data));

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    ReadCount reads(bench.win());
    bench.button(progButton(eeprom))->click();

    QCOMPARE(bench.log(), rendered(programHead(eeprom, 128, 4) + programBlocks(eeprom, 1, 3) + QStringList{noAnswer()}));
    // Between the third block's line and the failure line the window makes exactly kAckReads
    // reads, one round of waiting for the acknowledgement.
    QCOMPARE(reads.between(programBlocks(eeprom, 3, 3).first(), noAnswer()), kAckReads);
    // The bar stops at 50, the value after two acknowledged blocks. The 75 that the third would
    // have brought never comes.
    QCOMPARE(values(spy), (QList<int>{0, 25, 50}));
    QCOMPARE(bench.progressBar()->value(), 50);
    const QByteArray expected = programBytes(eeprom, imageOf(data, capacity(eeprom)), 128, 3);
    QCOMPARE(bench.received(expected.size()), expected);
    // After the failed run the run button is enabled again.
    QVERIFY(bench.button("runButton")->isEnabled());
}

void tst_Programming::stopsWithoutSetAddressAck_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("eeprom") << true;
}

// The device ignores the set-address command, so the run fails after logging the block count and
// before any block. The bar shows only 0, and the device has seen only "b" followed by the
// set-address command.
void tst_Programming::stopsWithoutSetAddressAck()
{
    QFETCH(bool, eeprom);
    FakeBootloader::Settings settings = model2();
    settings.ignoreSetAddress = true;
    Bench bench(settings);
    QVERIFY(bench.open());
    QVERIFY(load(bench, eeprom, pattern(300)));

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    ReadCount reads(bench.win());
    bench.button(progButton(eeprom))->click();

    QCOMPARE(bench.log(), rendered(programHead(eeprom, 128, 3) + QStringList{noAddressAck(eeprom)}));
    // The reads counted from the block-count line to the failure line come to kAckReads, one
    // acknowledgement wait.
    QCOMPARE(reads.between(blockCountLine(eeprom, 3), noAddressAck(eeprom)), kAckReads);
    QCOMPARE(values(spy), QList<int>{0});
    QCOMPARE(bench.received(4), "b" + setAddressCommand());
}

void tst_Programming::stopsWithoutBlockSize_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("eeprom") << true;
}

// A flooding device pins the query's reads in a moment, where a silent one
// would take 48 s.
void tst_Programming::stopsWithoutBlockSize()
{
    QFETCH(bool, eeprom);
    Bench bench(model2());
    QVERIFY(bench.open());
    QVERIFY(load(bench, eeprom, pattern(300)));

    // The flooded run's log is checked at both ends: it opens with the program-start line and
    // closes with noAnswer(). Only the "b" query reached the device.
    const QStringList lines = logOfFloodedRun(bench, progButton(eeprom));
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), rendered({programStart(eeprom)}).first());
    QCOMPARE(lines.last(), rendered({noAnswer()}).first());
    QCOMPARE(blockSizeErrorLines(lines), kBlockSizeReads);
    QCOMPARE(bench.received(1), QByteArray("b"));
}

// The first row has the device send "xy" before each acknowledgement. The second leaves a CR on
// the line before the run begins.
void tst_Programming::dropsStrayBytes_data()
{
    QTest::addColumn<QByteArray>("beforeAck");
    QTest::addColumn<QByteArray>("leftOnLine");

    QTest::newRow("stray bytes before every acknowledgement") << QByteArray("xy") << QByteArray();
    // A late acknowledgement of an earlier exchange, still waiting at the click.
    QTest::newRow("a CR left on the line before the run") << QByteArray() << QByteArray("\r");
}

void tst_Programming::dropsStrayBytes()
{
    QFETCH(QByteArray, beforeAck);
    QFETCH(QByteArray, leftOnLine);
    FakeBootloader::Settings settings = model2();
    settings.strayBeforeAck = beforeAck.toStdString();
    Bench bench(settings);
    QVERIFY(bench.open());
    const QByteArray data = pattern(300, 3);
    QVERIFY(bench.loadFlash(data));

    bench.prepare();
    // A CR from the second row reaches the port before the click. qWait(100) lets it arrive, so
    // the run must drop it rather than take it as an acknowledgement.
    bench.device().send(leftOnLine.toStdString());
    QTest::qWait(100);
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button("FlashProg_Button")->click();

    // With either kind of stray byte, the log, progress and bytes sent match those of an
    // undisturbed three-block flash run.
    QCOMPARE(bench.log(), rendered(programLog(false, 128, 3)));
    QCOMPARE(values(spy), (QList<int>{0, 33, 66, 100}));
    const QByteArray expected = programBytes(false, imageOf(data, kFlashImageSize), 128, 3);
    QCOMPARE(bench.received(expected.size()), expected);
}

// checkReady returns 0 and logs nothing when the run may start. It returns -1 with exactly one log
// line when it may not.
void tst_Programming::checkReadyGivesOneReason()
{
    Bench bench(model2());
    QVERIFY(bench.open());
    QVERIFY(bench.loadFlash(pattern(100)));

    // Device connected and image loaded: the run may go on, silently.
    bench.prepare();
    QCOMPARE(bench.win()->checkReady(false), 0);
    QCOMPARE(bench.log(), QStringList());

    // Clicking the port button closes the port. The button's text then offers "Открыть" (Open).
    bench.button("portButton")->click();
    QCOMPARE(bench.button("portButton")->text(), QStringLiteral("Открыть"));

    bench.prepare(100);
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    // No EEPROM image and no device: the missing image alone is reported.
    QCOMPARE(bench.win()->checkReady(true), -1);
    QCOMPARE(bench.log(), rendered({noImage()}));

    clearLog(bench.win());
    // The flash image is loaded but the port is closed, so the reason given is noAnswer().
    QCOMPARE(bench.win()->checkReady(false), -1);
    QCOMPARE(bench.log(), rendered({noAnswer()}));

    // Neither refusal moves the bar or sends a byte.
    QCOMPARE(values(spy), QList<int>());
    QCOMPARE(bench.progressBar()->value(), 100);
    QCOMPARE(bench.received(0), QByteArray());
}

void tst_Programming::clickAfterFailedLoad_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("eeprom") << true;
}

// A failed load clears the loaded flag but leaves the program button
// enabled; its click stops at the missing image.
void tst_Programming::clickAfterFailedLoad()
{
    QFETCH(bool, eeprom);
    Bench bench(model2());
    QVERIFY(bench.open());
    QVERIFY(load(bench, eeprom, pattern(300)));
    // Loading with an empty file name fails. The test confirms this leaves the program button
    // enabled.
    QVERIFY(!bench.loadFile(eeprom ? "EepromFile_Button" : "FlashFile_Button", QString()));
    QVERIFY(bench.button(progButton(eeprom))->isEnabled());

    bench.prepare(100);
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button(progButton(eeprom))->click();

    // The click logs noImage() and sends nothing. The bar keeps its value of 100.
    QCOMPARE(bench.log(), rendered({noImage()}));
    QCOMPARE(values(spy), QList<int>());
    QCOMPARE(bench.progressBar()->value(), 100);
    QCOMPARE(bench.received(0), QByteArray());
}

// Clicks handled during a run's waits start nothing: no other exchange, no
// file dialog, no poll.
void tst_Programming::ignoresClicksDuringRun()
{
    Bench bench(model2());
    QVERIFY(bench.open());
    const QByteArray data = pattern(300, 5);
    QVERIFY(bench.loadFlash(data));
    QVERIFY(bench.loadEeprom(pattern(200, 6)));

    // This list includes FlashProg_Button itself and runButton. Each must be enabled before the
    // run so that the clicks really reach their handlers.
    const char *others[] = {"FlashProg_Button", "FlashVerify_Button", "EepromProg_Button", "EepromVerify_Button",
                            "EepromErase_Button", "runButton", "FlashFile_Button", "EepromFile_Button"};
    for (const char *name : others)
        QVERIFY2(bench.button(name)->isEnabled(), name);
    int bursts = 0;
    // Each burst clicks every listed button and also invokes the window's timeout slot, the poll.
    // bursts counts how many bursts actually ran.
    const auto clickAll = [&]() {
        for (const char *name : others)
            bench.button(name)->click();
        QMetaObject::invokeMethod(bench.win(), "timeout");
        ++bursts;
    };

    bench.prepare();
    DialogGuard dialogs;
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    QObject context;
    bool armed = true;
    // armed limits this to one burst at the first 33. context owns the connection, so it is
    // dropped when context goes out of scope.
    connect(bench.progressBar(), &QProgressBar::valueChanged, &context, [&](int value) {
        if (armed && value == 33) {
            armed = false;
            later(clickAll); // inside the wait for the second block's ack
        }
    });
    // Posted before the click, this burst runs as soon as the run's first wait processes events,
    // which is inside the block-size query.
    later(clickAll); // inside the block-size query
    bench.button("FlashProg_Button")->click();

    // Both bursts ran, no file dialog opened, and the log, progress and bytes equal a plain run.
    // The port stays open, with the text "Закрыть" (Close), and the run button is enabled
    // afterwards.
    QCOMPARE(bursts, 2);
    QCOMPARE(dialogs.opened, 0);
    QCOMPARE(bench.log(), rendered(programLog(false, 128, 3)));
    QCOMPARE(values(spy), (QList<int>{0, 33, 66, 100}));
    const QByteArray expected = programBytes(false, imageOf(data, kFlashImageSize), 128, 3);
    QCOMPARE(bench.received(expected.size()), expected);
    QCOMPARE(bench.button("portButton")->text(), QStringLiteral("Закрыть"));
    QVERIFY(bench.button("runButton")->isEnabled());
}

// Picks the point of the flash run at which closeDuringRun clicks the port button.
enum CloseMoment { DuringBlockSizeQuery, DuringSetAddressWait, DuringBlockAckWait };
// Needed so CloseMoment can serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(CloseMoment)

void tst_Programming::closeDuringRun_data()
{
    QTest::addColumn<CloseMoment>("moment");
    QTest::addColumn<QStringList>("entries");
    // -1 means nothing past the "b" query was sent. 0 means the head was sent but no block, and 2
    // means two whole blocks.
    QTest::addColumn<int>("blocksSent");
    QTest::addColumn<QList<int>>("progress");

    // The log line the window writes when it closes COM1.
    const QString closed = QStringLiteral("Закрыт порт: COM1.");
    QTest::newRow("while asking the block size")
        << DuringBlockSizeQuery << QStringList{programStart(false), closed, noAnswer()} << -1 << QList<int>{0};
    QTest::newRow("while waiting for the set-address ack")
        << DuringSetAddressWait << programHead(false, 128, 3) + QStringList{closed, noAddressAck(false)} << 0
        << QList<int>{0};
    // The bar reaches 33 after block 1 and then falls back to 0 when the run fails, so the spy
    // ends with 0.
    QTest::newRow("while waiting for a block ack")
        << DuringBlockAckWait << programHead(false, 128, 3) + programBlocks(false, 1, 2) + QStringList{closed, noAnswer()}
        << 2 << QList<int>{0, 33, 0};
}

// The close is honoured at once; the run ends with its failure line and
// sends nothing on the closed port.
void tst_Programming::closeDuringRun()
{
    QFETCH(CloseMoment, moment);
    QFETCH(QStringList, entries);
    QFETCH(int, blocksSent);
    QFETCH(QList<int>, progress);

    Bench bench(model2());
    QVERIFY(bench.open());
    const QByteArray data = pattern(300, 9);
    QVERIFY(bench.loadFlash(data));

    bench.prepare();
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    QAbstractButton *portButton = bench.button("portButton");
    const auto close = [portButton]() { portButton->click(); };
    QObject context;
    bool armed = true;
    // Each moment arms its trigger differently. The block-size query is reached by posting the
    // close before the click. The other two moments wait for a sign that the run has got there.
    if (moment == DuringBlockSizeQuery) {
        later(close);
    } else if (moment == DuringSetAddressWait) {
        auto *browser = widget<QTextBrowser>(bench.win(), "textBrowser");
        connect(browser, &QTextEdit::textChanged, &context, [&, browser]() {
            // The block-count line is logged just before the set-address exchange. Posting the
            // close when that line appears lands it in the set-address wait.
            if (armed && browser->document()->lastBlock().text().startsWith(QStringLiteral("   FLASH всего блоков"))) {
                armed = false;
                later(close);
            }
        });
    } else {
        // 33 is reached after block 1 is acknowledged, so the posted close falls in the wait for
        // block 2's acknowledgement.
        connect(bench.progressBar(), &QProgressBar::valueChanged, &context, [&](int value) {
            if (armed && value == 33) {
                armed = false;
                later(close);
            }
        });
    }
    bench.button("FlashProg_Button")->click();

    QCOMPARE(bench.log(), rendered(entries));
    QCOMPARE(values(spy), progress);
    // After the close the bar is 0, the port button offers to open again, and the run button is
    // disabled.
    QCOMPARE(bench.progressBar()->value(), 0);
    QCOMPARE(portButton->text(), QStringLiteral("Открыть"));
    QVERIFY(!bench.button("runButton")->isEnabled());
    const QByteArray image = imageOf(data, kFlashImageSize);
    // A negative blocksSent expects only the "b" query. Otherwise it expects the head and that
    // many whole blocks of the image.
    const QByteArray expected = blocksSent < 0 ? QByteArray("b") : programBytes(false, image, 128, blocksSent);
    QCOMPARE(bench.received(expected.size()), expected);

    // The window is free for the next exchange: it opens and programs again.
    bench.prepare();
    portButton->click();
    // Reopening the port identifies the device again. The model line ("Модель устройства:") must
    // appear within 3000 ms before programming is retried.
    QVERIFY(waitUntil([&]() { return !bench.log().filter(QStringLiteral("Модель устройства:")).isEmpty(); }, 3000));
    clearLog(bench.win());
    bench.button("FlashProg_Button")->click();
    // The second run completes all three blocks, so the interrupted run left no exchange pending.
    QCOMPARE(bench.log(), rendered(programLog(false, 128, 3)));
}

// QTEST_MAIN supplies main() and runs every private slot. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(tst_Programming)
#include "tst_programming.moc"
