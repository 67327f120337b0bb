// Entry point. The application's name stays unset, so Qt takes the executable's file name: the
// caption of the boxes opened with AfxMessageBox.
#include "app/CloseOnSignals.h"
#include "app/TarvexApp.h"
#include "platform/LineWriter.h"
#include "remote/ControlServer.h"
#include "serial/NetPorts.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
                "Usage: tarvex [--headless --port PORT] [--network-port COM<n>=URL]... "
                "[--traffic-log FILE] [--listen "
                "[ADDRESS:]PORT [--token-file FILE | "
                "--token TOKEN]] [Qt options]\n"
                "Control panel for a four-input video matrix switcher on a serial port.\n\n"
                "  -h, --help               show this help\n"
                "  -v, --version            show the version\n"
                "  --traffic-log FILE       append every frame both ways to FILE, one line each,\n"
                "                           as the traffic window (Ctrl+T) shows them; FILE must\n"
                "                           be a regular file (it is made when missing)\n"
                "  --listen [ADDRESS:]PORT  open the control port (text commands over TCP);\n"
                "                           without ADDRESS on 127.0.0.1 only\n"
                "  --token-file FILE        the token clients must send (\"auth TOKEN\"), read\n"
                "                           from the first line of FILE; needed for an address\n"
                "                           other than loopback\n"
                "  --token TOKEN            the same on the command line, where other users can\n"
                "                           see it (ps); prefer --token-file\n"
                "  --network-port COM<n>=URL\n"
                "                           for this run, COM<n> is the serial line behind a\n"
                "                           serial server: tcp://HOST:PORT (raw) or\n"
                "                           rfc2217://HOST:PORT (the panel sets the line);\n"
                "                           repeatable\n"
                "  --headless --port COM<n>|PATH|URL\n"
                "                           run without a screen: connect to that port whenever\n"
                "                           it is there (again after it was unplugged, or when\n"
                "                           its server accepts again), boxes become log lines\n"
                "                           on standard error; drive it through --listen\n");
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

// Takes --listen, --token and --token-file out of argv, so that Qt sees only its own options.
// False with a message on standard error when they cannot be used.
bool TakeControlPortOptions(int& argc, char** argv, CTarvexApp& app) {
    QByteArray token;
    bool bToken = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const bool bListen = arg == "--listen", bTok = arg == "--token",
                   bFile = arg == "--token-file";
        if (!bListen && !bTok && !bFile) {
            argv[out++] = argv[i];
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tarvex: %s needs a value\n", argv[i]);
            return false;
        }
        const char* value = argv[++i];
        if (bListen) {
            app.m_strListen = QString::fromLocal8Bit(value);
        } else if (bTok) {
            token = value;
            bToken = true;
        } else {
            QFile f(QString::fromLocal8Bit(value));
            // Only a regular file: a FIFO under the name would hold the start for ever.
            if (!QFileInfo(f.fileName()).isFile()) {
                std::fprintf(stderr, "tarvex: cannot read the token file %s: not a regular file\n",
                             value);
                return false;
            }
            if (!f.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "tarvex: cannot read the token file %s: %s\n", value,
                             qPrintable(f.errorString()));
                return false;
            }
            token = f.readLine(4096).trimmed();
            bToken = true;
        }
    }
    argc = out;
    argv[argc] = nullptr;
    if (bToken && token.isEmpty()) {
        std::fprintf(stderr, "tarvex: the token is empty\n");
        return false;
    }
    // A client sends it in one `auth` line, which a CR, an LF or another control character breaks.
    if (std::any_of(token.begin(), token.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        std::fprintf(stderr, "tarvex: the token holds a control character\n");
        return false;
    }
    if (bToken && app.m_strListen.isEmpty()) {
        std::fprintf(stderr, "tarvex: a token needs --listen\n");
        return false;
    }
    if (!app.m_strListen.isEmpty()) {
        QHostAddress address;
        quint16 port = 0;
        QString error;
        if (!ParseListenAddress(app.m_strListen, &address, &port, &error)) {
            std::fprintf(stderr, "tarvex: --listen: %s\n", qPrintable(error));
            return false;
        }
        if (!address.isLoopback() && !bToken) {
            std::fprintf(stderr,
                         "tarvex: --listen %s: an address other than loopback needs a token "
                         "(--token-file FILE or --token TOKEN)\n",
                         qPrintable(app.m_strListen));
            return false;
        }
    }
    if (bToken) {
        const STokenHash h = STokenHash::Make(token);
        app.m_tokenSalt = h.salt;
        app.m_tokenHash = h.hash;
        token.fill('\0');
    }
    return true;
}
} // namespace

// Takes each `--network-port COM<n>=URL` (or `--network-port=...`) out of argv and gives those
// ports their numbers for this run. False with a message on a bad one.
bool TakeNetworkPortOptions(int& argc, char** argv) {
    QStringList given;
    int out = 1;
    constexpr std::string_view kOption = "--network-port";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == kOption) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarvex: --network-port needs COM<n>=URL\n");
                return false;
            }
            given << QString::fromLocal8Bit(argv[++i]);
        } else if (arg.starts_with("--network-port=")) {
            given << QString::fromLocal8Bit(argv[i] + kOption.size() + 1);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    QString error;
    if (!AddNetworkPortsForThisRun(given, &error)) {
        std::fprintf(stderr, "tarvex: %s\n", qUtf8Printable(error));
        return false;
    }
    return true;
}

// Takes --headless and --port out of argv. False with a message when they do not go together.
bool TakeHeadlessOptions(int& argc, char** argv, CTarvexApp& app) {
    int out = 1;
    bool bPort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--headless") {
            app.m_bHeadless = true;
        } else if (arg == "--port") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarvex: --port needs a value\n");
                return false;
            }
            app.m_strPort = QString::fromLocal8Bit(argv[++i]);
            bPort = true;
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    if (app.m_bHeadless != bPort) {
        std::fprintf(stderr, "tarvex: --headless and --port go together\n");
        return false;
    }
    return true;
}

int main(int argc, char** argv) {
    if (AnswerInfoOption(argc, argv))
        return 0;
    if (!TakeControlPortOptions(argc, argv, theApp) || !TakeHeadlessOptions(argc, argv, theApp) ||
        !TakeNetworkPortOptions(argc, argv))
        return 2;
    if (theApp.m_bHeadless)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
        theApp.m_pSignals = &closer;
        const BOOL bRun = theApp.InitInstance();
        theApp.m_pSignals = nullptr;
        if (bRun)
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
    return theApp.m_nExitCode;
}
