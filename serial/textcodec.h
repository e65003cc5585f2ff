#ifndef TEXTCODEC_H
#define TEXTCODEC_H

#include <QByteArray>
#include <QString>

class QTextCodec;

// The program's 8-bit text is Windows-1251: port names and file names pass
// through it on their way to and from the system.
QTextCodec *windows1251Codec();
QByteArray toWindows1251(const QString &text);
QString fromWindows1251(const char *text);
// True when every character of the text has a place in Windows-1251.
bool fitsWindows1251(const QString &text);

#endif // TEXTCODEC_H
