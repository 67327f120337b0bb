// The control port's address and token, shared by the panel and tarvexctl.
#include "remote/Access.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// Make and Matches both hash through here, so the salt goes before the token in both.
QByteArray Hash(const QByteArray& salt, const QByteArray& token) {
    return QCryptographicHash::hash(salt + token, QCryptographicHash::Sha256);
}

} // namespace

// The fresh 16-byte salt gives equal tokens different hashes. The resize must come first, because
// generate fills only the range it is given.
STokenHash STokenHash::Make(const QByteArray& token) {
    STokenHash t;
    t.salt.resize(16);
    QRandomGenerator::system()->generate(t.salt.begin(), t.salt.end());
    t.hash = Hash(t.salt, token);
    return t;
}

bool STokenHash::Matches(const QByteArray& token) const {
    const QByteArray h = Hash(salt, token);
    // An unset hash is empty while a digest has 32 bytes, so no token matches it; equal sizes also
    // keep the loop within both arrays.
    if (h.size() != hash.size())
        return false;
    unsigned char diff = 0;
    // Differences are gathered without an early exit, so the time taken does not show where the
    // first one lies.
    for (qsizetype i = 0; i < h.size(); ++i)
        diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
    return diff == 0;
}

bool ParseListenAddress(const QString& text, QHostAddress* address, quint16* port, QString* error) {
    QString host;
    QString portText = text.trimmed();
    // Split at the last colon, as an IPv6 address has its own: "[::1]:8000" gives "[::1]" and
    // "8000", then loses its brackets. Without a colon the whole text is the port.
    const qsizetype colon = portText.lastIndexOf(u':');
    if (colon >= 0) {
        host = portText.left(colon);
        portText = portText.mid(colon + 1);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
    }
    bool ok = false;
    const uint n = portText.toUInt(&ok);
    // Port 0 takes any free port (Port() tells which).
    if (!ok || n > 65535) {
        *error = QStringLiteral("\"%1\" is not [ADDRESS:]PORT with a port 0-65535").arg(text);
        return false;
    }
    // QHostAddress reads numeric addresses and looks up no names, so a host name ends in the error
    // below. The outputs are set only after both parts have passed.
    QHostAddress a(host.isEmpty() ? QStringLiteral("127.0.0.1") : host);
    if (a.isNull()) {
        *error = QStringLiteral("\"%1\" is not an IP address").arg(host);
        return false;
    }
    *address = a;
    *port = static_cast<quint16>(n);
    return true;
}

bool CheckToken(const QByteArray& token, const QString& from, QString* error) {
    if (token.isEmpty()) {
        *error = QStringLiteral("the token from %1 is empty").arg(from);
        return false;
    }
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // count as control characters.
    if (std::any_of(token.begin(), token.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        *error = QStringLiteral("the token from %1 holds a control character").arg(from);
        return false;
    }
    return true;
}

std::optional<QByteArray> ReadTokenFile(const QString& path, QString* error) {
    QFile f(path);
    // Checked before open, which is the call that would block on a FIFO.
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("cannot read the token file %1: not a regular file").arg(path);
        return std::nullopt;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the token file %1: %2").arg(path, f.errorString());
        return std::nullopt;
    }
    // Reads at most 4096 bytes. Trimming removes the line end, which CheckToken would refuse; an
    // empty file gives an empty token, refused there too.
    QByteArray token = f.readLine(4096).trimmed();
    if (!CheckToken(token, path, error))
        return std::nullopt;
    return token;
}
