// tarvex-sim: a simulated switcher on a pseudo-terminal, published as a virtual COM port.
// Here its options and signals; the simulator itself (log, standard input) is CSimulator.
#include "platform/ProgramOptions.h"
#include "sim/Simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The read end is watched by the event loop, the write end belongs to the signal handler.
int g_signalPipe[2] = {-1, -1};

// Does no more than a signal handler may: one write, with errno put back for the code it
// interrupted. The signal number travels as the byte itself, 15 for SIGTERM. The pipe does not
// block, so a full one cannot hang the handler.
void OnSignal(int signo) {
    const int saved = errno;
    const char b = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}

// The pipe is made before the handlers are installed, so they never see the initial -1
// descriptors. With SIGPIPE ignored, writing to a reader that has gone gives an error instead of
// ending the process.
bool InstallSignalPipe() {
    if (::pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be resumed go on after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // In the background of a shell, reading or writing its terminal must not stop us.
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    return true;
}

} // namespace

// Options are parsed before any Qt application exists, so help and a mistyped option end the
// program without publishing a port. The exit code is 1 for a failure in the setup, otherwise that
// of the event loop.
int main(int argc, char** argv) {
    if (!InstallSignalPipe()) {
        std::perror("tarvex-sim: signal pipe");
        return 1;
    }
    const QCommandLineOption help({"h", "help"}, "show this help");
    const QCommandLineOption com("com", "publish as COM<N> (0-255; default 200)", "N", "200");
    const QCommandLineOption lineRate(
        "line-rate", "pace the output at this many baud, 11 bits a byte (default 0: unpaced)",
        "BAUD", "0");
    const QCommandLineOption imageOut(
        "image-out", "write the received firmware image to FILE at the end of each transfer",
        "FILE");
    const QCommandLineOption exitOnEof("exit-on-eof", "leave when standard input closes");
    const QCommandLineOption silent("silent", "answer nothing");
    const QCommandLineOption silentKind(
        "silent-kind", "answer nothing to this kind, group:command in hex (02:03); repeatable",
        "GG:CC");
    const QCommandLineOption late("late", "send every reply this many ms late", "MS");
    const QCommandLineOption badcheck("badcheck", "put a wrong check byte in acknowledgements");
    const QCommandLineOption noise("noise", "send N noise bytes before each reply", "N");
    const QCommandLineOption repeatEvery("repeat-every", "ask for every Nth block again", "N");
    const QCommandLineOption failAt("fail-at", "fail the upgrade at block N, counted from 1", "N");
    const QCommandLineOption silentBlocks("silent-blocks", "answer no firmware block");
    const QCommandLineOption tcp("tcp",
                                 "publish the switcher on a raw TCP port as well, for the panel's "
                                 "tcp://HOST:PORT (loopback unless ADDRESS is given; PORT 0: any "
                                 "free one)",
                                 "[ADDRESS:]PORT");
    const QList<QCommandLineOption> options = {
        help, com,      lineRate, imageOut,    exitOnEof, silent,       silentKind,
        late, badcheck, noise,    repeatEvery, failAt,    silentBlocks, tcp};
    // Returns the exit code, so that a caller can report and leave in one statement.
    auto fail = [](const QString& text) {
        std::fprintf(stderr, "tarvex-sim: %s\n", qPrintable(text));
        return 1;
    };
    QCommandLineParser parser;
    if (QString error; !ParseOptions(parser, options, ArgumentsOf(argc, argv), false, &error))
        return fail(error);
    if (parser.isSet(help)) {
        // The help text of the simulator begins with "commands:", which completes the last
        // sentence here.
        std::printf("Usage: tarvex-sim [--com N] [--line-rate BAUD] [--image-out FILE] "
                    "[--tcp [ADDRESS:]PORT] [fault options]\n"
                    "A simulated Tarvex switcher on a pseudo-terminal, published as a virtual "
                    "COM port.\n\n%s\nStandard input takes the run-time %s\n",
                    qUtf8Printable(OptionsHelp(options)), CSimulator::kHelp);
        return 0;
    }
    // Declared before the simulator and the signal notifier, so it exists when they are set up and
    // is destroyed after them.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tarvex-sim");

    bool ok = false;
    // A text that is no number clears ok and yields 0, which would pass the range test alone.
    const int comNumber = parser.value(com).toInt(&ok);
    if (!ok || comNumber < 0 || comNumber > 255)
        return fail("--com takes a number 0-255");
    const int baud = parser.value(lineRate).toInt(&ok);
    if (!ok || baud < 0)
        return fail("--line-rate takes a baud rate, or 0 for none");

    CSimulator sim(comNumber, parser.value(imageOut), parser.isSet(exitOnEof));
    sim.SetLineRate(baud);

    // The fault options become the same lines that standard input takes, so Apply alone judges
    // their values. They are applied before the port is published and hold from the first byte
    // received.
    QStringList settings;
    if (parser.isSet(silent))
        settings << "silent on";
    // Apply expects the two codes as separate words: 02:03 becomes "silent-kind 02 03".
    for (const QString& kind : parser.values(silentKind))
        settings << "silent-kind " + QString(kind).replace(':', ' ');
    if (parser.isSet(late))
        settings << "late " + parser.value(late);
    if (parser.isSet(badcheck))
        settings << "badcheck on";
    if (parser.isSet(noise))
        settings << "noise " + parser.value(noise);
    if (parser.isSet(repeatEvery))
        settings << "repeat-every " + parser.value(repeatEvery);
    if (parser.isSet(failAt))
        settings << "fail-at " + parser.value(failAt);
    if (parser.isSet(silentBlocks))
        settings << "silent-blocks on";
    for (const QString& s : settings) {
        QString error;
        if (!sim.Apply(s, &error))
            return fail(error);
    }

    // A signal that arrives during the setup waits in the pipe and is seen once the event loop
    // runs. Logging is allowed in this function because it runs in the loop and not in the
    // handler.
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char signo = 0;
        if (::read(g_signalPipe[0], &signo, 1) == 1)
            CSimulator::Print("signal " + std::to_string(static_cast<int>(signo)) + ": leaving");
        // Leaves even if the read gave nothing.
        QCoreApplication::quit();
    });

    QString error;
    if (!sim.PlugIn(&error))
        return fail(error);
    if (parser.isSet(tcp) && !sim.ListenTcp(parser.value(tcp), &error))
        return fail(error);
    // Commands are taken only after the port, and the TCP listener if asked for, have been set up.
    sim.WatchStdin();
    const int rc = app.exec();
    sim.HangUp(); // removes the published entry
    CSimulator::Print("COM" + std::to_string(comNumber) + " removed");
    return rc;
}
