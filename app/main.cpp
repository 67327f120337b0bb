// Entry point. The application's name stays unset, so Qt takes the executable's file name: the
// caption of the boxes opened with AfxMessageBox.
#include "app/CloseOnSignals.h"
#include "app/TarvexApp.h"
#include "platform/LineWriter.h"
#include "platform/ProgramOptions.h"
#include "remote/Access.h"
#include "remote/ControlServer.h"
#include "remote/MqttConfig.h"
#include "serial/NetPorts.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {
// This exit code covers a command line that cannot be used and also a display that is missing or
// cannot be reached, so CheckDisplay and HoldStartMessages end with it too.
constexpr int kExitUsage = 2;

const char* const kUsage =
    "Usage: tarvex [--select COM<n> | --headless --port PORT] [--network-port COM<n>=URL]... "
    "[--traffic-log FILE] "
    "[--listen [ADDRESS:]PORT [--token-file FILE | --token TOKEN]] "
    "[--mqtt URL [--mqtt-password-file FILE] [--mqtt-ca FILE] [--mqtt-id ID]] [Qt options]\n"
    "Control panel for a four-input video matrix switcher on a serial port.\n\n";

// Qt's own options, as QApplication takes them; passed on to it, and to it only.
struct SQtOption {
    // Stored without its dash. bValue decides both how the parser reads the option and whether a
    // value follows it when it is put back for Qt.
    const char* name;
    bool bValue;
};
// ReadCommandLine goes through this table twice: to declare the options to the parser, and to
// rebuild the argument list. An option that is not listed here never reaches QApplication.
constexpr SQtOption kQtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"geometry", true},
    {"qwindowtitle", true},    {"title", true},
    {"qwindowicon", true},     {"icon", true},
    {"display", true},         {"session", true},
    {"style", true},           {"stylesheet", true},
    {"reverse", false},        {"widgetcount", false},
    {"nograb", false},         {"dograb", false},
};

// The token of --token or --token-file, checked; false with a message on standard error when it
// cannot be used.
bool ReadToken(const QCommandLineParser& parser, QByteArray* token) {
    QString error;
    std::optional<QByteArray> t;
    if (parser.isSet(QStringLiteral("token"))) {
        t = parser.value(QStringLiteral("token")).toLocal8Bit();
        // A refused token empties the optional, just as a failed ReadTokenFile does, so both
        // sources share the one error path below.
        if (!CheckToken(*t, QStringLiteral("--token"), &error))
            t.reset();
    } else {
        // The caller comes here only when one of the two options was given, so without --token
        // there is a --token-file to read.
        t = ReadTokenFile(parser.value(QStringLiteral("token-file")), &error);
    }
    if (!t) {
        std::fprintf(stderr, "tarvex: %s\n", qPrintable(error));
        return false;
    }
    *token = *t;
    return true;
}

// --listen, --token and --token-file. False with a message on standard error when they cannot be
// used.
bool TakeControlPortOptions(const QCommandLineParser& parser, CTarvexApp& app) {
    const bool bToken =
        parser.isSet(QStringLiteral("token")) || parser.isSet(QStringLiteral("token-file"));
    if (parser.isSet(QStringLiteral("token")) && parser.isSet(QStringLiteral("token-file"))) {
        std::fprintf(stderr, "tarvex: give --token or --token-file, not both\n");
        return false;
    }
    const bool bListen = parser.isSet(QStringLiteral("listen"));
    // Empty when --listen was not given. The text is kept as typed; the address and port parsed
    // below serve the checks alone.
    app.m_strListen = parser.value(QStringLiteral("listen"));
    QByteArray token;
    if (bToken && !ReadToken(parser, &token))
        return false;
    // A token is for the clients of the control port. Without that port it is refused rather than
    // silently ignored, so that nobody believes it has an effect.
    if (bToken && !bListen) {
        std::fprintf(stderr, "tarvex: a token needs --listen\n");
        return false;
    }
    if (bListen) {
        QHostAddress address;
        quint16 port = 0;
        QString error;
        // Parsed before any window exists, so that a bad address is reported as an error of the
        // command line.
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
        // The app gets the salt and the hash, which are enough to check what a client sends; the
        // token's text is not stored in it.
        const STokenHash h = STokenHash::Make(token);
        app.m_tokenSalt = h.salt;
        app.m_tokenHash = h.hash;
        token.fill('\0');
    }
    return true;
}

// --headless and --port. False with a message when they do not go together.
bool TakeHeadlessOptions(const QCommandLineParser& parser, CTarvexApp& app) {
    app.m_bHeadless = parser.isSet(QStringLiteral("headless"));
    const bool bPort = parser.isSet(QStringLiteral("port"));
    app.m_strPort = parser.value(QStringLiteral("port"));
    // The two flags differ exactly when one option was given without the other, so this one test
    // catches both cases.
    if (app.m_bHeadless != bPort) {
        std::fprintf(stderr, "tarvex: --headless and --port go together\n");
        return false;
    }
    // Without --select the function ends here and m_nSelectPort keeps the value it had.
    if (!parser.isSet(QStringLiteral("select")))
        return true;
    const QString select = parser.value(QStringLiteral("select"));
    // One to three digits, in either case of letters: "com7" gives 7. "COM1000" does not match and
    // becomes 0, while "COM256" matches and is left to the range test below.
    static const QRegularExpression com(QStringLiteral("^COM([0-9]{1,3})$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(select);
    app.m_nSelectPort = m.hasMatch() ? m.captured(1).toInt() : 0;
    // Tested before the range, so that a headless run is told that --select does not apply, even
    // when its number is bad as well.
    if (app.m_bHeadless) {
        std::fprintf(stderr, "tarvex: --select is for the window; headless, --port names the "
                             "port\n");
        return false;
    }
    // The 0 of a text that did not match falls out here together with numbers out of range, so
    // both get the same message.
    if (app.m_nSelectPort < 1 || app.m_nSelectPort > 255) {
        std::fprintf(stderr, "tarvex: --select %s: give COM1 to COM255\n", qUtf8Printable(select));
        return false;
    }
    return true;
}

// --network-port, repeatable: those ports get their numbers for this run. False with a message
// on a bad one.
bool TakeNetworkPortOptions(const QCommandLineParser& parser) {
    QString error;
    // The option may be repeated, hence values() and not value(). Without it the list is empty and
    // no port is asked for.
    if (!AddNetworkPortsForThisRun(parser.values(QStringLiteral("network-port")), &error)) {
        std::fprintf(stderr, "tarvex: %s\n", qUtf8Printable(error));
        return false;
    }
    return true;
}

// --mqtt and the options that go with it. False with a message when they cannot be used.
bool TakeMqttOptions(const QCommandLineParser& parser, CTarvexApp& app) {
    const QStringList others = {QStringLiteral("mqtt-ca"), QStringLiteral("mqtt-password-file"),
                                QStringLiteral("mqtt-id"), QStringLiteral("mqtt-prefix"),
                                QStringLiteral("mqtt-discovery-prefix")};
    if (!parser.isSet(QStringLiteral("mqtt"))) {
        // The first dependent option found without --mqtt ends the run; otherwise a forgotten
        // --mqtt would leave the panel off the broker without a word.
        for (const QString& o : others) {
            if (parser.isSet(o)) {
                std::fprintf(stderr, "tarvex: --%s needs --mqtt\n", qUtf8Printable(o));
                return false;
            }
        }
        return true;
    }
    SMqttOptions options;
    options.url = parser.value(QStringLiteral("mqtt"));
    // Pairs each option with the field it fills. The isSet test matters: value() of an option that
    // was not given is empty and would overwrite what SMqttOptions starts with.
    for (const auto& [option, value] :
         {std::pair{QStringLiteral("mqtt-ca"), &options.caFile},
          std::pair{QStringLiteral("mqtt-password-file"), &options.passwordFile},
          std::pair{QStringLiteral("mqtt-id"), &options.id},
          std::pair{QStringLiteral("mqtt-prefix"), &options.prefix},
          std::pair{QStringLiteral("mqtt-discovery-prefix"), &options.discoveryPrefix}})
        if (parser.isSet(option))
            *value = parser.value(option);
    QString error;
    std::optional<SMqttConfig> config = MqttConfigFromOptions(options, &error);
    if (!config) {
        std::fprintf(stderr, "tarvex: --mqtt: %s\n", qUtf8Printable(error));
        return false;
    }
    // Set only after the whole configuration was accepted; a run without --mqtt leaves the pointer
    // as it was.
    app.m_pMqtt = std::make_shared<SMqttConfig>(std::move(*config));
    return true;
}

// --traffic-log. False with a message when the log cannot be written: an error of the command
// line, said before any window.
bool TakeTrafficLogOption(const QCommandLineParser& parser, CTarvexApp& app) {
    if (!parser.isSet(QStringLiteral("traffic-log")))
        return true;
    const QString path = parser.value(QStringLiteral("traffic-log"));
    // An empty name can still arrive, for instance as --traffic-log "" from a script whose
    // variable is unset.
    if (path.isEmpty()) {
        std::fprintf(stderr, "tarvex: --traffic-log needs a file\n");
        return false;
    }
    QString error;
    // Opening the file here, and not when the first line is written, is what lets a wrong path end
    // the run early. A negative descriptor means failure, with the reason in error.
    const int fd = OpenRegularFileForWriting(path, true, &error);
    if (fd < 0) {
        std::fprintf(stderr, "tarvex: --traffic-log %s: %s\n", qUtf8Printable(path),
                     qUtf8Printable(error));
        return false;
    }
    app.m_pTrafficLog = std::make_shared<CLineWriter>(fd, path);
    return true;
}

// Reads the command line into app, before the window system is asked for, so that a wrong one,
// --help and --version work without a display. Nothing: run, with *qtArgs for QApplication; else
// the exit code.
std::optional<int> ReadCommandLine(int argc, char** argv, CTarvexApp& app,
                                   std::vector<QByteArray>* qtArgs) {
    // Help and version are objects of their own because they are asked for by object further down,
    // before the other options are looked at.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("show this help"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("show the version"));
    QList<QCommandLineOption> options = {
        help,
        version,
        {QStringLiteral("traffic-log"),
         QStringLiteral("append every frame both ways to FILE, one line each, as the traffic "
                        "window (Ctrl+T) shows them; FILE must be a regular file (it is made "
                        "when missing)"),
         QStringLiteral("FILE")},
        {QStringLiteral("listen"),
         QStringLiteral("open the control port (text commands over TCP); without ADDRESS on "
                        "127.0.0.1 only"),
         QStringLiteral("[ADDRESS:]PORT")},
        {QStringLiteral("token-file"),
         QStringLiteral("the token clients must send (\"auth TOKEN\"), read from the first line "
                        "of FILE; needed for an address other than loopback"),
         QStringLiteral("FILE")},
        {QStringLiteral("token"),
         QStringLiteral("the same on the command line, where other users can see it (ps); "
                        "prefer --token-file"),
         QStringLiteral("TOKEN")},
        {QStringLiteral("network-port"),
         QStringLiteral("for this run, COM<n> is the serial line behind a serial server: "
                        "tcp://HOST:PORT (raw) or rfc2217://HOST:PORT (the panel sets the line); "
                        "repeatable"),
         QStringLiteral("COM<n>=URL")},
        {QStringLiteral("mqtt"),
         QStringLiteral("join the MQTT broker at URL, mqtt://[USER@]HOST[:PORT] or "
                        "mqtts://[USER@]HOST[:PORT] (TLS): state, commands and Home Assistant "
                        "discovery under tarvex/ID/"),
         QStringLiteral("URL")},
        {QStringLiteral("mqtt-password-file"),
         QStringLiteral("the broker's password, from the first line of FILE"),
         QStringLiteral("FILE")},
        {QStringLiteral("mqtt-ca"),
         QStringLiteral("the CA that signed an mqtts:// broker's certificate (default: the "
                        "system's)"),
         QStringLiteral("FILE")},
        {QStringLiteral("mqtt-id"),
         QStringLiteral("this panel's name on the broker, of a-z, 0-9, _ and - (default: from "
                        "the port, e.g. com200)"),
         QStringLiteral("ID")},
        {QStringLiteral("mqtt-prefix"), QStringLiteral("the topics' first level (default tarvex)"),
         QStringLiteral("PREFIX")},
        {QStringLiteral("mqtt-discovery-prefix"),
         QStringLiteral("Home Assistant's discovery prefix (default homeassistant)"),
         QStringLiteral("PREFIX")},
        {QStringLiteral("headless"),
         QStringLiteral("run without a screen: connect to the port of --port whenever it is "
                        "there (again after it was unplugged, or when its server accepts again), "
                        "boxes become log lines on standard error; drive it through --listen")},
        {QStringLiteral("port"), QStringLiteral("the port of --headless"),
         QStringLiteral("COM<n>|PATH|URL")},
        {QStringLiteral("select"),
         QStringLiteral("open the window with COM<n> selected in the port list, when it is "
                        "there (instead of the port remembered from the last run)"),
         QStringLiteral("COM<n>")},
    };
    // An empty value name makes the option a plain flag; any other name makes the parser expect a
    // value after it. These options are accepted but left out of --help.
    for (const SQtOption& q : kQtOptions) {
        QCommandLineOption o(QString::fromLatin1(q.name), QString(),
                             q.bValue ? QStringLiteral("value") : QString());
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        options << o;
    }
    QCommandLineParser parser;
    // Qt's options have one dash and long names ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QString error;
    if (!ParseOptions(parser, options, ArgumentsOf(argc, argv), false, &error)) {
        std::fprintf(stderr, "tarvex: %s\n", qUtf8Printable(error));
        return kExitUsage;
    }
    // Answered before the options are checked against each other, so --help still works beside,
    // say, a --headless without its --port.
    if (parser.isSet(help)) {
        std::printf("%s%s", kUsage, qUtf8Printable(OptionsHelp(options)));
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("tarvex %s\n", TARVEX_VERSION);
        return 0;
    }
    // The chain stops at the first failure, so one message is printed. The traffic log comes last
    // because opening it makes the file when it is missing; a mistake in another option leaves no
    // file behind.
    if (!TakeControlPortOptions(parser, app) || !TakeHeadlessOptions(parser, app) ||
        !TakeNetworkPortOptions(parser) || !TakeMqttOptions(parser, app) ||
        !TakeTrafficLogOption(parser, app))
        return kExitUsage;
    // QApplication takes the first argument as the program's name, so it has to lead the list.
    qtArgs->push_back(QByteArray(argv[0]));
    for (const SQtOption& q : kQtOptions) {
        const QString name = QString::fromLatin1(q.name);
        if (!q.bValue && parser.isSet(name))
            qtArgs->push_back(QByteArray("-") + q.name);
        // Name and value become two arguments whichever way they were typed: --style=fusion turns
        // into "-style", "fusion". A repeated option keeps all its values in their order.
        for (const QString& value : q.bValue ? parser.values(name) : QStringList()) {
            qtArgs->push_back(QByteArray("-") + q.name);
            qtArgs->push_back(value.toLocal8Bit());
        }
    }
    return std::nullopt;
}
// Qt ends a program that finds no display with an abort and the advice to reinstall it. The
// person at the terminal gets one line instead: the reason and what to do.
constexpr const char* kNoWindowAdvice =
    "start it in a desktop session, or run it without a window: tarvex --headless --port PORT";

// Without a platform asked for (-platform, QT_QPA_PLATFORM) Qt looks for an X or Wayland
// display; none named: said before Qt is asked.
std::optional<int> CheckDisplay(const std::vector<QByteArray>& qtArgs) {
    // Comparing with the one-dash spelling is enough, since ReadCommandLine writes the names that
    // way even when two dashes were typed.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        std::find(qtArgs.begin(), qtArgs.end(), QByteArray("-platform")) != qtArgs.end())
        return std::nullopt;
    // One of the two variables is enough to go on. Whether that display answers shows when
    // QApplication connects, and HoldStartMessages reports it if it does not.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return std::nullopt;
    std::fprintf(stderr,
                 "tarvex: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are "
                 "unset); %s\n",
                 kNoWindowAdvice);
    return kExitUsage;
}

// Qt's messages while QApplication starts: held, so that a display that cannot be reached ends
// in one line; given on once it has started.
struct SHeldMessage {
    QtMsgType type;
    // A copy, since the context's pointer need not outlive the call of the handler, while the
    // message waits here until the start is over.
    QByteArray category;
    QString text;
};
// Global because a Qt message handler is a plain function with no place for state. The handler
// fills it; main replays and empties it once QApplication stands.
std::vector<SHeldMessage> g_held;

// Stores every message short of a fatal one. A fatal one ends the program here, with the most
// telling of the held messages as the reason.
void HoldStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        g_held.push_back({type, QByteArray(context.category ? context.category : "default"), text});
        return;
    }
    // The platform's own words say what failed ("could not connect to display :5").
    QString why = text;
    // Messages of the platform layer that mention a display score 2, those about a platform plugin
    // 1, all others 0. The comparison is strict, so the first of equals wins; when none scores,
    // the fatal message's own text stays.
    int nBest = 0;
    for (const SHeldMessage& m : g_held) {
        const int n = !m.category.startsWith("qt.qpa")                    ? 0
                      : m.text.contains(QLatin1String("display"))         ? 2
                      : m.text.contains(QLatin1String("platform plugin")) ? 1
                                                                          : 0;
        if (n > nBest) {
            why = m.text;
            nBest = n;
        }
    }
    std::fprintf(stderr, "tarvex: cannot open the window: %s; %s\n",
                 qUtf8Printable(why.simplified()), kNoWindowAdvice);
    // Returning would let Qt go on to its abort. _Exit also skips destructors and exit handlers,
    // which matters as QApplication is only half built at this point.
    std::_Exit(kExitUsage);
}
} // namespace

// Fills theApp from the command line, settles the platform, starts QApplication on the rebuilt
// arguments and gives control to InitInstance. Steps that must work without a display come before
// QApplication.
int main(int argc, char** argv) {
    std::vector<QByteArray> qtArgs;
    if (const std::optional<int> rc = ReadCommandLine(argc, argv, theApp, &qtArgs))
        return *rc;
    // Headless overwrites a platform set in the environment, so no display is needed and the check
    // for one is skipped.
    if (theApp.m_bHeadless)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    else if (const std::optional<int> rc = CheckDisplay(qtArgs))
        return *rc;
    // QApplication keeps argc and argv for its whole life.
    std::vector<char*> qtArgv;
    // The pointers lead into the arrays in qtArgs, so qtArgs must stay unchanged for as long as
    // the application object lives.
    for (QByteArray& a : qtArgs)
        qtArgv.push_back(a.data());
    // The closing null follows the convention for argv; qtArgc is taken from qtArgs and does not
    // count it.
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArgs.size());
    // Declared outside the block because the signal is acted on after the objects inside are gone.
    int signo = 0;
    {
        // Holds messages for the constructor alone; the earlier handler is back as soon as it
        // returns.
        const QtMessageHandler previous = qInstallMessageHandler(HoldStartMessages);
        QApplication app(qtArgc, qtArgv.data());
        qInstallMessageHandler(previous);
        // Replayed in the order they came, through the earlier handler. Source file, line and
        // function were not kept, hence the nulls.
        for (const SHeldMessage& m : g_held)
            previous(m.type, QMessageLogContext(nullptr, 0, nullptr, m.category.constData()),
                     m.text);
        g_held.clear();
        CCloseOnSignals closer;
        // The pointer leads to a local object, so it is lent for the time of InitInstance and
        // cleared right after.
        theApp.m_pSignals = &closer;
        const BOOL bRun = theApp.InitInstance();
        theApp.m_pSignals = nullptr;
        // A true result means the event loop still has to run, and its result is the exit code. A
        // false one goes on to the closing steps below.
        if (bRun)
            return QApplication::exec();
        // Read while closer still exists; 0 stands for no signal.
        signo = closer.Received();
    }
    // Every line recorded is written before the program ends.
    theApp.m_pTrafficLog.reset();
    // With the default action restored, the raised signal ends the process itself. A shell then
    // reports 143 for SIGTERM (128 + 15) instead of an ordinary exit code.
    if (signo != 0) {
        // Closed in order; whoever started us still learns that a signal ended the program.
        ::signal(signo, SIG_DFL);
        ::raise(signo);
    }
    return theApp.m_nExitCode;
}
