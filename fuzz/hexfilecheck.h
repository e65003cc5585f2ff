#ifndef HEXFILECHECK_H
#define HEXFILECHECK_H

// One run of the Intel HEX reader on arbitrary file contents, checked against
// a small reader written apart from it. Shared by the fuzz target and by the
// test that replays the corpus and every input the fuzzer ever failed on.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mainwindow.h"

namespace hexfilecheck {

inline int digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Whether the text layer would read the file as UTF-8, -16 or -32 because of
// a byte order mark; such files are only held to the general invariants.
inline bool startsWithByteOrderMark(const std::string &text)
{
    auto starts = [&](const char *mark, size_t n) {
        return text.size() >= n && std::memcmp(text.data(), mark, n) == 0;
    };
    return starts("\xEF\xBB\xBF", 3) || starts("\xFE\xFF", 2) || starts("\xFF\xFE", 2)
        || starts("\x00\x00\xFE\xFF", 4);
}

// What the text layer hands to the reader: a file opened as text loses every
// carriage return; the one byte that Windows-1251 lacks comes back as '?'.
inline std::string textOf(const uint8_t *data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\r')
            continue;
        text.push_back(data[i] == 0x98 ? '?' : static_cast<char>(data[i]));
    }
    return text;
}

// The reader's rules, independently: lines split at LF; each must start with
// ':' and hold 9 characters; type 1 ends with the used size, type 0 stores
// count bytes at address (refused with -3 past the image, -2 when the line is
// too short for them), other types are skipped; no end record gives -2.
inline int referenceLoad(const std::string &text, int imageSize, std::vector<uint8_t> &image)
{
    image.assign(static_cast<size_t>(imageSize), 0xFF);
    size_t pos = 0;
    int used = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() < 9 || line[0] != ':')
            return kHexBadFormat;
        auto byteAt = [&](size_t p) {
            return digit(static_cast<unsigned char>(line[p])) * 16
                + digit(static_cast<unsigned char>(line[p + 1]));
        };
        const int type = byteAt(7);
        if (type == 1)
            return used;
        if (type != 0)
            continue;
        const int count = byteAt(1);
        const int address = byteAt(3) * 256 + byteAt(5);
        if (address + count > imageSize)
            return kHexTooLarge;
        if (line.size() < 9 + 2 * static_cast<size_t>(count))
            return kHexBadFormat;
        if (address + count > used)
            used = address + count;
        for (int i = 0; i < count; ++i)
            image[static_cast<size_t>(address + i)] = static_cast<uint8_t>(byteAt(9 + 2 * i));
    }
    return kHexBadFormat;
}

// The first byte chooses the image (odd: EEPROM), the rest is the file.
// Returns an empty string when every check holds, else what went wrong.
inline std::string check(const uint8_t *data, size_t size, const std::string &path)
{
    if (size == 0)
        return std::string();
    const bool eeprom = data[0] & 1;
    const int imageSize = eeprom ? kEepromImageSize : kFlashImageSize;
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
        if (!file)
            return "cannot write " + path;
    }

    // Exactly the image's size, so that a store past its end is a heap overflow.
    std::vector<uint8_t> before(static_cast<size_t>(imageSize), 0xA5);
    unsigned char *image = new unsigned char[static_cast<size_t>(imageSize)];
    std::memcpy(image, before.data(), before.size());
    const int result = MainWindow::loadHexFile(eeprom, path.c_str(), image);
    const std::vector<uint8_t> after(image, image + imageSize);
    delete[] image;

    char why[160];
    if (result != kHexBadFormat && result != kHexTooLarge && (result < 0 || result > imageSize)) {
        std::snprintf(why, sizeof why, "result %d for a file that exists (image of %d bytes)",
                      result, imageSize);
        return why;
    }

    const std::string text = textOf(data + 1, size - 1);
    if (startsWithByteOrderMark(text))
        return std::string();
    std::vector<uint8_t> expected;
    const int expectedResult = referenceLoad(text, imageSize, expected);
    if (result != expectedResult) {
        std::snprintf(why, sizeof why, "result %d, the reference reader gives %d (%s image)",
                      result, expectedResult, eeprom ? "EEPROM" : "flash");
        return why;
    }
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != expected[i]) {
            std::snprintf(why, sizeof why,
                          "image byte %zu is 0x%02X, the reference reader gives 0x%02X (result %d)",
                          i, after[i], expected[i], result);
            return why;
        }
    }
    return std::string();
}

} // namespace hexfilecheck

#endif // HEXFILECHECK_H
