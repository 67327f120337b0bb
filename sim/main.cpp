// tarvex-sim: a simulated switcher on a pseudo-terminal, published as a virtual COM port.
// Here its options and signals; the simulator itself (log, standard input) is CSimulator.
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

int g_signalPipe[2] = {-1, -1};

void OnSignal(int signo) {
    const int saved = errno;
    const char b = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}

bool InstallSignalPipe() {
    if (::pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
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

int main(int argc, char** argv) {
    if (!InstallSignalPipe()) {
        std::perror("tarvex-sim: signal pipe");
        return 1;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tarvex-sim");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A simulated Tarvex switcher on a pseudo-terminal, published as a virtual COM port.\n"
        "Standard input takes the run-time " +
        QString(CSimulator::kHelp));
    parser.addHelpOption();
    const QCommandLineOption com("com", "Publish as COM<n> (0-255; default 200).", "n", "200");
    const QCommandLineOption lineRate("line-rate",
                                      "Pace the output at this many baud, "
                                      "11 bits a byte (default 0: unpaced).",
                                      "baud", "0");
    const QCommandLineOption imageOut("image-out",
                                      "Write the received firmware image here at "
                                      "the end of each transfer.",
                                      "file");
    const QCommandLineOption exitOnEof("exit-on-eof", "Leave when standard input closes.");
    const QCommandLineOption silent("silent", "Answer nothing.");
    const QCommandLineOption silentKind("silent-kind",
                                        "Answer nothing to this kind, "
                                        "group:command in hex (02:03); repeatable.",
                                        "gg:cc");
    const QCommandLineOption late("late", "Send every reply this many ms late.", "ms");
    const QCommandLineOption badcheck("badcheck", "Put a wrong check byte in acknowledgements.");
    const QCommandLineOption noise("noise", "Send n noise bytes before each reply.", "n");
    const QCommandLineOption repeatEvery("repeat-every", "Ask for every nth block again.", "n");
    const QCommandLineOption failAt("fail-at", "Fail the upgrade at block n, counted from 1.", "n");
    const QCommandLineOption silentBlocks("silent-blocks", "Answer no firmware block.");
    const QCommandLineOption tcp("tcp",
                                 "Publish the switcher on a raw TCP port as well, for the panel's "
                                 "tcp://HOST:PORT (loopback unless ADDRESS is given).",
                                 "[ADDRESS:]PORT");
    parser.addOptions({com, lineRate, imageOut, exitOnEof, silent, silentKind, late, badcheck,
                       noise, repeatEvery, failAt, silentBlocks, tcp});
    parser.process(app);

    auto fail = [](const QString& text) {
        std::fprintf(stderr, "tarvex-sim: %s\n", qPrintable(text));
        return 1;
    };
    bool ok = false;
    const int comNumber = parser.value(com).toInt(&ok);
    if (!ok || comNumber < 0 || comNumber > 255)
        return fail("--com takes a number 0-255");
    const int baud = parser.value(lineRate).toInt(&ok);
    if (!ok || baud < 0)
        return fail("--line-rate takes a baud rate, or 0 for none");

    CSimulator sim(comNumber, parser.value(imageOut), parser.isSet(exitOnEof));
    sim.SetLineRate(baud);

    QStringList settings;
    if (parser.isSet(silent))
        settings << "silent on";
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

    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char signo = 0;
        if (::read(g_signalPipe[0], &signo, 1) == 1)
            CSimulator::Print("signal " + std::to_string(static_cast<int>(signo)) + ": leaving");
        QCoreApplication::quit();
    });

    QString error;
    if (!sim.PlugIn(&error))
        return fail(error);
    if (parser.isSet(tcp) && !sim.ListenTcp(parser.value(tcp), &error))
        return fail(error);
    sim.WatchStdin();
    const int rc = app.exec();
    sim.HangUp(); // removes the published entry
    CSimulator::Print("COM" + std::to_string(comNumber) + " removed");
    return rc;
}
