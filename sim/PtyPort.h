// The simulator's end of the serial line: a pseudo-terminal, and its COM<n> entry in the
// virtual-ports folder where the panel finds it.
#pragma once

#include <QByteArray>
#include <QString>

class CPtyPort {
public:
    CPtyPort() = default;
    ~CPtyPort() { Close(); }
    CPtyPort(const CPtyPort&) = delete;
    CPtyPort& operator=(const CPtyPort&) = delete;

    // Opens a raw pseudo-terminal; the master is non-blocking. We keep a slave descriptor open
    // ourselves, so that the master never reads a hang-up while the panel is disconnected.
    bool Open(QString* error);
    void Close();
    bool IsOpen() const { return m_master >= 0; }
    int Master() const { return m_master; }
    QString SlavePath() const { return m_slavePath; }

    // Readable when a process closes the slave (an inotify descriptor); -1 if not watched.
    int ClosesFd() const { return m_closes; }
    // A panel opens its port in exclusive mode and clears it when it closes; one that is killed
    // leaves it set, and no later panel may open the port. Called when ClosesFd is readable: once
    // no process but us has the slave open, exclusive mode is cleared. True when it was.
    bool ClearAbandonedExclusiveMode();

private:
    bool SlaveOpenElsewhere() const;

    int m_master = -1;
    int m_slave = -1;
    int m_closes = -1;
    QString m_slavePath;
};

// COM<n> -> target, a symbolic link in <runtime location>/tarvex/ports.
class CPublication {
public:
    ~CPublication() { Remove(); }

    static QString Folder();
    // Creates the folder (0700) when missing; refuses a folder that the panel would ignore and
    // an entry that another live port holds. A link to a vanished device is replaced, and so is
    // one left by a simulator that is gone (killed: its terminal's number may be anyone's now).
    bool Publish(int n, const QString& target, QString* error, QString* note);
    // Removes the link, only while it is still ours.
    void Remove();
    QString LinkPath() const { return QString::fromLocal8Bit(m_link); }

private:
    QByteArray m_link;
    QByteArray m_target;
    // .COM<n>.lock beside the link, locked while we publish and naming what we published: a
    // link it names whose lock nobody holds is a dead simulator's.
    int m_lock = -1;
};
