// quorvel-bench: measures the program on this machine and prints each figure
// next to its floor. The real window runs on the offscreen platform and is
// driven through its buttons, against the fake device in this process.
//
//   quorvel-bench [--poll-seconds N]

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "fakebootloader.h"
#include "mainwindow.h"
#include "testsupport.h"

namespace {

// One 10-bit character on a 115200-baud line, in microseconds.
constexpr double kByteTimeUs = 10.0 * 1e6 / 115200.0;
constexpr int kLinePauseUs = 87;
constexpr int kImageBytes = kFlashSizeLimit; // 7168
constexpr int kBlockBytes = 128;
// Waits that the program's exchanges cannot avoid: the drain at a run's
// start ends with one empty 1-byte read (10 ms), and the block-size query
// reads 16 bytes for a 2-byte answer, so the read lasts its whole 160 ms.
constexpr double kDrainMs = 10.0;
constexpr double kBlockSizeReadMs = 160.0;
constexpr double kTargetRatio = 1.10;
constexpr int kDefaultPollSeconds = 20;
constexpr int kDialogTimeoutMs = 10000;
constexpr int kScanPortA = 2;
constexpr int kScanPortB = 7;
// Longer than one look at the processes serves the scan's opens.
constexpr int kProcessLookPauseMs = 250;
// The crowds of waiting processes that the scan meets, one after the other.
constexpr int kCrowdProcesses[] = {2000, 10000};
constexpr int kCrowdLifetimeSeconds = 600;

struct Row {
    std::string figure;
    std::string measured;
    std::string floor;
    std::string ratio;
    std::string target;
};

std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

double cpuSeconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

QStringList logOf(QWidget *window)
{
    QStringList lines;
    for (const QString &line : logLines(window))
        lines << line.trimmed();
    return lines;
}

QByteArray hexFile(const std::vector<unsigned char> &image)
{
    const QByteArray data(reinterpret_cast<const char *>(image.data()), static_cast<int>(image.size()));
    return hexRecords(0, data) + hexEnd();
}

void click(QWidget *window, const char *name)
{
    QTest::mouseClick(widget<QPushButton>(window, name), Qt::LeftButton);
}

[[noreturn]] void fail(const char *what, QWidget *window = nullptr)
{
    std::fprintf(stderr, "quorvel-bench: %s\n", what);
    if (window)
        std::fprintf(stderr, "%s\n", qPrintable(logOf(window).join(QLatin1Char('\n'))));
    std::exit(EXIT_FAILURE);
}

struct Rescan {
    double ms = 0;
    int looks = 0;
};

// Times a click of the scan button, with a fresh look at the processes due,
// and counts the looks that the scan took.
Rescan timeRescan(QWidget *window, const WinserialTestSeam &seam)
{
    QTest::qWait(kProcessLookPauseMs);
    const int looksBefore = seam.processLooks.load();
    QElapsedTimer timer;
    timer.start();
    click(window, "scanButton");
    const Rescan scan = {timer.nsecsElapsed() / 1e6, seam.processLooks.load() - looksBefore};
    if (widget<QComboBox>(window, "comportBox")->count() != 2)
        fail("the scan did not list the two ports", window);
    return scan;
}

std::string describe(const Rescan &scan)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f ms, %d look%s", scan.ms, scan.looks, scan.looks == 1 ? "" : "s");
    return text;
}

int processCount()
{
    int count = 0;
    QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toInt(&number);
        count += number ? 1 : 0;
    }
    return count;
}

// Constructing the window scans COM1..COM24; two of them are present. The
// first window of a process also pays for the toolkit's own set-up (style,
// fonts), so a rescan is timed on its own as well, and again with the look
// for terminals in use pointed at an empty folder and with crowds of
// processes to look through.
std::vector<Row> measureStartUp()
{
    ComDir dir;
    InstalledSeam seam;
    seam.processDirectory = nullptr; // the machine's own processes
    FakeBootloader first;
    FakeBootloader second;
    if (!first.start(dir.path(), kScanPortA) || !second.start(dir.path(), kScanPortB))
        fail("cannot start the fake devices");
    QElapsedTimer timer;
    timer.start();
    MainWindow window;
    const double startMs = timer.nsecsElapsed() / 1e6;
    if (widget<QComboBox>(&window, "comportBox")->count() != 2)
        fail("the scan did not list the two ports", &window);
    std::vector<Row> rows = {{"window start-up, scan of COM1..COM24 (2 present)", format("%.1f ms", startMs), "-", "-", "-"}};
    char figure[96];
    std::snprintf(figure, sizeof figure, "  the scan alone (a rescan), %d processes", processCount());
    rows.push_back({figure, describe(timeRescan(&window, seam)), "-", "-", "-"});
    seam.processDirectory = hermeticProcessDirectory();
    rows.push_back({"  the scan, an empty folder for /proc", describe(timeRescan(&window, seam)), "-", "-", "-"});
    seam.processDirectory = nullptr;
    // Children that only wait, so that the scan meets a busy machine's
    // process table; each crowd joins the ones before it.
    std::vector<std::unique_ptr<LiveProcesses>> crowds;
    int extra = 0;
    for (const int total : kCrowdProcesses) {
        crowds.push_back(std::make_unique<LiveProcesses>(total - extra, kCrowdLifetimeSeconds));
        extra += crowds.back()->count();
        std::snprintf(figure, sizeof figure, "  the scan with %d more processes", extra);
        rows.push_back({figure, describe(timeRescan(&window, seam)), "-", "-", "-"});
    }
    return rows;
}

struct Transfer {
    double seconds = 0;
    double floorSeconds = 0;
    long programBytes = 0;
    long deviceBytes = 0;
};

// Times one click of a run button; the run goes on inside the click.
Transfer timeRun(QWidget *window, FakeBootloader &device, const char *button, const QString &endLine,
                 long deviceBytes)
{
    device.clearReceived();
    QElapsedTimer timer;
    timer.start();
    click(window, button);
    Transfer run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    if (!logOf(window).contains(endLine))
        fail("the run did not end with its end line", window);
    run.programBytes = static_cast<long>(device.received().size());
    run.deviceBytes = deviceBytes;
    run.floorSeconds = ((run.programBytes + run.deviceBytes) * kByteTimeUs / 1e3 + kDrainMs + kBlockSizeReadMs) / 1e3;
    return run;
}

std::vector<Row> measureTransfer()
{
    ComDir dir;
    FakeBootloader device;
    FakeBootloader::Settings settings;
    settings.blockSize = kBlockBytes;
    settings.bytePauseUs = kLinePauseUs;
    device.setSettings(settings);
    if (!device.start(dir.path(), 1))
        fail("cannot start the fake device");

    QTemporaryDir files;
    std::vector<unsigned char> image(kImageBytes);
    for (int i = 0; i < kImageBytes; ++i)
        image[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + (i >> 8));
    const QString hexPath = files.filePath(QStringLiteral("image.hex"));
    QFile file(hexPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(hexFile(image)) < 0)
        fail("cannot write the HEX file");
    file.close();

    MainWindow window;
    window.show();
    click(&window, "portButton");
    if (!widget<QPushButton>(&window, "FlashFile_Button")->isEnabled())
        fail("the device was not identified", &window);
    answerFileDialog(hexPath, kDialogTimeoutMs);
    click(&window, "FlashFile_Button");
    if (!waitUntil([&window]() { return widget<QPushButton>(&window, "FlashProg_Button")->isEnabled(); },
                   kDialogTimeoutMs))
        fail("the HEX file did not load", &window);

    const long blocks = kImageBytes / kBlockBytes;
    // The device answers the block-size query (2 bytes), the set-address
    // command (CR), and then every block written (CR) or read (the block).
    const Transfer program = timeRun(&window, device, "FlashProg_Button",
                                     QStringLiteral("Запись данных во FLASH память модуля завершена."), 2 + 1 + blocks);
    const std::vector<unsigned char> flash = device.flash();
    if (!std::equal(image.begin(), image.end(), flash.begin()))
        fail("the device's flash does not hold the image");
    const Transfer verify = timeRun(&window, device, "FlashVerify_Button",
                                    QStringLiteral("Проверка данных FLASH памяти завершена."),
                                    2 + 1 + blocks * kBlockBytes);

    const auto row = [](const char *figure, const Transfer &run) {
        const double ratio = run.seconds / run.floorSeconds;
        return Row{figure, format("%.3f s", run.seconds), format("%.3f s", run.floorSeconds), format("%.2f", ratio),
                   format("<= %.2f", kTargetRatio) + (ratio <= kTargetRatio ? "  ok" : "  ABOVE")};
    };
    std::printf("line bytes: programming %ld sent + %ld answered, verification %ld sent + %ld answered\n",
                program.programBytes, program.deviceBytes, verify.programBytes, verify.deviceBytes);
    return {row("flash programming, 7168 B in 128 B blocks", program),
            row("flash verification, 7168 B in 128 B blocks", verify)};
}

// The window polls a device that never answers; the program should sleep.
// The whole program runs in the GUI thread; the process also holds the fake
// device's thread, which wakes now and then on its own.
std::vector<Row> measurePolling(int seconds)
{
    ComDir dir;
    FakeBootloader device;
    FakeBootloader::Settings settings;
    settings.silent = true;
    device.setSettings(settings);
    if (!device.start(dir.path(), 1))
        fail("cannot start the fake device");
    MainWindow window;
    window.show();
    click(&window, "portButton");
    const int asked = device.identifyCount();

    const double processBefore = cpuSeconds(RUSAGE_SELF);
    const double programBefore = cpuSeconds(RUSAGE_THREAD);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double program = cpuSeconds(RUSAGE_THREAD) - programBefore;
    const double process = cpuSeconds(RUSAGE_SELF) - processBefore;
    const int polls = device.identifyCount() - asked;
    if (polls <= 0)
        fail("the window did not poll", &window);

    const auto share = [seconds](double cpu) {
        return format("%.0f ms", cpu * 1e3) + format(" (%.2f %%)", 100.0 * cpu / seconds);
    };
    char figure[96];
    std::snprintf(figure, sizeof figure, "CPU time, %d s polling a silent device (%d polls)", seconds, polls);
    return {{figure, share(program), "0 ms", "-", "near 0"},
            {"  the whole process, with the fake device's thread", share(process), "0 ms", "-", "-"}};
}

Row measurePeakMemory()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return {"peak resident memory", format("%.1f MiB", usage.ru_maxrss / 1024.0), "-", "-", "-"};
}

void printTable(const std::vector<Row> &rows)
{
    std::printf("%-52s %-18s %-10s %-6s %s\n", "figure", "measured", "floor", "ratio", "target");
    for (const Row &r : rows)
        std::printf("%-52s %-18s %-10s %-6s %s\n", r.figure.c_str(), r.measured.c_str(), r.floor.c_str(),
                    r.ratio.c_str(), r.target.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    int pollSeconds = kDefaultPollSeconds;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--poll-seconds") == 0 && i + 1 < argc) {
            pollSeconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: quorvel-bench [--poll-seconds N]\n");
            return 2;
        }
    }
    if (pollSeconds <= 0)
        pollSeconds = kDefaultPollSeconds;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    std::vector<Row> rows;
    for (const auto &part : {measureStartUp(), measureTransfer(), measurePolling(pollSeconds)})
        rows.insert(rows.end(), part.begin(), part.end());
    rows.push_back(measurePeakMemory());
    printTable(rows);
    return EXIT_SUCCESS;
}
