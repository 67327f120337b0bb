/*
 * Turns typed values into the text a CSettings keeps under fixed keys and back, holding no state
 * of its own, so a read from the same CSettings sees an accepted write at once.
 */
#include "platform/SettingsGroups.h"

namespace {
const QString kLastPort = QStringLiteral("connection/lastPort");
const QString kReconnect = QStringLiteral("connection/reconnectAutomatically");
const QString kNetworkPorts = QStringLiteral("network/ports");
const QString kPresetList = QStringLiteral("presets/list");
const QString kListen = QStringLiteral("controlPort/listen");
const QString kTokenSalt = QStringLiteral("controlPort/tokenSalt");
const QString kTokenHash = QStringLiteral("controlPort/tokenHash");
} // namespace

QString SConnectionSettings::LastPort(const CSettings& s) {
    return s.Value(kLastPort);
}

void SConnectionSettings::SetLastPort(CSettings& s, const QString& port) {
    s.SetValue(kLastPort, port);
}

bool SConnectionSettings::ReconnectAutomatically(const CSettings& s) {
    return s.BoolValue(kReconnect, false);
}

void SConnectionSettings::SetReconnectAutomatically(CSettings& s, bool bOn) {
    s.SetBoolValue(kReconnect, bOn);
}

// A missing key and blank lines both give no entries: "a\n\nb" reads as two lines.
QStringList SNetworkPortSettings::Lines(const CSettings& s) {
    return s.Value(kNetworkPorts).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The joined text is one value to CSettings: past kMaxValueChars the whole list is refused and the
// earlier one stays.
void SNetworkPortSettings::SetLines(CSettings& s, const QStringList& lines) {
    if (lines.isEmpty())
        s.Remove(kNetworkPorts);
    else
        s.SetValue(kNetworkPorts, lines.join(QLatin1Char('\n')));
}

QString SPresetSettings::EarlierList(const CSettings& s) {
    return s.Value(kPresetList);
}

// The braces fill listen, salt and hash in the order they are declared; a missing key leaves its
// field empty.
SControlPortSettings SControlPortSettings::Read(const CSettings& s) {
    return {s.Value(kListen), QByteArray::fromHex(s.Value(kTokenSalt).toLatin1()),
            QByteArray::fromHex(s.Value(kTokenHash).toLatin1())};
}

// Hex keeps arbitrary bytes intact as text. An empty hash is stored as empty text under its key,
// whereas Forget takes the keys out.
void SControlPortSettings::Write(CSettings& s) const {
    s.SetValue(kListen, listen);
    s.SetValue(kTokenSalt, QString::fromLatin1(salt.toHex()));
    s.SetValue(kTokenHash, QString::fromLatin1(hash.toHex()));
}

void SControlPortSettings::Forget(CSettings& s) {
    s.Remove(kListen);
    s.Remove(kTokenSalt);
    s.Remove(kTokenHash);
}
