// The simulator's process side: settings and actions in words, the pseudo-terminal's reads and
// the published entry, standard input's command lines, the log and the received image.
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// Bounds both a single command and what ReadStdin keeps between reads while it waits for a
// newline.
constexpr qsizetype kMaxCommandLine = 4096;

} // namespace

// Flushed after each line, because stdout is block-buffered when it is a pipe, and a program
// waiting there for READY or OK would not see it in time.
void CSimulator::Print(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Only connects the parts; no descriptor is opened here. ListenTcp, PlugIn and WatchStdin each
// start one source of input. Bytes from the terminal or a TCP client go to m_switcher.Feed, and
// its replies come back through onReply to Reply, which queues them on m_output.
CSimulator::CSimulator(int com, QString imageOut, bool exitOnEof)
    : m_nCom(com), m_imageOut(std::move(imageOut)), m_bExitOnEof(exitOnEof),
      m_output([](const std::string& line) { Print(line); }) {
    m_switcher.onReceived = [](const std::string& line) { Print(line); };
    m_switcher.onReply = [this](SReply r) { Reply(std::move(r)); };
    m_switcher.onImageComplete = [this](const SimBytes& image) { SaveImage(image); };
}

// The client goes first, then the accept notifier before the listener it watches, so that no
// notifier is left on a closed descriptor number.
CSimulator::~CSimulator() {
    DropTcpClient();
    m_accepting.reset();
    if (m_listener >= 0)
        ::close(m_listener);
}

namespace {
// "1.2.3.4:5" or "[::1]:5": the address as the panel's tcp:// URL spells it.
std::string AddressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        // An IPv6 address has colons of its own, so brackets set the port apart. The port is
        // stored in network byte order, hence ntohs.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}
} // namespace

bool CSimulator::ListenTcp(const QString& spec, QString* error) {
    QString host = QStringLiteral("127.0.0.1");
    QString portText = spec;
    // The last colon splits host from port: "[::1]:8000" gives "[::1]" and "8000". Without
    // brackets "::1:8000" gives the host "::1", which the IPv4 branch then refuses.
    if (const qsizetype colon = spec.lastIndexOf(':'); colon >= 0) {
        host = spec.left(colon);
        portText = spec.mid(colon + 1);
    }
    const bool bBracketed = host.startsWith('[') && host.endsWith(']');
    if (bBracketed)
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const int port = portText.toInt(&ok);
    if (!ok || port < 0 || port > 65535)
        return Fail(error, "--tcp takes [ADDRESS:]PORT, PORT 0-65535 (an IPv6 address in "
                           "brackets: [::1]:PORT)");
    sockaddr_storage a{};
    socklen_t len = 0;
    // Both references view the same storage. The branch that parses the host sets the family,
    // which picks the socket type below, and the length that bind needs.
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    if (!bBracketed && ::inet_pton(AF_INET, host.toLatin1().constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<quint16>(port));
        len = sizeof v4;
    } else if (bBracketed &&
               ::inet_pton(AF_INET6, host.toLatin1().constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<quint16>(port));
        len = sizeof v6;
    } else {
        return Fail(error, "--tcp: " + host +
                               (bBracketed ? " is no IPv6 address"
                                           : " is no IPv4 address (an IPv6 address goes in "
                                             "brackets: [::1]:PORT)"));
    }
    m_listener = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname overwrites the address with the bound one, so that with port 0 the LISTEN line
    // shows the port the system picked.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Taken before close, which may change errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(m_listener);
        m_listener = -1;
        return Fail(error, "--tcp " + spec + ": " + why);
    }
    m_accepting = std::make_unique<QSocketNotifier>(m_listener, QSocketNotifier::Read);
    connect(m_accepting.get(), &QSocketNotifier::activated, this, [this] { AcceptTcp(); });
    Print("LISTEN tcp://" + AddressText(a));
    return true;
}

// Takes one client at a time; a newcomer replaces the current one. Terminal input is still read
// meanwhile, but m_output has a single target, so replies to it go to the TCP client too.
void CSimulator::AcceptTcp() {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (m_client >= 0) {
        Print("tcp: a new client takes over from the last");
        // Must precede the assignment to m_client, or the old descriptor would leak and the new
        // one would be closed instead.
        DropTcpClient();
    }
    // Sends small replies at once instead of letting the kernel gather them, which would blur the
    // timing that m_output keeps.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_client = fd;
    Print("tcp: client " + AddressText(peer) + " connected");
    m_output.SetFd(m_client);
    m_clientReader = std::make_unique<QSocketNotifier>(m_client, QSocketNotifier::Read);
    connect(m_clientReader.get(), &QSocketNotifier::activated, this, [this] { ReadTcp(); });
}

void CSimulator::ReadTcp() {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(m_client, buf, sizeof buf, 0);
        if (n > 0) {
            m_switcher.Feed(buf, static_cast<std::size_t>(n));
            // If handling the bytes dropped the client, there is no descriptor left to read from.
            if (m_client < 0)
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        Print("tcp: client left (" + std::string(n == 0 ? "closed" : std::strerror(errno)) + ")");
        DropTcpClient();
        return;
    }
}

// Does nothing without a client, so it may be called at any time. The read notifier is deleted
// before its descriptor is closed, since the number may soon be reused.
void CSimulator::DropTcpClient() {
    if (m_client < 0)
        return;
    m_clientReader.reset();
    ::close(m_client);
    m_client = -1;
    // Replies go back to the pseudo-terminal, if it is plugged in.
    m_output.SetFd(m_pty.IsOpen() ? m_pty.Master() : -1);
}

// Opens the terminal first, because the published link needs its slave path. If publishing fails
// the terminal is closed again, so that IsOpen tells whether we are plugged in, which state,
// hangup and replug rely on.
bool CSimulator::PlugIn(QString* error) {
    if (!m_pty.Open(error))
        return false;
    QString note;
    if (!m_publication.Publish(m_nCom, m_pty.SlavePath(), error, &note)) {
        m_pty.Close();
        return false;
    }
    if (!note.isEmpty())
        Print(note.toStdString());
    // A connected TCP client keeps the output; DropTcpClient hands it to the terminal later.
    if (m_client < 0)
        m_output.SetFd(m_pty.Master());
    m_reader = std::make_unique<QSocketNotifier>(m_pty.Master(), QSocketNotifier::Read);
    connect(m_reader.get(), &QSocketNotifier::activated, this, [this] { ReadLine(); });
    if (m_pty.ClosesFd() >= 0) {
        m_closes = std::make_unique<QSocketNotifier>(m_pty.ClosesFd(), QSocketNotifier::Read);
        connect(m_closes.get(), &QSocketNotifier::activated, this, [this] {
            if (m_pty.ClearAbandonedExclusiveMode())
                Print("the panel closed without leaving exclusive mode: cleared");
        });
    }
    // Printed last, when the link exists and input is being watched, so that whoever waits for
    // this line can open the port.
    Print(QString("READY COM%1 %2").arg(m_nCom).arg(m_pty.SlavePath()).toStdString());
    return true;
}

// The reverse of PlugIn: notifiers and output let go of the descriptors before they are closed,
// and the link goes before the terminal it points to. A TCP client stays connected and keeps the
// output.
void CSimulator::HangUp() {
    m_closes.reset();
    m_reader.reset();
    if (m_client < 0)
        m_output.SetFd(-1);
    m_publication.Remove();
    m_pty.Close();
}

void CSimulator::WatchStdin() {
    // One read per notification never blocks; stdin stays blocking for whoever shares it.
    m_stdin = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    connect(m_stdin.get(), &QSocketNotifier::activated, this, [this] { ReadStdin(); });
}

// Runs one command line, from ReadStdin for instance. On false, error holds the text to show.
// Blank text counts as success. Fault settings are written straight into m_switcher.faults, and
// Reply reads late and noise for each reply, so a change leaves replies already queued as they
// are.
bool CSimulator::Apply(const QString& text, QString* error) {
    const QStringList w = text.simplified().split(' ', Qt::SkipEmptyParts);
    if (w.isEmpty())
        return true;
    const QString& cmd = w[0];
    SFaults& f = m_switcher.faults;
    auto onOff = [&](bool& flag) {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
            return Fail(error, cmd + " takes on or off");
        flag = w[1] == "on";
        return true;
    };
    // Writes out only after the check, so a refused value keeps the old setting: "late 600001"
    // leaves lateMs alone. A missing or extra word fails the same way, as ok stays false.
    auto number = [&](int& out, int lo, int hi) {
        bool ok = false;
        const int v = w.size() == 2 ? w[1].toInt(&ok) : 0;
        if (!ok || v < lo || v > hi)
            return Fail(error, QString("%1 takes a number %2-%3").arg(cmd).arg(lo).arg(hi));
        out = v;
        return true;
    };
    if (cmd == "silent")
        return onOff(f.silent);
    if (cmd == "badcheck")
        return onOff(f.badCheck);
    if (cmd == "silent-blocks")
        return onOff(f.silentBlocks);
    if (cmd == "late")
        return number(f.lateMs, 0, 600000);
    if (cmd == "line-rate") {
        int baud = 0;
        if (!number(baud, 0, 10000000))
            return false;
        m_output.SetLineRate(baud);
        return true;
    }
    if (cmd == "noise")
        return number(f.noise, 0, 4096);
    if (cmd == "repeat-every") {
        // 1 would ask for every block again, for ever.
        int n = 0;
        // Off is handled before number, whose range starts at 2 and would refuse 0.
        if (w.size() == 2 && w[1] == "0") {
            f.repeatEvery = 0;
            return true;
        }
        if (!number(n, 2, 1000000))
            return Fail(error, "repeat-every takes 0 (off) or a number from 2 up");
        f.repeatEvery = n;
        return true;
    }
    if (cmd == "fail-at") {
        if (w.size() == 2 && w[1] == "off") {
            f.failAt = -1;
            return true;
        }
        // On success the right side is not evaluated; on failure Fail replaces number's message
        // with one that also mentions off.
        return number(f.failAt, 1, 256) ||
               Fail(error, "fail-at takes a block number 1-256 (counted from 1) or off");
    }
    if (cmd == "silent-kind") {
        if (w.size() == 2 && w[1] == "off") {
            f.silentKinds.clear();
            return true;
        }
        // Both flags stay false with fewer than three words, so "silent-kind 02" ends in the
        // error. The numbers are hex: "1F" is 31. "silent-kind 02 03 off" takes out that one pair,
        // while "silent-kind off" clears them all.
        bool okG = false, okC = false;
        const int g = w.size() >= 3 ? w[1].toInt(&okG, 16) : 0;
        const int c = w.size() >= 3 ? w[2].toInt(&okC, 16) : 0;
        if (!okG || !okC || g < 0 || g > 255 || c < 0 || c > 255 || w.size() > 4 ||
            (w.size() == 4 && w[3] != "off" && w[3] != "on"))
            return Fail(error, "silent-kind takes a group and a command in hex (02 03), "
                               "then optionally off; or just off");
        const std::pair<std::uint8_t, std::uint8_t> kind{static_cast<std::uint8_t>(g),
                                                         static_cast<std::uint8_t>(c)};
        if (w.size() == 4 && w[3] == "off")
            f.silentKinds.erase(kind);
        else
            f.silentKinds.insert(kind);
        return true;
    }
    // From here on commands stand alone, so one that takes arguments has to be tested above this
    // line.
    if (w.size() != 1)
        return Fail(error, cmd + " takes no argument");
    if (cmd == "state") {
        if (!m_pty.IsOpen())
            return Fail(error, "hung up: replug first");
        // Sent like any other reply, so noise and lateness apply to it as well.
        Reply(m_switcher.StateReport());
        return true;
    }
    if (cmd == "hangup") {
        if (!m_pty.IsOpen())
            return Fail(error, "already hung up");
        HangUp();
        return true;
    }
    if (cmd == "replug") {
        if (m_pty.IsOpen())
            return Fail(error, "still plugged in");
        // A failed PlugIn leaves the terminal closed, so replug can simply be tried again.
        return PlugIn(error);
    }
    if (cmd == "help") {
        Print(kHelp);
        return true;
    }
    if (cmd == "quit") {
        // Only asks the event loop to end: the OK line is still printed, and further lines already
        // in the buffer still run.
        QCoreApplication::quit();
        return true;
    }
    return Fail(error, "unknown command '" + cmd + "'; " + kHelp);
}

bool CSimulator::Fail(QString* error, const QString& text) {
    *error = text;
    return false;
}

// Queues optional noise and then the reply as separate chunks with the same delay; the queue keeps
// their order. The log text travels with the bytes and is printed when they start to go out, so a
// reply queued while nothing is connected is neither sent nor logged.
void CSimulator::Reply(SReply r) {
    const int late = m_switcher.faults.lateMs;
    if (m_switcher.faults.noise > 0) {
        SimBytes noise = m_switcher.Noise(m_switcher.faults.noise);
        std::string line = "-> " + CSwitcher::Hex(noise) + "  noise";
        m_output.Enqueue(std::move(noise), std::move(line), late);
    }
    // Built before the bytes are moved away below.
    std::string line = "-> " + CSwitcher::Hex(r.bytes) + "  " + r.words;
    if (late > 0)
        line += " (" + std::to_string(late) + " ms late)";
    m_output.Enqueue(std::move(r.bytes), std::move(line), late);
}

void CSimulator::ReadLine() {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_pty.Master(), buf, sizeof buf);
        if (n > 0) {
            m_switcher.Feed(buf, static_cast<std::size_t>(n));
            if (!m_reader)
                return; // hung up by a reply handler
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        Print("ERROR the line failed: " +
              std::string(n == 0 ? "end of file" : std::strerror(errno)));
        // A failed descriptor can stay readable and would call this again without end. hangup and
        // replug create a fresh notifier.
        m_reader->setEnabled(false);
        return;
    }
}

void CSimulator::ReadStdin() {
    char buf[1024];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n < 0) {
        // A terminal we do not own (started in the background): no commands, but go on.
        m_stdin->setEnabled(false);
        Print(std::string("standard input unreadable (") + std::strerror(errno) + "): no commands");
        return;
    }
    if (n == 0) {
        // End of file stays readable for ever, so the notifier must be off even when the simulator
        // carries on. A last line without its newline is not run.
        m_stdin->setEnabled(false);
        if (m_bExitOnEof) {
            Print("standard input closed: leaving");
            QCoreApplication::quit();
        }
        return;
    }
    m_stdinBuf.append(buf, n);
    qsizetype eol;
    while ((eol = m_stdinBuf.indexOf('\n')) >= 0) {
        // Too long either as a whole line in the buffer or because its beginning was already
        // dropped. After 6000 bytes without a newline the buffer has been emptied and the flag
        // set; the newline that follows then yields one error, and the next line is read normally.
        const bool bTooLong = m_bLineTooLong || eol > kMaxCommandLine;
        const QString line = QString::fromLocal8Bit(m_stdinBuf.left(bTooLong ? 0 : eol)).trimmed();
        m_stdinBuf.remove(0, eol + 1);
        m_bLineTooLong = false;
        if (bTooLong) {
            Print("ERROR line too long (more than " + std::to_string(kMaxCommandLine) +
                  " bytes): ignored");
            continue;
        }
        if (line.isEmpty())
            continue;
        QString error;
        if (Apply(line, &error))
            Print("OK " + line.toStdString());
        else
            Print("ERROR " + error.toStdString());
    }
    // No command is this long: the rest up to the newline is dropped as it comes.
    if (m_stdinBuf.size() > kMaxCommandLine) {
        m_stdinBuf.clear();
        m_bLineTooLong = true;
    }
}

// Runs for each completed transfer, so a later image replaces an earlier one in the same file.
// Blocks are counted as whole 1024 bytes: 2560 bytes print as 2.
void CSimulator::SaveImage(const SimBytes& image) {
    Print("transfer complete: " + std::to_string(image.size() / 1024) + " blocks, " +
          std::to_string(image.size()) + " bytes");
    if (m_imageOut.isEmpty())
        return;
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
    // existing image as it was.
    QSaveFile file(m_imageOut);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(image.data()),
                   static_cast<qint64>(image.size())) != static_cast<qint64>(image.size()) ||
        !file.commit()) {
        Print("ERROR cannot write the image to " + m_imageOut.toStdString() + ": " +
              file.errorString().toStdString());
        return;
    }
    Print("IMAGE " + std::to_string(image.size()) + " bytes written to " +
          m_imageOut.toStdString());
}
