// Entry point. The application's name stays unset, so Qt takes the executable's file name: the
// caption of the boxes opened with AfxMessageBox.
#include "app/CloseOnSignals.h"
#include "app/TarvexApp.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace {
// Answered before the window system is asked for, so that they work without a display.
bool AnswerInfoOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--version" || arg == "-v") {
            std::printf("tarvex %s\n", TARVEX_VERSION);
            return true;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("Usage: tarvex [Qt options]\n"
                        "Control panel for a four-input video matrix switcher on a serial port.\n\n"
                        "  -h, --help     show this help\n"
                        "  -v, --version  show the version\n");
            return true;
        }
    }
    return false;
}
} // namespace

int main(int argc, char** argv) {
    if (AnswerInfoOption(argc, argv))
        return 0;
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
