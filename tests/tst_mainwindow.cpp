/*
 * Widget-level tests of MainWindow, covering its captions, object tree, layouts, enabled states,
 * signal connections and the port scan that fills comportBox while the window is constructed. Most
 * tests create a ComDir first and start FakeBootloader devices in it under COM numbers, and only
 * then build the window, because the port list is read right after construction. Helpers in the
 * anonymous namespace read captions, enabled states and the port list by object name, find the
 * poll timer, count signal receivers and capture Qt messages. Port tests drive the window through
 * portButton clicks and read the results back through logLines, the combo box and portIsFree.
 */
#include <QAbstractButton>
#include <QAccessible>
#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cstring>

#include <termios.h>
#include <unistd.h>

#include "comport.h"
#include "fakebootloader.h"
#include "mainwindow.h"
#include "testsupport.h"

namespace {

// Pairs an object name with its expected caption, held as UTF-8 text.
struct Caption {
    const char *objectName;
    const char *text;
};

// Every caption of the form, as a freshly built window shows it.
const Caption kCaptions[] = {
    {"MainWindow", "Quorvel"},
    {"groupComPortBox", "Порт"},
    {"portButton", "Открыть"},
    {"scanButton", "Сканировать"},
    {"flashBox", "FLASH"},
    {"FlashFile_Button", "Файл"},
    {"FlashProg_Button", "Записать"},
    {"FlashVerify_Button", "Проверить"},
    {"eepromBox", "EEPROM"},
    {"EepromFile_Button", "Файл"},
    {"EepromProg_Button", "Записать"},
    {"EepromVerify_Button", "Проверить"},
    {"EepromErase_Button", "Стереть"},
    {"runButton", "Запустить"},
};

// The widgets whose enabled state the window manages.
const char *const kControls[] = {
    "comportBox", "portButton", "scanButton", "flashBox", "FlashFile_Button",
    "FlashProg_Button", "FlashVerify_Button", "eepromBox", "EepromFile_Button",
    "EepromProg_Button", "EepromVerify_Button", "EepromErase_Button", "runButton",
    "textBrowser", "progressBar",
};

// The slots connected by name, with the signal of the widget that reaches each.
const std::pair<const char *, const char *> kNamedConnections[] = {
    {"scanButton", SIGNAL(clicked())},
    {"portButton", SIGNAL(clicked())},
    {"comportBox", SIGNAL(currentIndexChanged(QString))},
    {"runButton", SIGNAL(clicked())},
    {"FlashFile_Button", SIGNAL(clicked())},
    {"FlashProg_Button", SIGNAL(clicked())},
    {"FlashVerify_Button", SIGNAL(clicked())},
    {"EepromFile_Button", SIGNAL(clicked())},
    {"EepromProg_Button", SIGNAL(clicked())},
    {"EepromVerify_Button", SIGNAL(clicked())},
    {"EepromErase_Button", SIGNAL(clicked())},
};

// Reads what the user sees for a name: the window title for MainWindow, the title for a group box,
// and otherwise the button text; every other name in kCaptions is a button.
QString captionOf(QWidget *window, const char *objectName)
{
    if (qstrcmp(objectName, "MainWindow") == 0)
        return window->windowTitle();
    QWidget *target = widget<QWidget>(window, objectName);
    if (auto *box = qobject_cast<QGroupBox *>(target))
        return box->title();
    return qobject_cast<QAbstractButton *>(target)->text();
}

// Counterpart of captionOf with the same three cases, used to overwrite captions before a change
// event is sent.
void setCaption(QWidget *window, const char *objectName, const QString &text)
{
    if (qstrcmp(objectName, "MainWindow") == 0) {
        window->setWindowTitle(text);
        return;
    }
    QWidget *target = widget<QWidget>(window, objectName);
    if (auto *box = qobject_cast<QGroupBox *>(target))
        box->setTitle(text);
    else
        qobject_cast<QAbstractButton *>(target)->setText(text);
}

// Snapshot keyed by name over kControls, so two snapshots compare equal only when every control
// kept its enabled state.
std::map<QString, bool> enabledStates(QWidget *window)
{
    std::map<QString, bool> states;
    for (const char *name : kControls)
        states[QString::fromLatin1(name)] = widget<QWidget>(window, name)->isEnabled();
    return states;
}

// Item texts in the combo box's own order, so comparisons also check the order of the scan's
// results.
QStringList portList(QWidget *window)
{
    auto *box = widget<QComboBox>(window, "comportBox");
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// The poll timer is the window's only timer of its own.
QTimer *pollTimerOf(QWidget *window)
{
    // Direct children only, so timers owned by child widgets are not counted.
    const auto timers = window->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    // Returns nullptr unless there is exactly one, so a QVERIFY on the result also checks that no
    // second timer exists.
    return timers.size() == 1 ? timers.first() : nullptr;
}

// QObject::receivers is protected; a pointer to it, taken through a class
// derived from QObject, may be applied to any object.
struct ReceiverCount : QObject {
    static int of(const QObject *sender, const char *signal)
    {
        // The signal is passed in SIGNAL() form; a result of 2 would show the same signal
        // connected twice.
        return (sender->*(&ReceiverCount::receivers))(signal);
    }
};

// Records what Qt reports while it is installed.
class MessageRecorder
{
public:
    // Installs record as Qt's handler and keeps the handler it replaces; the statics let the plain
    // function reach this object, so only one recorder can be live at a time.
    MessageRecorder()
    {
        current = this;
        previous = qInstallMessageHandler(record);
    }
    // Restores the previous handler, so messages after this scope go where they went before.
    ~MessageRecorder()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QStringList messages;

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Collects the text and still forwards it, so test output keeps every message.
        if (current)
            current->messages << message;
        if (previous)
            previous(type, context, message);
    }
    static MessageRecorder *current;
    static QtMessageHandler previous;
};

// Both start empty; the constructor fills them.
MessageRecorder *MessageRecorder::current = nullptr;
QtMessageHandler MessageRecorder::previous = nullptr;

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void freshWindow();
    void captions_data();
    void captions();
    void formStructure_data();
    void formStructure();
    void layoutSettings();
    void slotsConnectedOnceByName();
    void spacerTakesExtraHeight();
    void enablingGroupAlone_data();
    void enablingGroupAlone();
    void startupScan_data();
    void startupScan();
    void scanListsOnlyTerminals();
    void languageChangeResetsCaptionsOnly();
    void destroyingWindow_data();
    void destroyingWindow();
};

void tst_MainWindow::freshWindow()
{
    ComDir dir;
    MainWindow window;

    // Size and title are the form's values before the window is shown.
    QCOMPARE(window.size(), QSize(600, 473));
    QCOMPARE(window.windowTitle(), QStringLiteral("Quorvel"));
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));

    QVERIFY(widget<QWidget>(&window, "groupComPortBox")->isEnabled());
    QVERIFY(widget<QWidget>(&window, "comportBox")->isEnabled());
    QVERIFY(widget<QWidget>(&window, "portButton")->isEnabled());
    QVERIFY(widget<QWidget>(&window, "scanButton")->isEnabled());
    QVERIFY(widget<QWidget>(&window, "textBrowser")->isEnabled());
    QVERIFY(widget<QWidget>(&window, "progressBar")->isEnabled());

    // Both memory groups are greyed out, their file buttons with them.
    for (const char *name : {"flashBox", "FlashFile_Button", "FlashProg_Button", "FlashVerify_Button",
                             "eepromBox", "EepromFile_Button", "EepromProg_Button",
                             "EepromVerify_Button", "EepromErase_Button", "runButton"})
        QVERIFY2(!widget<QWidget>(&window, name)->isEnabled(), name);

    // A window built over an empty ComDir logs nothing, not even a scan result.
    QVERIFY(logLines(&window).isEmpty());
    QCOMPARE(widget<QTextBrowser>(&window, "textBrowser")->toPlainText(), QString());
    auto *progress = widget<QProgressBar>(&window, "progressBar");
    QCOMPARE(progress->value(), 0);
    QCOMPARE(progress->minimum(), 0);
    QCOMPARE(progress->maximum(), 100);
    // The bar's text is the percentage of 0 within 0..100.
    QCOMPARE(progress->text(), QStringLiteral("0%"));

    QVERIFY(portList(&window).isEmpty());
    // The poll timer exists from construction but is not running.
    QTimer *timer = pollTimerOf(&window);
    QVERIFY(timer);
    QVERIFY(!timer->isActive());

    QCOMPARE(window.centralWidget(), widget<QWidget>(&window, "centralWidget"));
    QCOMPARE(window.menuBar(), widget<QMenuBar>(&window, "menuBar"));
    // The menu bar is present but holds no actions.
    QVERIFY(window.menuBar()->actions().isEmpty());
    QCOMPARE(window.statusBar(), widget<QStatusBar>(&window, "statusBar"));
    QCOMPARE(window.statusBar()->currentMessage(), QString());
}

void tst_MainWindow::captions_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("caption");
    for (const Caption &caption : kCaptions)
        QTest::newRow(caption.objectName)
            << QString::fromLatin1(caption.objectName) << QString::fromUtf8(caption.text);
}

void tst_MainWindow::captions()
{
    QFETCH(QString, objectName);
    QFETCH(QString, caption);
    ComDir dir;
    MainWindow window;
    // Object names are ASCII, hence toLatin1; captions are decoded from UTF-8 because they hold
    // Cyrillic text.
    QCOMPARE(captionOf(&window, objectName.toLatin1().constData()), caption);

    // Assistive technologies see each control as what it is, named by its
    // own caption, not by the group that holds it.
    QObject *target = objectName == QLatin1String("MainWindow")
        ? static_cast<QObject *>(&window)
        : widget<QWidget>(&window, objectName.toLatin1().constData());
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(target);
    QVERIFY(accessible);
    // The expected role follows from the class: push buttons are buttons, group boxes are
    // groupings, and the window, the only other caption owner, is a window.
    const QAccessible::Role role = qobject_cast<QPushButton *>(target) ? QAccessible::Button
        : qobject_cast<QGroupBox *>(target)                            ? QAccessible::Grouping
                                                                       : QAccessible::Window;
    QCOMPARE(accessible->role(), role);
    QCOMPARE(accessible->text(QAccessible::Name), caption);
}

void tst_MainWindow::formStructure_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    // The layout that holds the object and its place there; empty for none.
    QTest::addColumn<QString>("layoutName");
    QTest::addColumn<int>("place");

    // Objects that sit in no box layout get -1 and an empty layout name; place 1 of
    // verticalLayout_4 is the spacer, so no row names it.
    auto row = [](const char *name, const char *cls, const char *parent, const char *layout, int place) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(cls)
                            << QString::fromLatin1(parent) << QString::fromLatin1(layout) << place;
    };
    row("centralWidget", "QWidget", "MainWindow", "", -1);
    row("horizontalLayout", "QHBoxLayout", "centralWidget", "", -1);
    // Nested layouts are children of their outer layout, while the widgets they place stay
    // children of centralWidget or of their group box.
    row("verticalLayout_4", "QVBoxLayout", "horizontalLayout", "horizontalLayout", 0);
    row("groupComPortBox", "QGroupBox", "centralWidget", "verticalLayout_4", 0);
    row("verticalLayout_3", "QVBoxLayout", "groupComPortBox", "", -1);
    row("comportBox", "QComboBox", "groupComPortBox", "verticalLayout_3", 0);
    row("portButton", "QPushButton", "groupComPortBox", "verticalLayout_3", 1);
    row("scanButton", "QPushButton", "groupComPortBox", "verticalLayout_3", 2);
    row("flashBox", "QGroupBox", "centralWidget", "verticalLayout_4", 2);
    row("verticalLayout", "QVBoxLayout", "flashBox", "", -1);
    row("FlashFile_Button", "QPushButton", "flashBox", "verticalLayout", 0);
    row("FlashProg_Button", "QPushButton", "flashBox", "verticalLayout", 1);
    row("FlashVerify_Button", "QPushButton", "flashBox", "verticalLayout", 2);
    row("eepromBox", "QGroupBox", "centralWidget", "verticalLayout_4", 3);
    row("verticalLayout_2", "QVBoxLayout", "eepromBox", "", -1);
    row("EepromFile_Button", "QPushButton", "eepromBox", "verticalLayout_2", 0);
    row("EepromProg_Button", "QPushButton", "eepromBox", "verticalLayout_2", 1);
    row("EepromVerify_Button", "QPushButton", "eepromBox", "verticalLayout_2", 2);
    row("EepromErase_Button", "QPushButton", "eepromBox", "verticalLayout_2", 3);
    row("runButton", "QPushButton", "centralWidget", "verticalLayout_4", 4);
    row("verticalLayout_5", "QVBoxLayout", "horizontalLayout", "horizontalLayout", 1);
    row("textBrowser", "QTextBrowser", "centralWidget", "verticalLayout_5", 0);
    row("progressBar", "QProgressBar", "centralWidget", "verticalLayout_5", 1);
    row("menuBar", "QMenuBar", "MainWindow", "", -1);
    row("statusBar", "QStatusBar", "MainWindow", "", -1);
}

void tst_MainWindow::formStructure()
{
    QFETCH(QString, objectName);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QString, layoutName);
    QFETCH(int, place);
    ComDir dir;
    MainWindow window;

    QObject *object = window.findChild<QObject *>(objectName);
    QVERIFY(object);
    // The class name is compared exactly, so a subclass in place of the form's class fails.
    QCOMPARE(QString::fromLatin1(object->metaObject()->className()), className);
    QVERIFY(object->parent());
    QCOMPARE(object->parent()->objectName(), parentName);

    // Rows with no layout are done once class and parent match.
    if (layoutName.isEmpty())
        return;
    auto *layout = window.findChild<QBoxLayout *>(layoutName);
    QVERIFY(layout);
    QVERIFY(place < layout->count());
    QLayoutItem *item = layout->itemAt(place);
    // Widgets are matched against the item's widget and layouts against its layout; the cast lets
    // QCOMPARE see two QObject pointers.
    if (auto *child = qobject_cast<QWidget *>(object))
        QCOMPARE(item->widget(), child);
    else
        QCOMPARE(static_cast<QObject *>(item->layout()), object);
}

void tst_MainWindow::layoutSettings()
{
    ComDir dir;
    MainWindow window;

    for (const char *name : {"horizontalLayout", "verticalLayout_4", "verticalLayout_3", "verticalLayout",
                             "verticalLayout_2", "verticalLayout_5"})
        QCOMPARE(widget<QBoxLayout>(&window, name)->spacing(), 6);
    // Only layouts placed directly on a widget are checked for 11-pixel margins; the two nested
    // column layouts are left out.
    for (const char *name : {"horizontalLayout", "verticalLayout_3", "verticalLayout", "verticalLayout_2"})
        QCOMPARE(widget<QBoxLayout>(&window, name)->contentsMargins(), QMargins(11, 11, 11, 11));

    // The left column: port group, spacer, the two memory groups, run button.
    auto *column = widget<QBoxLayout>(&window, "verticalLayout_4");
    QCOMPARE(column->count(), 5);
    // Item 1 of the left column must be a spacer, not a widget.
    QSpacerItem *spacer = column->itemAt(1)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(20, 17));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    // Expanding vertically is what lets the spacer, rather than the groups, take any added height.
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(widget<QBoxLayout>(&window, "horizontalLayout")->count(), 2);
    QCOMPARE(widget<QBoxLayout>(&window, "verticalLayout_5")->count(), 2);
}

void tst_MainWindow::slotsConnectedOnceByName()
{
    ComDir dir;
    // Built before the window, so warnings printed while the window connects its slots are
    // captured.
    MessageRecorder recorder;
    MainWindow window;

    // connectSlotsByName warns about slot names it cannot match; no such message may appear.
    for (const QString &message : recorder.messages)
        QVERIFY2(!message.contains(QLatin1String("connectSlotsByName")), qPrintable(message));
    for (const auto &connection : kNamedConnections) {
        QWidget *sender = widget<QWidget>(&window, connection.first);
        // Exactly one receiver per signal: an automatic by-name connection plus a manual connect
        // of the same slot would give 2.
        QVERIFY2(ReceiverCount::of(sender, connection.second) == 1, connection.first);
    }
    QTimer *timer = pollTimerOf(&window);
    QVERIFY(timer);
    QCOMPARE(ReceiverCount::of(timer, SIGNAL(timeout())), 1);
}

void tst_MainWindow::spacerTakesExtraHeight()
{
    ComDir dir;
    MainWindow window;
    window.show();
    // Geometry means something only once the window is exposed and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QWidget *central = widget<QWidget>(&window, "centralWidget");
    const char *const column[] = {"groupComPortBox", "flashBox", "eepromBox", "runButton"};
    std::map<QString, QRect> before;
    for (const char *name : column)
        before[QLatin1String(name)] = widget<QWidget>(&window, name)->geometry();
    const QRect progressBefore = widget<QWidget>(&window, "progressBar")->geometry();
    const int centralBefore = central->height();

    // The window may have been shown larger than it was built, when its
    // contents need more than 473 pixels with this platform's fonts.
    const int extra = 400;
    window.resize(window.width(), window.height() + extra);
    // The layout is applied after the resize is processed, so the test waits up to 5000 ms for the
    // central widget to grow by exactly 400.
    QVERIFY(waitUntil([&] { return central->height() == centralBefore + extra; }, 5000));

    QRect port = widget<QWidget>(&window, "groupComPortBox")->geometry();
    // The port group sits above the spacer and keeps both its place and its size.
    QCOMPARE(port, before[QStringLiteral("groupComPortBox")]);
    // Everything below the spacer moves down by the full 400 pixels with its size unchanged, so
    // the spacer took all the extra height. In the run-button check after the loop, bottom() is
    // inclusive, so the last row is height - 1, less the 11-pixel margin.
    for (const char *name : {"flashBox", "eepromBox", "runButton"}) {
        const QRect now = widget<QWidget>(&window, name)->geometry();
        QCOMPARE(now, before[QLatin1String(name)].translated(0, extra));
    }
    // The run button ends the column at the bottom margin.
    QCOMPARE(widget<QWidget>(&window, "runButton")->geometry().bottom(), central->height() - 1 - 11);
    // The progress bar keeps its size and moves down too, so the right column's extra height goes
    // above it.
    QCOMPARE(widget<QWidget>(&window, "progressBar")->geometry(), progressBefore.translated(0, extra));
    // The log stays to the right of the left column.
    QVERIFY(widget<QWidget>(&window, "textBrowser")->x() > port.right());
}

void tst_MainWindow::enablingGroupAlone_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("fileButton");
    QTest::addColumn<QStringList>("stillDisabled");
    QTest::newRow("flash group") << "flashBox" << "FlashFile_Button"
                                 << QStringList{"FlashProg_Button", "FlashVerify_Button"};
    QTest::newRow("EEPROM group")
        << "eepromBox" << "EepromFile_Button"
        << QStringList{"EepromProg_Button", "EepromVerify_Button", "EepromErase_Button"};
}

void tst_MainWindow::enablingGroupAlone()
{
    QFETCH(QString, group);
    QFETCH(QString, fileButton);
    QFETCH(QStringList, stillDisabled);
    ComDir dir;
    MainWindow window;

    // Only the group is enabled: a child disabled solely through its group becomes enabled again,
    // while one disabled on its own stays disabled.
    widget<QWidget>(&window, group.toLatin1().constData())->setEnabled(true);
    QVERIFY(widget<QWidget>(&window, fileButton.toLatin1().constData())->isEnabled());
    for (const QString &name : stillDisabled)
        QVERIFY2(!widget<QWidget>(&window, name.toLatin1().constData())->isEnabled(), qPrintable(name));
}

void tst_MainWindow::startupScan_data()
{
    QTest::addColumn<QVector<int>>("ports");
    // A port that another program holds while the window starts (0: none).
    QTest::addColumn<int>("heldPort");
    QTest::addColumn<QStringList>("listed");

    QTest::newRow("no port") << QVector<int>{} << 0 << QStringList{};
    // Devices are started as 5 then 3 but are listed in ascending order.
    QTest::newRow("COM3 and COM5") << QVector<int>{5, 3} << 0 << QStringList{"COM3", "COM5"};
    // COM25 has a running device yet is absent from the list, since the scan stops below it.
    QTest::newRow("two-digit numbers, 25 not probed")
        << QVector<int>{25, 24, 10} << 0 << QStringList{"COM10", "COM24"};
    // A port the test holds open during the scan is left out of the list.
    QTest::newRow("port held elsewhere") << QVector<int>{3, 5} << 3 << QStringList{"COM5"};
}

void tst_MainWindow::startupScan()
{
    QFETCH(QVector<int>, ports);
    QFETCH(int, heldPort);
    QFETCH(QStringList, listed);

    ComDir dir;
    std::vector<std::unique_ptr<FakeBootloader>> devices;
    for (int number : ports) {
        devices.push_back(std::make_unique<FakeBootloader>());
        // Each device is started under its COM number in the directory the window scans.
        QVERIFY(devices.back()->start(dir.path(), number));
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    COMMCONFIG config;
    COMMTIMEOUTS timeouts;
    if (heldPort) {
        held = openComPort(QStringLiteral("COM%1").arg(heldPort), &config, &timeouts);
        QVERIFY(held != INVALID_HANDLE_VALUE);
    }

    MainWindow window;
    // The handle is closed only after construction, so the port is held during the scan alone.
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);

    QCOMPARE(portList(&window), listed);
    auto *box = widget<QComboBox>(&window, "comportBox");
    // The first item is selected when there is one; an empty box reports -1.
    QCOMPARE(box->currentIndex(), listed.isEmpty() ? -1 : 0);
    QVERIFY(logLines(&window).isEmpty());
    QVERIFY(!pollTimerOf(&window)->isActive());
    // The button still offers to open, since the scan left no port open.
    QCOMPARE(widget<QPushButton>(&window, "portButton")->text(), QStringLiteral("Открыть"));
    // A scan only opens and closes: no device is spoken to.
    for (const auto &device : devices)
        QVERIFY(device->received().empty());
    // Nor is any port left open.
    for (const QString &name : listed)
        QVERIFY(portIsFree(name));

    // The port button opens the port the list shows.
    widget<QPushButton>(&window, "portButton")->click();
    // The first line after the click is the error text for an empty list, or the open message
    // naming the first listed port.
    const QStringList lines = logLines(&window);
    QVERIFY(!lines.isEmpty());
    if (listed.isEmpty())
        QCOMPARE(lines.first(), QStringLiteral("ERROR: ошибка при открытии порта !"));
    else
        QCOMPARE(lines.first(), QStringLiteral("Открыт порт: %1.").arg(listed.first()));
}

void tst_MainWindow::scanListsOnlyTerminals()
{
    ComDir dir;
    // COM1 through COM6 are each something other than a terminal, one kind per number.
    const NonTerminal others[] = {NonTerminal::RegularFile, NonTerminal::NullDevice, NonTerminal::Fifo,
                                  NonTerminal::DanglingLink, NonTerminal::Directory, NonTerminal::ZeroDevice};
    int number = 1;
    for (NonTerminal kind : others)
        QVERIFY(placeNonTerminal(dir, number++, kind));
    // COM1 is the regular file; its bytes are kept to show later that neither the scan nor the
    // open attempt wrote to it.
    const QString regularFile = QString::fromStdString(dir.path()) + QStringLiteral("/COM1");
    QFile file(regularFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray fileBytes = file.readAll();
    file.close();
    QVERIFY(!fileBytes.isEmpty());

    FakeBootloader device;
    QVERIFY(device.start(dir.path(), 7));
    // A terminal that another program keeps in exclusive mode.
    FakeBootloader held;
    QVERIFY(held.start(dir.path(), 8));
    // COM8 is a terminal that another process holds in exclusive mode.
    HoldingProcess other(held.slavePath(), HoldingProcess::ExclusiveMode);
    QVERIFY(other.gotHold());
    // Terminal aliases, which are no ports; a build that scanned them would
    // leave them at the link's settings, so they are put back.
    TerminalAliasesKept kept;
    // COM9 to COM11 are symbolic links to terminal aliases.
    for (const auto &alias : {std::make_pair(9, "/dev/tty"), std::make_pair(10, "/dev/console"),
                              std::make_pair(11, "/dev/ptmx")})
        QVERIFY(symlink(alias.second, (dir.path() + "/COM" + std::to_string(alias.first)).c_str()) == 0);
    // Ports that another program marks only with a lock file: one under its
    // COM name, one under its device's path below /dev, as minicom names it.
    FakeBootloader locked;
    QVERIFY(locked.start(dir.path(), 12));
    FakeBootloader lockedByPath;
    QVERIFY(lockedByPath.start(dir.path(), 13));
    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    // Kept in a string so the pointer given to the seam stays valid while the window scans.
    const std::string lockDir = locks.path().toStdString();
    LiveProcesses lockHolder;
    QVERIFY(lockHolder.pid() > 0);
    // Lock files named LCK.. plus the COM name, or plus the device's lock name, hold the pid of a
    // process kept alive, so each lock names a running holder.
    for (const QString &name : {QStringLiteral("COM12"), deviceLockName(lockedByPath.slavePath())})
        QVERIFY(writeFile(locks.filePath(QStringLiteral("LCK..") + name), hdbLock(lockHolder.pid())));
    // A terminal in use: a child session's controlling terminal, as a shell
    // in a terminal window has it. And one that another process only keeps
    // open, as a simulator keeps its side: that one is a port.
    FakeBootloader inUse;
    QVERIFY(inUse.start(dir.path(), 14));
    HoldingProcess session(inUse.slavePath(), HoldingProcess::ControllingTerminal);
    QVERIFY(session.gotHold());
    struct termios inUseBefore;
    // The controlling terminal's settings are saved to prove afterwards that the scan changed none
    // of them.
    QVERIFY(terminalSettings(inUse.slavePath(), &inUseBefore));
    FakeBootloader keptOpen;
    QVERIFY(keptOpen.start(dir.path(), 15));
    HoldingProcess simulator(keptOpen.slavePath(), HoldingProcess::OpenOnly);
    QVERIFY(simulator.gotHold());
    InstalledSeam seam;
    // The scan looks for lock files in the temporary directory.
    seam.lockDirectory = lockDir.c_str();
    seam.processDirectory = nullptr; // the machine's own processes
    // A clock that stands still but for an hour across every look: however
    // slow the machine, or the look, the scan is one run of opens.
    LookClock clock(seam, std::chrono::hours(1));

    MainWindow window;
    // Of COM1 to COM15, only the free terminal COM7 and COM15, which another process merely keeps
    // open, are listed.
    QCOMPARE(portList(&window), (QStringList{"COM7", "COM15"}));
    QVERIFY(logLines(&window).isEmpty());
    // The scan opened three files: the free ports and the one in exclusive
    // mode, which only the open itself can tell.
    QCOMPARE(seam.openCalls.load(), 3);
    // One look at the processes served the whole scan.
    QCOMPARE(seam.processLooks.load(), 1);
    struct termios inUseAfter;
    QVERIFY(terminalSettings(inUse.slavePath(), &inUseAfter));
    // Byte-for-byte equality of the termios structures shows the scan did not reconfigure the
    // terminal in use.
    QVERIFY2(std::memcmp(&inUseAfter, &inUseBefore, sizeof inUseBefore) == 0, "the terminal in use was set up");
    QVERIFY(inUse.received().empty());

    // An open attempt on the file's name fails as well; the file stays as it was.
    QVERIFY(!portIsFree(QStringLiteral("COM1")));
    // Reopened to compare with the bytes read before the window was built.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), fileBytes);
    other.release();
    // The held terminal is still in exclusive mode when released, so the scan's open attempt did
    // not clear it.
    QVERIFY(other.exclusiveAtRelease());
}

void tst_MainWindow::languageChangeResetsCaptionsOnly()
{
    ComDir dir;
    FakeBootloader device;
    QVERIFY(device.start(dir.path(), 1));
    MainWindow window;
    auto *portButton = widget<QPushButton>(&window, "portButton");
    // Opening COM1 turns the button's caption to its close text and logs two lines.
    portButton->click();
    QCOMPARE(portButton->text(), QStringLiteral("Закрыть"));
    // A non-default value that shows whether the language change leaves the bar alone.
    widget<QProgressBar>(&window, "progressBar")->setValue(40);

    const auto states = enabledStates(&window);
    const QStringList lines = logLines(&window);
    QCOMPARE(lines.size(), 2);

    // Another kind of change event sets no caption.
    for (const Caption &caption : kCaptions)
        if (qstrcmp(caption.objectName, "portButton") != 0)
            setCaption(&window, caption.objectName, QStringLiteral("-"));
    // Every caption but the port button's is overwritten first; the port button keeps its close
    // text, so a reset of it by either event would show.
    QEvent styleChange(QEvent::StyleChange);
    QCoreApplication::sendEvent(&window, &styleChange);
    QCOMPARE(captionOf(&window, "runButton"), QStringLiteral("-"));
    QCOMPARE(portButton->text(), QStringLiteral("Закрыть"));

    QEvent languageChange(QEvent::LanguageChange);
    // LanguageChange sets every caption back to its built value, including the port button's open
    // text while the port stays open.
    QCoreApplication::sendEvent(&window, &languageChange);

    for (const Caption &caption : kCaptions)
        QCOMPARE(captionOf(&window, caption.objectName), QString::fromUtf8(caption.text));
    QCOMPARE(portButton->text(), QStringLiteral("Открыть"));
    // Only captions change: enabled states, log, progress and port list are as before.
    QVERIFY(enabledStates(&window) == states);
    QCOMPARE(logLines(&window), lines);
    QCOMPARE(widget<QProgressBar>(&window, "progressBar")->value(), 40);
    QCOMPARE(portList(&window), QStringList{"COM1"});

    // The port is still open: the button, whatever its caption, closes it.
    QVERIFY(!portIsFree(QStringLiteral("COM1")));
    // The click acts on the open port whatever the caption says, closes it and logs the close
    // line.
    portButton->click();
    QCOMPARE(logLines(&window).last(), QStringLiteral("Закрыт порт: COM1."));
    QVERIFY(portIsFree(QStringLiteral("COM1")));
}

void tst_MainWindow::destroyingWindow_data()
{
    QTest::addColumn<bool>("openFirst");
    QTest::addColumn<QString>("lastEntry");
    QTest::newRow("port open") << true << QStringLiteral("Закрыт порт: COM1.");
    QTest::newRow("no port open") << false << QString();
}

void tst_MainWindow::destroyingWindow()
{
    QFETCH(bool, openFirst);
    QFETCH(QString, lastEntry);
    ComDir dir;
    FakeBootloader device;
    QVERIFY(device.start(dir.path(), 1));

    // Built on the heap so it can be deleted while the watcher and counters below are still alive.
    auto *window = new MainWindow;
    if (openFirst) {
        widget<QPushButton>(window, "portButton")->click();
        QCOMPARE(logLines(window).size(), 2);
        QVERIFY(!portIsFree(QStringLiteral("COM1")));
    }

    // The log goes with the window: what it shows is taken as it changes.
    auto *log = widget<QTextBrowser>(window, "textBrowser");
    QString shownLast;
    int changes = 0;
    QObject watcher;
    // Runs on each text change of the log until the log is destroyed with the window; shownLast
    // keeps the last paragraph shown.
    connect(log, &QTextEdit::textChanged, &watcher, [&]() {
        ++changes;
        const QStringList paragraphs = log->toPlainText().split(QLatin1Char('\n'));
        shownLast = paragraphs.last();
    });
    delete window;

    // With a port open, destruction changes the log once, adding the close line; with none, the
    // log never changes.
    QCOMPARE(changes, openFirst ? 1 : 0);
    QCOMPARE(shownLast, lastEntry);
    // In both cases COM1 is free once the window is gone.
    QVERIFY(portIsFree(QStringLiteral("COM1")));
}

// Unlike the hex test's guiless main, QTEST_MAIN provides the application object that widgets
// need.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
