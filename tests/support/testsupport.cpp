#include "testsupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include <cstdlib>

ComDir::ComDir()
    : previous(qgetenv("QUORVEL_COM_DIR")), hadPrevious(qEnvironmentVariableIsSet("QUORVEL_COM_DIR"))
{
    qputenv("QUORVEL_COM_DIR", dir.path().toLocal8Bit());
}

ComDir::~ComDir()
{
    if (hadPrevious)
        qputenv("QUORVEL_COM_DIR", previous);
    else
        qunsetenv("QUORVEL_COM_DIR");
}

std::string ComDir::path() const
{
    return dir.path().toStdString();
}

QStringList logLines(QWidget *window)
{
    QStringList lines;
    QTextDocument *document = widget<QTextBrowser>(window, "textBrowser")->document();
    if (document->isEmpty() && document->blockCount() == 1)
        return lines;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines << block.text();
    return lines;
}

QStringList colouredRuns(QWidget *window, const QColor &colour)
{
    QStringList runs;
    QTextDocument *document = widget<QTextBrowser>(window, "textBrowser")->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.isValid() && fragment.charFormat().foreground().color() == colour
                && fragment.charFormat().hasProperty(QTextFormat::ForegroundBrush))
                runs << fragment.text();
        }
    }
    return runs;
}

void clearLog(QWidget *window)
{
    widget<QTextBrowser>(window, "textBrowser")->clear();
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

void answerFileDialog(const QString &path, int timeoutMs)
{
    auto *poller = new QTimer(qApp);
    auto *elapsed = new QElapsedTimer;
    elapsed->start();
    poller->setInterval(10);
    QObject::connect(poller, &QTimer::timeout, qApp, [poller, elapsed, path, timeoutMs]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            if (elapsed->elapsed() > timeoutMs) {
                poller->deleteLater();
                delete elapsed;
            }
            return;
        }
        poller->stop();
        poller->deleteLater();
        delete elapsed;
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!edit) {
            dialog->reject();
            return;
        }
        edit->setText(path);
        // QFileDialog hides accept(); through QDialog it still reaches it.
        static_cast<QDialog *>(dialog)->accept();
    });
    poller->start();
}
