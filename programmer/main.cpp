#include <QApplication>

#include <cstdlib>

#include "mainwindow.h"
#include "quitsignals.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Before the window: a signal during the start-up scan waits for the
    // event loop instead of ending the program in the middle of a probe.
    quitOnTerminationSignals();
    {
        MainWindow window;
        window.show();
        application.exec();
    }
    // The closed window has closed its port; the exit status is always 0,
    // whatever the event loop returned.
    std::exit(EXIT_SUCCESS);
}
