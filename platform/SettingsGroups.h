// What each part of the panel remembers, its keys and their types in one place: a part reads
// and writes its values through its group here, never through a key of its own.
#pragma once

#include "platform/Settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The port connected last and "Reconnect automatically". Each is written alone: two panels on
// one settings file that change one each keep each other's.
struct SConnectionSettings {
    static QString LastPort(const CSettings& s);
    static void SetLastPort(CSettings& s, const QString& port);
    static bool ReconnectAutomatically(const CSettings& s);
    static void SetReconnectAutomatically(CSettings& s, bool bOn);
};

// The remembered network ports, one "COMn=URL" a line.
struct SNetworkPortSettings {
    static QStringList Lines(const CSettings& s);
    static void SetLines(CSettings& s, const QStringList& lines); // none: the key goes
};

// The presets list an older release kept in the settings (JSON); read only, left for it.
struct SPresetSettings {
    static QString EarlierList(const CSettings& s);
};

// The control port: where it listens and the token's salted hash, kept and forgotten together.
struct SControlPortSettings {
    QString listen; // empty: closed
    QByteArray salt;
    QByteArray hash; // empty: no token

    static SControlPortSettings Read(const CSettings& s);
    void Write(CSettings& s) const;
    static void Forget(CSettings& s);
};
