#include "comport.h"

#include <QElapsedTimer>

#include "textcodec.h"

namespace {

constexpr DWORD kCommConfigSize = 52;
constexpr DWORD kBaudRate = 115200;
constexpr BYTE kDataBits = 8;

constexpr DWORD kReadIntervalTimeoutMs = 1000;
constexpr DWORD kReadTotalTimeoutMultiplierMs = 10;
constexpr DWORD kReadTotalTimeoutConstantMs = 0;
constexpr DWORD kWriteTotalTimeoutMultiplierMs = 1000;
constexpr DWORD kWriteTotalTimeoutConstantMs = 0;

// A line that never stays silent for one read would keep the drain going for
// ever; past this time the drain gives up and leaves the rest to the reads.
constexpr qint64 kDrainLimitMs = 1000;

} // namespace

HANDLE openComPort(QString portName, COMMCONFIG *commConfig, COMMTIMEOUTS *commTimeouts)
{
    commConfig->dwSize = kCommConfigSize;
    DWORD configSize = kCommConfigSize;

    HANDLE handle;
    {
        const QByteArray name = toWindows1251(portName);
        handle = CreateFileA(name.constData(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE)
        return handle;

    // Results of the set-up calls are not tested: a port that refuses part of
    // it is still used with what it accepted.
    GetCommConfig(handle, commConfig, &configSize);
    GetCommState(handle, &commConfig->dcb);

    DCB &dcb = commConfig->dcb;
    dcb.BaudRate = kBaudRate;
    dcb.ByteSize = kDataBits;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 0; // the parity bit itself stays as the port was set
    dcb.fOutxCtsFlow = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;

    commTimeouts->ReadIntervalTimeout = kReadIntervalTimeoutMs;
    commTimeouts->ReadTotalTimeoutMultiplier = kReadTotalTimeoutMultiplierMs;
    commTimeouts->ReadTotalTimeoutConstant = kReadTotalTimeoutConstantMs;
    commTimeouts->WriteTotalTimeoutMultiplier = kWriteTotalTimeoutMultiplierMs;
    commTimeouts->WriteTotalTimeoutConstant = kWriteTotalTimeoutConstantMs;
    SetCommTimeouts(handle, commTimeouts);

    SetCommConfig(handle, commConfig, kCommConfigSize);
    return handle;
}

qint64 readComPort(HANDLE handle, unsigned char *buffer, qint64 count)
{
    DWORD errors = 0;
    DWORD bytesRead = 0;
    COMSTAT status = {};
    ClearCommError(handle, &errors, &status);
    const BOOL ok = ReadFile(handle, buffer, static_cast<DWORD>(count), &bytesRead, nullptr);
    if (!ok && status.cbInQue != 0)
        return -1;
    // Widened with its sign, as the platform's 32-bit count would be.
    const qint64 result = static_cast<qint32>(bytesRead);
    return result == 0 ? -1 : result;
}

qint64 writeComPort(HANDLE handle, const char *buffer, qint64 count)
{
    DWORD bytesWritten = 0;
    const BOOL ok = WriteFile(handle, buffer, static_cast<DWORD>(count), &bytesWritten, nullptr);
    const qint64 result = ok ? static_cast<qint64>(static_cast<qint32>(bytesWritten)) : -1;
    FlushFileBuffers(handle);
    return result;
}

void flushComInput(HANDLE handle)
{
    QElapsedTimer elapsed;
    elapsed.start();
    unsigned char discarded;
    while (readComPort(handle, &discarded, 1) > 0) {
        if (elapsed.elapsed() >= kDrainLimitMs)
            break;
    }
}
