#ifndef HEXUTIL_H
#define HEXUTIL_H

#include <QString>

// "%02X " per byte and a line feed after every 16 bytes; empty for count <= 0.
QString hexDump(const unsigned char *buffer, int count);

// Value of a hexadecimal digit; any other character counts as 0.
unsigned char hexDigitValue(unsigned char character);

#endif // HEXUTIL_H
