// tarvexctl: one command to a running panel's control port, its reply on standard output.
// Exit codes: 0 OK, 1 ERR, 2 the panel cannot be reached (or went away before replying), 64 the
// command line is wrong (EX_USAGE).
#include "platform/ProgramOptions.h"
#include "remote/Access.h"
#include "remote/CommandLine.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include <unistd.h>

namespace {
constexpr int kExitOk = 0;
constexpr int kExitErr = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitUsage = 64;
constexpr int kConnectMs = 3000;
constexpr int kReplyMs = 30000; // the longest device command, sent twice, is far shorter
// An upgrade: the start and the request, with their retries, then each block of 1024 bytes at the
// line's rate with the panel's own guard on it; the panel ends a stalled transfer by itself, so
// this only stops waiting on a panel that hangs.
constexpr qint64 kUpgradeFixedMs = 60000;
constexpr qint64 kUpgradeBlockMs = 4000;
constexpr qint64 kLargestImage = 100000;

const char* const kUsage =
    "Usage: tarvexctl [--host ADDRESS:PORT] [--token T | --token-file FILE] <command...>\n"
    "Sends one command to a running tarvex's control port and prints the reply.\n\n";
const char* const kCommands =
    "\nCommands: as the control port's 'help' lists them, e.g. status, input 2, watch,\n"
    "upgrade FILE. 'status' is pretty-printed; 'watch' streams events until interrupted;\n"
    "'upgrade FILE' shows its progress on a terminal. A preset's name with blanks is one\n"
    "argument (preset save \"Lecture hall\"); 'preset list' is pretty-printed.\n"
    "Exit code: 0 OK, 1 ERR, 2 the panel cannot be reached, 64 a wrong command line.\n";

struct SOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QByteArray token;
    QStringList words;
};

[[noreturn]] void Fail(int code, const QString& text) {
    std::fprintf(stderr, "tarvexctl: %s\n", qPrintable(text));
    std::exit(code);
}

bool ParseHost(const QString& text, SOptions& o) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    QString address = colon < 0 ? QString() : text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return false;
    if (!address.isEmpty())
        o.host = address;
    o.port = static_cast<quint16>(port);
    return true;
}

// A token goes into one `auth` line: the panel's own checks (never empty from a file, no control
// character).
QByteArray CheckedToken(const QByteArray& token, const QString& from) {
    QString error;
    if (!token.isEmpty() && !CheckToken(token, from, &error))
        Fail(kExitUsage, error);
    return token;
}

QByteArray ReadTokenFile(const QString& path) {
    QString error;
    const std::optional<QByteArray> token = ::ReadTokenFile(path, &error);
    if (!token)
        Fail(kExitUsage, error);
    return *token;
}

SOptions Parse(const QStringList& args, quint16 defaultPort) {
    SOptions o;
    o.port = defaultPort;
    if (const QByteArray env = qgetenv("TARVEX_HOST");
        !env.isEmpty() && !ParseHost(QString::fromUtf8(env), o))
        Fail(kExitUsage, QStringLiteral("TARVEX_HOST is not ADDRESS:PORT"));
    o.token = CheckedToken(qgetenv("TARVEX_TOKEN"), QStringLiteral("TARVEX_TOKEN"));
    const QCommandLineOption host(
        QStringLiteral("host"),
        QStringLiteral("the control port (default 127.0.0.1:%1, or $TARVEX_HOST)").arg(defaultPort),
        QStringLiteral("ADDRESS:PORT"));
    const QCommandLineOption token(QStringLiteral("token"),
                                   QStringLiteral("the token of a control port that asks for one"),
                                   QStringLiteral("T"));
    const QCommandLineOption tokenFile(
        QStringLiteral("token-file"),
        QStringLiteral("read the token from FILE (keeps it out of the process list; "
                       "$TARVEX_TOKEN works too)"),
        QStringLiteral("FILE"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("show this help"));
    const QList<QCommandLineOption> options = {host, token, tokenFile, help};
    QCommandLineParser parser;
    // What follows the command is its arguments, whatever they look like.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    QString error;
    if (!ParseOptions(parser, options, args, true, &error))
        Fail(kExitUsage, error);
    if (parser.isSet(help)) {
        std::printf("%s%s%s", kUsage, qUtf8Printable(OptionsHelp(options)), kCommands);
        std::exit(kExitOk);
    }
    if (parser.isSet(host) && !ParseHost(parser.value(host), o))
        Fail(kExitUsage,
             QStringLiteral("--host wants ADDRESS:PORT, not %1").arg(parser.value(host)));
    if (parser.isSet(token) && parser.isSet(tokenFile))
        Fail(kExitUsage, QStringLiteral("give --token or --token-file, not both"));
    if (parser.isSet(token))
        o.token = CheckedToken(parser.value(token).toUtf8(), QStringLiteral("--token"));
    if (parser.isSet(tokenFile))
        o.token = ReadTokenFile(parser.value(tokenFile));
    o.words = parser.positionalArguments();
    if (o.words.isEmpty())
        Fail(kExitUsage, QStringLiteral("no command (see --help)"));
    return o;
}

class CLink {
public:
    explicit CLink(const SOptions& o) {
        m_socket.connectToHost(o.host, o.port);
        if (!m_socket.waitForConnected(kConnectMs))
            Fail(kExitUnreachable, QStringLiteral("cannot reach %1:%2: %3")
                                       .arg(o.host)
                                       .arg(o.port)
                                       .arg(m_socket.errorString()));
    }

    void Send(const QByteArray& line) {
        m_socket.write(line + '\n');
        if (!m_socket.waitForBytesWritten(kConnectMs))
            Lost();
    }

    // The next line; events are handed to onEvent. msTimeout, over them all: -1 waits for ever.
    QByteArray NextReply(int msTimeout, const std::function<void(const QByteArray&)>& onEvent) {
        const QDeadlineTimer deadline(msTimeout < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                    : QDeadlineTimer(msTimeout));
        for (;;) {
            while (!m_socket.canReadLine()) {
                if (m_socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())) ||
                    m_socket.canReadLine())
                    continue;
                if (m_socket.state() == QAbstractSocket::ConnectedState)
                    Fail(kExitUnreachable, QStringLiteral("no reply from the panel in time"));
                Lost();
            }
            QByteArray line = m_socket.readLine();
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            if (line.startsWith("EVENT ")) {
                if (onEvent)
                    onEvent(line.mid(6));
                continue;
            }
            return line;
        }
    }

private:
    [[noreturn]] void Lost() {
        Fail(kExitUnreachable, QStringLiteral("the panel closed the connection"));
    }
    QTcpSocket m_socket;
};

// Prints a reply; its exit code.
int Report(const QByteArray& reply, bool bPretty) {
    if (reply == "OK")
        return kExitOk;
    if (reply.startsWith("OK ")) {
        const QByteArray payload = reply.mid(3);
        const QJsonDocument doc = QJsonDocument::fromJson(payload);
        if (bPretty && !doc.isNull())
            std::fputs(doc.toJson(QJsonDocument::Indented).constData(), stdout);
        else
            std::printf("%s\n", payload.constData());
        return kExitOk;
    }
    std::fprintf(stderr, "%s\n", reply.constData());
    return reply.startsWith("ERR") ? kExitErr : kExitUnreachable;
}

void ShowProgress(const QByteArray& event) {
    const QJsonObject o = QJsonDocument::fromJson(event).object();
    const QJsonObject up = o.value(QLatin1String("upgrade")).toObject();
    const int block = up.value(QLatin1String("block")).toInt();
    const int blocks = up.value(QLatin1String("blocks")).toInt();
    if (blocks <= 0)
        return;
    constexpr int kWidth = 40;
    const int filled = block * kWidth / blocks;
    std::fprintf(stderr, "\r[%s%s] block %d of %d", QByteArray(filled, '#').constData(),
                 QByteArray(kWidth - filled, '.').constData(), block, blocks);
    std::fflush(stderr);
}
// `preset` words as one line: a name with blanks goes in double quotes (the shell took its own
// off); the file of export and import is the panel's to open, maybe from another working folder.
QStringList PresetWords(QStringList words) {
    if (words.size() < 3 || words[0].toLower() != QLatin1String("preset"))
        return words;
    auto quoted = [](const QString& w) {
        return QString::fromStdString(QuotedPresetName(w.toStdString()));
    };
    const QString action = words[1].toLower();
    if (action == QLatin1String("export") || action == QLatin1String("import")) {
        const QString path = words.mid(2).join(QLatin1Char(' '));
        return {words[0], words[1], quoted(QFileInfo(path).absoluteFilePath())};
    }
    // The names: save's first word, recall's and delete's, rename's two; the rest are key=value.
    const qsizetype nNames = action == QLatin1String("rename") ? 2 : 1;
    for (qsizetype i = 2; i < words.size() && i < 2 + nNames; ++i)
        words[i] = quoted(words[i]);
    return words;
}

} // namespace

int main(int argc, char** argv) {
    const SOptions o = Parse(ArgumentsOf(argc, argv), TARVEX_DEFAULT_CONTROL_PORT);
    QCoreApplication app(argc, argv);
    QStringList words = PresetWords(o.words);
    const QString verb = words.first().toLower();

    CLink link(o);
    if (!o.token.isEmpty()) {
        link.Send("auth " + o.token);
        const QByteArray reply = link.NextReply(kReplyMs, {});
        if (reply != "OK")
            return Report(reply, false);
    }

    if (verb == QLatin1String("watch") && words.size() == 1) {
        link.Send("watch on");
        const QByteArray reply = link.NextReply(kReplyMs, {});
        if (reply != "OK")
            return Report(reply, false);
        // Streams until the panel goes away or we are interrupted.
        link.NextReply(-1, [](const QByteArray& e) {
            std::printf("%s\n", e.constData());
            std::fflush(stdout);
        });
        return kExitUnreachable;
    }

    bool bProgress = false;
    if (verb == QLatin1String("upgrade") && words.size() == 2) {
        // The panel opens the file itself, maybe from another working folder.
        words[1] = QFileInfo(words[1]).absoluteFilePath();
        bProgress = ::isatty(STDERR_FILENO) == 1;
        if (bProgress) {
            link.Send("watch on");
            const QByteArray reply = link.NextReply(kReplyMs, {});
            if (reply != "OK")
                return Report(reply, false);
        }
    }

    link.Send(words.join(QLatin1Char(' ')).toUtf8());
    int msReply = kReplyMs;
    if (verb == QLatin1String("upgrade")) {
        // A file it cannot size here may still be one the panel reads: the largest image then.
        const QFileInfo image(words.size() == 2 ? words[1] : QString());
        const qint64 size = image.isFile() ? std::min(image.size(), kLargestImage) : kLargestImage;
        msReply = static_cast<int>(kUpgradeFixedMs + (size + 1023) / 1024 * kUpgradeBlockMs);
    }
    const QByteArray reply = link.NextReply(msReply, [&](const QByteArray& e) {
        if (bProgress)
            ShowProgress(e);
    });
    if (bProgress)
        std::fputc('\n', stderr);
    return Report(reply, verb == QLatin1String("status") ||
                             (verb == QLatin1String("preset") && words.size() == 2 &&
                              words[1].toLower() == QLatin1String("list")));
}
