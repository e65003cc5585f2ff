/*
 * Data-driven Qt tests for two free functions from hexutil.h. hexDump turns count bytes into
 * upper-case two-digit groups, each followed by a blank, with a line feed after every sixteenth
 * byte. hexDigitValue maps one character code to its digit value and maps every other code to 0.
 * Each function gets a table of hand-picked rows read through QFETCH. Each also gets an exhaustive
 * loop that builds the expected result on its own and compares it for every count up to 64 bytes
 * or every code from 0 to 255.
 */
#include <QtTest>

#include "hexutil.h"

// The byte-to-text dump that the log shows after an error line, and the
// digit reader under the Intel HEX parser.
class tst_HexUtil : public QObject
{
    Q_OBJECT

private slots:
    void hexDump_data();
    void hexDump();
    void hexDumpShapeForEveryCountUpToFourLines();
    void hexDigitValue_data();
    void hexDigitValue();
    void hexDigitValueOfEveryCode();
};

namespace {

// Builds count consecutive byte values starting at first; sequence(0x00, 17) gives 00 through 10,
// one byte past a full dump line.
QByteArray sequence(int first, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(static_cast<char>(first + i));
    return bytes;
}

// Views the array's storage as unsigned bytes for hexDump; the pointer stays valid only while the
// array lives unchanged.
const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// Expected dump of sequence(0x00, 16): sixteen three-character groups, with the last blank kept
// before the line feed, 49 characters in all.
const QString kFirstLine = QStringLiteral("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n");

} // namespace

void tst_HexUtil::hexDump_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("expected");

    // A count of zero or less yields an empty string, even though the buffer holds bytes.
    QTest::newRow("count 0") << QByteArray("\x0D\x0A", 2) << 0 << QString();
    QTest::newRow("count -1") << QByteArray("\x0D\x0A", 2) << -1 << QString();
    // 0x0D is printed as digits like any byte; line feeds come only after each sixteenth byte.
    QTest::newRow("one CR byte, no line feed") << QByteArray("\x0D", 1) << 1 << QStringLiteral("0D ");
    // 0xFF must print as FF, so the byte is taken as unsigned rather than as a negative char.
    QTest::newRow("byte FF taken unsigned") << QByteArray("\xFF", 1) << 1 << QStringLiteral("FF ");
    QTest::newRow("high bytes and a zero") << QByteArray("\x80\xA5\x00\x7F", 4) << 4
                                           << QStringLiteral("80 A5 00 7F ");
    QTest::newRow("count shorter than the buffer") << QByteArray("\x01\x02\x03\x04", 4) << 2
                                                   << QStringLiteral("01 02 ");
    QTest::newRow("sixteen bytes end in blank and line feed") << sequence(0x00, 16) << 16 << kFirstLine;
    QTest::newRow("seventeenth byte starts a line without line feed")
        << sequence(0x00, 17) << 17 << kFirstLine + QStringLiteral("10 ");
    QTest::newRow("thirty-two bytes give two full lines")
        << sequence(0x00, 32) << 32
        << kFirstLine + QStringLiteral("10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F \n");
    QTest::newRow("upper-case digits") << QByteArray("\xAB\xCD\xEF\xBA", 4) << 4
                                       << QStringLiteral("AB CD EF BA ");
}

void tst_HexUtil::hexDump()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, count);
    QFETCH(QString, expected);

    // The :: prefix reaches the free function; unqualified, the name would find this test slot
    // instead.
    QCOMPARE(::hexDump(bytesOf(bytes), count), expected);
}

void tst_HexUtil::hexDumpShapeForEveryCountUpToFourLines()
{
    // Every byte value appears somewhere, so the digits of each are checked too.
    QByteArray bytes;
    for (int i = 0; i < 64; ++i)
        bytes.append(static_cast<char>(0xFF - i * 4));

    for (int count = 0; count <= bytes.size(); ++count) {
        QString expected;
        for (int i = 0; i < count; ++i) {
            expected += QString::asprintf("%02X ", static_cast<unsigned char>(bytes.at(i)));
            // A line feed follows every index whose successor is a multiple of 16, so count 17
            // gives 17*3 + 1 = 52 characters and one line feed, as the two checks below require.
            if ((i + 1) % 16 == 0)
                expected += QLatin1Char('\n');
        }
        const QString text = ::hexDump(bytesOf(bytes), count);
        QCOMPARE(text, expected);
        QCOMPARE(text.size(), 3 * count + count / 16);
        QCOMPARE(text.count(QLatin1Char('\n')), count / 16);
    }
}

void tst_HexUtil::hexDigitValue_data()
{
    QTest::addColumn<int>("character");
    QTest::addColumn<int>("value");

    // Rows cover both letter cases and the codes just outside each digit range; every non-digit
    // maps to 0, the same value as '0'.
    QTest::newRow("'0'") << int('0') << 0;
    QTest::newRow("'5'") << int('5') << 5;
    QTest::newRow("'9'") << int('9') << 9;
    QTest::newRow("'A'") << int('A') << 10;
    QTest::newRow("'C'") << int('C') << 12;
    QTest::newRow("'F'") << int('F') << 15;
    QTest::newRow("'a'") << int('a') << 10;
    QTest::newRow("'d'") << int('d') << 13;
    QTest::newRow("'f'") << int('f') << 15;
    QTest::newRow("'/' below the decimal digits") << int('/') << 0;
    QTest::newRow("':' above the decimal digits") << int(':') << 0;
    QTest::newRow("'@' (64) below the upper-case letters") << 64 << 0;
    QTest::newRow("'G' above the upper-case letters") << int('G') << 0;
    QTest::newRow("'`' (96) below the lower-case letters") << 96 << 0;
    QTest::newRow("'g' above the lower-case letters") << int('g') << 0;
    QTest::newRow("blank") << int(' ') << 0;
    QTest::newRow("'x'") << int('x') << 0;
    QTest::newRow("NUL") << 0 << 0;
    QTest::newRow("128") << 128 << 0;
    QTest::newRow("0xC6 (a Cyrillic letter in Windows-1251)") << 0xC6 << 0;
    QTest::newRow("255") << 255 << 0;
}

void tst_HexUtil::hexDigitValue()
{
    QFETCH(int, character);
    QFETCH(int, value);
    // Wrapping the result in int puts both QCOMPARE sides on the same type.
    QCOMPARE(int(::hexDigitValue(static_cast<unsigned char>(character))), value);
}

void tst_HexUtil::hexDigitValueOfEveryCode()
{
    const char lower[] = "0123456789abcdef";
    const char upper[] = "0123456789ABCDEF";
    // Expected stays 0 unless the code equals a digit character in either case; '0' to '9' match
    // at the same index in both strings.
    for (int code = 0; code < 256; ++code) {
        int expected = 0;
        for (int digit = 0; digit < 16; ++digit) {
            if (code == lower[digit] || code == upper[digit])
                expected = digit;
        }
        QVERIFY2(int(::hexDigitValue(static_cast<unsigned char>(code))) == expected,
                 qPrintable(QStringLiteral("code %1").arg(code)));
    }
}

QTEST_GUILESS_MAIN(tst_HexUtil)
#include "tst_hexutil.moc"
