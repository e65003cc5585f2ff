/*
 * Drives MainWindow against fake bootloader devices on fake COM ports, checking what the window
 * logs, enables and sends as a port is opened, identified, polled and closed. Each test builds a
 * Rig, which starts one FakeBootloader per port number in a ComDir and only then creates the
 * window, so the window's port list already holds those ports. Tests click widgets found by object
 * name, call the window's timeout slot directly instead of waiting for the poll timer, and read
 * back log lines and the bytes each device received. Several tests schedule a QTimer::singleShot
 * that acts while the window still waits for a reply, so a close or a second click lands inside
 * that wait.
 */
#include <QComboBox>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <map>
#include <memory>
#include <string>

#include "comport.h"
#include "fakebootloader.h"
#include "mainwindow.h"
#include "testsupport.h"

namespace {

// The port-button captions and the no-answer log line are compared verbatim, so they must match
// the window's text character for character.
const QString kOpenCaption = QStringLiteral("Открыть");
const QString kCloseCaption = QStringLiteral("Закрыть");
const QString kNoAnswer = QStringLiteral("ERROR: устройство не отвечает.");

// Controls that any identified connection enables whatever the model; the model-dependent EEPROM
// buttons and the image-dependent program and verify buttons are checked separately.
const char *const kConnectedControls[] = {"flashBox", "FlashFile_Button", "eepromBox", "runButton"};

// A COM folder with fake devices on the given ports and a window built over
// them. Members go in reverse: the window closes its port before the devices
// stop, and the folder goes last.
struct Rig {
    ComDir dir;
    // Keyed by COM number, so device(n) reaches the fake behind COMn.
    std::map<int, std::unique_ptr<FakeBootloader>> devices;
    // Created only after every device has started, so the window's port list includes all of them
    // (choosingAnotherPort finds COM3 selected with no scan clicked).
    std::unique_ptr<MainWindow> window;

    // Every device gets the same settings. On the first device that fails to start this returns
    // false before any window is built; an empty list builds a window over a folder with no ports.
    bool start(std::initializer_list<int> ports, const FakeBootloader::Settings &settings = {})
    {
        for (int number : ports) {
            auto device = std::make_unique<FakeBootloader>();
            device->setSettings(settings);
            if (!device->start(dir.path(), number))
                return false;
            devices[number] = std::move(device);
        }
        window = std::make_unique<MainWindow>();
        return true;
    }
    // map::at throws for a number that start was not given.
    FakeBootloader &device(int number) { return *devices.at(number); }
    QWidget *w() { return window.get(); }

    template <typename T = QWidget>
    T *get(const char *name) { return widget<T>(window.get(), name); }
    QPushButton *portButton() { return get<QPushButton>("portButton"); }
    QComboBox *list() { return get<QComboBox>("comportBox"); }
    QStringList log() { return logLines(window.get()); }
    // Invokes the window's timeout slot by name, on the test thread, so the tick runs before this
    // returns; false means no such invokable slot. It runs whether or not the poll timer is
    // active, which closeByPortButton relies on.
    bool poll() { return QMetaObject::invokeMethod(window.get(), "timeout"); }

    // Expects exactly one direct-child QTimer on the window; with none or several this returns
    // null and polling() reads false.
    QTimer *pollTimer()
    {
        const auto timers = window->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
        return timers.size() == 1 ? timers.first() : nullptr;
    }
    bool polling() { return pollTimer() && pollTimer()->isActive(); }
};

// Copies the device's received bytes into a std::string so comparisons with "S" or std::string(11,
// 'S') print readably on failure.
std::string received(const FakeBootloader &device)
{
    const auto bytes = device.received();
    return std::string(bytes.begin(), bytes.end());
}

// The state of a closed port, whatever closed it.
#define VERIFY_CLOSED(rig)                                                                          \
    do {                                                                                            \
        QCOMPARE((rig).portButton()->text(), kOpenCaption);                                        \
        QVERIFY(!(rig).get("flashBox")->isEnabled());                                               \
        QVERIFY(!(rig).get("eepromBox")->isEnabled());                                              \
        QVERIFY(!(rig).get("runButton")->isEnabled());                                              \
        QCOMPARE((rig).get<QProgressBar>("progressBar")->value(), 0);                              \
        QVERIFY(!(rig).polling());                                                                  \
    } while (0)

// The acknowledgement comes late, behind a slow run of other bytes, so
// that a click lands inside the wait for it.
FakeBootloader::Settings lateAcknowledgement()
{
    // 200 stray bytes at 2000 us each take about 400 ms, well past the 100 ms singleShots that the
    // erase tests use to act inside the wait.
    FakeBootloader::Settings slow;
    slow.strayBeforeAck = std::string(200, 'x');
    slow.bytePauseUs = 2000;
    return slow;
}

} // namespace

// QtTest runs the private slots in declaration order; each _data slot supplies the rows for the
// test of the same name.
class tst_Connection : public QObject
{
    Q_OBJECT

private slots:
    void openIdentifiesModel_data();
    void openIdentifiesModel();
    void openErrorLine_data();
    void openErrorLine();
    void silentDeviceIsPolled_data();
    void silentDeviceIsPolled();
    void pollSucceedsAfterThreeFailures();
    void unrecognisedReply_data();
    void unrecognisedReply();
    void closeByPortButton_data();
    void closeByPortButton();
    void choosingAnotherPort();
    void rescanClosesOpenPort();
    void reopenKeepsLoadedImage();
    void closeDuringWait_data();
    void closeDuringWait();
    void closeDuringErase();
    void secondExchangeIgnoredDuringWait();
    void pollTickSkippedDuringPoll();
};

// The reply alone decides both the logged model and which EEPROM button enables: the rows
// "TQB77-LM90dR" and "TQB77-LM90dR-v2" log the same model yet enable opposite buttons.
void tst_Connection::openIdentifiesModel_data()
{
    QTest::addColumn<QByteArray>("identification");
    QTest::addColumn<bool>("eraseEnabled");
    QTest::addColumn<bool>("fileEnabled");
    QTest::addColumn<QString>("modelLine");
    // Sent by the device after the scan and before the opening, unasked.
    QTest::addColumn<QByteArray>("leftOnLine");
    QTest::newRow("model 1") << QByteArray("TQB77-KX41-209\r") << true << false
                             << QStringLiteral("Модель устройства: KX41r-209HD") << QByteArray();
    QTest::newRow("model 2") << QByteArray("TQB77-LM90dR\r") << false << true
                             << QStringLiteral("Модель устройства: LM90dR") << QByteArray();
    QTest::newRow("model 3") << QByteArray("TQB77-LM90dR-v2\r") << true << false
                             << QStringLiteral("Модель устройства: LM90dR") << QByteArray();
    // Bytes from before the opening belong to no exchange of it.
    QTest::newRow("model 2, another model's reply left on the line")
        << QByteArray("TQB77-LM90dR\r") << false << true << QStringLiteral("Модель устройства: LM90dR")
        << QByteArray("TQB77-KX41-209\r");
}

void tst_Connection::openIdentifiesModel()
{
    QFETCH(QByteArray, identification);
    QFETCH(bool, eraseEnabled);
    QFETCH(bool, fileEnabled);
    QFETCH(QString, modelLine);
    QFETCH(QByteArray, leftOnLine);
    FakeBootloader::Settings settings;
    settings.identification = identification.toStdString();
    Rig rig;
    QVERIFY(rig.start({1}, settings));
    // The stray reply is written before the port opens and given 100 ms to arrive, so the window
    // must discard it rather than take it as the answer to its own request.
    rig.device(1).send(leftOnLine.toStdString());
    QTest::qWait(100);

    // Asserts follow at once with no wait, so opening and identification both complete inside the
    // click.
    rig.portButton()->click();

    QCOMPARE(rig.log(), (QStringList{QStringLiteral("Открыт порт: COM1."), modelLine}));
    QCOMPARE(rig.portButton()->text(), kCloseCaption);
    for (const char *name : kConnectedControls)
        QVERIFY2(rig.get(name)->isEnabled(), name);
    QCOMPARE(rig.get("EepromErase_Button")->isEnabled(), eraseEnabled);
    QCOMPARE(rig.get("EepromFile_Button")->isEnabled(), fileEnabled);
    // They follow the images, and none is loaded.
    for (const char *name : {"FlashProg_Button", "FlashVerify_Button", "EepromProg_Button", "EepromVerify_Button"})
        QVERIFY2(!rig.get(name)->isEnabled(), name);
    QVERIFY(!rig.polling());
    // Exactly one request byte went out, and no poll followed an identified opening.
    QCOMPARE(received(rig.device(1)), std::string("S"));
    // The window keeps the port held while connected.
    QVERIFY(!portIsFree(QStringLiteral("COM1")));
}

void tst_Connection::openErrorLine_data()
{
    QTest::addColumn<bool>("withDevice");
    QTest::addColumn<bool>("removeDevice");
    QTest::addColumn<bool>("holdPort");
    QTest::addColumn<QString>("line");
    // The port list is empty, so the name in the message is empty too.
    QTest::newRow("no port present") << false << false << false
                                     << QStringLiteral("ERROR: ошибка при открытии порта !");
    QTest::newRow("port gone since the scan") << true << true << false
                                              << QStringLiteral("ERROR: ошибка при открытии порта COM1!");
    QTest::newRow("port held elsewhere") << true << false << true
                                         << QStringLiteral("ERROR: ошибка при открытии порта COM1!");
}

void tst_Connection::openErrorLine()
{
    QFETCH(bool, withDevice);
    QFETCH(bool, removeDevice);
    QFETCH(bool, holdPort);
    QFETCH(QString, line);
    Rig rig;
    // An empty list gives a window with no port to open.
    QVERIFY(withDevice ? rig.start({1}) : rig.start({}));
    // Stopping after the window was built leaves COM1 listed but gone.
    if (removeDevice)
        rig.device(1).stop();
    COMMCONFIG config;
    COMMTIMEOUTS timeouts;
    HANDLE held = INVALID_HANDLE_VALUE;
    if (holdPort) {
        // The test holds COM1 itself so the window's open fails; the handle is closed right after
        // the click, so the second click opens the port in this row only.
        held = openComPort(QStringLiteral("COM1"), &config, &timeouts);
        QVERIFY(held != INVALID_HANDLE_VALUE);
    }

    rig.portButton()->click();
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);

    QCOMPARE(rig.log(), QStringList{line});
    // Only the "ERROR:" prefix is coloured red, not the rest of the line.
    QCOMPARE(colouredRuns(rig.w(), QColor("red")), QStringList{"ERROR:"});
    VERIFY_CLOSED(rig);

    // Nothing was opened, so the next click tries to open again.
    rig.portButton()->click();
    QVERIFY(rig.log().size() >= 2);
    // In the other two rows the cause remains, so the second click logs the same error line again.
    QCOMPARE(rig.log().at(1), withDevice && holdPort ? QStringLiteral("Открыт порт: COM1.") : line);
}

void tst_Connection::silentDeviceIsPolled_data()
{
    QTest::addColumn<int>("pollsBeforeReopening");
    QTest::newRow("from the first opening") << 0;
    // The count of failed polls starts afresh with every opening.
    QTest::newRow("opened again after three failed polls") << 3;
}

void tst_Connection::silentDeviceIsPolled()
{
    QFETCH(int, pollsBeforeReopening);
    FakeBootloader::Settings settings;
    // A silent device never answers, so every identification and poll fails.
    settings.silent = true;
    Rig rig;
    QVERIFY(rig.start({1}, settings));

    rig.portButton()->click();
    // Three failed polls, a close and a reopening: if the count carried over, the fifth-poll line
    // would appear two polls early in the loop below.
    if (pollsBeforeReopening > 0) {
        for (int poll = 1; poll <= pollsBeforeReopening; ++poll)
            QVERIFY(rig.poll());
        rig.portButton()->click();
        QCOMPARE(rig.log(), (QStringList{"Открыт порт: COM1.", "Закрыт порт: COM1."}));
        clearLog(rig.w());
        // Received bytes are cleared before the reopening so both rows end with the same 11-byte
        // count.
        rig.device(1).clearReceived();
        rig.portButton()->click();
    }
    QCOMPARE(rig.log(), QStringList{"Открыт порт: COM1."});
    QCOMPARE(rig.portButton()->text(), kCloseCaption);
    QVERIFY(!rig.get("flashBox")->isEnabled());
    QVERIFY(!rig.get("eepromBox")->isEnabled());
    QVERIFY(!rig.get("runButton")->isEnabled());
    QVERIFY(rig.pollTimer());
    QVERIFY(rig.pollTimer()->isActive());
    // The poll timer ticks every 2000 ms; the test calls the slot directly instead of waiting.
    QCOMPARE(rig.pollTimer()->interval(), 2000);

    // The device is told it does not answer at every fifth failed poll.
    for (int poll = 1; poll <= 10; ++poll) {
        QVERIFY(rig.poll());
        const int noAnswerLines = rig.log().count(kNoAnswer);
        QCOMPARE(noAnswerLines, poll / 5);
    }
    // Three lines: the opening line and two no-answer lines, with no line for the other failed
    // polls.
    QCOMPARE(rig.log().size(), 3);
    QCOMPARE(colouredRuns(rig.w(), QColor("red")), (QStringList{"ERROR:", "ERROR:"}));
    QVERIFY(rig.polling());
    QCOMPARE(rig.portButton()->text(), kCloseCaption);
    // Each poll asked the device once.
    QCOMPARE(received(rig.device(1)), std::string(11, 'S'));
}

void tst_Connection::pollSucceedsAfterThreeFailures()
{
    FakeBootloader::Settings settings;
    // The fifth request, sent by the fourth poll, is the first one answered.
    settings.ignoredIdentifications = 4; // the one at opening and three polls
    Rig rig;
    QVERIFY(rig.start({1}, settings));

    rig.portButton()->click();
    QVERIFY(rig.polling());
    for (int poll = 1; poll <= 3; ++poll) {
        QVERIFY(rig.poll());
        QVERIFY(!rig.get("flashBox")->isEnabled());
        QVERIFY(rig.polling());
    }
    // The fourth poll gets the default reply, which identifies the model that enables erase and
    // not the EEPROM file button.
    QVERIFY(rig.poll());

    QCOMPARE(rig.log(), (QStringList{"Открыт порт: COM1.", "Модель устройства: KX41r-209HD"}));
    for (const char *name : kConnectedControls)
        QVERIFY2(rig.get(name)->isEnabled(), name);
    QVERIFY(rig.get("EepromErase_Button")->isEnabled());
    QVERIFY(!rig.get("EepromFile_Button")->isEnabled());
    // Polling stops once a poll identifies the device.
    QVERIFY(!rig.polling());
    QCOMPARE(rig.portButton()->text(), kCloseCaption);
}

void tst_Connection::unrecognisedReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    // The count the window reports reading; a long reply is read only up to 30 bytes.
    QTest::addColumn<int>("bytesRead");

    QTest::newRow("reply with CR LF") << QByteArray("TQB77-LM90dR\r\n") << 14;
    QTest::newRow("reply without CR") << QByteArray("TQB77-LM90dR") << 12;
    // The explicit length keeps the bytes after the zero; without it QByteArray would stop at 5
    // bytes.
    QTest::newRow("zero byte inside") << QByteArray("TQB77\0-KX41-209\r", 16) << 16;
    QTest::newRow("unknown version") << QByteArray("TQB77-LM90dR-v3\r") << 16;
    QTest::newRow("right text, two CRs") << QByteArray("TQB77-LM90dR\r\r") << 14;
    // The reply is 45 bytes, 14 for each of three words plus two spaces and CR; the window reads
    // 30 and the log shows only those.
    QTest::newRow("longer than 30 bytes") << QByteArray("TQB77-KX41-209 TQB77-KX41-209 TQB77-KX41-209\r") << 30;
}

void tst_Connection::unrecognisedReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, bytesRead);
    FakeBootloader::Settings settings;
    settings.identification = reply.toStdString();
    Rig rig;
    QVERIFY(rig.start({1}, settings));

    rig.portButton()->click();

    // One try reads the reply; the rest of a long reply is drained, and the
    // second try, which sends nothing, finds nothing.
    QStringList expected{QStringLiteral("Открыт порт: COM1."),
                         QStringLiteral("ERROR: Ожидание ответа - принято %1 байт").arg(bytesRead)};
    // The read bytes follow in the log in the layout that dumpParagraphs produces.
    expected << dumpParagraphs(reply.left(bytesRead));
    QCOMPARE(rig.log(), expected);
    QCOMPARE(colouredRuns(rig.w(), QColor("red")), QStringList{"ERROR:"});
    QVERIFY(!rig.get("flashBox")->isEnabled());
    QVERIFY(!rig.get("runButton")->isEnabled());
    // A reply that is not recognised leaves the port open and starts polling, as a silent device
    // does.
    QVERIFY(rig.polling());
    QCOMPARE(received(rig.device(1)), std::string("S"));
}

void tst_Connection::closeByPortButton_data()
{
    QTest::addColumn<bool>("silent");
    QTest::newRow("device connected") << false;
    QTest::newRow("device polled") << true;
}

void tst_Connection::closeByPortButton()
{
    QFETCH(bool, silent);
    FakeBootloader::Settings settings;
    settings.silent = silent;
    Rig rig;
    QVERIFY(rig.start({1}, settings));
    rig.portButton()->click();
    QCOMPARE(rig.polling(), silent);
    // A non-zero value lets VERIFY_CLOSED prove that closing resets the bar to 0.
    rig.get<QProgressBar>("progressBar")->setValue(40);
    const int linesBefore = rig.log().size();

    rig.portButton()->click();

    QCOMPARE(rig.log().size(), linesBefore + 1);
    QCOMPARE(rig.log().last(), QStringLiteral("Закрыт порт: COM1."));
    VERIFY_CLOSED(rig);
    // The flash-file button is also disabled once the port is closed.
    QVERIFY(!rig.get("FlashFile_Button")->isEnabled());
    QVERIFY(portIsFree(QStringLiteral("COM1")));

    // A poll for a port that is no longer open does nothing, however often:
    // it neither asks a device nor counts towards the no-answer line.
    rig.device(1).clearReceived();
    // Five ticks would reach the fifth-poll no-answer line if they were counted.
    for (int poll = 1; poll <= 5; ++poll)
        QVERIFY(rig.poll());
    QCOMPARE(rig.log().size(), linesBefore + 1);
    QVERIFY(rig.device(1).received().empty());
    QVERIFY(!rig.polling());
}

void tst_Connection::choosingAnotherPort()
{
    Rig rig;
    QVERIFY(rig.start({3, 5}));
    // The first listed port is selected after the window is built.
    QCOMPARE(rig.list()->currentText(), QStringLiteral("COM3"));

    // With no port open a choice only changes the port to open.
    rig.list()->setCurrentIndex(1);
    QVERIFY(rig.log().isEmpty());
    rig.list()->setCurrentIndex(0);
    QVERIFY(rig.log().isEmpty());

    rig.portButton()->click();
    QCOMPARE(rig.log().first(), QStringLiteral("Открыт порт: COM3."));
    QVERIFY(rig.get("runButton")->isEnabled());
    // Changing the selection while a port is open closes it and does not open the newly chosen
    // one.
    rig.list()->setCurrentIndex(1);

    QCOMPARE(rig.log(), (QStringList{"Открыт порт: COM3.", "Модель устройства: KX41r-209HD",
                                     "Закрыт порт: COM3."}));
    VERIFY_CLOSED(rig);
    QVERIFY(portIsFree(QStringLiteral("COM3")));
    // COM5 was neither asked nor held by the change of selection.
    QVERIFY(rig.device(5).received().empty());
    QVERIFY(portIsFree(QStringLiteral("COM5")));

    rig.portButton()->click();
    QCOMPARE(rig.log().at(3), QStringLiteral("Открыт порт: COM5."));
    QCOMPARE(received(rig.device(5)), std::string("S"));
}

void tst_Connection::rescanClosesOpenPort()
{
    Rig rig;
    QVERIFY(rig.start({3, 5}));
    rig.portButton()->click();
    QVERIFY(rig.get("runButton")->isEnabled());
    clearLog(rig.w());
    rig.device(3).clearReceived();

    // A rescan closes the open port before listing the ports again.
    rig.get<QPushButton>("scanButton")->click();

    QCOMPARE(rig.log(), QStringList{"Закрыт порт: COM3."});
    VERIFY_CLOSED(rig);
    QCOMPARE(rig.list()->count(), 2);
    QCOMPARE(rig.list()->itemText(0), QStringLiteral("COM3"));
    QCOMPARE(rig.list()->itemText(1), QStringLiteral("COM5"));
    // The selection stays on the port that was open.
    QCOMPARE(rig.list()->currentText(), QStringLiteral("COM3"));
    // Listed again but not reopened.
    QVERIFY(portIsFree(QStringLiteral("COM3")));
    QVERIFY(rig.device(3).received().empty());

    // A port that has gone is left out of the next scan.
    rig.device(3).stop();
    // With COM3 gone, the only remaining port is selected.
    rig.get<QPushButton>("scanButton")->click();
    QCOMPARE(rig.list()->count(), 1);
    QCOMPARE(rig.list()->currentText(), QStringLiteral("COM5"));
    // A rescan with no port open logs nothing.
    QCOMPARE(rig.log().size(), 1);
    rig.portButton()->click();
    QCOMPARE(rig.log().at(1), QStringLiteral("Открыт порт: COM5."));
}

void tst_Connection::reopenKeepsLoadedImage()
{
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QString hexPath = files.filePath(QStringLiteral("image.hex"));
    QFile hex(hexPath);
    QVERIFY(hex.open(QIODevice::WriteOnly));
    // A minimal Intel HEX image: one data record and an end-of-file record.
    hex.write(":0400000001020304F2\n:00000001FF\n");
    hex.close();

    Rig rig;
    QVERIFY(rig.start({1}));
    rig.portButton()->click();
    // Queues the path for the next file dialog, so the button click does not block on a modal
    // dialog.
    answerFileDialog(hexPath);
    rig.get<QPushButton>("FlashFile_Button")->click();
    QVERIFY(rig.get("FlashProg_Button")->isEnabled());
    QVERIFY(rig.get("FlashVerify_Button")->isEnabled());

    // Closing disables program and verify even though the image stays loaded.
    rig.portButton()->click();
    QVERIFY(!rig.get("FlashProg_Button")->isEnabled());
    QVERIFY(!rig.get("FlashVerify_Button")->isEnabled());

    // After reopening and identification they enable again, so the image survived the close.
    rig.portButton()->click();
    QCOMPARE(rig.log().last(), QStringLiteral("Модель устройства: KX41r-209HD"));
    QVERIFY(rig.get("FlashProg_Button")->isEnabled());
    QVERIFY(rig.get("FlashVerify_Button")->isEnabled());
}

void tst_Connection::closeDuringWait_data()
{
    QTest::addColumn<bool>("duringPoll");
    QTest::addColumn<QString>("closer");

    // Six rows: each of three closers, once during the identification at opening and once during a
    // poll.
    for (const char *closer : {"port button", "another port in the list", "rescan"}) {
        QTest::addRow("identification at opening, %s", closer) << false << QString::fromLatin1(closer);
        QTest::addRow("poll, %s", closer) << true << QString::fromLatin1(closer);
    }
}

// A close handled while the device is asked to identify itself ends the
// connection at once; the waiting identification must not go on with the
// port, and no polling may start for it.
void tst_Connection::closeDuringWait()
{
    QFETCH(bool, duringPoll);
    QFETCH(QString, closer);
    FakeBootloader::Settings settings;
    // Unanswered until the close; the next opening is answered.
    settings.ignoredIdentifications = duringPoll ? 2 : 1;
    Rig rig;
    // COM2 gives the list a second entry at index 1 for the list closer; it must never receive a
    // byte.
    QVERIFY(rig.start({1, 2}, settings));

    if (duringPoll) {
        rig.portButton()->click();
        QVERIFY(rig.polling());
    }

    bool closedInWait = false;
    // Fires 100 ms after the click or poll below has started waiting for an ignored reply, so the
    // close runs inside that wait.
    QTimer::singleShot(100, rig.w(), [&]() {
        closedInWait = true;
        if (closer == QLatin1String("port button"))
            rig.portButton()->click();
        else if (closer == QLatin1String("rescan"))
            rig.get<QPushButton>("scanButton")->click();
        else
            rig.list()->setCurrentIndex(1);
    });
    // This blocks until its wait ends; closedInWait shows the close ran before it returned.
    if (duringPoll)
        QVERIFY(rig.poll());
    else
        rig.portButton()->click();

    QVERIFY(closedInWait);
    QCOMPARE(rig.log(), (QStringList{"Открыт порт: COM1.", "Закрыт порт: COM1."}));
    VERIFY_CLOSED(rig);
    QVERIFY(portIsFree(QStringLiteral("COM1")));

    // Nothing more happens later: no poll, no further byte to the device.
    QTest::qWait(300);
    QVERIFY(!rig.polling());
    QCOMPARE(rig.log().size(), 2);
    // Poll rows sent one request at opening and one for the poll; neither sends anything after the
    // close.
    QCOMPARE(received(rig.device(1)), std::string(duringPoll ? "SS" : "S"));
    QVERIFY(rig.device(2).received().empty());

    // A rescan inside the wait lists both ports again.
    if (closer == QLatin1String("rescan"))
        QCOMPARE(rig.list()->count(), 2);
    // The window is usable again: COM1 opens and is identified.
    rig.list()->setCurrentIndex(0);
    rig.portButton()->click();
    QCOMPARE(rig.log().mid(2), (QStringList{"Открыт порт: COM1.", "Модель устройства: KX41r-209HD"}));
    QVERIFY(rig.get("runButton")->isEnabled());
}

void tst_Connection::closeDuringErase()
{
    Rig rig;
    QVERIFY(rig.start({1}));
    rig.portButton()->click();
    QVERIFY(rig.get("EepromErase_Button")->isEnabled());

    // The slow settings apply only after identification, so the connection opened at normal speed.
    rig.device(1).setSettings(lateAcknowledgement());
    rig.device(1).clearReceived();
    clearLog(rig.w());

    bool closedInWait = false;
    QTimer::singleShot(100, rig.w(), [&]() {
        // At the moment of the close only the erase start line is logged, which proves the click
        // landed inside the erase's wait.
        closedInWait = rig.log().size() == 1;
        rig.portButton()->click();
    });
    rig.get<QPushButton>("EepromErase_Button")->click();

    QVERIFY(closedInWait);
    // The erase's wait still ends after the close and logs the no-answer line last.
    QCOMPARE(rig.log(), (QStringList{"Очистка EEPROM памяти... ", "Закрыт порт: COM1.", kNoAnswer}));
    VERIFY_CLOSED(rig);
    // Only the two bytes the erase sent before the close reached the device.
    QCOMPARE(received(rig.device(1)), std::string("Be"));
}

void tst_Connection::secondExchangeIgnoredDuringWait()
{
    Rig rig;
    QVERIFY(rig.start({1}));
    rig.portButton()->click();
    QVERIFY(rig.get("runButton")->isEnabled());

    rig.device(1).setSettings(lateAcknowledgement());
    rig.device(1).clearReceived();
    clearLog(rig.w());
    // A file dialog, if one opened, would be cancelled and logged.
    answerFileDialog(QString(), 3000);

    bool clickedInWait = false;
    // Run, file, erase and a poll tick are all tried inside the erase's wait; none may start an
    // exchange of its own.
    QTimer::singleShot(100, rig.w(), [&]() {
        clickedInWait = rig.log().size() == 1;
        rig.get<QPushButton>("runButton")->click();
        rig.get<QPushButton>("FlashFile_Button")->click();
        rig.get<QPushButton>("EepromErase_Button")->click();
        rig.poll();
    });
    rig.get<QPushButton>("EepromErase_Button")->click();

    QVERIFY(clickedInWait);
    // Only the erase's own two lines are logged: no run line, no cancelled-dialog line, no second
    // erase.
    QCOMPARE(rig.log(), (QStringList{"Очистка EEPROM памяти... ", "Очистка EEPROM памяти завершена."}));
    QCOMPARE(rig.get<QProgressBar>("progressBar")->value(), 100);
    // The device got only the single erase's bytes, nothing from the run command or the poll.
    QCOMPARE(received(rig.device(1)), std::string("Be"));
    QVERIFY(!rig.device(1).applicationStarted());
    QCOMPARE(rig.portButton()->text(), kCloseCaption);
    // A further wait still adds no line, so nothing was queued to run after the erase.
    QTest::qWait(100);
    QCOMPARE(rig.log().size(), 2);

    // Nothing was left half-started: the run command works now.
    rig.device(1).setSettings({});
    rig.get<QPushButton>("runButton")->click();
    // Running the application also closes the port.
    QCOMPARE(rig.log().mid(2), (QStringList{"Выход из режима программирования.", "Закрыт порт: COM1."}));
    QVERIFY(rig.device(1).applicationStarted());
}

void tst_Connection::pollTickSkippedDuringPoll()
{
    FakeBootloader::Settings settings;
    settings.silent = true;
    Rig rig;
    QVERIFY(rig.start({1}, settings));
    rig.portButton()->click();
    QVERIFY(rig.polling());

    // Each poll meets a second tick while it waits; the tick is skipped, so
    // it neither asks the device nor counts as a failed poll.
    for (int poll = 1; poll <= 5; ++poll) {
        // Reset on each pass so every poll must meet its own nested tick.
        bool tickedInWait = false;
        QTimer::singleShot(100, rig.w(), [&]() {
            tickedInWait = true;
            rig.poll();
        });
        QVERIFY(rig.poll());
        QVERIFY(tickedInWait);
        // Skipped ticks would otherwise bring the no-answer line at the third poll instead of the
        // fifth.
        QCOMPARE(rig.log().count(kNoAnswer), poll / 5);
    }
    // One request at opening and one per outer poll; the five nested ticks sent nothing.
    QCOMPARE(received(rig.device(1)), std::string(6, 'S'));
}

// QTEST_MAIN builds the application object the widgets need and runs the slots; the moc include is
// required because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(tst_Connection)
#include "tst_connection.moc"
