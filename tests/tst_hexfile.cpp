// Intel HEX image loading: the reader on its own against small files and
// against files written by GNU objcopy, and the two file buttons of the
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
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fakebootloader.h"
#include "mainwindow.h"
#include "testsupport.h"
#include "textcodec.h"

namespace {

constexpr int kGuardBytes = 64;
constexpr unsigned char kGuardByte = 0x5A;

// One well-formed record with its checksum, ended by a line feed.
QByteArray record(int type, int address, const QByteArray &data)
{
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
    QByteArray image(imageSize(eeprom), '\xFF');
    for (const Patch &p : patches)
        image.replace(p.address, p.bytes.size(), p.bytes);
    return image;
}

// Something that neither the 0xFF fill nor a typical record would leave.
QByteArray earlierContent(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0x7F);
    return bytes;
}

// Describes where two images first differ, or nothing when they are equal.
QString firstDifference(const QByteArray &actual, const QByteArray &expected)
{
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

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(contents) == contents.size();
    file.close();
    return written;
}

// What a test puts under a file name.
enum EntryKind { Nothing, HexFile, Folder, Fifo, LinkToHexFile, LinkToZero };

bool makeEntry(const QString &path, EntryKind kind, const QByteArray &contents)
{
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
    explicit FifoRescue(const QString &path)
    {
        if (path.isEmpty())
            return;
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
    ~FifoRescue()
    {
        done = true;
        if (thread.joinable())
            thread.join();
    }
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

    bool rescued() const { return wasRescued; }

private:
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

Load loadFile(bool eeprom, const QString &path, const QByteArray &before)
{
    const int size = imageSize(eeprom);
    std::vector<unsigned char> buffer(static_cast<size_t>(size + kGuardBytes), kGuardByte);
    std::copy(before.begin(), before.end(), buffer.begin());
    const QByteArray name = toWindows1251(path);
    Load load;
    load.result = MainWindow::loadHexFile(eeprom, name.constData(), buffer.data());
    load.image = QByteArray(reinterpret_cast<const char *>(buffer.data()), size);
    for (int i = size; i < size + kGuardBytes; ++i)
        load.guardIntact = load.guardIntact && buffer[static_cast<size_t>(i)] == kGuardByte;
    return load;
}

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
    QByteArray text;
    for (int at = 0; at < binary.size(); at += recordLength)
        text += dataRecord(at, binary.mid(at, recordLength));
    return text + kEnd;
}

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

const char *const kFlashButtons[] = {"FlashProg_Button", "FlashVerify_Button"};
const char *const kEepromButtons[] = {"EepromProg_Button", "EepromVerify_Button", "EepromErase_Button"};

QPushButton *button(QWidget *window, const char *name)
{
    return widget<QPushButton>(window, name);
}

// A window connected to a device on COM1 of its own port folder. The folder
// and the device come first: the window scans the ports when it is built.
struct Bench {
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
    QString objcopy;
};

void tst_HexFile::initTestCase()
{
    QVERIFY(files.isValid());
    objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
}

void tst_HexFile::reader_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("image");

    const QByteArray four = bytesOf({0x01, 0x02, 0x03, 0x04});
    const QByteArray two = bytesOf({0xAA, 0xBB});

    QTest::newRow("only an end record gives 0") << false << kEnd << 0 << imageWith(false);
    QTest::newRow("empty file") << false << QByteArray() << -2 << imageWith(false);
    QTest::newRow("no end record") << false << dataRecord(0, four) << -2 << imageWith(false, {{0, four}});
    QTest::newRow("empty line before the end record")
        << false << dataRecord(0, four) + "\n" + kEnd << -2 << imageWith(false, {{0, four}});
    QTest::newRow("line beginning with a blank")
        << false << dataRecord(0, four) + " " + dataRecord(0x20, two) + kEnd << -2
        << imageWith(false, {{0, four}});
    QTest::newRow("text after the end record is never read")
        << false
        << dataRecord(0, four) + kEnd + "\n" + "garbage\n" + dataRecord(0x20, two) + ":00000001FF\n"
        << 4 << imageWith(false, {{0, four}});
    QTest::newRow("end record with any count, address and data")
        << false << dataRecord(0, four) + ":05ABCD01zz\n" << 4 << imageWith(false, {{0, four}});
    QTest::newRow("end record without a line end")
        << false << dataRecord(0, four) + ":00000001FF" << 4 << imageWith(false, {{0, four}});

    QTest::newRow("flash record ending at the image end")
        << false << dataRecord(0, four) + dataRecord(16382, two) + kEnd << 16384
        << imageWith(false, {{0, four}, {16382, two}});
    QTest::newRow("flash record one byte past the image end")
        << false << dataRecord(0, four) + dataRecord(16383, two) + dataRecord(0x40, two) + kEnd << -3
        << imageWith(false, {{0, four}});
    QTest::newRow("flash record at the top of the 16-bit address")
        << false << dataRecord(0xFFFF, two) + kEnd << -3 << imageWith(false);
    QTest::newRow("EEPROM record ending at the image end")
        << true << dataRecord(0, four) + dataRecord(4094, two) + kEnd << 4096
        << imageWith(true, {{0, four}, {4094, two}});
    QTest::newRow("EEPROM record one byte past the image end")
        << true << dataRecord(0, four) + dataRecord(4095, two) + kEnd << -3 << imageWith(true, {{0, four}});
    QTest::newRow("EEPROM refuses what the flash image takes")
        << true << dataRecord(4096, two) + kEnd << -3 << imageWith(true);

    // Used sizes past the limits come back whole; the window cuts them.
    QTest::newRow("flash data ending at 7168")
        << false << dataRecord(7164, four) + kEnd << 7168 << imageWith(false, {{7164, four}});
    QTest::newRow("flash data ending at 7169")
        << false << dataRecord(7165, four) + kEnd << 7169 << imageWith(false, {{7165, four}});
    QTest::newRow("EEPROM data ending at 512")
        << true << dataRecord(508, four) + kEnd << 512 << imageWith(true, {{508, four}});
    QTest::newRow("EEPROM data ending at 513")
        << true << dataRecord(509, four) + kEnd << 513 << imageWith(true, {{509, four}});

    QTest::newRow("count 0 at address 100")
        << false << dataRecord(100, QByteArray()) + kEnd << 100 << imageWith(false);
    QTest::newRow("count 0 below the data does not shrink the size")
        << false << dataRecord(0x10, four) + dataRecord(3, QByteArray()) + kEnd << 0x14
        << imageWith(false, {{0x10, four}});
    QTest::newRow("records out of order and overlapping")
        << false
        << dataRecord(0x10, bytesOf({0x11, 0x22, 0x33, 0x44})) + dataRecord(0, two)
               + dataRecord(0x12, bytesOf({0x55, 0x66, 0x77, 0x88})) + dataRecord(0x11, bytesOf({0x99}))
               + kEnd
        << 0x16
        << imageWith(false, {{0, two}, {0x10, bytesOf({0x11, 0x99, 0x55, 0x66, 0x77, 0x88})}});
    QTest::newRow("extended linear address does not move the data")
        << false << record(4, 0, bytesOf({0x00, 0x01})) + dataRecord(0x0010, four) + kEnd << 0x14
        << imageWith(false, {{16, four}});
    QTest::newRow("other record types are skipped")
        << false
        << record(2, 0, bytesOf({0x10, 0x00})) + dataRecord(0x08, two) + record(3, 0, four)
               + record(5, 0, four) + ":FF00004200\n" + record(0x42, 0x30, four) + kEnd
        << 0x0A << imageWith(false, {{8, two}});
    QTest::newRow("wrong checksum and text after the data")
        << false << ":0400000001020304FF and more\n:020020001122\n" + kEnd << 0x22
        << imageWith(false, {{0, four}, {0x20, bytesOf({0x11, 0x22})}});
    QTest::newRow("lower-case digits") << false << ":04001a00deadbeefaa\n" + kEnd << 0x1E
                                       << imageWith(false, {{0x1A, bytesOf({0xDE, 0xAD, 0xBE, 0xEF})}});
    QTest::newRow("no hex digits in the count, address and type")
        << false << dataRecord(0, two) + ":ghijklmnopq\n" + kEnd << 2 << imageWith(false, {{0, two}});
    QTest::newRow("non-hex characters in the fields count as 0")
        << false << ":02g0x000G12H\n" + kEnd << 2 << imageWith(false, {{0, bytesOf({0x01, 0x20})}});
    QTest::newRow("data record exactly as long as its count needs")
        << false << ":0400000001020304\n" + kEnd << 4 << imageWith(false, {{0, four}});
    QTest::newRow("CRLF line ends")
        << false
        << QByteArray(dataRecord(0x10, four) + dataRecord(0, two) + kEnd).replace("\n", "\r\n") << 0x14
        << imageWith(false, {{0, two}, {0x10, four}});

    // Short lines are refused rather than read past.
    QTest::newRow("line of a colon alone") << false << dataRecord(0, four) + ":\n" + kEnd << -2
                                           << imageWith(false, {{0, four}});
    QTest::newRow("line of eight characters")
        << false << dataRecord(0, four) + ":0000000\n" + kEnd << -2 << imageWith(false, {{0, four}});
    QTest::newRow("end record of eight characters")
        << false << dataRecord(0, four) + ":0000001\n" + dataRecord(0x20, two) + kEnd << -2
        << imageWith(false, {{0, four}});
    QTest::newRow("data record shorter than its count")
        << false << dataRecord(0, four) + ":04001000AABBCC\n" + kEnd << -2 << imageWith(false, {{0, four}});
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
    const Load load = loadFile(eeprom, file, earlierContent(imageSize(eeprom)));
    QCOMPARE(load.result, expected);
    const QString difference = firstDifference(load.image, image);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY2(load.guardIntact, "written past the image");
}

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
    QTest::newRow("Chinese name that exists") << false << QStringLiteral("固件.hex") << int(HexFile) << -1;
    QTest::newRow("emoji in a folder that exists") << true << QStringLiteral("\U0001F525/fw.hex") << int(HexFile) << -1;
    // Only a regular file is an image; nothing else is even opened.
    QTest::newRow("a FIFO without a writer") << false << QStringLiteral("pipe.hex") << int(Fifo) << -1;
    QTest::newRow("a FIFO without a writer, EEPROM") << true << QStringLiteral("pipe-eeprom.hex") << int(Fifo) << -1;
    QTest::newRow("a character device") << false << QStringLiteral("/dev/zero") << int(Nothing) << -1;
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
    const QString file = name.isEmpty() || QDir::isAbsolutePath(name) ? name : path(name);
    QVERIFY(makeEntry(file, static_cast<EntryKind>(kind), dataRecord(0, four) + kEnd));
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

void tst_HexFile::objcopyFiles_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("address");  // where objcopy places the data
    QTest::addColumn<int>("expected"); // -3, or where the data lands + size

    for (int size : {1, 15, 16, 17, 255, 1000, 7168, 7169, 16384})
        QTest::addRow("flash, %d bytes", size) << false << size << 0 << size;
    for (int size : {1, 100, 512, 513, 4096})
        QTest::addRow("EEPROM, %d bytes", size) << true << size << 0 << size;
    QTest::newRow("flash, 16385 bytes") << false << 16385 << 0 << -3;
    QTest::newRow("EEPROM, 4097 bytes") << true << 4097 << 0 << -3;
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

    const QByteArray binary = randomBytes(size, static_cast<quint32>(size * 31 + address + eeprom));
    const QString in = path(QStringLiteral("objcopy.bin"));
    const QString out = path(QStringLiteral("objcopy.hex"));
    QVERIFY(writeFile(in, binary));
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
    if (expected < 0)
        return;
    const int at = expected - size;
    const QString difference = firstDifference(load.image, imageWith(eeprom, {{at, binary}}));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void tst_HexFile::recordLengths_data()
{
    QTest::addColumn<bool>("eeprom");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("recordLength");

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

    const QByteArray binary = randomBytes(size, static_cast<quint32>(size + recordLength * 1000 + eeprom));
    const QString hex = path(QStringLiteral("records.hex"));
    QVERIFY(writeFile(hex, hexWithRecordLength(binary, recordLength)));

    // objcopy, which tests every checksum, vouches for the file we wrote.
    if (!objcopy.isEmpty()) {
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

    const Load load = loadFile(eeprom, hex, earlierContent(imageSize(eeprom)));
    QCOMPARE(load.result, size);
    const QString difference = firstDifference(load.image, imageWith(eeprom, {{0, binary}}));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(load.guardIntact);
}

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
    QTest::newRow("flash data up to 7169 warn of the bootloader section")
        << false << image << dataRecord(7165, four) + kEnd << QStringList{loadedEntry, bootloaderWarning} << true;
    QTest::newRow("flash data up to the image end warn of the bootloader section")
        << false << image << dataRecord(16380, four) + kEnd << QStringList{loadedEntry, bootloaderWarning}
        << true;
    QTest::newRow("flash file of only an end record")
        << false << image << kEnd << QStringList{badFormat} << false;
    QTest::newRow("flash file without an end record")
        << false << image << dataRecord(0, four) << QStringList{badFormat} << false;
    QTest::newRow("flash file too large")
        << false << image << dataRecord(16381, four) + kEnd << QStringList{tooLarge} << false;
    QTest::newRow("flash file in a Cyrillic folder")
        << false << QStringLiteral("прошивка/прошивка.hex") << dataRecord(0, four) + kEnd
        << QStringList{loadedEntry} << true;
    QTest::newRow("flash file named outside Windows-1251")
        << false << QStringLiteral("固件.hex") << dataRecord(0, four) + kEnd << QStringList{notFound} << false;

    QTest::newRow("EEPROM file loads") << true << image << dataRecord(0, four) + kEnd << QStringList{loadedEntry}
                                       << true;
    QTest::newRow("EEPROM data up to 512 load without a warning")
        << true << image << dataRecord(508, four) + kEnd << QStringList{loadedEntry} << true;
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
    if (QTest::currentTestFailed())
        return;
    QWidget *window = bench.window.get();
    chooseFile(window, eeprom, file);
    if (QTest::currentTestFailed())
        return;

    QStringList expected;
    QStringList alarms; // the red words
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

    const QByteArray tooLarge = dataRecord(16380, bytesOf({1, 2, 3, 4, 5})) + kEnd;
    QTest::newRow("flash dialog cancelled")
        << false << QString() << QByteArray() << QStringLiteral("ERROR: файл \"\" не найден.");
    QTest::newRow("EEPROM dialog cancelled") << true << QString() << QByteArray() << QString();
    QTest::newRow("flash file of bad format")
        << false << QStringLiteral("bad.hex") << QByteArray(" " + kEnd)
        << QStringLiteral("ERROR: не верный формат файла.");
    QTest::newRow("EEPROM file too large")
        << true << QStringLiteral("large.hex") << tooLarge << QStringLiteral("ERROR: слишком большой файл.");
    QTest::newRow("EEPROM file of only an end record")
        << true << QStringLiteral("end.hex") << kEnd << QStringLiteral("ERROR: не верный формат файла.");
    QTest::newRow("flash file named outside Windows-1251")
        << false << QStringLiteral("固件2.hex") << kEnd << QStringLiteral("ERROR: файл \"%1\" не найден.");
}

void tst_HexFile::failedLoadAfterGoodOne()
{
    QFETCH(bool, eeprom);
    QFETCH(QString, name);
    QFETCH(QByteArray, contents);
    QFETCH(QString, entry);

    const QString good = path(QStringLiteral("good.hex"));
    QVERIFY(writeFile(good, dataRecord(0, bytesOf({1, 2, 3, 4})) + kEnd));
    const QString bad = name.isEmpty() ? QString() : path(name);
    if (!bad.isEmpty())
        QVERIFY(writeFile(bad, contents));

    Bench bench;
    connectDevice(bench);
    if (QTest::currentTestFailed())
        return;
    QWidget *window = bench.window.get();
    chooseFile(window, eeprom, good);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(logLines(window), QStringList{QStringLiteral("Загружен файл: \"%1\".").arg(good)});

    const QStringList before = logLines(window);
    chooseFile(window, eeprom, bad);
    if (QTest::currentTestFailed())
        return;
    // Exactly one entry; the cancelled EEPROM dialog's is an empty paragraph.
    const QString expected = entry.contains(QLatin1String("%1")) ? entry.arg(bad) : entry;
    QCOMPARE(logLines(window), before + QStringList{expected});

    // Loading never disables a button, but the image is no longer loaded.
    const auto buttons = eeprom ? std::vector<const char *>(std::begin(kEepromButtons), std::end(kEepromButtons))
                                : std::vector<const char *>(std::begin(kFlashButtons), std::end(kFlashButtons));
    for (const char *buttonName : buttons)
        QVERIFY2(button(window, buttonName)->isEnabled(), buttonName);
    bench.device.clearReceived();
    for (const char *action : {"Prog", "Verify"}) {
        clearLog(window);
        const QByteArray buttonName = QByteArray(eeprom ? "Eeprom" : "Flash") + action + "_Button";
        QTest::mouseClick(button(window, buttonName.constData()), Qt::LeftButton);
        QCOMPARE(logLines(window), QStringList{QStringLiteral("ERROR: не задан файл с данными.")});
    }
    QVERIFY(bench.device.received().empty());
}

void tst_HexFile::unencodableNameBesideItsLookalike()
{
    // Windows-1251 turns each Chinese character into '?', which names another
    // file that may well exist here; the chosen file must not open as that one.
    const QString folder = path(QStringLiteral("lookalike"));
    QVERIFY(QDir().mkpath(folder));
    const QString chosen = folder + QStringLiteral("/固件.hex");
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
        QCOMPARE(mode, QFileDialog::ExistingFile);
    }
}

QTEST_MAIN(tst_HexFile)

#include "tst_hexfile.moc"
