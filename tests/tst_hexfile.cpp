// Intel HEX image loading: the reader on its own against small files,
// against files written by GNU objcopy and against very long lines (with the
// memory and the reading that these take), and the two file buttons of the
// window with the real file dialog.

#include <QtTest>

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakebootloader.h"
#include "mainwindow.h"
#include "testsupport.h"
#include "textcodec.h"

namespace {

// Shadow memory makes a resident size under AddressSanitizer meaningless.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__; a
// compiler that offers neither gets false.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The unit of the long files' sizes and the size of each write in writeLongFile.
constexpr qint64 kMiB = 1024 * 1024;

// loadFile puts 64 bytes of 0x5A behind the image; any other value there after a load means the
// reader wrote past the image.
constexpr int kGuardBytes = 64;
constexpr unsigned char kGuardByte = 0x5A;

// One well-formed record with its checksum, ended by a line feed.
QByteArray record(int type, int address, const QByteArray &data)
{
    // The fields are count, address high byte, address low byte, type and data, followed by the
    // two's-complement checksum that makes all bytes sum to 0 mod 256. For example, record(1, 0,
    // {}) gives the bytes 00 00 00 01 with sum 1 and checksum 0xFF, that is ":00000001FF\n", the
    // same as kEnd.
    QByteArray bytes;
    bytes.append(static_cast<char>(data.size()));
    bytes.append(static_cast<char>((address >> 8) & 0xFF));
    bytes.append(static_cast<char>(address & 0xFF));
    bytes.append(static_cast<char>(type));
    bytes.append(data);
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(c);
    bytes.append(static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF));
    return ':' + bytes.toHex().toUpper() + '\n';
}

QByteArray dataRecord(int address, const QByteArray &data)
{
    return record(0, address, data);
}

const QByteArray kEnd = ":00000001FF\n";

// Each value is cut to its low byte when it becomes a char.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int v : values)
        bytes.append(static_cast<char>(v));
    return bytes;
}

int imageSize(bool eeprom)
{
    return eeprom ? kEepromImageSize : kFlashImageSize;
}

struct Patch {
    int address;
    QByteArray bytes;
};

// The whole image as a load must leave it: 0xFF wherever no patch lies.
QByteArray imageWith(bool eeprom, std::initializer_list<Patch> patches = {})
{
    // Each patch overwrites as many bytes as it holds, at its address; a later patch overwrites an
    // earlier one where they overlap.
    QByteArray image(imageSize(eeprom), '\xFF');
    for (const Patch &p : patches)
        image.replace(p.address, p.bytes.size(), p.bytes);
    return image;
}

// Something that neither the 0xFF fill nor a typical record would leave.
QByteArray earlierContent(int size)
{
    // Every byte stays below 0x80, so it is never the 0xFF fill: byte 0 is 3, byte 1 is 10, byte 2
    // is 17. A byte the reader neither filled nor wrote keeps this value and shows up in
    // firstDifference.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0x7F);
    return bytes;
}

// Describes where two images first differ, or nothing when they are equal.
QString firstDifference(const QByteArray &actual, const QByteArray &expected)
{
    // A size mismatch is reported first; otherwise the first unequal index is reported with both
    // bytes as two hex digits. Callers treat the empty string as equal.
    if (actual.size() != expected.size())
        return QStringLiteral("size %1, expected %2").arg(actual.size()).arg(expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        if (actual.at(i) != expected.at(i))
            return QStringLiteral("image byte %1 is 0x%2, expected 0x%3")
                .arg(i)
                .arg(static_cast<unsigned char>(actual.at(i)), 2, 16, QLatin1Char('0'))
                .arg(static_cast<unsigned char>(expected.at(i)), 2, 16, QLatin1Char('0'));
    }
    return QString();
}

// Writes before, then size bytes of the filler repeated, then after, in a
// few large writes. A filler of zero bytes leaves a hole instead, which
// costs no disk; false also when the file system refuses that.
bool writeLongFile(const QString &path, const QByteArray &before, const QByteArray &filler, qint64 size,
                   const QByteArray &after)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(before) != before.size())
        return false;
    // The zero filler extends the file with resize, which writes nothing, and then seeks to the
    // new end so that after follows the hole.
    if (filler == QByteArray(1, '\0')) {
        if (!file.resize(file.size() + size) || !file.seek(file.size()))
            return false;
    } else {
        // The filler is repeated to at least 1 MiB and then cut to a whole number of fillers, so
        // the pattern runs on unbroken from block to block. A 3-byte filler gives 1048575 bytes,
        // because 1048576 % 3 is 1.
        QByteArray block;
        while (block.size() < kMiB)
            block += filler;
        block.truncate(static_cast<int>(kMiB - kMiB % filler.size()));
        // The last piece is cut to what is left, so exactly size bytes of filler are written.
        for (qint64 left = size; left > 0; left -= block.size()) {
            const QByteArray piece = left < block.size() ? block.left(static_cast<int>(left)) : block;
            if (file.write(piece) != piece.size())
                return false;
        }
    }
    return file.write(after) == after.size();
}

// Deletes the long files however the test function leaves, including the early return of a failed
// QVERIFY.
struct RemoveOnExit {
    QString path;
    ~RemoveOnExit() { QFile::remove(path); }
};

QByteArray utf16le(const QString &text)
{
    // Gives the text's 16-bit code units as they lie in memory, two bytes per unit.
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

// What a child process saw while it loaded a file: the result, and how much
// its peak resident size and the bytes it read grew meanwhile.
struct ChildLoad {
    // Stays false unless all three values arrive in one piece from the child; the other fields
    // then keep their defaults.
    bool reported = false;
    int result = 0;
    qint64 peakGrowthKiB = 0;
    qint64 bytesRead = -1; // -1: the system does not count them
};

// The bytes this process has read so far, from /proc/self/io; -1 without it.
qint64 bytesReadSoFar()
{
    // A single read of at most 511 bytes, retried on EINTR, then the number after "rchar: ". That
    // field counts the bytes handed over by read calls, the page cache included. The result is -1
    // when the file is missing, the read fails or the field is absent.
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[512];
    ssize_t n;
    while ((n = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *count = std::strstr(text, "rchar: ");
    return count ? std::strtoll(count + 7, nullptr, 10) : -1;
}

// A child starts with the parent's resident size as its peak, so the growth
// of its peak is what the load itself took, whatever the test did before.
ChildLoad loadInChild(bool eeprom, const QString &path)
{
    ChildLoad load;
    const QByteArray name = toWindows1251(path);
    // The image buffer and the Windows-1251 name are made before the fork, so the child only runs
    // the load between its two measurements.
    std::vector<unsigned char> image(static_cast<size_t>(imageSize(eeprom)));
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return load;
    const pid_t pid = fork();
    // Child side: it closes its copy of the read end, measures, loads, measures again and reports.
    if (pid == 0) {
        close(report[0]);
        alarm(60); // never outlives a test run that went wrong
        struct rusage before;
        struct rusage after;
        // On Linux ru_maxrss is in KiB, so the difference of the two peaks is the growth in KiB.
        getrusage(RUSAGE_SELF, &before);
        const qint64 readBefore = bytesReadSoFar();
        int result;
        try {
            result = MainWindow::loadHexFile(eeprom, name.constData(), image.data());
        } catch (...) {
            _exit(1); // not into the test runner, which would go on in the child
        }
        const qint64 readAfter = bytesReadSoFar();
        getrusage(RUSAGE_SELF, &after);
        // The three values are the loader's result, the growth of the peak in KiB, and the bytes
        // read, or -1 when either count is missing.
        const qint64 values[3] = {result, after.ru_maxrss - before.ru_maxrss,
                                  readBefore < 0 || readAfter < 0 ? -1 : readAfter - readBefore};
        // A 24-byte write is far below the size a pipe writes atomically, so the parent receives
        // it whole.
        while (write(report[1], values, sizeof values) < 0 && errno == EINTR) {
        }
        // _exit skips exit handlers and the destructors of the test runner's state that was copied
        // into the child.
        _exit(0);
    }
    // With its own write end closed, the parent's read returns 0 instead of blocking when the
    // child dies without reporting.
    close(report[1]);
    // A failed fork skips straight to the cleanup and leaves reported false.
    if (pid > 0) {
        qint64 values[3];
        ssize_t n;
        while ((n = read(report[0], values, sizeof values)) < 0 && errno == EINTR) {
        }
        // A short or failed read leaves reported false, and boundedReading then fails on that.
        if (n == static_cast<ssize_t>(sizeof values)) {
            load.reported = true;
            load.result = static_cast<int>(values[0]);
            load.peakGrowthKiB = values[1];
            load.bytesRead = values[2];
        }
        // Reaps the child so that no zombie is left behind.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(report[0]);
    return load;
}

// What a test puts under a file name.
enum EntryKind { Nothing, HexFile, Folder, Fifo, LinkToHexFile, LinkToZero };

bool makeEntry(const QString &path, EntryKind kind, const QByteArray &contents)
{
    // Every kind except Nothing gets its parent folder first. Nothing creates no entry, so a row
    // with an absolute path such as /dev/zero uses that path as it is.
    if (kind != Nothing && !QDir().mkpath(QFileInfo(path).path()))
        return false;
    const std::string native = QFile::encodeName(path).toStdString();
    switch (kind) {
    case Nothing:
        return true;
    case HexFile:
        return writeFile(path, contents);
    case Folder:
        return placeNonTerminal(native, NonTerminal::Directory);
    case Fifo:
        return placeNonTerminal(native, NonTerminal::Fifo);
    // The regular file is written under the name with ".target" added, and the tested name becomes
    // a symbolic link to it.
    case LinkToHexFile:
        return writeFile(path + QStringLiteral(".target"), contents)
            && QFile::link(path + QStringLiteral(".target"), path);
    case LinkToZero:
        return placeNonTerminal(native, NonTerminal::ZeroDevice);
    }
    return false;
}

// Should a reader block in the open of a FIFO that has no writer, this opens
// it for writing after a while and closes it again, so that the reader sees
// an end of file: the test then fails instead of hanging.
class FifoRescue
{
public:
    // With an empty path no thread is started. Otherwise the thread checks done every 10 ms; after
    // 5 s it tries to open the FIFO for writing once per 10 ms until that succeeds or done is set.
    explicit FifoRescue(const QString &path)
    {
        if (path.isEmpty())
            return;
        // The path is captured as encoded file-system bytes, so the thread does not depend on the
        // QString outliving the constructor.
        thread = std::thread([this, native = QFile::encodeName(path)]() {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    // Succeeds only while a reader has the FIFO open.
                    const int fd = open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        close(fd);
                        wasRescued = true;
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // Setting done lets the thread end within about 10 ms when no rescue was needed, and the join
    // keeps it from outliving the members it uses.
    ~FifoRescue()
    {
        done = true;
        if (thread.joinable())
            thread.join();
    }
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

    // True only after the thread opened the FIFO, that is, after a reader had held it open for 5
    // s.
    bool rescued() const { return wasRescued; }

private:
    // Both flags are atomic because the thread writes wasRescued and reads done while the test
    // thread does the opposite.
    std::atomic<bool> done{false};
    std::atomic<bool> wasRescued{false};
    std::thread thread;
};

// The reader on a buffer that starts with earlier content and has guard
// bytes behind the image, so that a write past the image shows.
struct Load {
    int result = 0;
    QByteArray image;
    bool guardIntact = true;
};

// The buffer is filled with the guard byte, and before is copied over its start. The returned
// image leaves out the guard, and guardIntact records whether any guard byte changed.
Load loadFile(bool eeprom, const QString &path, const QByteArray &before)
{
    const int size = imageSize(eeprom);
    std::vector<unsigned char> buffer(static_cast<size_t>(size + kGuardBytes), kGuardByte);
    std::copy(before.begin(), before.end(), buffer.begin());
    // The name is passed in Windows-1251, so names outside that code page reach the reader already
    // altered.
    const QByteArray name = toWindows1251(path);
    Load load;
    load.result = MainWindow::loadHexFile(eeprom, name.constData(), buffer.data());
    load.image = QByteArray(reinterpret_cast<const char *>(buffer.data()), size);
    for (int i = size; i < size + kGuardBytes; ++i)
        load.guardIntact = load.guardIntact && buffer[static_cast<size_t>(i)] == kGuardByte;
    return load;
}

// A fixed seed gives the same bytes on every run, so a failing row repeats with the same data.
QByteArray randomBytes(int count, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(count, '\0');
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(generator.bounded(256));
    return bytes;
}

// Our own writer, for record lengths that objcopy does not offer.
QByteArray hexWithRecordLength(const QByteArray &binary, int recordLength)
{
    // Addresses are byte offsets into the binary, and a last short record takes the rest. For 1000
    // bytes in records of 13 there are 76 full records and one of 12, because 76 × 13 = 988.
    QByteArray text;
    for (int at = 0; at < binary.size(); at += recordLength)
        text += dataRecord(at, binary.mid(at, recordLength));
    return text + kEnd;
}

// The tool gets 30 s and is then killed, with 5 s more to end. A crash or a non-zero exit code
// fails with the tool's standard error. error is set only on failure.
bool runTool(const QString &program, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        *error = program + QStringLiteral(" did not finish");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

// Model 2 offers the EEPROM file button (model 1 offers the erase button
// instead); the flash file button comes with every model.
const std::string kModelWithEepromFile = "TQB77-LM90dR\r";

// The buttons that loading an image enables, per group; fileButtons checks each group against
// which image was loaded.
const char *const kFlashButtons[] = {"FlashProg_Button", "FlashVerify_Button"};
const char *const kEepromButtons[] = {"EepromProg_Button", "EepromVerify_Button", "EepromErase_Button"};

QPushButton *button(QWidget *window, const char *name)
{
    return widget<QPushButton>(window, name);
}

// A window connected to a device on COM1 of its own port folder. The folder
// and the device come first: the window scans the ports when it is built.
struct Bench {
    // Members are built in declaration order, so the port folder and the device exist before the
    // window scans the ports. The destructor drops the window and stops the device before the
    // members themselves go.
    ComDir comDir;
    FakeBootloader device;
    std::unique_ptr<MainWindow> window;

    ~Bench()
    {
        window.reset();
        device.stop();
    }
};

} // namespace

// The slots up to boundedReading call the reader directly; from fileButtons on, each builds a
// Bench and works the window through the real file dialog.
class tst_HexFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void reader_data();
    void reader();
    void fileNames_data();
    void fileNames();
    void objcopyFiles_data();
    void objcopyFiles();
    void recordLengths_data();
    void recordLengths();
    void longLines_data();
    void longLines();
    void boundedReading_data();
    void boundedReading();

    void fileButtons_data();
    void fileButtons();
    void failedLoadAfterGoodOne_data();
    void failedLoadAfterGoodOne();
    void fifoChosenInTheDialog_data();
    void fifoChosenInTheDialog();
    void unencodableNameBesideItsLookalike();
    void dialogCaptionAndFilters();

private:
    void connectDevice(Bench &bench);
    void chooseFile(QWidget *window, bool eeprom, const QString &answer);

    QString path(const QString &name) const { return files.filePath(name); }

    QTemporaryDir files;
    // Empty when objcopy is not found: objcopyFiles then skips, and recordLengths leaves out its
    // cross-check.
    QString objcopy;
};

void tst_HexFile::initTestCase()
{
    QVERIFY(files.isValid());
    objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
}

// The expected result is the used size (the end of the highest data), -2 for a format failure or
// -3 for data past the image. The expected image is the whole buffer after the load.
void tst_HexFile::reader_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("image");

    const QByteArray four = bytesOf({0x01, 0x02, 0x03, 0x04});
    const QByteArray two = bytesOf({0xAA, 0xBB});

    // An end record alone gives used size 0; fileButtons shows the window treating that as a bad
    // format.
    QTest::newRow("only an end record gives 0") << false << kEnd << 0 << imageWith(false);
    QTest::newRow("empty file") << false << QByteArray() << -2 << imageWith(false);
    // Even a failed read leaves the 0xFF fill and every record stored before the failure, never
    // the earlier content.
    QTest::newRow("no end record") << false << dataRecord(0, four) << -2 << imageWith(false, {{0, four}});
    QTest::newRow("empty line before the end record")
        << false << dataRecord(0, four) + "\n" + kEnd << -2 << imageWith(false, {{0, four}});
    QTest::newRow("line beginning with a blank")
        << false << dataRecord(0, four) + " " + dataRecord(0x20, two) + kEnd << -2
        << imageWith(false, {{0, four}});
    // Reading stops at the first end record, so the garbage line and the record after it are never
    // seen.
    QTest::newRow("text after the end record is never read")
        << false
        << dataRecord(0, four) + kEnd + "\n" + "garbage\n" + dataRecord(0x20, two) + ":00000001FF\n"
        << 4 << imageWith(false, {{0, four}});
    // A 01 in the type field ends the file whatever the count, the address and the rest of the
    // line say.
    QTest::newRow("end record with any count, address and data")
        << false << dataRecord(0, four) + ":05ABCD01zz\n" << 4 << imageWith(false, {{0, four}});
    QTest::newRow("end record without a line end")
        << false << dataRecord(0, four) + ":00000001FF" << 4 << imageWith(false, {{0, four}});

    QTest::newRow("flash record ending at the image end")
        << false << dataRecord(0, four) + dataRecord(16382, two) + kEnd << 16384
        << imageWith(false, {{0, four}, {16382, two}});
    // The record at 16383 would end at 16385, one past the 16384-byte image, so the result is -3.
    // Reading stops there, which leaves the record at 0x40 unstored.
    QTest::newRow("flash record one byte past the image end")
        << false << dataRecord(0, four) + dataRecord(16383, two) + dataRecord(0x40, two) + kEnd << -3
        << imageWith(false, {{0, four}});
    // The start address fits in 16 bits, but 0xFFFF + 2 still ends past the image.
    QTest::newRow("flash record at the top of the 16-bit address")
        << false << dataRecord(0xFFFF, two) + kEnd << -3 << imageWith(false);
    QTest::newRow("EEPROM record ending at the image end")
        << true << dataRecord(0, four) + dataRecord(4094, two) + kEnd << 4096
        << imageWith(true, {{0, four}, {4094, two}});
    QTest::newRow("EEPROM record one byte past the image end")
        << true << dataRecord(0, four) + dataRecord(4095, two) + kEnd << -3 << imageWith(true, {{0, four}});
    // Address 4096 is inside the flash image but past the 4096-byte EEPROM image.
    QTest::newRow("EEPROM refuses what the flash image takes")
        << true << dataRecord(4096, two) + kEnd << -3 << imageWith(true);

    // Used sizes past the limits come back whole; the window cuts them.
    QTest::newRow("flash data ending at 7168")
        << false << dataRecord(7164, four) + kEnd << 7168 << imageWith(false, {{7164, four}});
    // The reader returns 7169 as it is; fileButtons shows the window's warning for it.
    QTest::newRow("flash data ending at 7169")
        << false << dataRecord(7165, four) + kEnd << 7169 << imageWith(false, {{7165, four}});
    QTest::newRow("EEPROM data ending at 512")
        << true << dataRecord(508, four) + kEnd << 512 << imageWith(true, {{508, four}});
    QTest::newRow("EEPROM data ending at 513")
        << true << dataRecord(509, four) + kEnd << 513 << imageWith(true, {{509, four}});

    // A record with no data still raises the used size to its address, here 100, and writes
    // nothing.
    QTest::newRow("count 0 at address 100")
        << false << dataRecord(100, QByteArray()) + kEnd << 100 << imageWith(false);
    // The used size is the highest end seen, 0x10 + 4 = 0x14, not the end of the last record.
    QTest::newRow("count 0 below the data does not shrink the size")
        << false << dataRecord(0x10, four) + dataRecord(3, QByteArray()) + kEnd << 0x14
        << imageWith(false, {{0x10, four}});
    // Later records overwrite earlier ones: 0x99 replaces 0x22 at 0x11, and the highest end is
    // 0x12 + 4 = 0x16.
    QTest::newRow("records out of order and overlapping")
        << false
        << dataRecord(0x10, bytesOf({0x11, 0x22, 0x33, 0x44})) + dataRecord(0, two)
               + dataRecord(0x12, bytesOf({0x55, 0x66, 0x77, 0x88})) + dataRecord(0x11, bytesOf({0x99}))
               + kEnd
        << 0x16
        << imageWith(false, {{0, two}, {0x10, bytesOf({0x11, 0x99, 0x55, 0x66, 0x77, 0x88})}});
    // A type-04 record is ignored, so the data at 0x10 stay at 0x10 and the size is 0x14.
    QTest::newRow("extended linear address does not move the data")
        << false << record(4, 0, bytesOf({0x00, 0x01})) + dataRecord(0x0010, four) + kEnd << 0x14
        << imageWith(false, {{16, four}});
    // Types 2, 3, 5 and 0x42 are skipped, even the one claiming 255 bytes with one present; only
    // the two bytes at 8 count, giving 0x0A.
    QTest::newRow("other record types are skipped")
        << false
        << record(2, 0, bytesOf({0x10, 0x00})) + dataRecord(0x08, two) + record(3, 0, four)
               + record(5, 0, four) + ":FF00004200\n" + record(0x42, 0x30, four) + kEnd
        << 0x0A << imageWith(false, {{8, two}});
    // The wrong checksum FF is accepted and the text behind the data is ignored. The second record
    // has no checksum at all and still gives 0x20 + 2 = 0x22.
    QTest::newRow("wrong checksum and text after the data")
        << false << ":0400000001020304FF and more\n:020020001122\n" + kEnd << 0x22
        << imageWith(false, {{0, four}, {0x20, bytesOf({0x11, 0x22})}});
    // Lower-case hex reads the same: 0x1A + 4 = 0x1E.
    QTest::newRow("lower-case digits") << false << ":04001a00deadbeefaa\n" + kEnd << 0x1E
                                       << imageWith(false, {{0x1A, bytesOf({0xDE, 0xAD, 0xBE, 0xEF})}});
    // With no hex digits the fields read as 0, so the line is a data record of count 0 at address
    // 0 and leaves the size at 2.
    QTest::newRow("no hex digits in the count, address and type")
        << false << dataRecord(0, two) + ":ghijklmnopq\n" + kEnd << 2 << imageWith(false, {{0, two}});
    // ":02g0x000G12H" reads count 02 and address g0x0 as 0000, type 00, then data "G1" as 0x01 and
    // "2H" as 0x20.
    QTest::newRow("non-hex characters in the fields count as 0")
        << false << ":02g0x000G12H\n" + kEnd << 2 << imageWith(false, {{0, bytesOf({0x01, 0x20})}});
    // No checksum digits are needed after the data.
    QTest::newRow("data record exactly as long as its count needs")
        << false << ":0400000001020304\n" + kEnd << 4 << imageWith(false, {{0, four}});
    // With CRLF endings the CR is not taken as a character of the record.
    QTest::newRow("CRLF line ends")
        << false
        << QByteArray(dataRecord(0x10, four) + dataRecord(0, two) + kEnd).replace("\n", "\r\n") << 0x14
        << imageWith(false, {{0, two}, {0x10, four}});
    // Read as a character, a CR would stand in for the missing digit.
    QTest::newRow("short data record with CRLF")
        << false << QByteArray(dataRecord(0, four) + ":040010000102030\n" + kEnd).replace("\n", "\r\n") << -2
        << imageWith(false, {{0, four}});

    // Short lines are refused rather than read past.
    QTest::newRow("line of a colon alone") << false << dataRecord(0, four) + ":\n" + kEnd << -2
                                           << imageWith(false, {{0, four}});
    // ":0000000" is one character short of the colon plus the eight digits of count, address and
    // type, so it is refused with -2.
    QTest::newRow("line of eight characters")
        << false << dataRecord(0, four) + ":0000000\n" + kEnd << -2 << imageWith(false, {{0, four}});
    // The CR does not count toward the nine characters.
    QTest::newRow("line of eight characters with CRLF")
        << false << QByteArray(dataRecord(0, four) + ":0000000\n" + kEnd).replace("\n", "\r\n") << -2
        << imageWith(false, {{0, four}});
    // A short line that would read as an end record is refused, not taken as the end, so the
    // record after it is never stored.
    QTest::newRow("end record of eight characters")
        << false << dataRecord(0, four) + ":0000001\n" + dataRecord(0x20, two) + kEnd << -2
        << imageWith(false, {{0, four}});
    // Count 4 with only three data bytes is refused.
    QTest::newRow("data record shorter than its count")
        << false << dataRecord(0, four) + ":04001000AABBCC\n" + kEnd << -2 << imageWith(false, {{0, four}});
    // Nothing is stored, so the image is all 0xFF.
    QTest::newRow("data record with a count of 255 and one byte")
        << false << ":FF00100000\n" + kEnd << -2 << imageWith(false);
}

void tst_HexFile::reader()
{
    QFETCH(bool, eeprom);
    QFETCH(QByteArray, contents);
    QFETCH(int, expected);
    QFETCH(QByteArray, image);

    const QString file = path(QStringLiteral("reader.hex"));
    QVERIFY(writeFile(file, contents));
    // Starting from earlierContent exposes any byte the reader neither filled with 0xFF nor wrote
    // from a record.
    const Load load = loadFile(eeprom, file, earlierContent(imageSize(eeprom)));
    QCOMPARE(load.result, expected);
    const QString difference = firstDifference(load.image, image);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY2(load.guardIntact, "written past the image");
}

// The kind column is a plain int, because EntryKind has no metatype.
void tst_HexFile::fileNames_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<QString>("name"); // relative to the temporary folder, unless absolute
    QTest::addColumn<int>("kind");     // what the test puts under that name
    QTest::addColumn<int>("expected");

    QTest::newRow("Cyrillic folder and name") << false << QStringLiteral("прошивка/Файл.hex") << int(HexFile) << 4;
    QTest::newRow("Cyrillic name, EEPROM") << true << QStringLiteral("ЕЕПРОМ ё.hex") << int(HexFile) << 4;
    QTest::newRow("missing file") << false << QStringLiteral("missing.hex") << int(Nothing) << -1;
    QTest::newRow("missing file, EEPROM") << true << QStringLiteral("missing.hex") << int(Nothing) << -1;
    QTest::newRow("empty name") << false << QString() << int(Nothing) << -1;
    QTest::newRow("a folder") << false << QStringLiteral("folder.hex") << int(Folder) << -1;
    // The file exists, but the Windows-1251 name cannot spell it, so the result is -1.
    QTest::newRow("Chinese name that exists") << false << QStringLiteral("固件.hex") << int(HexFile) << -1;
    QTest::newRow("emoji in a folder that exists") << true << QStringLiteral("\U0001F525/fw.hex") << int(HexFile) << -1;
    // Only a regular file is an image; nothing else is even opened.
    QTest::newRow("a FIFO without a writer") << false << QStringLiteral("pipe.hex") << int(Fifo) << -1;
    QTest::newRow("a FIFO without a writer, EEPROM") << true << QStringLiteral("pipe-eeprom.hex") << int(Fifo) << -1;
    // An absolute path is used as it is, and Nothing creates no entry for it.
    QTest::newRow("a character device") << false << QStringLiteral("/dev/zero") << int(Nothing) << -1;
    // The link is followed and the target loads, giving 4.
    QTest::newRow("a link to a regular file") << false << QStringLiteral("link.hex") << int(LinkToHexFile) << 4;
    QTest::newRow("a link to a character device") << true << QStringLiteral("zero.hex") << int(LinkToZero) << -1;
}

void tst_HexFile::fileNames()
{
    QFETCH(bool, eeprom);
    QFETCH(QString, name);
    QFETCH(int, kind);
    QFETCH(int, expected);

    const QByteArray four = bytesOf({0x01, 0x02, 0x03, 0x04});
    // An empty name stays empty and an absolute one stays as it is; other names go into the
    // temporary folder.
    const QString file = name.isEmpty() || QDir::isAbsolutePath(name) ? name : path(name);
    QVERIFY(makeEntry(file, static_cast<EntryKind>(kind), dataRecord(0, four) + kEnd));
    // Armed only for FIFO rows and before the load, so an open blocked on the FIFO is released
    // after 5 s and the test fails instead of hanging.
    const FifoRescue rescue(kind == Fifo ? file : QString());

    const QByteArray before = earlierContent(imageSize(eeprom));
    const Load load = loadFile(eeprom, file, before);
    QVERIFY2(!rescue.rescued(), "the reader blocked on the FIFO");
    QCOMPARE(load.result, expected);
    // A file that does not open leaves the earlier image as it was.
    const QByteArray image = expected == -1 ? before : imageWith(eeprom, {{0, four}});
    const QString difference = firstDifference(load.image, image);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(load.guardIntact);
}

// The expected value is -3, or address + size for an image that fits.
void tst_HexFile::objcopyFiles_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("address");  // where objcopy places the data
    QTest::addColumn<int>("expected"); // -3, or where the data lands + size

    // 7168 and 7169 sit around the flash warning threshold, and 16384 fills the whole flash image.
    for (int size : {1, 15, 16, 17, 255, 1000, 7168, 7169, 16384})
        QTest::addRow("flash, %d bytes", size) << false << size << 0 << size;
    for (int size : {1, 100, 512, 513, 4096})
        QTest::addRow("EEPROM, %d bytes", size) << true << size << 0 << size;
    QTest::newRow("flash, 16385 bytes") << false << 16385 << 0 << -3;
    QTest::newRow("EEPROM, 4097 bytes") << true << 4097 << 0 << -3;
    // 0x123 + 1000 = 1291 is where the data end.
    QTest::newRow("flash, 1000 bytes from 0x123") << false << 1000 << 0x123 << 0x123 + 1000;
    QTest::newRow("EEPROM, 300 bytes from 200") << true << 300 << 200 << 500;
    // objcopy writes an extended linear address record here; the data still
    // land at their 16-bit addresses.
    QTest::newRow("flash, 300 bytes from 0x10000") << false << 300 << 0x10000 << 300;
}

void tst_HexFile::objcopyFiles()
{
    QFETCH(bool, eeprom);
    QFETCH(int, size);
    QFETCH(int, address);
    QFETCH(int, expected);
    if (objcopy.isEmpty())
        QSKIP("objcopy is not installed");

    // The seed depends on the row, so each row has its own bytes that repeat on every run. For
    // example, 1000 bytes from 0x123 for flash give 31000 + 291 + 0 = 31291.
    const QByteArray binary = randomBytes(size, static_cast<quint32>(size * 31 + address + eeprom));
    const QString in = path(QStringLiteral("objcopy.bin"));
    const QString out = path(QStringLiteral("objcopy.hex"));
    QVERIFY(writeFile(in, binary));
    // Removing the old output keeps a failed objcopy from leaving the previous row's file to be
    // read.
    QFile::remove(out);
    QString error;
    QVERIFY2(runTool(objcopy,
                     {QStringLiteral("-I"), QStringLiteral("binary"), QStringLiteral("-O"), QStringLiteral("ihex"),
                      QStringLiteral("--change-addresses"), QString::number(address), in, out},
                     &error),
             qPrintable(error));

    const Load load = loadFile(eeprom, out, earlierContent(imageSize(eeprom)));
    QCOMPARE(load.result, expected);
    QVERIFY(load.guardIntact);
    // For a -3 row only the result and the guard are checked.
    if (expected < 0)
        return;
    // at is where the data land. For the row from 0x10000 this is 300 - 300 = 0, the data's 16-bit
    // address.
    const int at = expected - size;
    const QString difference = firstDifference(load.image, imageWith(eeprom, {{at, binary}}));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void tst_HexFile::recordLengths_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("recordLength");

    // Lengths run from 1 up to 255, the most a one-byte count allows.
    for (int length : {1, 7, 32, 255}) {
        QTest::addRow("flash, 7168 bytes in records of %d", length) << false << 7168 << length;
        QTest::addRow("EEPROM, 512 bytes in records of %d", length) << true << 512 << length;
    }
    QTest::newRow("flash, 16384 bytes in records of 255") << false << 16384 << 255;
    QTest::newRow("EEPROM, 1000 bytes in records of 13") << true << 1000 << 13;
}

void tst_HexFile::recordLengths()
{
    QFETCH(bool, eeprom);
    QFETCH(int, size);
    QFETCH(int, recordLength);

    // The seed depends on the size, the record length and the memory, so each row has its own
    // reproducible bytes.
    const QByteArray binary = randomBytes(size, static_cast<quint32>(size + recordLength * 1000 + eeprom));
    const QString hex = path(QStringLiteral("records.hex"));
    QVERIFY(writeFile(hex, hexWithRecordLength(binary, recordLength)));

    // objcopy, which tests every checksum, vouches for the file we wrote.
    if (!objcopy.isEmpty()) {
        // objcopy decodes our file back to binary; a checksum or length it rejects fails here,
        // before the reader is tested.
        const QString back = path(QStringLiteral("records.bin"));
        QFile::remove(back);
        QString error;
        QVERIFY2(runTool(objcopy,
                         {QStringLiteral("-I"), QStringLiteral("ihex"), QStringLiteral("-O"),
                          QStringLiteral("binary"), hex, back},
                         &error),
                 qPrintable(error));
        QFile decoded(back);
        QVERIFY(decoded.open(QIODevice::ReadOnly));
        QCOMPARE(decoded.readAll(), binary);
    }

    // Data start at 0, so the used size equals the number of bytes.
    const Load load = loadFile(eeprom, hex, earlierContent(imageSize(eeprom)));
    QCOMPARE(load.result, size);
    const QString difference = firstDifference(load.image, imageWith(eeprom, {{0, binary}}));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(load.guardIntact);
}

// Each file is before, then size bytes of the filler, then after; before does not end its line, so
// the filler continues it.
void tst_HexFile::longLines_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("filler"); // repeated to fill size bytes
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("image");

    const QByteArray sixteen = bytesOf({0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB,
                                        0xDC, 0xED, 0xFE, 0x0F});
    const QByteArray four = bytesOf({1, 2, 3, 4});
    // chopped(1) removes the line feed, so the filler lands on the record's own line.
    const QByteArray line = dataRecord(0, sixteen).chopped(1); // without its line end
    // Record text without line breaks: read as a line of its own, it would
    // store 0xEE or fail.
    const QByteArray records = ":04000000EEEEEEEE";
    const qint64 big = 64 * kMiB;

    // The record's 16 bytes are stored and the 64 MiB behind them are ignored, like other text
    // after the data.
    QTest::newRow("16-byte record with 64 MiB behind it on its line")
        << line << records << big << "\n" + kEnd << 16 << imageWith(false, {{0, sixteen}});
    // The skipped type-05 line is long; the record on the next line still stores, giving 0x20 + 16
    // = 0x30.
    QTest::newRow("skipped record with 64 MiB behind it on its line")
        << record(5, 0, four).chopped(1) << records << big << "\n" + dataRecord(0x20, sixteen) + kEnd << 0x30
        << imageWith(false, {{0x20, sixteen}});
    // A second long line of 40000 'Z' follows a record at 0x40, which still gives 0x44.
    QTest::newRow("a second long line behind another record")
        << line << records << big << "\n" + dataRecord(0x40, four).chopped(1) + QByteArray(40000, 'Z') + "\n" + kEnd
        << 0x44 << imageWith(false, {{0, sixteen}, {0x40, four}});
    // The end record's own line runs on for 64 MiB; the result is still 16.
    QTest::newRow("end record with 64 MiB behind it on its line")
        << line + "\n" + kEnd.chopped(1) << records << big << QByteArray() << 16 << imageWith(false, {{0, sixteen}});
    QTest::newRow("64 MiB line after the end record")
        << line + "\n" + kEnd << records << big << QByteArray("\n") << 16 << imageWith(false, {{0, sixteen}});
    // The empty line after the long one is refused with -2, as it is before a plain end record.
    QTest::newRow("empty line after a long one")
        << line << records << big << "\n\n" + kEnd << -2 << imageWith(false, {{0, sixteen}});
    QTest::newRow("long last line without an end record")
        << line << records << big << QByteArray() << -2 << imageWith(false, {{0, sixteen}});
    // The zeros read as count 0, address 0 and type 0, a data record with nothing in it, so the
    // result is 0.
    QTest::newRow("a colon and 64 MiB of zeros, then the end record")
        << QByteArray(":") << QByteArray("0") << big << "\n" + kEnd << 0 << imageWith(false);

    // The longest record, with its line padded to lengths around what a
    // reader might keep of a line or take from the stream at a time.
    QByteArray longest;
    for (int i = 0; i < 255; ++i)
        longest.append(static_cast<char>(i * 13 + 5));
    // 255 bytes at 0x100 end at 0x1FF, the expected size.
    const QByteArray longestLine = dataRecord(0x100, longest).chopped(1);
    // The padding brings each line to exactly the given length, and the short record on the next
    // line must still be read.
    for (int length : {1023, 1024, 1025, 2047, 2048, 2049, 16383, 16384, 16385, 32768})
        QTest::addRow("255-byte record on a line of %d characters", length)
            << longestLine << QByteArray("x") << qint64(length - longestLine.size())
            << "\n" + dataRecord(0, four) + kEnd << 0x1FF << imageWith(false, {{0, four}, {0x100, longest}});

    // Through a byte order mark the text is UTF-8 or UTF-16; what a line
    // keeps is counted in 8-bit text, where a zero-width space gives nothing.
    const QByteArray fields = line.mid(1);
    // Each zero-width space is three UTF-8 bytes, so 4000 of them take 12000 bytes and leave
    // nothing in 8-bit text.
    QTest::newRow("UTF-8 record behind 4000 zero-width spaces")
        << QByteArray("\xEF\xBB\xBF:") << QByteArray("\xE2\x80\x8B") << qint64(3 * 4000) << fields + "\n" + kEnd
        << 16 << imageWith(false, {{0, sixteen}});
    // A tag character gives nothing in 8-bit text, but its low half alone
    // gives '?'. Behind the colon and 16382 zero-width spaces, its high half
    // is the last of the first 16384 characters taken from the stream and
    // its low half the first of the next.
    QTest::newRow("UTF-8 record behind a surrogate pair split at character 16384")
        << QByteArray("\xEF\xBB\xBF:") << QByteArray("\xE2\x80\x8B") << qint64(3 * (16384 - 2))
        << "\xF3\xA0\x80\xA0" + fields + "\n" + kEnd << 16 << imageWith(false, {{0, sixteen}});
    // FF FE marks UTF-16 little-endian. Each "Ж" filler unit is two bytes, over 8 MiB, and the
    // record on the next line gives 0x40 + 4 = 0x44.
    QTest::newRow("UTF-16 record with 8 MiB behind it on its line")
        << "\xFF\xFE" + utf16le(QString::fromLatin1(line)) << utf16le(QStringLiteral("Ж")) << 8 * kMiB
        << utf16le(QString::fromLatin1("\n" + dataRecord(0x40, four) + kEnd)) << 0x44
        << imageWith(false, {{0, sixteen}, {0x40, four}});
}

// Every row loads a flash image.
void tst_HexFile::longLines()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, filler);
    QFETCH(qint64, size);
    QFETCH(QByteArray, after);
    QFETCH(int, expected);
    QFETCH(QByteArray, image);

    const QString file = path(QStringLiteral("long.hex"));
    const RemoveOnExit removal{file};
    QVERIFY(writeLongFile(file, before, filler, size, after));
    const Load load = loadFile(false, file, earlierContent(kFlashImageSize));
    QCOMPARE(load.result, expected);
    const QString difference = firstDifference(load.image, image);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(load.guardIntact);
}

// maxRead limits the bytes the child may read; -1 means the whole file must be read and no limit
// is checked.
void tst_HexFile::boundedReading_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("filler"); // repeated to fill size bytes; a zero byte makes a hole
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("expected");
    QTest::addColumn<qint64>("maxRead"); // bytes; -1: the whole file has to be read

    const QByteArray line = dataRecord(0, QByteArray(16, '\x5A')).chopped(1);
    const qint64 big = 128 * kMiB;

    // The first character already fails; nothing behind it is needed.
    QTest::newRow("3 GiB of zero bytes in one line")
        << QByteArray() << QByteArray(1, '\0') << 3 * 1024 * kMiB << QByteArray() << -2 << kMiB;
    // Without an end the reader must reach the end of the 128 MiB file to return -2.
    QTest::newRow("a colon and 128 MiB of zeros, without an end")
        << QByteArray(":") << QByteArray("0") << big << QByteArray() << -2 << qint64(-1);
    QTest::newRow("16-byte record with 128 MiB behind it on its line")
        << line << QByteArray("F") << big << "\n" + kEnd << 16 << qint64(-1);
    // Nothing behind the end record is read, its own line included.
    QTest::newRow("end record with 128 MiB behind it on its line")
        << line + "\n" + kEnd.chopped(1) << QByteArray("F") << big << QByteArray() << 16 << kMiB;
}

// The load runs in a child process, so its peak size and read count are its own.
void tst_HexFile::boundedReading()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, filler);
    QFETCH(qint64, size);
    QFETCH(QByteArray, after);
    QFETCH(int, expected);
    QFETCH(qint64, maxRead);

    const QString file = path(QStringLiteral("bounded.hex"));
    const RemoveOnExit removal{file};
    if (!writeLongFile(file, before, filler, size, after)) {
        // Only a zero filler asks for a sparse file, and a file system that refuses one skips the
        // row instead of failing it.
        if (filler == QByteArray(1, '\0'))
            QSKIP("the file system refuses a sparse file of that size");
        QFAIL("could not write the file");
    }

    const ChildLoad load = loadInChild(false, file);
    QVERIFY2(load.reported, "the child process gave no report");
    QCOMPARE(load.result, expected);
    // Far below the line: the line is not held whole, not even once.
    const qint64 maxGrowthKiB = 32 * 1024;
    // Under AddressSanitizer the resident size is not checked.
    if (!kAddressSanitizer)
        QVERIFY2(load.peakGrowthKiB < maxGrowthKiB,
                 qPrintable(QStringLiteral("the peak resident size grew by %1 KiB").arg(load.peakGrowthKiB)));
    if (maxRead < 0)
        return;
    if (load.bytesRead < 0)
        QSKIP("the system does not count the bytes that a process reads");
    QVERIFY2(load.bytesRead <= maxRead, qPrintable(QStringLiteral("read %1 bytes").arg(load.bytesRead)));
}

// The device's port is ready before the window is built, so the window's scan finds COM1. After
// the port button is clicked, up to 5 s are allowed for flashBox to be enabled. The log is cleared
// so that tests see only their own entries. A failed check returns only from this function, so
// every caller checks currentTestFailed.
void tst_HexFile::connectDevice(Bench &bench)
{
    QVERIFY(bench.comDir.isValid());
    FakeBootloader::Settings settings;
    settings.identification = kModelWithEepromFile;
    bench.device.setSettings(settings);
    QVERIFY(bench.device.start(bench.comDir.path(), 1));
    bench.window.reset(new MainWindow);
    QWidget *window = bench.window.get();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(widget<QComboBox>(window, "comportBox")->currentText(), QStringLiteral("COM1"));
    QTest::mouseClick(button(window, "portButton"), Qt::LeftButton);
    QVERIFY(waitUntil([window]() { return widget<QGroupBox>(window, "flashBox")->isEnabled(); }, 5000));
    QVERIFY(button(window, "FlashFile_Button")->isEnabled());
    QVERIFY(button(window, "EepromFile_Button")->isEnabled());
    clearLog(window);
}

// Clicks a file button and answers its dialog with the path (an empty path
// cancels it).
void tst_HexFile::chooseFile(QWidget *window, bool eeprom, const QString &answer)
{
    QPushButton *fileButton = button(window, eeprom ? "EepromFile_Button" : "FlashFile_Button");
    // A click that opens no dialog would leave the answer armed for the next.
    QVERIFY(fileButton->isEnabled() && fileButton->isVisible());
    // The answer is armed before the click, because the click runs the modal dialog and returns
    // only after it closes.
    answerFileDialog(answer);
    QTest::mouseClick(fileButton, Qt::LeftButton);
}

void tst_HexFile::fileButtons_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QStringList>("entries"); // %1 stands for the chosen path
    QTest::addColumn<bool>("loaded");

    const QString image = QStringLiteral("image.hex");
    const QString loadedEntry = QStringLiteral("Загружен файл: \"%1\".");
    const QString badFormat = QStringLiteral("ERROR: не верный формат файла.");
    const QString tooLarge = QStringLiteral("ERROR: слишком большой файл.");
    const QString notFound = QStringLiteral("ERROR: файл \"%1\" не найден.");
    const QString bootloaderWarning = QStringLiteral("WARNING: файл содержит программу из секции bootloader!");
    const QByteArray four = bytesOf({1, 2, 3, 4});

    QTest::newRow("flash file loads") << false << image << dataRecord(0, four) + kEnd << QStringList{loadedEntry}
                                      << true;
    QTest::newRow("flash data up to 7168 load without a warning")
        << false << image << dataRecord(7164, four) + kEnd << QStringList{loadedEntry} << true;
    // 7165 + 4 = 7169 passes the 7168 limit, so the window warns but still loads.
    QTest::newRow("flash data up to 7169 warn of the bootloader section")
        << false << image << dataRecord(7165, four) + kEnd << QStringList{loadedEntry, bootloaderWarning} << true;
    // 16380 + 4 = 16384 ends exactly at the image end.
    QTest::newRow("flash data up to the image end warn of the bootloader section")
        << false << image << dataRecord(16380, four) + kEnd << QStringList{loadedEntry, bootloaderWarning}
        << true;
    // The reader's 0 for an end record alone is reported as a bad format.
    QTest::newRow("flash file of only an end record")
        << false << image << kEnd << QStringList{badFormat} << false;
    QTest::newRow("flash file without an end record")
        << false << image << dataRecord(0, four) << QStringList{badFormat} << false;
    // 16381 + 4 = 16385 is past the image; the reader's -3 is logged as a file that is too large.
    QTest::newRow("flash file too large")
        << false << image << dataRecord(16381, four) + kEnd << QStringList{tooLarge} << false;
    QTest::newRow("flash file in a Cyrillic folder")
        << false << QStringLiteral("прошивка/прошивка.hex") << dataRecord(0, four) + kEnd
        << QStringList{loadedEntry} << true;
    // The reader's -1 for a name outside Windows-1251 is logged as a file that is not found.
    QTest::newRow("flash file named outside Windows-1251")
        << false << QStringLiteral("固件.hex") << dataRecord(0, four) + kEnd << QStringList{notFound} << false;

    QTest::newRow("EEPROM file loads") << true << image << dataRecord(0, four) + kEnd << QStringList{loadedEntry}
                                       << true;
    QTest::newRow("EEPROM data up to 512 load without a warning")
        << true << image << dataRecord(508, four) + kEnd << QStringList{loadedEntry} << true;
    // 509 + 4 = 513 is past 512, so the window warns about the size.
    QTest::newRow("EEPROM data up to 513 warn of the size")
        << true << image << dataRecord(509, four) + kEnd
        << QStringList{loadedEntry, QStringLiteral("WARNING: не верный размер файла: 513!")} << true;
    QTest::newRow("EEPROM data up to the image end warn of the size")
        << true << image << dataRecord(4092, four) + kEnd
        << QStringList{loadedEntry, QStringLiteral("WARNING: не верный размер файла: 4096!")} << true;
    QTest::newRow("EEPROM file of only an end record")
        << true << image << kEnd << QStringList{badFormat} << false;
    QTest::newRow("EEPROM file with a short line")
        << true << image << dataRecord(0, four) + ":0000\n" + kEnd << QStringList{badFormat} << false;
    // 4093 + 4 = 4097 is past the 4096-byte EEPROM image.
    QTest::newRow("EEPROM file too large")
        << true << image << dataRecord(4093, four) + kEnd << QStringList{tooLarge} << false;
    QTest::newRow("EEPROM file in a Cyrillic folder")
        << true << QStringLiteral("прошивка/ЕЕПРОМ.hex") << dataRecord(0, four) + kEnd
        << QStringList{loadedEntry} << true;
    QTest::newRow("EEPROM file named outside Windows-1251")
        << true << QStringLiteral("\U0001F525.hex") << dataRecord(0, four) + kEnd << QStringList{notFound}
        << false;
}

void tst_HexFile::fileButtons()
{
    QFETCH(bool, eeprom);
    QFETCH(QString, name);
    QFETCH(QByteArray, contents);
    QFETCH(QStringList, entries);
    QFETCH(bool, loaded);

    const QString file = path(name);
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QVERIFY(writeFile(file, contents));

    Bench bench;
    connectDevice(bench);
    // connectDevice reports a failure only through the test state, so the test must stop here
    // itself.
    if (QTest::currentTestFailed())
        return;
    QWidget *window = bench.window.get();
    chooseFile(window, eeprom, file);
    if (QTest::currentTestFailed())
        return;

    QStringList expected;
    QStringList alarms; // the red words
    // Each %1 becomes the chosen path, and the first word of each ERROR or WARNING line is
    // expected as a red run.
    for (const QString &entry : entries) {
        expected << (entry.contains(QLatin1String("%1")) ? entry.arg(file) : entry);
        if (entry.startsWith(QLatin1String("ERROR:")) || entry.startsWith(QLatin1String("WARNING:")))
            alarms << entry.section(QLatin1Char(' '), 0, 0);
    }
    QCOMPARE(logLines(window), expected);
    QCOMPARE(colouredRuns(window, QColor(Qt::red)), alarms);
    // The name is shown as the dialog gave it, in green, whatever the result.
    const bool named = entries.first().contains(QLatin1String("%1"));
    QCOMPARE(colouredRuns(window, QColor(QStringLiteral("green"))), named ? QStringList{file} : QStringList());

    // Loading enables the group's buttons, and only those.
    for (const char *name : kFlashButtons)
        QVERIFY2(button(window, name)->isEnabled() == (loaded && !eeprom), name);
    // Loading one image enables only its own group, and a failed load enables neither.
    for (const char *name : kEepromButtons)
        QVERIFY2(button(window, name)->isEnabled() == (loaded && eeprom), name);
}

void tst_HexFile::fifoChosenInTheDialog_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::newRow("flash") << false;
    QTest::newRow("EEPROM") << true;
}

void tst_HexFile::fifoChosenInTheDialog()
{
    QFETCH(bool, eeprom);
    // The eeprom flag becomes 0 or 1 in the name, so each row gets its own FIFO.
    const QString fifo = path(QStringLiteral("chosen-pipe-%1.hex").arg(eeprom));
    QVERIFY(makeEntry(fifo, Fifo, QByteArray()));
    const QString good = path(QStringLiteral("after-pipe.hex"));
    QVERIFY(writeFile(good, dataRecord(0, bytesOf({1, 2, 3, 4})) + kEnd));

    Bench bench;
    connectDevice(bench);
    if (QTest::currentTestFailed())
        return;
    QWidget *window = bench.window.get();
    {
        // The rescue's scope ends right after the click, which joins its thread before the log is
        // checked.
        const FifoRescue rescue(fifo);
        chooseFile(window, eeprom, fifo);
        QVERIFY2(!rescue.rescued(), "the window blocked on the FIFO");
    }
    QCOMPARE(logLines(window), QStringList{QStringLiteral("ERROR: файл \"%1\" не найден.").arg(fifo)});

    // The window goes on as before: the next file loads.
    chooseFile(window, eeprom, good);
    QCOMPARE(logLines(window).last(), QStringLiteral("Загружен файл: \"%1\".").arg(good));
}

void tst_HexFile::failedLoadAfterGoodOne_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<QString>("name"); // empty: the dialog is cancelled
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("entry"); // %1 stands for the chosen path
    // Bytes of zeros that the file holds as a hole instead of the contents.
    QTest::addColumn<qint64>("hole");

    // 16380 + 5 = 16385 is past the flash image and far past the EEPROM image.
    const QByteArray tooLarge = dataRecord(16380, bytesOf({1, 2, 3, 4, 5})) + kEnd;
    // A cancelled flash dialog logs not found with an empty name, while a cancelled EEPROM dialog
    // logs an empty entry.
    QTest::newRow("flash dialog cancelled")
        << false << QString() << QByteArray() << QStringLiteral("ERROR: файл \"\" не найден.") << qint64(0);
    QTest::newRow("EEPROM dialog cancelled") << true << QString() << QByteArray() << QString() << qint64(0);
    // A line beginning with a blank is refused with -2.
    QTest::newRow("flash file of bad format")
        << false << QStringLiteral("bad.hex") << QByteArray(" " + kEnd)
        << QStringLiteral("ERROR: не верный формат файла.") << qint64(0);
    QTest::newRow("EEPROM file too large")
        << true << QStringLiteral("large.hex") << tooLarge << QStringLiteral("ERROR: слишком большой файл.") << qint64(0);
    QTest::newRow("EEPROM file of only an end record")
        << true << QStringLiteral("end.hex") << kEnd << QStringLiteral("ERROR: не верный формат файла.") << qint64(0);
    QTest::newRow("flash file named outside Windows-1251")
        << false << QStringLiteral("固件2.hex") << kEnd << QStringLiteral("ERROR: файл \"%1\" не найден.") << qint64(0);
    // A disk image picked under "all files": 3 GiB without a line break.
    for (bool eeprom : {false, true})
        QTest::addRow("%s: disk image of 3 GiB without a line break", eeprom ? "EEPROM" : "flash")
            << eeprom << QStringLiteral("disk.img") << QByteArray() << QStringLiteral("ERROR: не верный формат файла.")
            << 3 * 1024 * kMiB;
}

void tst_HexFile::failedLoadAfterGoodOne()
{
    QFETCH(bool, eeprom);
    QFETCH(QString, name);
    QFETCH(QByteArray, contents);
    QFETCH(QString, entry);
    QFETCH(qint64, hole);

    const QString good = path(QStringLiteral("good.hex"));
    QVERIFY(writeFile(good, dataRecord(0, bytesOf({1, 2, 3, 4})) + kEnd));
    const QString bad = name.isEmpty() ? QString() : path(name);
    const RemoveOnExit removal{bad};
    // Sparse rows write a hole of that many zero bytes; a refusal skips the row.
    if (hole > 0) {
        if (!writeLongFile(bad, QByteArray(), QByteArray(1, '\0'), hole, QByteArray()))
            QSKIP("the file system refuses a sparse file of that size");
    } else if (!bad.isEmpty()) {
        QVERIFY(writeFile(bad, contents));
    }

    Bench bench;
    connectDevice(bench);
    if (QTest::currentTestFailed())
        return;
    QWidget *window = bench.window.get();
    chooseFile(window, eeprom, good);
    if (QTest::currentTestFailed())
        return;
    const QString loadedEntry = QStringLiteral("Загружен файл: \"%1\".").arg(good);
    QCOMPARE(logLines(window), QStringList{loadedEntry});

    // The log after the good load; the failed choice must add exactly one entry to it.
    const QStringList before = logLines(window);
    chooseFile(window, eeprom, bad);
    if (QTest::currentTestFailed())
        return;
    // Exactly one entry; the cancelled EEPROM dialog's is an empty paragraph.
    const QString expected = entry.contains(QLatin1String("%1")) ? entry.arg(bad) : entry;
    QCOMPARE(logLines(window), before + QStringList{expected});
    QCOMPARE(colouredRuns(window, QColor(Qt::red)),
             entry.startsWith(QLatin1String("ERROR:")) ? QStringList{QStringLiteral("ERROR:")} : QStringList());

    // Loading never disables a button, but the image is no longer loaded.
    const auto buttons = eeprom ? std::vector<const char *>(std::begin(kEepromButtons), std::end(kEepromButtons))
                                : std::vector<const char *>(std::begin(kFlashButtons), std::end(kFlashButtons));
    for (const char *buttonName : buttons)
        QVERIFY2(button(window, buttonName)->isEnabled(), buttonName);
    // Clearing first lets the final check prove that neither Prog nor Verify sent anything to the
    // device.
    bench.device.clearReceived();
    // Both actions stop at the missing data file, because the failed choice unloaded the earlier
    // good image.
    for (const char *action : {"Prog", "Verify"}) {
        clearLog(window);
        const QByteArray buttonName = QByteArray(eeprom ? "Eeprom" : "Flash") + action + "_Button";
        QTest::mouseClick(button(window, buttonName.constData()), Qt::LeftButton);
        QCOMPARE(logLines(window), QStringList{QStringLiteral("ERROR: не задан файл с данными.")});
    }
    QVERIFY(bench.device.received().empty());

    // The window goes on: the next file loads.
    clearLog(window);
    chooseFile(window, eeprom, good);
    QCOMPARE(logLines(window), QStringList{loadedEntry});
}

void tst_HexFile::unencodableNameBesideItsLookalike()
{
    // Windows-1251 turns each Chinese character into '?', which names another
    // file that may well exist here; the chosen file must not open as that one.
    const QString folder = path(QStringLiteral("lookalike"));
    QVERIFY(QDir().mkpath(folder));
    const QString chosen = folder + QStringLiteral("/固件.hex");
    // The lookalike name comes from passing the chosen name through Windows-1251 and reading the
    // bytes back as Latin-1. It holds other bytes, so loading it instead would show in the log and
    // in the Prog button.
    const QString lookalike = folder + QLatin1String("/") + QString::fromLatin1(toWindows1251(QStringLiteral("固件.hex")));
    QCOMPARE(lookalike, folder + QStringLiteral("/??.hex"));
    QVERIFY(writeFile(chosen, dataRecord(0, bytesOf({1, 2, 3, 4})) + kEnd));
    QVERIFY(writeFile(lookalike, dataRecord(0, bytesOf({5, 6, 7, 8})) + kEnd));

    Bench bench;
    connectDevice(bench);
    if (QTest::currentTestFailed())
        return;
    QWidget *window = bench.window.get();
    chooseFile(window, false, chosen);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(logLines(window), QStringList{QStringLiteral("ERROR: файл \"%1\" не найден.").arg(chosen)});
    QVERIFY(!button(window, "FlashProg_Button")->isEnabled());
}

// A 10 ms timer, which also runs inside the dialog's modal loop, finds the active modal
// QFileDialog, records its caption, filters and mode, and rejects it. It stops after seeing the
// dialog or after 10 s.
void tst_HexFile::dialogCaptionAndFilters()
{
    Bench bench;
    connectDevice(bench);
    if (QTest::currentTestFailed())
        return;
    QWidget *window = bench.window.get();

    for (const char *name : {"FlashFile_Button", "EepromFile_Button"}) {
        QString caption;
        QStringList filters;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        bool seen = false;
        QTimer poller;
        QElapsedTimer elapsed;
        elapsed.start();
        poller.setInterval(10);
        QObject::connect(&poller, &QTimer::timeout, [&]() {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (dialog) {
                seen = true;
                caption = dialog->windowTitle();
                filters = dialog->nameFilters();
                mode = dialog->fileMode();
                dialog->reject();
            }
            if (dialog || elapsed.elapsed() > 10000)
                poller.stop();
        });
        poller.start();
        QTest::mouseClick(button(window, name), Qt::LeftButton);
        poller.stop();

        QVERIFY2(seen, name);
        QCOMPARE(caption, QStringLiteral("Открыть файл"));
        QCOMPARE(filters, (QStringList{QStringLiteral("Файлы с прошивкой(*.hex)"), QStringLiteral("Все файлы (*.*)")}));
        // ExistingFile lets the dialog return only a file that exists.
        QCOMPARE(mode, QFileDialog::ExistingFile);
    }
}

QTEST_MAIN(tst_HexFile)

#include "tst_hexfile.moc"
