#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QMainWindow>
#include <QString>

#include "winserial.h"

class QEvent;
class QTimer;
class Ui_MainWindow;

// Capacities of the two images held by the window, and the parts of them
// that the device's memories can take (flash above 7168 is the bootloader's).
constexpr int kFlashImageSize = 16384;
constexpr int kEepromImageSize = 4096;
constexpr int kFlashSizeLimit = 7168;
constexpr int kEepromSizeLimit = 512;

// Results of loadHexFile besides a used size.
constexpr int kHexNotOpened = -1;
constexpr int kHexBadFormat = -2;
constexpr int kHexTooLarge = -3;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The bootloader's waits. They let the window process events before each
    // read; an exchange whose port is closed meanwhile fails at once.
    int waitForAck(HANDLE handle, int attempts);
    int queryBlockSize(HANDLE handle, int *blockSize, int attempts);
    int readExact(HANDLE handle, unsigned char *buffer, int count, int attempts);
    int identifyDevice(HANDLE handle, int *model);

    // 0 when the image of the memory is loaded and the device connected;
    // otherwise logs why not and gives -1.
    int checkReady(bool eeprom);

    // Reads an Intel HEX file (name in Windows-1251) into an image of 4096
    // (eeprom) or 16384 bytes: the used size, or one of the kHex results.
    static int loadHexFile(bool eeprom, const char *fileName, unsigned char *image);

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_scanButton_clicked();
    void timeout();
    void on_portButton_clicked();
    void on_comportBox_currentIndexChanged(QString text);
    void on_runButton_clicked();
    void on_FlashFile_Button_clicked();
    void on_FlashProg_Button_clicked();
    void on_FlashVerify_Button_clicked();
    void on_EepromFile_Button_clicked();
    void on_EepromProg_Button_clicked();
    void on_EepromVerify_Button_clicked();
    void on_EepromErase_Button_clicked();

private:
    struct Memory;
    // What differs between the opening steps of programming and verification.
    struct Transfer {
        QString startLine;
        QString blockSizeLine;
        int blockSizeAttempts;
        int addressAckAttempts;
    };
    Memory flashMemory();
    Memory eepromMemory();

    void openPort();
    void closePort();
    void setDeviceConnected(int model);
    int startTransfer(const Memory &memory, const Transfer &transfer, int *blockSize);
    void programMemory(const Memory &memory);
    void verifyMemory(const Memory &memory);
    void loadImage(const Memory &memory);
    void appendLog(const QString &entry);

    // One exchange on the port at a time: a click that would start another
    // while one waits is ignored, and a close ends the waiting one.
    bool beginExchange();
    void endExchange();
    bool exchangeCancelled() const;

    Ui_MainWindow *ui;
    QTimer *pollTimer;
    QString portName;
    QString flashFileName;
    QString eepromFileName;
    HANDLE portHandle;
    COMMCONFIG commConfig;
    COMMTIMEOUTS commTimeouts;
    unsigned char flashImage[kFlashImageSize];
    unsigned char eepromImage[kEepromImageSize];
    int portOpen;
    int flashLoaded;
    int eepromLoaded;
    int deviceConnected;
    int flashSize;
    int eepromSize;
    int failedPolls;

    bool exchangeRunning;
    unsigned portSession;     // counts closes of the port
    unsigned exchangeSession; // portSession when the running exchange began
};

#endif // MAINWINDOW_H
