// Who may use the control port, as the panel and its command-line client read it: the address
// it listens on and the token its clients send.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

// A token kept only as a salted SHA-256 hash.
struct STokenHash {
    QByteArray salt;
    QByteArray hash;
    bool IsSet() const { return !hash.isEmpty(); }
    static STokenHash Make(const QByteArray& token);
    // Constant time over the hash.
    bool Matches(const QByteArray& token) const;
};

// "[ADDRESS:]PORT" ("8000", "0.0.0.0:8000", "[::1]:8000"); no address means 127.0.0.1.
bool ParseListenAddress(const QString& text, QHostAddress* address, quint16* port, QString* error);

// A token travels in one `auth` line: never empty, and no CR, LF or other control character,
// which would end it or make it another line. `from` names where it came from, for the error.
bool CheckToken(const QByteArray& token, const QString& from, QString* error);
// The first line of a regular file (what follows may be a comment), trimmed and checked. Only a
// regular file: a FIFO under the name would hold the start for ever.
std::optional<QByteArray> ReadTokenFile(const QString& path, QString* error);
