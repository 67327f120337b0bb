// Discovery of the machine's serial ports, named by their COM numbers.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

struct SSerInfo {
    QString sOpenPath;    // device path
    QString sPortName;    // "COM" + number
    QString sDisplayName; // description (or device name) + " (COM<n>)"
    bool bUsb = false;
    QString sDescription;
    // What names this port across unplugging: a USB adapter's serial number or /dev/serial/by-id
    // link, a virtual port's COM<n> entry, else the device path.
    QString sIdentity = {};
    bool bDenied = false; // listed, but this user may not open it (yet)
};

using CSerInfoArray = std::vector<SSerInfo>;

// Empties the list and fills it with the ports that can be opened now. False, with the reason in
// *error when given, if the scan failed.
bool ListSerialPorts(CSerInfoArray& list, QString* error = nullptr);

// COM number of a device path by the fixed table (ttyS, ttyUSB, ttyACM, ttyAMA); -1 if none.
int ComNumberForDevice(const QString& devicePath);
// The device that COM number n names now (virtual ports first, then the table, then the
// numbers given to other devices); empty when none.
QString DeviceForComNumber(int n);
// The virtual-ports folder (may not exist).
QString VirtualPortsFolder();
// A device path given on the command line: listed under a free number whenever it is a
// character device, though the system's scan does not report it (a pseudo-terminal, a device
// without a driver in /sys).
void AddDeviceForThisRun(const QString& path);
// The folders searched for serial lock files (LCK..<name>). SetLockFolders puts others in their
// place (tests); an empty list gives back the system's.
QStringList LockFolders();
void SetLockFolders(const QStringList& folders);

// ---- The pieces of discovery, for the transport and for tests ---------------------------------

// A serial device as the system reports it, or a virtual port's target.
struct SPortCandidate {
    int nCom = -1;        // COM number; -1 while none is given
    QString sDevice;      // device path, e.g. /dev/ttyUSB0
    QString sName;        // Linux device name, e.g. ttyUSB0 (pts/3 for /dev/pts/3)
    QString sDescription; // empty when the system has none
    bool bUsb = false;
    bool bVirtual = false;
    QString sIdentity; // see SSerInfo; empty: the device path
};

// Gives every system device its COM number (the table, then the free numbers from 177 up in name
// order) and merges the virtual ports, which win over the table both by number and by device.
// Devices left without a number are dropped. System devices first in their order, then the
// virtual ports by number.
std::vector<SPortCandidate> AssignComNumbers(const std::vector<SPortCandidate>& system,
                                             const std::vector<SPortCandidate>& virtualPorts);

// The record of one numbered port, before the common pass.
SSerInfo MakeSerInfo(const SPortCandidate& port);
// The common pass's naming: a missing display name from the port name, a missing description
// from the display name without its trailing " (...)".
void CompleteNames(SSerInfo& info);

// Whether a port can be taken now. The test-open applies no line settings.
enum class EPortAvailability {
    Free,    // opened exclusively and closed again
    Held,    // another program (or this one) holds it: lock file, flock, exclusive mode, EBUSY
    Denied,  // no permission to open it
    Missing, // no such device
    Failed,  // any other refusal (I/O error ...)
};
struct SPortProbe {
    EPortAvailability eState = EPortAvailability::Missing;
    QString sReason; // the operating system's words, or who holds the port
};
SPortProbe ProbePort(const QString& devicePath);
