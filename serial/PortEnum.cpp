// Port discovery on Linux: the devices QSerialPortInfo reports, named by the fixed COM table, plus
// the virtual ports a user publishes as COM<n> links; then the common pass that drops the ports
// that cannot be taken now.
#include "serial/PortEnumImpl.h"

#include <QFile>

#include <sys/stat.h>

bool ListSerialPorts(CSerInfoArray& list, QString* error) {
    list.clear();
    std::vector<SPortCandidate> virtualPorts;
    if (!VirtualPorts(virtualPorts, error))
        return false;
    const std::vector<SPortCandidate> ports = AssignComNumbers(SystemPorts(), virtualPorts);
    for (const SPortCandidate& port : ports) {
        const SPortProbe probe = ProbePort(port.sDevice);
        // A port the user may not open stays listed, so that connecting can say why.
        if (probe.eState != EPortAvailability::Free && probe.eState != EPortAvailability::Denied)
            continue;
        SSerInfo info = MakeSerInfo(port);
        info.bDenied = probe.eState == EPortAvailability::Denied;
        CompleteNames(info);
        list.push_back(info);
    }
    return true;
}

QString DeviceForComNumber(int n) {
    if (n < 1 || n > kLastCom)
        return {};
    // The folder and the table answer without a walk through the system's devices.
    std::vector<SPortCandidate> virtualPorts;
    VirtualPorts(virtualPorts, nullptr); // an unreadable folder names no port
    for (const SPortCandidate& v : virtualPorts)
        if (v.nCom == n)
            return v.sDevice;
    for (const STableRange& r : kComTable) {
        if (n < r.nFirstCom || n >= r.nFirstCom + r.nCount)
            continue;
        const QString device =
            QStringLiteral("/dev/%1%2").arg(QLatin1String(r.prefix)).arg(n - r.nFirstCom);
        for (const SPortCandidate& v : virtualPorts)
            if (v.sDevice == device)
                return {}; // shown under its virtual number only
        struct stat st {};
        return ::stat(QFile::encodeName(device).constData(), &st) == 0 && S_ISCHR(st.st_mode)
                   ? device
                   : QString();
    }
    for (const SPortCandidate& port : AssignComNumbers(SystemPorts(), virtualPorts))
        if (port.nCom == n)
            return port.sDevice;
    return {};
}
