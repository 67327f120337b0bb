// Network ports: a serial line behind a serial server, reached as tcp://HOST:PORT (raw, the server
// sets the line) or rfc2217://HOST:PORT (Telnet with COM port control: the panel sets the line).
// The operator gives each one a COM number, and the port list shows it as that port.
#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <mutex>

class CSettings;

struct SNetUrl {
    enum class EKind { Raw, Rfc2217 };
    EKind eKind = EKind::Raw;
    QString sHost; // without the brackets of an IPv6 literal
    quint16 nPort = 0;
};

// True for a name that asks for a network port (tcp:// or rfc2217://), well formed or not.
bool IsNetUrl(const QString& s);
// "tcp://HOST:PORT" or "rfc2217://HOST:PORT" (HOST a name, an IPv4 address or [IPv6]); false
// with the reason otherwise.
bool ParseNetUrl(const QString& url, SNetUrl* out, QString* error);
// "COM<n>=URL", as --network-port and the window take it.
bool ParseNetPortAssignment(const QString& text, int* pnCom, QString* pUrl, QString* error);

// --network-port COM<n>=URL, repeatable: the ports for this run, over remembered ones of the
// same numbers. False, nothing taken, with the first bad one's reason.
bool AddNetworkPortsForThisRun(const QStringList& assignments, QString* error);

// The numbered network ports. Program-wide; the transport's thread adds what a connection
// learnt (the line the server set, a refused option), hence the lock.
class CNetworkPorts {
public:
    static CNetworkPorts& Instance();

    struct SEntry {
        QString sUrl;
        bool bRemembered = false; // kept in the settings (the window's), else for this run only
    };
    std::map<int, SEntry> All() const;
    QString Url(int nCom) const;
    // The number a URL has, 0 when none.
    int ComForUrl(const QString& url) const;
    // Gives `url` a number: its own if it has one, else the highest one free (devices count up
    // from the bottom). 0 when none is free.
    int NumberFor(const QString& url);
    void Set(int nCom, const QString& url, bool bRemembered);
    void Remove(int nCom);
    void Clear();

    // What the last connection to `url` learnt, for the port's tooltip.
    void SetNote(const QString& url, const QString& note);
    QString Note(const QString& url) const;

    // The remembered ones: read at start-up (a number given for this run keeps its port), written
    // on each change the window makes (a remembered port a number of this run hides is kept).
    void Load(const CSettings& settings);
    void Save(CSettings& settings) const;

private:
    mutable std::mutex m_lock;
    std::map<int, SEntry> m_ports;
    std::map<QString, QString> m_notes;
};
