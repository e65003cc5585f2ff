// The fuzz targets' checks in the ordinary build: every seed input of
// fuzz/corpus/<target>/ and every input on which a fuzz run ever failed
// (fuzz/regressions/<target>/) goes through the same check as in the fuzzer,
// the HEX reader against an independent reader, and each bootloader wait on a
// pseudo-terminal against a model of the wait.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <string>

#include "../fuzz/exchangecheck.h"
#include "../fuzz/hexfilecheck.h"
#include "mainwindow.h"
#include "testsupport.h"

class tst_FuzzRegressions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void hexFile_data();
    void hexFile();
    void exchange_data();
    void exchange();

private:
    ComDir *comDir = nullptr;
    MainWindow *window = nullptr;
    QTextBrowser *log = nullptr;
    QTemporaryDir hexDir;
};

namespace {

// One row per input file; a row without a path when no seed is found, so
// that a moved corpus fails instead of passing with nothing run.
void addInputs(const char *target)
{
    QTest::addColumn<QString>("path");
    const QString fuzzDir = QFINDTESTDATA("../fuzz");
    int rows = 0;
    for (const char *kind : {"corpus", "regressions"}) {
        const QDir dir(fuzzDir + QLatin1Char('/') + QLatin1String(kind) + QLatin1Char('/')
                       + QLatin1String(target));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            const QString row = QLatin1String(kind) + QLatin1Char('/') + name;
            QTest::newRow(qPrintable(row)) << dir.filePath(name);
            ++rows;
        }
    }
    if (rows == 0)
        QTest::newRow("no inputs found") << QString();
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

const uint8_t *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

} // namespace

void tst_FuzzRegressions::initTestCase()
{
    QVERIFY(hexDir.isValid());
    comDir = new ComDir;
    QVERIFY(comDir->isValid());
    window = new MainWindow;
    log = widget<QTextBrowser>(window, "textBrowser");
}

void tst_FuzzRegressions::cleanupTestCase()
{
    delete window;
    delete comDir;
}

void tst_FuzzRegressions::hexFile_data()
{
    addInputs("hexfile");
}

void tst_FuzzRegressions::hexFile()
{
    QFETCH(QString, path);
    QVERIFY2(!path.isEmpty(), "no seed inputs in fuzz/corpus/hexfile");
    const QByteArray input = contentsOf(path);
    QVERIFY(!input.isEmpty());
    const std::string why = hexfilecheck::check(bytesOf(input), static_cast<size_t>(input.size()),
                                                hexDir.filePath(QStringLiteral("input.hex")).toStdString());
    QVERIFY2(why.empty(), why.c_str());
}

void tst_FuzzRegressions::exchange_data()
{
    addInputs("exchange");
}

void tst_FuzzRegressions::exchange()
{
    QFETCH(QString, path);
    QVERIFY2(!path.isEmpty(), "no seed inputs in fuzz/corpus/exchange");
    const QByteArray input = contentsOf(path);
    QVERIFY(!input.isEmpty());
    const std::string why = exchangecheck::check(window, log, comDir->path(), bytesOf(input),
                                                 static_cast<size_t>(input.size()));
    QVERIFY2(why.empty(), why.c_str());
}

QTEST_MAIN(tst_FuzzRegressions)
#include "tst_fuzzregressions.moc"
