#ifndef RUNFIXTURE_H
#define RUNFIXTURE_H

// A window talking to a fake bootloader on COM<n>, with the helpers that the
// programming, verification, erase and run tests share: HEX fixtures, the
// log texts of the runs, the bytes a run sends, and recorders of progress.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QMap>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "fakebootloader.h"
#include "hexutil.h"
#include "mainwindow.h"
#include "testsupport.h"

namespace run {

// Identification replies of the three models, as they travel.
inline const char *model1Reply() { return "TQB77-KX41-209\r"; }
inline const char *model2Reply() { return "TQB77-LM90dR\r"; }

// Image data that is neither constant nor 0xFF throughout, and carries CR
// bytes now and then, which the device must take as data.
inline QByteArray pattern(int size, int seed = 1)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 37 + seed * 101 + i / 251) & 0xFF);
    return data;
}

// The image as the window holds it after a load from offset 0: the data,
// then 0xFF up to the capacity.
inline QByteArray imageOf(const QByteArray &data, int capacity)
{
    return data + QByteArray(capacity - data.size(), '\xFF');
}

inline QByteArray toBytes(const std::vector<unsigned char> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
}

inline std::vector<unsigned char> filled(int size, unsigned char value)
{
    return std::vector<unsigned char>(static_cast<size_t>(size), value);
}

// Log texts of the runs, as the window appends them.
inline QString error(const QString &text) { return QStringLiteral("<font color = red>ERROR:</font> ") + text; }
inline QString noAnswer() { return error(QStringLiteral("устройство не отвечает.")); }
inline QString noImage() { return error(QStringLiteral("не задан файл с данными.")); }
inline QString memoryName(bool eeprom) { return eeprom ? QStringLiteral("EEPROM") : QStringLiteral("FLASH"); }
inline QString badBlockSize(bool eeprom) { return error(memoryName(eeprom) + QStringLiteral(" не верный размер блока.")); }
inline QString noAddressAck(bool eeprom)
{
    return error(memoryName(eeprom) + QStringLiteral(" нет ответа на команду установки адреса."));
}
inline QString blockCountLine(bool eeprom, int count)
{
    return QStringLiteral("   %1 всего блоков: %2").arg(memoryName(eeprom)).arg(count);
}

inline QString programStart(bool eeprom)
{
    return eeprom ? QStringLiteral("Запись данных в EEPROM память модуля... ")
                  : QStringLiteral("Запись данных во FLASH память модуля... ");
}
inline QString programEnd(bool eeprom)
{
    return eeprom ? QStringLiteral("Запись данных в EEPROM память модуля завершена.")
                  : QStringLiteral("Запись данных во FLASH память модуля завершена.");
}
// The EEPROM programming line alone has no unit.
inline QString programBlockSize(bool eeprom, int size)
{
    return eeprom ? QStringLiteral("   EEPROM размер блока: %1").arg(size)
                  : QStringLiteral("   FLASH размер блока: %1 байта").arg(size);
}
inline QStringList programHead(bool eeprom, int blockSize, int blockCount)
{
    return {programStart(eeprom), programBlockSize(eeprom, blockSize), blockCountLine(eeprom, blockCount)};
}
inline QStringList programBlocks(bool eeprom, int first, int last)
{
    QStringList lines;
    for (int k = first; k <= last; ++k)
        lines << QStringLiteral("   %1 записываем блок номер: %2").arg(memoryName(eeprom)).arg(k);
    return lines;
}
inline QStringList programLog(bool eeprom, int blockSize, int blockCount)
{
    return programHead(eeprom, blockSize, blockCount) + programBlocks(eeprom, 1, blockCount)
        + QStringList{programEnd(eeprom)};
}

inline QString verifyStart(bool eeprom)
{
    return QStringLiteral("Проверка данных %1 памяти... ").arg(memoryName(eeprom));
}
inline QString verifyEnd(bool eeprom)
{
    return QStringLiteral("Проверка данных %1 памяти завершена.").arg(memoryName(eeprom));
}
inline QStringList verifyHead(bool eeprom, int blockSize, int blockCount)
{
    return {verifyStart(eeprom), QStringLiteral("   %1 размер блока: %2 байта").arg(memoryName(eeprom)).arg(blockSize),
            blockCountLine(eeprom, blockCount)};
}
inline QStringList verifyBlocks(bool eeprom, int first, int last)
{
    QStringList lines;
    for (int k = first; k <= last; ++k)
        lines << QStringLiteral("   %1 читаем блок номер: %2").arg(memoryName(eeprom)).arg(k);
    return lines;
}
inline QStringList verifyLog(bool eeprom, int blockSize, int blockCount)
{
    return verifyHead(eeprom, blockSize, blockCount) + verifyBlocks(eeprom, 1, blockCount)
        + QStringList{verifyEnd(eeprom)};
}

// Log entries as the window's log shows them: each entry appended to a
// browser of its own and read back paragraph by paragraph, like logLines.
inline QStringList rendered(const QStringList &entries)
{
    QWidget holder;
    auto *browser = new QTextBrowser(&holder);
    browser->setObjectName(QStringLiteral("textBrowser"));
    for (const QString &entry : entries)
        browser->append(entry);
    return logLines(&holder);
}

inline QString dump(const QByteArray &bytes)
{
    return hexDump(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
}

// Bytes of a run after the drain: the block-size query, the address, and
// per block its command (and, when writing, block-size bytes of the image).
inline QByteArray setAddressCommand() { return QByteArray("A\0\0", 3); }
inline QByteArray programBytes(bool eeprom, const QByteArray &image, int blockSize, int blocks)
{
    QByteArray bytes = "b" + setAddressCommand();
    for (int i = 0; i < blocks; ++i)
        bytes += QByteArray("B") + (eeprom ? 'E' : 'F') + image.mid(i * blockSize, blockSize);
    return bytes;
}
inline QByteArray verifyBytes(bool eeprom, int blocks)
{
    QByteArray bytes = "b" + setAddressCommand();
    for (int i = 0; i < blocks; ++i)
        bytes += QByteArray("g") + (eeprom ? 'E' : 'F');
    return bytes;
}

inline int blockCount(int usedSize, int blockSize)
{
    return (usedSize + blockSize - 1) / blockSize;
}

// The changes of the progress bar during a run of blockCount blocks of
// which `done` complete: 0, then the percent after each block, each value
// once (the bar signals changes only).
inline QList<int> progressSteps(int blocks, int done)
{
    QList<int> values{0};
    for (int i = 0; i < done; ++i) {
        const int percent = (100 * i + 100) / blocks;
        if (percent != values.last())
            values << percent;
    }
    return values;
}

inline QList<int> values(const QSignalSpy &spy)
{
    QList<int> list;
    for (const QList<QVariant> &arguments : spy)
        list << arguments.at(0).toInt();
    return list;
}

// What the progress bar showed when each block line ("... блок номер: k")
// was logged: the value after block k - 1.
class BlockLineProgress
{
public:
    explicit BlockLineProgress(QWidget *window)
    {
        auto *browser = widget<QTextBrowser>(window, "textBrowser");
        auto *bar = widget<QProgressBar>(window, "progressBar");
        QObject::connect(browser, &QTextEdit::textChanged, &context, [this, browser, bar]() {
            static const QRegularExpression blockLine(QStringLiteral("блок номер: (\\d+)$"));
            const QRegularExpressionMatch match = blockLine.match(browser->document()->lastBlock().text());
            if (match.hasMatch() && !shown.contains(match.captured(1).toInt()))
                shown.insert(match.captured(1).toInt(), bar->value());
        });
    }
    QMap<int, int> shown;

private:
    QObject context;
};

// Counts the reads of the port while it lives, and notes the count as each
// log entry is appended, so that a test can tell how many reads a wait made
// between the line before its command and the line after it.
class ReadCount
{
public:
    explicit ReadCount(QWidget *window)
    {
        auto *browser = widget<QTextBrowser>(window, "textBrowser");
        QObject::connect(browser, &QTextEdit::textChanged, &context, [this, browser]() {
            marks.append({browser->document()->lastBlock().text(), now()});
        });
    }
    ReadCount(const ReadCount &) = delete;
    ReadCount &operator=(const ReadCount &) = delete;

    int now() const { return seam.readCalls.load(); }

    // Reads from the entry `from` to the first entry `to` after it, both as
    // the window appends them; -1 when either is missing.
    int between(const QString &from, const QString &to) const
    {
        const QString first = rendered({from}).value(0);
        const QString last = rendered({to}).value(0);
        for (int i = 0; i < marks.size(); ++i) {
            if (marks.at(i).first != first)
                continue;
            for (int j = i + 1; j < marks.size(); ++j) {
                if (marks.at(j).first == last)
                    return marks.at(j).second - marks.at(i).second;
            }
            return -1;
        }
        return -1;
    }

private:
    InstalledSeam seam;
    QObject context;
    QList<QPair<QString, int>> marks;
};

// Rejects and counts every modal dialog that opens while it lives, so a
// click that should have been ignored cannot hang a test on a file dialog.
class DialogGuard
{
public:
    DialogGuard()
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this]() {
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                ++opened;
                dialog->reject();
            }
        });
        timer.start();
    }
    int opened = 0;

private:
    QTimer timer;
};

// Runs an action at the next event processing, that is inside the first
// wait of the exchange that the caller starts right after.
inline void later(const std::function<void()> &action)
{
    QTimer::singleShot(0, qApp, action);
}

class Bench
{
public:
    explicit Bench(const FakeBootloader::Settings &settings = FakeBootloader::Settings(), int port = 1)
        : settings(settings), port(port)
    {
    }
    ~Bench() { window.reset(); }

    // Starts the device, builds the window (which lists the port) and opens
    // the port, which identifies the device.
    bool open()
    {
        if (!files.isValid() || !comDir.isValid())
            return false;
        dev.setSettings(settings);
        if (!dev.start(comDir.path(), port))
            return false;
        window.reset(new MainWindow);
        button("portButton")->click();
        return waitUntil([this]() { return !log().filter(QStringLiteral("Модель устройства:")).isEmpty(); }, 3000);
    }

    MainWindow *win() const { return window.get(); }
    FakeBootloader &device() { return dev; }
    QAbstractButton *button(const char *name) const { return widget<QAbstractButton>(window.get(), name); }
    QProgressBar *progressBar() const { return widget<QProgressBar>(window.get(), "progressBar"); }
    QStringList log() const { return logLines(window.get()); }

    QString writeFile(const QByteArray &hexText)
    {
        const QString path = files.filePath(QStringLiteral("image%1.hex").arg(++fileCount));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(hexText) != hexText.size())
            return QString();
        return path;
    }

    // Chooses the file in the dialog of the file button; true when the log
    // reports it loaded (a file past the limit adds its warning behind).
    bool loadFile(const char *fileButton, const QString &path)
    {
        if (!button(fileButton)->isEnabled())
            return false;
        const int before = log().size();
        answerFileDialog(path);
        button(fileButton)->click();
        const QStringList added = log().mid(before);
        return !added.isEmpty() && added.first().startsWith(QStringLiteral("Загружен файл: "));
    }
    bool loadFlash(const QByteArray &data) { return loadFile("FlashFile_Button", writeFile(hexRecords(0, data) + hexEnd())); }
    bool loadEeprom(const QByteArray &data) { return loadFile("EepromFile_Button", writeFile(hexRecords(0, data) + hexEnd())); }

    // Clears the log and the device's record; the bar shows `progress`, as
    // if a previous run had left it there.
    void prepare(int progress = 100)
    {
        clearLog(window.get());
        dev.clearReceived();
        progressBar()->setValue(progress);
    }

    // What the device received, once `expected` bytes have come and a short
    // while has passed in which nothing more should come.
    QByteArray received(int expected)
    {
        waitUntil([this, expected]() { return static_cast<int>(dev.received().size()) >= expected; }, 3000);
        QTest::qWait(60);
        return toBytes(dev.received());
    }

private:
    FakeBootloader::Settings settings;
    int port;
    ComDir comDir;
    FakeBootloader dev;
    QTemporaryDir files;
    int fileCount = 0;
    std::unique_ptr<MainWindow> window;
};

// Clicks the button while the device floods the line, and gives the log. A
// flood fills every read of a block-size query at once with too many bytes,
// so each of its reads shows as an error line of its own.
inline QStringList logOfFloodedRun(Bench &bench, const char *button)
{
    bench.prepare();
    bench.device().startFlood();
    bench.button(button)->click();
    bench.device().stopFlood();
    return bench.log();
}

inline int blockSizeErrorLines(const QStringList &lines)
{
    static const QRegularExpression wrongLength(QStringLiteral("^ERROR: Размер блока - принято \\d+ байт$"));
    return lines.filter(wrongLength).size();
}

inline int capacity(bool eeprom) { return eeprom ? kEepromImageSize : kFlashImageSize; }

inline QByteArray deviceMemory(FakeBootloader &device, bool eeprom)
{
    return toBytes(eeprom ? device.eeprom() : device.flash());
}

inline bool load(Bench &bench, bool eeprom, const QByteArray &data)
{
    return eeprom ? bench.loadEeprom(data) : bench.loadFlash(data);
}

} // namespace run

#endif // RUNFIXTURE_H
