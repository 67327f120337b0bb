// Discovery of the machine's serial ports, named by their COM numbers.
#pragma once

#include <QString>

#include <vector>

struct SSerInfo {
    QString sOpenPath;     // device path
    QString sPortName;     // "COM" + number
    QString sDisplayName;  // description (or device name) + " (COM<n>)"
    bool bUsb = false;
    QString sDescription;
};

using CSerInfoArray = std::vector<SSerInfo>;

// Empties the list and fills it with the ports that can be opened now. Throws QString (the
// message text) on failure.
void ListSerialPorts(CSerInfoArray& list);

// COM number of a device path by the fixed table (ttyS, ttyUSB, ttyACM, ttyAMA); -1 if none.
int ComNumberForDevice(const QString& devicePath);
// The device that COM number n names now (virtual ports first, then the table, then the
// numbers given to other devices); empty when none.
QString DeviceForComNumber(int n);
// The virtual-ports folder (may not exist).
QString VirtualPortsFolder();
