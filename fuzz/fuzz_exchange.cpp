// libFuzzer target: the window's bootloader waits fed arbitrary device replies
// on a pseudo-terminal, compared with a model of each wait (exchangecheck.h
// tells the input's layout). A difference, a wait that outlasts its bound or
// a store past readExact's buffer aborts.

#include <QApplication>
#include <QByteArray>
#include <QTextBrowser>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "exchangecheck.h"
#include "mainwindow.h"
#include "winserial.h"

namespace {

std::string comDir;
MainWindow *window = nullptr;
QTextBrowser *logView = nullptr;

void removeComDir()
{
    if (!comDir.empty()) {
        unlink((comDir + "/COM1").c_str());
        rmdir(comDir.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An empty folder of ports, so that the window's scan finds none.
    // In $TMPDIR when set (tools/fuzz.sh points it at its own folder, which it
    // removes even when a failing input ends the process before its atexit).
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-fuzz-com-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    comDir = dir.data();
    std::atexit(removeComDir);
    qputenv("QUORVEL_COM_DIR", QByteArray(dir.data()));
    // Lock files and terminals in use on the machine are not the harness's:
    // the folder holds none of either.
    static WinserialTestSeam seam;
    seam.lockDirectory = comDir.c_str();
    seam.processDirectory = comDir.c_str();
    winserialSetTestSeam(&seam);
    qputenv("QT_QPA_PLATFORM", "offscreen");

    // The fuzzer's own options stay out of Qt's argument parsing.
    static int argc = 1;
    static char name[] = "fuzz_exchange";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv);
    window = new MainWindow;
    logView = window->findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
    if (!logView) {
        std::fprintf(stderr, "fuzz_exchange: the window has no textBrowser\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string why = exchangecheck::check(window, logView, comDir, data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "fuzz_exchange: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
