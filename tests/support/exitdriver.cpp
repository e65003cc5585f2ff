// Loaded into the real program (LD_PRELOAD) by the exit tests: plays the
// user on the program's own window, from its start to the close of the
// window, following the script that QUORVEL_TEST_DRIVE names:
//   idle    the window shows;
//   open    open the listed port and wait until the device is known;
//   run     open, load QUORVEL_TEST_HEX as the flash image, start programming
//           and wait until the third block has gone out, in the wait for a
//           block's answer;
//   dialog  open, and once the device is known open the flash file dialog;
//   built   raise the signal numbered by QUORVEL_TEST_SIGNAL while the
//           window is being built, before its port scan, and do nothing more.
// QUORVEL_TEST_END says what the last step of a script does: "close" (the
// default) closes the window; "signal" reports "drive: ready for a signal"
// and leaves the end to a signal from the test.
// However the window goes, the driver reports at that moment how many blocks
// had gone out: "drive: the window closed after N blocks".
// Before the window is built, the serial layer's test seam points its look
// for lock files at QUORVEL_TEST_LOCK_DIR and its look for controlling
// terminals at QUORVEL_TEST_PROCESS_DIR, when set: the program then sees the
// test's fixtures, not the machine's /var/lock or /proc.
// Each step is taken from a posted call, never from inside the poller, so a
// step that waits (a click that starts an exchange) still lets the poller
// see the next moment and post the next step into that wait.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QTextBrowser>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

#include "winserial.h"

// Found in the program when it exports it; null otherwise.
WinserialTestSeam *winserialSetTestSeam(WinserialTestSeam *seam) __attribute__((weak));

namespace {

// A script that has not reached its next moment by then is stuck.
constexpr int kStepLimitMs = 30000;
constexpr int kPollMs = 10;
constexpr int kStuckExitCode = 3;

struct Step {
    const char *name;
    std::function<bool()> due;
    std::function<void()> action;
};

QWidget *mainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("MainWindow"))
            return w;
    }
    return nullptr;
}

template <typename T>
T *child(const char *name)
{
    QWidget *window = mainWindow();
    return window ? window->findChild<T *>(QLatin1String(name)) : nullptr;
}

bool logHas(const QString &text)
{
    auto *log = child<QTextBrowser>("textBrowser");
    return log && log->toPlainText().contains(text);
}

void click(const char *name)
{
    if (auto *button = child<QAbstractButton>(name))
        button->click();
}

int blocksSent()
{
    auto *log = child<QTextBrowser>("textBrowser");
    return log ? log->toPlainText().count(QStringLiteral("записываем блок номер:")) : 0;
}

void closeWindow()
{
    mainWindow()->close();
}

void awaitSignal()
{
    std::fprintf(stderr, "drive: ready for a signal\n");
    std::fflush(stderr);
}

bool windowShown()
{
    QWidget *window = mainWindow();
    return window && window->isVisible();
}

std::vector<Step> script(const QByteArray &name)
{
    const std::function<void()> end = qgetenv("QUORVEL_TEST_END") == "signal" ? awaitSignal : closeWindow;
    const auto portListed = [] {
        auto *ports = child<QComboBox>("comportBox");
        return windowShown() && ports && ports->count() > 0;
    };
    const auto deviceKnown = [] { return logHas(QStringLiteral("Модель устройства:")); };
    const auto fileDialogOpen = [] { return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()) != nullptr; };
    if (name == "idle")
        return {{"window shown", windowShown, end}};
    if (name == "open")
        return {{"port listed", portListed, [] { click("portButton"); }},
                {"device identified", deviceKnown, end}};
    if (name == "dialog")
        return {{"port listed", portListed, [] { click("portButton"); }},
                {"device identified", deviceKnown, [] { click("FlashFile_Button"); }},
                {"file dialog", fileDialogOpen, end}};
    if (name == "run") {
        const QString hexPath = QString::fromLocal8Bit(qgetenv("QUORVEL_TEST_HEX"));
        return {
            {"port listed", portListed, [] { click("portButton"); }},
            {"device identified", deviceKnown, [] { click("FlashFile_Button"); }},
            {"file dialog", fileDialogOpen,
             [hexPath] {
                 auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
                 dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(hexPath);
                 static_cast<QDialog *>(dialog)->accept();
             }},
            {"image loaded", [] { return logHas(QStringLiteral("Загружен файл:")); },
             [] { click("FlashProg_Button"); }},
            {"third block sent", [] { return logHas(QStringLiteral("записываем блок номер: 3")); }, end},
        };
    }
    return {};
}

void drive()
{
    const QByteArray name = qgetenv("QUORVEL_TEST_DRIVE");
    if (name == "built")
        return;
    auto steps = std::make_shared<std::vector<Step>>(script(name));
    if (steps->empty()) {
        std::fprintf(stderr, "drive: no script named by QUORVEL_TEST_DRIVE\n");
        _exit(kStuckExitCode);
    }
    auto next = std::make_shared<size_t>(0);
    auto waited = std::make_shared<int>(0);
    auto *poller = new QTimer(qApp);
    QObject::connect(poller, &QTimer::timeout, [poller, steps, next, waited] {
        const Step &step = steps->at(*next);
        if (!step.due()) {
            *waited += kPollMs;
            if (*waited > kStepLimitMs) {
                std::fprintf(stderr, "drive: stuck before step '%s'\n", step.name);
                _exit(kStuckExitCode);
            }
            return;
        }
        *waited = 0;
        if (++*next == steps->size())
            poller->stop();
        QTimer::singleShot(0, qApp, step.action);
    });
    poller->start(kPollMs);
}

// Watches the window being built: from its first event on, the close of the
// last window is reported, and the built script raises its signal there.
class WindowWatch : public QObject
{
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched->objectName() != QLatin1String("MainWindow") || !watched->isWidgetType())
            return QObject::eventFilter(watched, event);
        qApp->removeEventFilter(this);
        QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [] {
            std::fprintf(stderr, "drive: the window closed after %d blocks\n", blocksSent());
            std::fflush(stderr);
        });
        if (qgetenv("QUORVEL_TEST_DRIVE") == "built") {
            auto *ports = child<QComboBox>("comportBox");
            if (ports && ports->count() > 0) {
                std::fprintf(stderr, "drive: the port scan ran before the window's first event\n");
                _exit(kStuckExitCode);
            }
            const int signal = qEnvironmentVariableIntValue("QUORVEL_TEST_SIGNAL");
            std::fprintf(stderr, "drive: raising signal %d while the window is built\n", signal);
            std::fflush(stderr);
            raise(signal);
        }
        deleteLater();
        return false;
    }
};

// Points the program's serial layer at the test's folders; the program
// exports its test seam, and only that, for this.
void pointSeamAtFixtures()
{
    const QByteArray locks = qgetenv("QUORVEL_TEST_LOCK_DIR");
    const QByteArray processes = qgetenv("QUORVEL_TEST_PROCESS_DIR");
    if (locks.isEmpty() && processes.isEmpty())
        return;
    if (!winserialSetTestSeam) {
        std::fprintf(stderr, "drive: the program has no test seam to point at the fixtures\n");
        _exit(kStuckExitCode);
    }
    static const QByteArray lockDirectory = locks;
    static const QByteArray processDirectory = processes;
    static WinserialTestSeam seam;
    seam.lockDirectory = lockDirectory.isEmpty() ? nullptr : lockDirectory.constData();
    seam.processDirectory = processDirectory.isEmpty() ? nullptr : processDirectory.constData();
    winserialSetTestSeam(&seam);
}

// Runs when the program's application object is being built: the window does
// not exist yet, so the script starts from the event loop.
void install()
{
    pointSeamAtFixtures();
    qApp->installEventFilter(new WindowWatch);
    QTimer::singleShot(0, drive);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
