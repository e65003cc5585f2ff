// The EEPROM erase and the start of the device's application: the one
// command each sends, their acknowledged and unanswered outcomes, and one
// exchange at a time while they wait.

#include <QtTest>

#include "runfixture.h"

using namespace run;

namespace {

// Returns default fake-device settings with only the identification reply set; each test then
// changes its own fields on the copy before handing it to Bench.
FakeBootloader::Settings model(const char *identification)
{
    FakeBootloader::Settings settings;
    settings.identification = identification;
    return settings;
}

// These lines are compared word for word with what the window logs, through rendered(), so any
// change to the window's wording must be made here too.
const QString eraseStart = QStringLiteral("Очистка EEPROM памяти... ");
const QString eraseEnd = QStringLiteral("Очистка EEPROM памяти завершена.");
const QString leaving = QStringLiteral("Выход из режима программирования.");
const QString closed = QStringLiteral("Закрыт порт: COM1.");

// Reads, one byte each, that a silent device is given to acknowledge.
constexpr int kEraseAckReads = 2;
// The start's wait takes three one-byte reads and the erase's takes two; ReadCount compares these
// counts with the reads it saw during the click.
constexpr int kRunAckReads = 3;

// True only when all three controls are enabled. It shows that the window gave the controls back
// after an exchange that left the port open.
bool controlsEnabled(Bench &bench)
{
    return widget<QWidget>(bench.win(), "flashBox")->isEnabled() && widget<QWidget>(bench.win(), "eepromBox")->isEnabled()
        && bench.button("runButton")->isEnabled();
}

// This is not the negation of controlsEnabled: all three must be disabled, as they are once the
// port has been closed.
bool controlsDisabled(Bench &bench)
{
    return !widget<QWidget>(bench.win(), "flashBox")->isEnabled()
        && !widget<QWidget>(bench.win(), "eepromBox")->isEnabled() && !bench.button("runButton")->isEnabled();
}

} // namespace

// Each slot with a _data twin runs once per row of that twin; the other slots run once.
class tst_EraseRun : public QObject
{
    Q_OBJECT

private slots:
    void erases_data();
    void erases();
    void eraseUnanswered();
    void startsApplication_data();
    void startsApplication();
    void startUnansweredThenRepeated();
    void ignoresClicksDuringWait_data();
    void ignoresClicksDuringWait();
    void closeDuringWait_data();
    void closeDuringWait();
};

// Rows give the identification reply, whether an EEPROM image is loaded before the erase, and
// bytes the device sends ahead of its CR acknowledgement. The third row writes its reply inline,
// CR included.
void tst_EraseRun::erases_data()
{
    QTest::addColumn<QByteArray>("identification");
    QTest::addColumn<bool>("withImage");
    QTest::addColumn<QByteArray>("stray");

    QTest::newRow("model 1 without an EEPROM image") << QByteArray(model1Reply()) << false << QByteArray();
    QTest::newRow("model 2 with an EEPROM image") << QByteArray(model2Reply()) << true << QByteArray();
    QTest::newRow("model 3, stray bytes before the CR") << QByteArray("TQB77-LM90dR-v2\r") << false << QByteArray("xy");
}

void tst_EraseRun::erases()
{
    QFETCH(QByteArray, identification);
    QFETCH(bool, withImage);
    QFETCH(QByteArray, stray);

    // The stray bytes become the fake's strayBeforeAck, so the wait must skip them before it
    // reaches the CR.
    FakeBootloader::Settings settings = model(identification.constData());
    settings.strayBeforeAck = stray.toStdString();
    Bench bench(settings);
    QVERIFY(bench.open());
    if (withImage)
        QVERIFY(bench.loadEeprom(pattern(300)));
    // The erase button must be usable whether or not an EEPROM image was loaded.
    QVERIFY(bench.button("EepromErase_Button")->isEnabled());
    // The device's EEPROM is filled with a pattern first, so the all-0xFF check below passes only
    // if the erase cleared every byte. The flash snapshot shows the erase leaves flash alone.
    const QByteArray eepromBefore = pattern(FakeBootloader::kEepromSize, 3);
    bench.device().setEeprom(std::vector<unsigned char>(eepromBefore.begin(), eepromBefore.end()));
    const QByteArray flashBefore = toBytes(bench.device().flash());

    bench.prepare(50);
    // The spy is created after prepare, so it records only the progress values set by the click.
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button("EepromErase_Button")->click();

    // A finished erase logs its start and end lines, moves the bar from 0 to 100, and sends
    // exactly the two bytes "Be".
    QCOMPARE(bench.log(), rendered({eraseStart, eraseEnd}));
    QCOMPARE(values(spy), (QList<int>{0, 100}));
    QCOMPARE(bench.received(2), QByteArray("Be"));
    QCOMPARE(toBytes(bench.device().eeprom()), QByteArray(FakeBootloader::kEepromSize, '\xFF'));
    QCOMPARE(toBytes(bench.device().flash()), flashBefore);
    QVERIFY(controlsEnabled(bench));
}

void tst_EraseRun::eraseUnanswered()
{
    FakeBootloader::Settings settings = model(model1Reply());
    settings.ignoreErase = true;
    Bench bench(settings);
    QVERIFY(bench.open());

    bench.prepare(50);
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    // The counter is made just before the click, so the reads it counts belong to this erase
    // alone.
    ReadCount reads(bench.win());
    bench.button("EepromErase_Button")->click();

    // Without an acknowledgement the log ends with the common no-answer line. The bar is set to 0
    // and never reaches 100, and the controls stay enabled.
    QCOMPARE(bench.log(), rendered({eraseStart, noAnswer()}));
    QCOMPARE(reads.between(eraseStart, noAnswer()), kEraseAckReads);
    QCOMPARE(values(spy), QList<int>{0});
    QCOMPARE(bench.progressBar()->value(), 0);
    QCOMPARE(bench.received(2), QByteArray("Be"));
    QVERIFY(controlsEnabled(bench));
}

void tst_EraseRun::startsApplication_data()
{
    QTest::addColumn<QByteArray>("stray");
    QTest::newRow("plain acknowledgement") << QByteArray();
    QTest::newRow("stray bytes before the CR") << QByteArray("xy");
}

void tst_EraseRun::startsApplication()
{
    QFETCH(QByteArray, stray);
    // Model 2 with a flash image loaded, so every control is enabled before the start.
    FakeBootloader::Settings settings = model(model2Reply());
    settings.strayBeforeAck = stray.toStdString();
    Bench bench(settings);
    QVERIFY(bench.open());
    QVERIFY(bench.loadFlash(pattern(100)));
    QVERIFY(controlsEnabled(bench));

    bench.prepare(100);
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    bench.button("runButton")->click();

    // A started application closes the port: the log shows the leaving line and then the
    // port-closed line.
    QCOMPARE(bench.log(), rendered({leaving, closed}));
    // The only progress value set is 0; the start never moves the bar forward.
    QCOMPARE(values(spy), QList<int>{0});
    QCOMPARE(bench.received(1), QByteArray("E"));
    QVERIFY(bench.device().applicationStarted());
    QVERIFY(controlsDisabled(bench));
    // The port button shows the label it has when no port is open; an unanswered start leaves the
    // other label instead.
    QCOMPARE(bench.button("portButton")->text(), QStringLiteral("Открыть"));
}

// A start that gets no acknowledgement leaves everything as it was, so the
// user can click again.
void tst_EraseRun::startUnansweredThenRepeated()
{
    FakeBootloader::Settings settings = model(model1Reply());
    settings.ignoreLeave = true;
    Bench bench(settings);
    QVERIFY(bench.open());

    bench.prepare(100);
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    ReadCount reads(bench.win());
    bench.button("runButton")->click();

    QCOMPARE(bench.log(), rendered({noAnswer()}));
    // No line comes before the command: every read of the click is its wait's.
    QCOMPARE(reads.now(), kRunAckReads);
    // An unanswered start sets no progress value at all, unlike the erase's 0, so the bar keeps
    // the 100 that was there before.
    QCOMPARE(values(spy), QList<int>());
    QCOMPARE(bench.progressBar()->value(), 100);
    QCOMPARE(bench.received(1), QByteArray("E"));
    QVERIFY(!bench.device().applicationStarted());
    QCOMPARE(bench.button("portButton")->text(), QStringLiteral("Закрыть"));
    QVERIFY(controlsEnabled(bench));

    // The changed copy is given to the running device, so the same bench answers the second click.
    // The repeated command is again the single byte "E".
    settings.ignoreLeave = false;
    bench.device().setSettings(settings);
    bench.prepare(100);
    bench.button("runButton")->click();
    QCOMPARE(bench.log(), rendered({leaving, closed}));
    QCOMPARE(bench.received(1), QByteArray("E"));
    QVERIFY(bench.device().applicationStarted());
    QVERIFY(controlsDisabled(bench));
}

// Chooses which button the shared tests click; Q_DECLARE_METATYPE lets it be a QTest column.
enum Command { Erase, Run };
Q_DECLARE_METATYPE(Command)

void tst_EraseRun::ignoresClicksDuringWait_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("erase") << Erase << QStringList{eraseStart, eraseEnd} << QByteArray("Be");
    QTest::newRow("application start") << Run << QStringList{leaving, closed} << QByteArray("E");
}

// Clicks handled while the acknowledgement is awaited start nothing: no
// other exchange, no file dialog, no poll.
void tst_EraseRun::ignoresClicksDuringWait()
{
    QFETCH(Command, command);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, sent);

    // Model 2 with both images loaded enables all eight buttons, so a click that took effect
    // during the wait would show in the log, the dialogs or the bytes sent.
    Bench bench(model(model2Reply()));
    QVERIFY(bench.open());
    QVERIFY(bench.loadFlash(pattern(300)));
    QVERIFY(bench.loadEeprom(pattern(200)));
    const char *buttons[] = {"FlashProg_Button", "FlashVerify_Button", "EepromProg_Button", "EepromVerify_Button",
                             "EepromErase_Button", "runButton", "FlashFile_Button", "EepromFile_Button"};
    for (const char *name : buttons)
        QVERIFY2(bench.button(name)->isEnabled(), name);

    bench.prepare(50);
    DialogGuard dialogs;
    bool clicked = false;
    // clicked is checked after the command's click returns, which proves the lambda ran during
    // that click. The lambda also invokes the window's timeout slot by name.
    later([&]() {
        for (const char *name : buttons)
            bench.button(name)->click();
        QMetaObject::invokeMethod(bench.win(), "timeout");
        clicked = true;
    });
    bench.button(command == Erase ? "EepromErase_Button" : "runButton")->click();

    QVERIFY(clicked);
    // No dialog was opened, the log holds only the command's own lines, and only the command's
    // bytes reached the device.
    QCOMPARE(dialogs.opened, 0);
    QCOMPARE(bench.log(), rendered(entries));
    QCOMPARE(bench.received(sent.size()), sent);
}

void tst_EraseRun::closeDuringWait_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("sent");

    // The erase logs its start line before the port is closed; the application start logs nothing
    // before its command, so its row begins with the closed line.
    QTest::newRow("erase") << Erase << QStringList{eraseStart, closed, noAnswer()} << QByteArray("Be");
    QTest::newRow("application start") << Run << QStringList{closed, noAnswer()} << QByteArray("E");
}

// The close is honoured; the command ends with the common line and the
// window does not touch the closed port again.
void tst_EraseRun::closeDuringWait()
{
    QFETCH(Command, command);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, sent);

    Bench bench(model(model1Reply()));
    QVERIFY(bench.open());

    bench.prepare(50);
    QSignalSpy spy(bench.progressBar(), &QProgressBar::valueChanged);
    // The port button is clicked while the command waits; the command still ends with the
    // no-answer line.
    later([&]() { bench.button("portButton")->click(); });
    bench.button(command == Erase ? "EepromErase_Button" : "runButton")->click();

    QCOMPARE(bench.log(), rendered(entries));
    // Only the initial 0 is set, and the controls stay disabled because the port is closed.
    QCOMPARE(values(spy), QList<int>{0});
    QCOMPARE(bench.button("portButton")->text(), QStringLiteral("Открыть"));
    QVERIFY(controlsDisabled(bench));
    QCOMPARE(bench.received(sent.size()), sent);
}

QTEST_MAIN(tst_EraseRun)
#include "tst_eraserun.moc"
