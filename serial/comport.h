#ifndef COMPORT_H
#define COMPORT_H

#include <QString>
#include <QtGlobal>

#include "winserial.h"

// Opens a COM port by name and sets it up for the bootloader link: 115200
// baud, 8 data bits, one stop bit, binary, no input parity check, no CTS or
// XON/XOFF flow control, RTS off, and the link's fixed time-outs. The two
// records are the caller's; INVALID_HANDLE_VALUE when the port does not open.
HANDLE openComPort(QString portName, COMMCONFIG *commConfig, COMMTIMEOUTS *commTimeouts);

// Bytes read, 1 up to count, or -1 when nothing came or the read failed.
qint64 readComPort(HANDLE handle, unsigned char *buffer, qint64 count);

// Bytes written, 0 up to count, or -1 when the write failed. Returns once
// the bytes have left the port.
qint64 writeComPort(HANDLE handle, const char *buffer, qint64 count);

// Discards received bytes until the line stays silent for one read.
void flushComInput(HANDLE handle);

#endif // COMPORT_H
