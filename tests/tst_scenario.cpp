// One session as a technician works it: a device is plugged in after the
// window is up, found by a scan, opened and identified; both images are
// loaded, written and checked; the EEPROM is erased, found to differ,
// written again; and the application is started.

#include <QComboBox>
#include <QtTest>

#include "runfixture.h"

using namespace run;

class tst_Scenario : public QObject
{
    Q_OBJECT

private slots:
    void wholeSession();
};

namespace {

// The lines appended to the log since `from` entries were there.
QStringList since(MainWindow *window, int from)
{
    return logLines(window).mid(from);
}

} // namespace

void tst_Scenario::wholeSession()
{
    // The fake device below is started in this directory, so it must exist first.
    ComDir comDir;
    QVERIFY(comDir.isValid());
    QTemporaryDir files;
    QVERIFY(files.isValid());

    MainWindow window;
    auto *ports = widget<QComboBox>(&window, "comportBox");
    auto *portButton = widget<QAbstractButton>(&window, "portButton");
    auto *bar = widget<QProgressBar>(&window, "progressBar");
    const auto button = [&](const char *name) { return widget<QAbstractButton>(&window, name); };
    // The fake device is started only after the window is up, so the list starts empty and only
    // the scan can fill it.
    QCOMPARE(ports->count(), 0);

    FakeBootloader device;
    FakeBootloader::Settings settings;
    settings.identification = model2Reply();
    settings.blockSize = 128;
    device.setSettings(settings);
    // The port number given here is the one the scan must list, checked below as "COM2".
    QVERIFY(device.start(comDir.path(), 2));
    // Both memories start at 0x00, so any byte past the written blocks that still reads 0x00 shows
    // the run left it alone.
    device.setFlash(filled(FakeBootloader::kFlashSize, 0x00));
    device.setEeprom(filled(FakeBootloader::kEepromSize, 0x00));

    button("scanButton")->click();
    QCOMPARE(ports->count(), 1);
    QCOMPARE(ports->currentText(), QStringLiteral("COM2"));

    portButton->click();
    // Opening the port does not log the model at once, so this polls the log for up to 3000 ms.
    QVERIFY(waitUntil([&]() { return !logLines(&window).filter(QStringLiteral("Модель устройства:")).isEmpty(); }, 3000));
    QCOMPARE(logLines(&window), rendered({QStringLiteral("Открыт порт: COM2."), QStringLiteral("Модель устройства: LM90dR")}));
    QCOMPARE(portButton->text(), QStringLiteral("Закрыть"));
    QVERIFY(!button("EepromErase_Button")->isEnabled()); // model 2: not before an EEPROM image

    // Flash: two records with a gap between them; EEPROM: 300 bytes.
    const QByteArray low = pattern(600, 11);
    // The second record goes at offset 700, leaving bytes 600 to 699 as a gap; the image ends at
    // byte 1000.
    const QByteArray high = pattern(300, 12);
    QByteArray flashImage = imageOf(low, kFlashImageSize);
    flashImage.replace(700, high.size(), high);
    const QByteArray eepromData = pattern(300, 13);
    const QByteArray eepromImage = imageOf(eepromData, kEepromImageSize);

    const auto writeFile = [&](const QString &name, const QByteArray &text) {
        QFile file(files.filePath(name));
        // Returns the file's full path only when it opened and every byte was written; otherwise
        // an empty string, which the check below rejects.
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() ? file.fileName() : QString();
    };
    const QString flashPath = writeFile(QStringLiteral("firmware.hex"), hexRecords(0, low) + hexRecords(700, high) + hexEnd());
    const QString eepromPath = writeFile(QStringLiteral("settings.hex"), hexRecords(0, eepromData) + hexEnd());
    QVERIFY(!flashPath.isEmpty() && !eepromPath.isEmpty());

    int mark = logLines(&window).size();
    // The answer is set before each click, so the dialog that the click opens takes this path.
    answerFileDialog(flashPath);
    button("FlashFile_Button")->click();
    answerFileDialog(eepromPath);
    button("EepromFile_Button")->click();
    const QString green = QStringLiteral("<font color = green>");
    QCOMPARE(since(&window, mark),
             rendered({QStringLiteral("Загружен файл: \"") + green + flashPath + QStringLiteral("</font>\"."),
                       QStringLiteral("Загружен файл: \"") + green + eepromPath + QStringLiteral("</font>\".")}));
    // With both images loaded, every action is enabled, the EEPROM erase included, which was
    // disabled before.
    for (const char *name : {"FlashProg_Button", "FlashVerify_Button", "EepromProg_Button", "EepromVerify_Button",
                             "EepromErase_Button"})
        QVERIFY2(button(name)->isEnabled(), name);

    // Flash: 1000 bytes used, 8 blocks; the gap and the padding go as 0xFF.
    mark = logLines(&window).size();
    button("FlashProg_Button")->click();
    QCOMPARE(since(&window, mark), rendered(programLog(false, 128, 8)));
    QByteArray flash = toBytes(device.flash());
    // 1000 bytes need 8 blocks of 128 (7.8, rounded up), so the device holds 8 × 128 = 1024 bytes
    // of the image, gap and padding included.
    QCOMPARE(flash.left(1024), flashImage.left(1024));
    // Past the 8 blocks the device still holds the 0x00 it started with: only whole blocks of the
    // used size are sent.
    QCOMPARE(flash.mid(1024), QByteArray(FakeBootloader::kFlashSize - 1024, '\0'));
    QCOMPARE(bar->value(), 100);

    mark = logLines(&window).size();
    button("FlashVerify_Button")->click();
    QCOMPARE(since(&window, mark), rendered(verifyLog(false, 128, 8)));

    // EEPROM: 300 bytes used, 3 blocks.
    mark = logLines(&window).size();
    button("EepromProg_Button")->click();
    QCOMPARE(since(&window, mark), rendered(programLog(true, 128, 3)));
    QByteArray eeprom = toBytes(device.eeprom());
    // 300 bytes need 3 blocks of 128, so 384 bytes come from the image.
    QCOMPARE(eeprom.left(384), eepromImage.left(384));
    QCOMPARE(eeprom.mid(384), QByteArray(FakeBootloader::kEepromSize - 384, '\0'));

    mark = logLines(&window).size();
    button("EepromVerify_Button")->click();
    QCOMPARE(since(&window, mark), rendered(verifyLog(true, 128, 3)));

    mark = logLines(&window).size();
    button("EepromErase_Button")->click();
    QCOMPARE(since(&window, mark),
             rendered({QStringLiteral("Очистка EEPROM памяти... "), QStringLiteral("Очистка EEPROM памяти завершена.")}));
    // The erase sets the whole EEPROM to 0xFF, not just the 384 bytes written before.
    QCOMPARE(toBytes(device.eeprom()), QByteArray(FakeBootloader::kEepromSize, '\xFF'));

    // The erased EEPROM no longer matches: the first block differs.
    mark = logLines(&window).size();
    button("EepromVerify_Button")->click();
    const QByteArray erasedBlock(128, '\xFF');
    // Only block 1 is logged before the error: the run stops at the first block that differs and
    // dumps what it read, then what it expected.
    QCOMPARE(since(&window, mark),
             rendered(verifyHead(true, 128, 3) + verifyBlocks(true, 1, 1)
                      + QStringList{error(QStringLiteral("данные не совпадают.")), QStringLiteral("Получили:"),
                                    dump(erasedBlock), QStringLiteral("Ожидали получить:"), dump(eepromImage.left(128))}));
    // The run failed before any block completed, so the bar falls back to 0.
    QCOMPARE(bar->value(), 0);

    mark = logLines(&window).size();
    button("EepromProg_Button")->click();
    QCOMPARE(since(&window, mark), rendered(programLog(true, 128, 3)));
    eeprom = toBytes(device.eeprom());
    QCOMPARE(eeprom.left(384), eepromImage.left(384));
    // Past 384 the EEPROM now keeps the 0xFF of the erase, so the new write again touched only its
    // 3 blocks.
    QCOMPARE(eeprom.mid(384), QByteArray(FakeBootloader::kEepromSize - 384, '\xFF'));

    mark = logLines(&window).size();
    button("EepromVerify_Button")->click();
    QCOMPARE(since(&window, mark), rendered(verifyLog(true, 128, 3)));

    mark = logLines(&window).size();
    // Starting the application leaves programming mode and closes the port.
    button("runButton")->click();
    QCOMPARE(since(&window, mark),
             rendered({QStringLiteral("Выход из режима программирования."), QStringLiteral("Закрыт порт: COM2.")}));
    QVERIFY(device.applicationStarted());
    QCOMPARE(portButton->text(), QStringLiteral("Открыть"));
    QCOMPARE(bar->value(), 0);
    // The device keeps what was written.
    flash = toBytes(device.flash());
    // After the application starts, the fake device still holds both images.
    QCOMPARE(flash.left(1024), flashImage.left(1024));
    QCOMPARE(toBytes(device.eeprom()).left(384), eepromImage.left(384));
}

// QTEST_MAIN supplies main; the moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(tst_Scenario)
#include "tst_scenario.moc"
