/*
 * Turns bytes into log text and hex characters into values: hexDump emits two upper-case digits
 * per byte from a lookup table, and hexDigitValue takes one character at a time.
 */
#include "hexutil.h"

namespace {
constexpr int kBytesPerDumpLine = 16;
const char kHexDigits[] = "0123456789ABCDEF";
}

QString hexDump(const unsigned char *buffer, int count)
{
    QString text;
    if (count <= 0 || !buffer)
        return text;
    // Three characters per byte plus one line feed per full line of 16; a count of 20 reserves 60
    // + 1 = 61.
    text.reserve(count * 3 + count / kBytesPerDumpLine);
    for (int i = 0; i < count; ++i) {
        // The high four bits pick the first digit: byte 0xA7 gives 'A', then '7' from the low four
        // bits.
        text += QLatin1Char(kHexDigits[buffer[i] >> 4]);
        text += QLatin1Char(kHexDigits[buffer[i] & 0x0F]);
        text += QLatin1Char(' ');
        if ((i + 1) % kBytesPerDumpLine == 0)
            text += QLatin1Char('\n');
    }
    return text;
}

unsigned char hexDigitValue(unsigned char character)
{
    if (character >= '0' && character <= '9')
        return static_cast<unsigned char>(character - '0');
    if (character >= 'A' && character <= 'F')
        return static_cast<unsigned char>(character - 'A' + 10);
    if (character >= 'a' && character <= 'f')
        return static_cast<unsigned char>(character - 'a' + 10);
    return 0;
}
