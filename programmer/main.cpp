#include <QApplication>

#include <cstdlib>

#include "mainwindow.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    {
        MainWindow window;
        window.show();
        application.exec();
    }
    // The closed window has closed its port; the exit status is always 0,
    // whatever the event loop returned.
    std::exit(EXIT_SUCCESS);
}
