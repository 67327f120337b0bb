// Entry point. The application's name stays unset, so Qt takes the executable's file name: the
// caption of the boxes opened with AfxMessageBox.
#include "app/CloseOnSignals.h"
#include "app/TarvexApp.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv) {
    int signo = 0;
    {
        QApplication app(argc, argv);
        CCloseOnSignals closer;
        if (theApp.InitInstance())
            return QApplication::exec();
        signo = closer.Received();
    }
    if (signo != 0) {
        // Closed in order; whoever started us still learns that a signal ended the program.
        ::signal(signo, SIG_DFL);
        ::raise(signo);
    }
    return 0;
}
