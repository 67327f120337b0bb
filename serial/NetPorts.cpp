/*
 * Parses network port assignments and keeps the program's table from COM number to URL. Text from
 * the command line, the window and the settings goes through the same assignment parser, which
 * hands the URL part to the URL parser. Entries carry a flag that tells remembered ports from
 * those of this run, and saving uses it to decide what to write. The table and the notes share one
 * mutex, which the small accessors take for themselves.
 */
#include "serial/NetPorts.h"

#include "platform/SettingsGroups.h"
#include "serial/PortEnum.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace {
// One line per port, "COM<n>=URL": the settings store keeps strings.
} // namespace

bool IsNetUrl(const QString& s) {
    return s.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive) ||
           s.startsWith(QLatin1String("rfc2217://"), Qt::CaseInsensitive);
}

bool ParseNetUrl(const QString& url, SNetUrl* out, QString* error) {
    static const QRegularExpression re(
        QStringLiteral("^(tcp|rfc2217)://(\\[([0-9A-Fa-f:.]+)\\]|([A-Za-z0-9._-]+)):([0-9]{1,5})$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(url.trimmed());
    // The reason quotes the URL as it was passed in, before trimming.
    auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(url, why);
        return false;
    };
    if (!m.hasMatch())
        return fail(QStringLiteral("give tcp://HOST:PORT or rfc2217://HOST:PORT"));
    // Five digits at most, so toInt cannot overflow; 0 and 65536 to 99999 pass the pattern and are
    // refused by the range check.
    const int port = m.captured(5).toInt();
    if (port < 1 || port > 65535)
        return fail(QStringLiteral("the port must be 1 to 65535"));
    // Group 3 is filled only for a bracketed host: "[::1]" gives "::1", while a name or an IPv4
    // address lands in group 4.
    const QString v6 = m.captured(3);
    if (!v6.isEmpty() && QHostAddress(v6).protocol() != QAbstractSocket::IPv6Protocol)
        return fail(QStringLiteral("%1 is no IPv6 address").arg(v6));
    SNetUrl u;
    u.eKind = m.captured(1).compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0
                  ? SNetUrl::EKind::Raw
                  : SNetUrl::EKind::Rfc2217;
    u.sHost = v6.isEmpty() ? m.captured(4) : v6;
    u.nPort = static_cast<quint16>(port);
    if (out)
        *out = u;
    return true;
}

bool ParseNetPortAssignment(const QString& text, int* pnCom, QString* pUrl, QString* error) {
    static const QRegularExpression re(QStringLiteral("^COM([0-9]{1,3})=(.+)$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(text.trimmed());
    // No match gives 0, so bad syntax and a number out of range, such as COM0 or COM256, share one
    // refusal.
    const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
    if (n < 1 || n > 255) {
        if (error)
            *error = QStringLiteral("%1: give COM<n>=URL, n from 1 to 255").arg(text);
        return false;
    }
    const QString url = m.captured(2).trimmed();
    // A null `out` asks for the check alone. The caller's number and URL are written only after it
    // passes.
    if (!ParseNetUrl(url, nullptr, error))
        return false;
    *pnCom = n;
    *pUrl = url;
    return true;
}

CNetworkPorts& CNetworkPorts::Instance() {
    static CNetworkPorts ports;
    return ports;
}

// Returns a copy, so callers can walk the ports without holding the lock.
std::map<int, CNetworkPorts::SEntry> CNetworkPorts::All() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_ports;
}

QString CNetworkPorts::Url(int nCom) const {
    std::lock_guard<std::mutex> lk(m_lock);
    const auto it = m_ports.find(nCom);
    return it == m_ports.end() ? QString() : it->second.sUrl;
}

// Compares without regard to case. If several numbers have the same URL, the lowest is returned,
// as the map is in number order.
int CNetworkPorts::ComForUrl(const QString& url) const {
    std::lock_guard<std::mutex> lk(m_lock);
    for (const auto& [n, e] : m_ports)
        if (e.sUrl.compare(url, Qt::CaseInsensitive) == 0)
            return n;
    return 0;
}

// Takes no lock itself: ComForUrl, Url and Set each lock the mutex, which one thread cannot lock
// twice.
int CNetworkPorts::NumberFor(const QString& url) {
    if (const int n = ComForUrl(url))
        return n;
    for (int n = 255; n >= 1; --n) {
        // A number is free when neither a network port nor a device has it: with COM255 in use and
        // COM254 not, the result is 254.
        if (!Url(n).isEmpty() || !DeviceForComNumber(n).isEmpty())
            continue;
        Set(n, url, false);
        return n;
    }
    return 0;
}

void CNetworkPorts::Set(int nCom, const QString& url, bool bRemembered) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_ports[nCom] = {url, bRemembered};
}

void CNetworkPorts::Remove(int nCom) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_ports.erase(nCom);
}

void CNetworkPorts::Clear() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_ports.clear();
    m_notes.clear();
}

void CNetworkPorts::SetNote(const QString& url, const QString& note) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_notes[url] = note;
}

QString CNetworkPorts::Note(const QString& url) const {
    std::lock_guard<std::mutex> lk(m_lock);
    const auto it = m_notes.find(url);
    return it == m_notes.end() ? QString() : it->second;
}

bool AddNetworkPortsForThisRun(const QStringList& assignments, QString* error) {
    // Gathered here first, so that a bad assignment late in the list leaves the shared table
    // untouched.
    std::map<int, QString> taken;
    for (const QString& a : assignments) {
        int n = 0;
        QString url;
        if (!ParseNetPortAssignment(a, &n, &url, error)) {
            *error = QStringLiteral("--network-port %1: %2").arg(a, *error);
            return false;
        }
        if (taken.count(n) != 0) {
            *error = QStringLiteral("--network-port: COM%1 is given twice").arg(n);
            return false;
        }
        taken[n] = url;
    }
    for (const auto& [n, url] : taken)
        CNetworkPorts::Instance().Set(n, url, false);
    return true;
}

namespace {
// Lines that do not parse are skipped without a message; of two lines with the same number the
// later one counts.
std::map<int, QString> Stored(const CSettings& settings) {
    std::map<int, QString> stored;
    const QStringList lines = SNetworkPortSettings::Lines(settings);
    for (const QString& line : lines) {
        int n = 0;
        QString url;
        QString error;
        if (ParseNetPortAssignment(line, &n, &url, &error))
            stored[n] = url;
    }
    return stored;
}
} // namespace

void CNetworkPorts::Load(const CSettings& settings) {
    for (const auto& [n, url] : Stored(settings))
        if (Url(n).isEmpty())
            Set(n, url, true);
}

// Rewrites the whole list from the table, so a stored number that is no longer in the table is
// dropped; this is how a removal reaches the settings.
void CNetworkPorts::Save(CSettings& settings) const {
    QStringList lines;
    const std::map<int, SEntry> now = All();
    const std::map<int, QString> stored = Stored(settings);
    for (const auto& [n, e] : now)
        if (e.bRemembered)
            lines << QStringLiteral("COM%1=%2").arg(n).arg(e.sUrl);
        else if (const auto it = stored.find(n); it != stored.end())
            lines << QStringLiteral("COM%1=%2").arg(n).arg(it->second);
    SNetworkPortSettings::SetLines(settings, lines);
}
