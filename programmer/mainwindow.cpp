#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <vector>

#include "comport.h"
#include "hexutil.h"
#include "textcodec.h"

namespace {

constexpr int kFirstPortNumber = 1;
constexpr int kLastPortNumber = 24;
constexpr int kPollIntervalMs = 2000;
constexpr int kPollsPerNoAnswerLine = 5;

// Bootloader commands.
constexpr char kIdentifyCommand = 'S';
constexpr char kBlockSizeCommand = 'b';
constexpr char kSetAddressCommand = 'A';
constexpr char kBlockWriteCommand = 'B';
constexpr char kBlockReadCommand = 'g';
constexpr char kEraseEepromSelector = 'e';
constexpr char kLeaveBootloaderCommand = 'E';
constexpr unsigned char kAck = 0x0D;

constexpr int kIdentifyTries = 2;
constexpr int kIdentifyReplyMax = 30;
constexpr int kBlockSizeReplyMax = 16;
constexpr int kBlockSizeReadsPerAttempt = 10;
constexpr int kBlockSizeReplyLength = 2;
constexpr int kBlockWritePiece = 2;

constexpr int kProgramBlockSizeAttempts = 30;
constexpr int kProgramAddressAckAttempts = 30;
constexpr int kProgramBlockAckAttempts = 30;
constexpr int kVerifyBlockSizeAttempts = 3;
constexpr int kVerifyAddressAckAttempts = 2;
constexpr int kVerifyBlockReadAttempts = 10;
constexpr int kEraseAckAttempts = 2;
constexpr int kRunAckAttempts = 3;

constexpr int kProgressDone = 100;

// Intel HEX record layout (character positions in a line).
constexpr char kHexStartCode = ':';
constexpr int kHexCountPos = 1;
constexpr int kHexAddressPos = 3;
constexpr int kHexTypePos = 7;
constexpr int kHexDataPos = 9;
constexpr int kHexDataRecord = 0;
constexpr int kHexEndRecord = 1;
// A record uses at most 9 + 2 x 255 characters of its line; only this much of
// each line is kept, so that a file without line breaks cannot fill the
// memory. Counted in 8-bit text, where a character gives one byte or none.
constexpr int kHexLineHead = 1024;
// Characters taken from the text stream at a time.
constexpr int kHexReadChunk = 16384;

struct DeviceModel {
    int code;
    const char *reply; // as it travels, with its CR
    bool eraseButton;
    bool fileButton;
    const char *name;
};

// In the order in which replies are compared.
const DeviceModel kModels[] = {
    {1, "TQB77-KX41-209\r", true, false, "KX41r-209HD"},
    {3, "TQB77-LM90dR-v2\r", true, false, "LM90dR"},
    {2, "TQB77-LM90dR\r", false, true, "LM90dR"},
};

const QString kError = QStringLiteral("<font color = red>ERROR:</font> ");
const QString kNoAnswer = kError + QStringLiteral("устройство не отвечает.");

QString fileEntry(const QString &before, const QString &name, const QString &after)
{
    return before + QLatin1Char('"') + QStringLiteral("<font color = green>") + name
        + QStringLiteral("</font>") + QLatin1Char('"') + after;
}

int hexByte(const QByteArray &line, int pos)
{
    return hexDigitValue(static_cast<unsigned char>(line.at(pos))) * 16
        + hexDigitValue(static_cast<unsigned char>(line.at(pos + 1)));
}

// Splits a text stream into lines like QTextStream::readLine, but gives only
// the head of each line, in Windows-1251. The rest of a line is passed over
// when the next line is asked for, so nothing behind the line that ends a
// file's reading is read. The stream has already dropped every CR.
class HexLineReader
{
public:
    explicit HexLineReader(QTextStream &stream) : stream(stream) {}

    bool atEnd()
    {
        while (inLine && fetch())
            takeLinePart();
        inLine = false;
        return pendingAt == pending.size() && stream.atEnd();
    }

    QByteArray readLineHead()
    {
        QByteArray head;
        // A high surrogate at a chunk's end waits for its low half, so that
        // the pair converts as it would within one piece.
        QString carried;
        inLine = true;
        while (inLine && head.size() < kHexLineHead && fetch()) {
            QString piece = carried;
            piece += takeLinePart();
            carried.clear();
            if (inLine && piece.at(piece.size() - 1).isHighSurrogate()) {
                carried = piece.right(1);
                piece.chop(1);
            }
            head += toWindows1251(piece);
        }
        head += toWindows1251(carried);
        head.truncate(kHexLineHead);
        return head;
    }

private:
    bool fetch()
    {
        if (pendingAt == pending.size() && !stream.atEnd()) {
            pending = stream.read(kHexReadChunk);
            pendingAt = 0;
        }
        return pendingAt < pending.size();
    }

    // The current line's characters in the chunk; moves past them, and past
    // the line end when the chunk holds it.
    QStringRef takeLinePart()
    {
        const int end = pending.indexOf(QLatin1Char('\n'), pendingAt);
        const int stop = end < 0 ? pending.size() : end;
        const QStringRef part = pending.midRef(pendingAt, stop - pendingAt);
        pendingAt = end < 0 ? stop : end + 1;
        inLine = end < 0;
        return part;
    }

    QTextStream &stream;
    QString pending; // the last chunk read from the stream
    int pendingAt = 0; // where in it the next character is
    bool inLine = false; // the last line given out has not reached its end
};

// A control created inside a group box that is already disabled gets, while
// it is only half built, an accessible of a plain widget, named after the
// group; Qt keeps that for good, so a screen reader cannot tell the group's
// buttons apart. Dropping every accessible of the built form lets each be
// made again from the finished control.
void dropEarlyAccessibles(QWidget *window)
{
    const QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        if (QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(w))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(accessible));
    }
}

int blockCountFor(int usedSize, int blockSize)
{
    return usedSize / blockSize + (usedSize % blockSize ? 1 : 0);
}

} // namespace

// What differs between the flash and the EEPROM in loading, programming and
// verification.
struct MainWindow::Memory {
    bool eeprom;
    unsigned char *image;
    int capacity;
    int limit;
    int *usedSize;
    int *loaded;
    QString *fileName;
    char selector;
    QString name;
    QString programStart;
    QString programEnd;
    QString programBlockSize;
    QString verifyStart;
    QString verifyEnd;
    QString verifyBlockSize;
};

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui_MainWindow),
      pollTimer(nullptr),
      portHandle(INVALID_HANDLE_VALUE),
      commConfig(),
      commTimeouts(),
      portOpen(0),
      flashLoaded(0),
      eepromLoaded(0),
      deviceConnected(0),
      flashSize(0),
      eepromSize(0),
      failedPolls(0),
      exchangeRunning(false),
      portSession(0),
      exchangeSession(0)
{
    ui->setupUi(this);
    dropEarlyAccessibles(this);
    ui->progressBar->setValue(0);
    windows1251Codec(); // looked up once, before the scan converts port names
    on_scanButton_clicked();
    pollTimer = new QTimer(this);
    connect(pollTimer, SIGNAL(timeout()), this, SLOT(timeout()));
    // Closing the window ends the program. A wait that is processing events
    // then must not carry its run on in a hidden window that still holds the
    // port: the port closes at once, which ends the wait as any close does.
    connect(qApp, &QGuiApplication::lastWindowClosed, this, &MainWindow::closePort);
}

MainWindow::~MainWindow()
{
    // The base class's teardown may announce the last window closed again,
    // when this part of the window is already gone.
    disconnect(qApp, &QGuiApplication::lastWindowClosed, this, nullptr);
    closePort();
    delete ui;
    delete pollTimer;
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void MainWindow::appendLog(const QString &entry)
{
    ui->textBrowser->append(entry);
}

bool MainWindow::beginExchange()
{
    if (exchangeRunning)
        return false;
    exchangeRunning = true;
    exchangeSession = portSession;
    return true;
}

void MainWindow::endExchange()
{
    exchangeRunning = false;
}

bool MainWindow::exchangeCancelled() const
{
    return exchangeRunning && exchangeSession != portSession;
}

// Port list and connection

void MainWindow::on_scanButton_clicked()
{
    for (int i = ui->comportBox->count() - 1; i >= 0; --i)
        ui->comportBox->removeItem(i);

    int insertAt = 0;
    for (int number = kFirstPortNumber; number <= kLastPortNumber; ++number) {
        const QString name = QStringLiteral("COM") + QString::number(number);
        portHandle = openComPort(name, &commConfig, &commTimeouts);
        if (portHandle == INVALID_HANDLE_VALUE)
            continue;
        ui->comportBox->insertItem(insertAt++, QIcon(), name, QVariant());
        CloseHandle(portHandle);
    }
}

void MainWindow::on_comportBox_currentIndexChanged(QString text)
{
    if (portOpen)
        closePort();
    portName = text;
}

void MainWindow::on_portButton_clicked()
{
    if (portOpen) {
        closePort();
        return;
    }
    if (!beginExchange())
        return;
    openPort();
    endExchange();
}

void MainWindow::openPort()
{
    portHandle = openComPort(portName, &commConfig, &commTimeouts);
    if (portHandle == INVALID_HANDLE_VALUE) {
        appendLog(kError + QStringLiteral("ошибка при открытии порта ") + portName + QLatin1Char('!'));
        return;
    }
    appendLog(QStringLiteral("Открыт порт: ") + portName + QLatin1Char('.'));
    portOpen = 1;
    ui->portButton->setText(QCoreApplication::translate("MainWindow", "Закрыть", nullptr));

    int model = 0;
    if (identifyDevice(portHandle, &model) == 0) {
        setDeviceConnected(model);
        return;
    }
    // A port closed while the device was asked is not polled.
    if (exchangeCancelled())
        return;
    pollTimer->start(kPollIntervalMs);
    failedPolls = 0;
}

void MainWindow::closePort()
{
    if (!portOpen)
        return;
    ++portSession;
    pollTimer->stop();
    CloseHandle(portHandle);
    ui->progressBar->setValue(0);
    ui->flashBox->setEnabled(false);
    ui->eepromBox->setEnabled(false);
    ui->runButton->setEnabled(false);
    portOpen = 0;
    deviceConnected = 0;
    appendLog(QStringLiteral("Закрыт порт: ") + portName + QLatin1Char('.'));
    ui->portButton->setText(QCoreApplication::translate("MainWindow", "Открыть", nullptr));
}

// Bootloader waits

int MainWindow::waitForAck(HANDLE handle, int attempts)
{
    int emptyReads = 0;
    if (attempts <= 0)
        return -1;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (exchangeCancelled())
            return -1;
        // Other bytes are dropped and use up no attempt, however many come:
        // the events processed above let a close end such a wait.
        unsigned char byte = 0;
        if (readComPort(handle, &byte, 1) > 0) {
            if (byte == kAck)
                return 0;
            continue;
        }
        if (++emptyReads >= attempts)
            return -1;
    }
}

int MainWindow::queryBlockSize(HANDLE handle, int *blockSize, int attempts)
{
    const char command = kBlockSizeCommand;
    writeComPort(handle, &command, 1);
    const int limit = attempts * kBlockSizeReadsPerAttempt;
    if (limit <= 0)
        return -1;
    for (int reads = 0; reads < limit; ++reads) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (exchangeCancelled())
            return -1;
        unsigned char reply[kBlockSizeReplyMax];
        const qint64 got = readComPort(handle, reply, kBlockSizeReplyMax);
        if (got == kBlockSizeReplyLength) {
            *blockSize = reply[0] * 256 + reply[1];
            return 0;
        }
        if (got > 0) {
            appendLog(kError + QStringLiteral("Размер блока - принято %1 байт").arg(got));
            appendLog(hexDump(reply, static_cast<int>(got)));
        }
    }
    return -1;
}

int MainWindow::readExact(HANDLE handle, unsigned char *buffer, int count, int attempts)
{
    int emptyReads = 0;
    int received = 0;
    for (;;) {
        if (emptyReads >= attempts)
            return -1;
        const qint64 got = readComPort(handle, buffer + received, count - received);
        if (got > 0) {
            received += static_cast<int>(got);
            if (received >= count)
                return 0;
            continue;
        }
        if (received == 0) {
            ++emptyReads;
            continue;
        }
        appendLog(kError + QStringLiteral("Чтение блока - принято %1 байт").arg(received));
        appendLog(hexDump(buffer, received));
        return -1;
    }
}

// Device identification and polling

int MainWindow::identifyDevice(HANDLE handle, int *model)
{
    const char command = kIdentifyCommand;
    writeComPort(handle, &command, 1);
    for (int tries = 0; tries < kIdentifyTries; ++tries) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (exchangeCancelled())
            return -1;
        unsigned char reply[kIdentifyReplyMax + 1];
        const qint64 got = readComPort(handle, reply, kIdentifyReplyMax);
        if (got > 0) {
            reply[got] = 0;
            if (reply[got - 1] == kAck) {
                // The text ends at the first zero byte, as a C string would.
                const QByteArray text(reinterpret_cast<const char *>(reply));
                for (const DeviceModel &m : kModels) {
                    if (text == m.reply) {
                        *model = m.code;
                        return 0;
                    }
                }
            }
            appendLog(kError + QStringLiteral("Ожидание ответа - принято %1 байт").arg(got));
            appendLog(hexDump(reply, static_cast<int>(got)));
        }
        flushComInput(handle);
    }
    return -1;
}

void MainWindow::timeout()
{
    // A tick that arrives while another exchange waits is skipped; one for a
    // port that is no longer open must not touch its handle.
    if (!portOpen) {
        pollTimer->stop();
        return;
    }
    if (!beginExchange())
        return;
    int model = 0;
    if (identifyDevice(portHandle, &model) == 0) {
        setDeviceConnected(model);
    } else if (!exchangeCancelled() && ++failedPolls == kPollsPerNoAnswerLine) {
        appendLog(kNoAnswer);
        failedPolls = 0;
    }
    endExchange();
}

void MainWindow::setDeviceConnected(int model)
{
    deviceConnected = 1;
    pollTimer->stop();
    ui->flashBox->setEnabled(true);
    ui->FlashFile_Button->setEnabled(true);
    ui->eepromBox->setEnabled(true);
    for (const DeviceModel &m : kModels) {
        if (m.code != model)
            continue;
        ui->EepromErase_Button->setEnabled(m.eraseButton);
        ui->EepromFile_Button->setEnabled(m.fileButton);
        appendLog(QStringLiteral("Модель устройства: ") + QLatin1String(m.name));
    }
    ui->runButton->setEnabled(true);
}

// Programming and verification

int MainWindow::checkReady(bool eeprom)
{
    if (!(eeprom ? eepromLoaded : flashLoaded)) {
        appendLog(kError + QStringLiteral("не задан файл с данными."));
        return -1;
    }
    if (!deviceConnected) {
        appendLog(kNoAnswer);
        return -1;
    }
    return 0;
}

// The steps with which every programming and verification run begins, up to
// the acknowledged set-address command. Gives the block count, or -1 when
// the run has ended with its line.
int MainWindow::startTransfer(const Memory &memory, const Transfer &transfer, int *blockSize)
{
    if (checkReady(memory.eeprom) != 0)
        return -1;
    appendLog(transfer.startLine);
    ui->progressBar->setValue(0);
    flushComInput(portHandle);

    if (queryBlockSize(portHandle, blockSize, transfer.blockSizeAttempts) != 0) {
        appendLog(kNoAnswer);
        return -1;
    }
    const int usedSize = *memory.usedSize;
    // A size whose blocks would reach past the image is refused like 0.
    if (*blockSize <= 0
        || static_cast<qint64>(blockCountFor(usedSize, *blockSize)) * *blockSize > memory.capacity) {
        appendLog(kError + memory.name + QStringLiteral(" не верный размер блока."));
        return -1;
    }
    appendLog(transfer.blockSizeLine.arg(*blockSize));
    const int blockCount = blockCountFor(usedSize, *blockSize);
    if (blockCount <= 0) {
        appendLog(kError + memory.name + QStringLiteral(" не верный размер файла."));
        return -1;
    }
    appendLog(QStringLiteral("   %1 всего блоков: %2").arg(memory.name).arg(blockCount));

    const char setAddress[] = {kSetAddressCommand, 0x00, 0x00};
    writeComPort(portHandle, setAddress, sizeof setAddress);
    if (waitForAck(portHandle, transfer.addressAckAttempts) != 0) {
        appendLog(kError + memory.name + QStringLiteral(" нет ответа на команду установки адреса."));
        return -1;
    }
    return blockCount;
}

void MainWindow::programMemory(const Memory &memory)
{
    int blockSize = 0;
    const Transfer transfer{memory.programStart, memory.programBlockSize, kProgramBlockSizeAttempts,
                            kProgramAddressAckAttempts};
    const int blockCount = startTransfer(memory, transfer, &blockSize);
    if (blockCount < 0)
        return;

    const char writeBlock[] = {kBlockWriteCommand, memory.selector};
    for (int i = 0; i < blockCount; ++i) {
        appendLog(QStringLiteral("   %1 записываем блок номер: %2").arg(memory.name).arg(i + 1));
        writeComPort(portHandle, writeBlock, sizeof writeBlock);
        // Exactly the block's bytes: a byte more would reach the bootloader
        // as the start of a command.
        const char *block = reinterpret_cast<const char *>(memory.image) + i * blockSize;
        for (int j = 0; j < blockSize; j += kBlockWritePiece)
            writeComPort(portHandle, block + j, std::min(kBlockWritePiece, blockSize - j));
        if (waitForAck(portHandle, kProgramBlockAckAttempts) != 0) {
            appendLog(kNoAnswer);
            return;
        }
        ui->progressBar->setValue((100 * i + 100) / blockCount);
    }
    appendLog(memory.programEnd);
}

void MainWindow::verifyMemory(const Memory &memory)
{
    int blockSize = 0;
    const Transfer transfer{memory.verifyStart, memory.verifyBlockSize, kVerifyBlockSizeAttempts,
                            kVerifyAddressAckAttempts};
    const int blockCount = startTransfer(memory, transfer, &blockSize);
    if (blockCount < 0)
        return;
    std::vector<unsigned char> block(static_cast<size_t>(blockSize));

    const char readBlock[] = {kBlockReadCommand, memory.selector};
    for (int i = 0; i < blockCount; ++i) {
        appendLog(QStringLiteral("   %1 читаем блок номер: %2").arg(memory.name).arg(i + 1));
        writeComPort(portHandle, readBlock, sizeof readBlock);
        if (readExact(portHandle, block.data(), blockSize, kVerifyBlockReadAttempts) != 0) {
            appendLog(kNoAnswer);
            return;
        }
        const unsigned char *expected = memory.image + i * blockSize;
        if (std::memcmp(block.data(), expected, static_cast<size_t>(blockSize)) != 0) {
            appendLog(kError + QStringLiteral("данные не совпадают."));
            appendLog(QStringLiteral("Получили:"));
            appendLog(hexDump(block.data(), blockSize));
            appendLog(QStringLiteral("Ожидали получить:"));
            appendLog(hexDump(expected, blockSize));
            return;
        }
        ui->progressBar->setValue((100 * i + 100) / blockCount);
    }
    appendLog(memory.verifyEnd);
}

MainWindow::Memory MainWindow::flashMemory()
{
    return Memory{false, flashImage, kFlashImageSize, kFlashSizeLimit, &flashSize, &flashLoaded,
                  &flashFileName, 'F', QStringLiteral("FLASH"),
                  QStringLiteral("Запись данных во FLASH память модуля... "),
                  QStringLiteral("Запись данных во FLASH память модуля завершена."),
                  QStringLiteral("   FLASH размер блока: %1 байта"),
                  QStringLiteral("Проверка данных FLASH памяти... "),
                  QStringLiteral("Проверка данных FLASH памяти завершена."),
                  QStringLiteral("   FLASH размер блока: %1 байта")};
}

MainWindow::Memory MainWindow::eepromMemory()
{
    return Memory{true, eepromImage, kEepromImageSize, kEepromSizeLimit, &eepromSize, &eepromLoaded,
                  &eepromFileName, 'E', QStringLiteral("EEPROM"),
                  QStringLiteral("Запись данных в EEPROM память модуля... "),
                  QStringLiteral("Запись данных в EEPROM память модуля завершена."),
                  QStringLiteral("   EEPROM размер блока: %1"),
                  QStringLiteral("Проверка данных EEPROM памяти... "),
                  QStringLiteral("Проверка данных EEPROM памяти завершена."),
                  QStringLiteral("   EEPROM размер блока: %1 байта")};
}

void MainWindow::on_FlashProg_Button_clicked()
{
    if (!beginExchange())
        return;
    programMemory(flashMemory());
    endExchange();
}

void MainWindow::on_EepromProg_Button_clicked()
{
    if (!beginExchange())
        return;
    programMemory(eepromMemory());
    endExchange();
}

void MainWindow::on_FlashVerify_Button_clicked()
{
    if (!beginExchange())
        return;
    verifyMemory(flashMemory());
    endExchange();
}

void MainWindow::on_EepromVerify_Button_clicked()
{
    if (!beginExchange())
        return;
    verifyMemory(eepromMemory());
    endExchange();
}

// EEPROM erase and application start

void MainWindow::on_EepromErase_Button_clicked()
{
    if (!beginExchange())
        return;
    ui->progressBar->setValue(0);
    appendLog(QStringLiteral("Очистка EEPROM памяти... "));
    const char erase[] = {kBlockWriteCommand, kEraseEepromSelector};
    writeComPort(portHandle, erase, sizeof erase);
    if (waitForAck(portHandle, kEraseAckAttempts) != 0) {
        appendLog(kNoAnswer);
    } else {
        appendLog(QStringLiteral("Очистка EEPROM памяти завершена."));
        ui->progressBar->setValue(kProgressDone);
    }
    endExchange();
}

void MainWindow::on_runButton_clicked()
{
    if (!beginExchange())
        return;
    const char leave = kLeaveBootloaderCommand;
    writeComPort(portHandle, &leave, 1);
    if (waitForAck(portHandle, kRunAckAttempts) != 0) {
        appendLog(kNoAnswer);
    } else {
        appendLog(QStringLiteral("Выход из режима программирования."));
        closePort();
    }
    endExchange();
}

// Intel HEX image loading

int MainWindow::loadHexFile(bool eeprom, const char *fileName, unsigned char *image)
{
    const QString name = fromWindows1251(fileName);
    // An image is a regular file. Anything else is not opened at all: a FIFO
    // or a terminal would block the open, a device would be read as data.
    if (!QFileInfo(name).isFile())
        return kHexNotOpened;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return kHexNotOpened;
    const int imageSize = eeprom ? kEepromImageSize : kFlashImageSize;
    std::memset(image, 0xFF, static_cast<size_t>(imageSize));

    QTextStream stream(&file);
    stream.setCodec(windows1251Codec());
    HexLineReader lines(stream);
    int usedSize = 0;
    int result;
    for (;;) {
        if (lines.atEnd()) {
            result = kHexBadFormat;
            break;
        }
        const QByteArray line = lines.readLineHead();
        // A line too short for its fields is refused rather than read past.
        if (line.size() < kHexDataPos || line.at(0) != kHexStartCode) {
            result = kHexBadFormat;
            break;
        }
        const int type = hexByte(line, kHexTypePos);
        if (type == kHexEndRecord) {
            result = usedSize;
            break;
        }
        if (type != kHexDataRecord)
            continue;
        const int count = hexByte(line, kHexCountPos);
        const int address = hexByte(line, kHexAddressPos) * 256 + hexByte(line, kHexAddressPos + 2);
        if (address + count > imageSize) {
            result = kHexTooLarge;
            break;
        }
        if (line.size() < kHexDataPos + 2 * count) {
            result = kHexBadFormat;
            break;
        }
        usedSize = std::max(usedSize, address + count);
        for (int i = 0; i < count; ++i)
            image[address + i] = static_cast<unsigned char>(hexByte(line, kHexDataPos + 2 * i));
    }
    file.close();
    return result;
}

void MainWindow::loadImage(const Memory &memory)
{
    *memory.usedSize = 0;
    *memory.fileName = QFileDialog::getOpenFileName(
        this, QStringLiteral("Открыть файл"), QString(),
        QStringLiteral("Файлы с прошивкой(*.hex);;Все файлы (*.*)"));
    // A name that Windows-1251 cannot hold opens nothing: its lossy form
    // ('?' for each such character) could name another file here.
    const QByteArray name = fitsWindows1251(*memory.fileName) ? toWindows1251(*memory.fileName) : QByteArray();
    const int result = loadHexFile(memory.eeprom, name.constData(), memory.image);

    if (result > 0) {
        *memory.loaded = 1;
        *memory.usedSize = result;
        if (memory.eeprom) {
            ui->EepromProg_Button->setEnabled(true);
            ui->EepromVerify_Button->setEnabled(true);
            ui->EepromErase_Button->setEnabled(true);
        } else {
            ui->FlashProg_Button->setEnabled(true);
            ui->FlashVerify_Button->setEnabled(true);
        }
        appendLog(fileEntry(QStringLiteral("Загружен файл: "), *memory.fileName, QStringLiteral(".")));
        if (result > memory.limit) {
            if (memory.eeprom)
                appendLog(QStringLiteral("<font color = red>WARNING:</font><font color = black> "
                                         "не верный размер файла: %1!</font>").arg(result));
            else
                appendLog(QStringLiteral("<font color = red>WARNING:</font> "
                                         "файл содержит программу из секции bootloader!"));
            *memory.usedSize = memory.limit;
        }
        return;
    }

    *memory.loaded = 0;
    if (result == kHexNotOpened) {
        if (memory.eeprom && memory.fileName->isEmpty())
            appendLog(QString());
        else
            appendLog(fileEntry(kError + QStringLiteral("файл "), *memory.fileName,
                                QStringLiteral(" не найден.")));
    } else if (result == kHexTooLarge) {
        appendLog(kError + QStringLiteral("слишком большой файл."));
    } else {
        appendLog(kError + QStringLiteral("не верный формат файла."));
    }
}

void MainWindow::on_FlashFile_Button_clicked()
{
    // A file dialog while the port is in an exchange would let its events
    // change the image under the exchange.
    if (exchangeRunning)
        return;
    loadImage(flashMemory());
}

void MainWindow::on_EepromFile_Button_clicked()
{
    if (exchangeRunning)
        return;
    loadImage(eepromMemory());
}
