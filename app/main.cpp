// Entry point. The application's name stays unset, so Qt takes the executable's file name: the
// caption of the boxes opened with AfxMessageBox.
#include "app/CloseOnSignals.h"
#include "app/TarvexApp.h"
#include "platform/LineWriter.h"

#include <QApplication>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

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
            std::printf(
                "Usage: tarvex [--traffic-log FILE] [Qt options]\n"
                "Control panel for a four-input video matrix switcher on a serial port.\n\n"
                "  -h, --help            show this help\n"
                "  -v, --version         show the version\n"
                "  --traffic-log FILE    append every frame both ways to FILE, one line each,\n"
                "                        as the traffic window (Ctrl+T) shows them; FILE must be\n"
                "                        a regular file (it is made when missing)\n");
            return true;
        }
    }
    return false;
}

// Takes `--traffic-log FILE` (or `--traffic-log=FILE`) out of the arguments. Nothing: not
// given; an empty text: given without a file.
std::optional<QString> TakeTrafficLogOption(int& argc, char** argv) {
    std::optional<QString> path;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        constexpr std::string_view kOption = "--traffic-log";
        if (i > 0 && arg == kOption) {
            path = i + 1 < argc ? QString::fromLocal8Bit(argv[++i]) : QString();
        } else if (i > 0 && arg.starts_with("--traffic-log=")) {
            path = QString::fromLocal8Bit(argv[i] + kOption.size() + 1);
        } else {
            rest.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(rest.size());
    for (int i = 0; i < argc; ++i)
        argv[i] = rest[static_cast<std::size_t>(i)];
    argv[argc] = nullptr;
    return path;
}
} // namespace

int main(int argc, char** argv) {
    if (AnswerInfoOption(argc, argv))
        return 0;
    if (const std::optional<QString> path = TakeTrafficLogOption(argc, argv)) {
        // A log that cannot be written is an error of the command line: said, and no window.
        if (path->isEmpty()) {
            std::fprintf(stderr, "tarvex: --traffic-log needs a file\n");
            return 2;
        }
        QString error;
        const int fd = OpenRegularFileForWriting(*path, true, &error);
        if (fd < 0) {
            std::fprintf(stderr, "tarvex: --traffic-log %s: %s\n", qUtf8Printable(*path),
                         qUtf8Printable(error));
            return 2;
        }
        theApp.m_pTrafficLog = std::make_shared<CLineWriter>(fd, *path);
    }
    int signo = 0;
    {
        QApplication app(argc, argv);
        CCloseOnSignals closer;
        if (theApp.InitInstance())
            return QApplication::exec();
        signo = closer.Received();
    }
    // Every line recorded is written before the program ends.
    theApp.m_pTrafficLog.reset();
    if (signo != 0) {
        // Closed in order; whoever started us still learns that a signal ended the program.
        ::signal(signo, SIG_DFL);
        ::raise(signo);
    }
    return 0;
}
