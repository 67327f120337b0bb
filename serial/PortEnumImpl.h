// The pieces of discovery that its files share (serial/ComNumbers.cpp, VirtualPorts.cpp,
// PortProbe.cpp, DevCache.cpp, PortEnum.cpp).
#pragma once

#include "serial/PortEnum.h"

#include <QString>
#include <QStringView>

#include <vector>

struct STableRange {
    const char* prefix;
    int nCount;
    int nFirstCom;
};
// One device always shows under one number.
inline constexpr STableRange kComTable[] = {
    {"ttyS", 32, 1},
    {"ttyUSB", 64, 33},
    {"ttyACM", 64, 97},
    {"ttyAMA", 16, 161},
};
inline constexpr int kFirstFreeCom = 177;
inline constexpr int kLastCom = 255;

// Digits only, no sign, no leading zero: the kernel's own spelling of a device index; -1 if not.
int ParseIndex(QStringView s);
// The name Linux and Qt use for a device: its path below /dev.
QString LinuxName(const QString& devicePath);
bool IsUsbName(const QString& name);

// The serial devices the system reports, without numbers (serial/DevCache.cpp).
std::vector<SPortCandidate> SystemPorts();
// The virtual ports, by number (serial/VirtualPorts.cpp). False, with the reason, when the folder
// passes the ownership check but cannot be read; a folder that fails the check is no error.
bool VirtualPorts(std::vector<SPortCandidate>& out, QString* error);
