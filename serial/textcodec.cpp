#include "textcodec.h"

#include <QTextCodec>

QTextCodec *windows1251Codec()
{
    static QTextCodec *const codec = QTextCodec::codecForName("CP1251");
    return codec;
}

QByteArray toWindows1251(const QString &text)
{
    // A character that Windows-1251 cannot hold becomes '?', so a name that
    // holds one names nothing that exists, as on Windows.
    QTextCodec *codec = windows1251Codec();
    return codec ? codec->fromUnicode(text) : text.toLatin1();
}

QString fromWindows1251(const char *text)
{
    QTextCodec *codec = windows1251Codec();
    return codec ? codec->toUnicode(text) : QString::fromLatin1(text);
}

bool fitsWindows1251(const QString &text)
{
    QTextCodec *codec = windows1251Codec();
    if (codec)
        return codec->canEncode(text);
    for (const QChar c : text) {
        if (c.unicode() > 0xFF)
            return false;
    }
    return true;
}
