// Port discovery on Linux: the devices QSerialPortInfo reports, named by the fixed COM table, plus
// the virtual ports a user publishes as COM<n> links; then the common pass that drops the ports
// that cannot be taken now.
#include "serial/NetPorts.h"
#include "serial/PortEnumImpl.h"

#include <QFile>

#include <sys/stat.h>

bool ListSerialPorts(CSerInfoArray& list, QString* error) {
    list.clear();
    std::vector<SPortCandidate> virtualPorts;
    if (!VirtualPorts(virtualPorts, error))
        return false;
    const std::vector<SPortCandidate> ports = AssignComNumbers(SystemPorts(), virtualPorts);
    const std::map<int, CNetworkPorts::SEntry> net = CNetworkPorts::Instance().All();
    for (const SPortCandidate& port : ports) {
        if (net.count(port.nCom) != 0)
            continue; // the operator gave the number to a network port
        const SPortProbe probe = ProbePort(port.sDevice);
        // A port the user may not open stays listed, so that connecting can say why.
        if (probe.eState != EPortAvailability::Free && probe.eState != EPortAvailability::Denied)
            continue;
        SSerInfo info = MakeSerInfo(port);
        info.bDenied = probe.eState == EPortAvailability::Denied;
        CompleteNames(info);
        list.push_back(info);
    }
    // Always listed: whether the server answers shows on Connect, not every 300 ms.
    for (const auto& [n, e] : net) {
        SSerInfo info;
        info.sOpenPath = e.sUrl;
        info.sPortName = QStringLiteral("COM%1").arg(n);
        info.sDisplayName = QStringLiteral("Network port (COM%1)").arg(n);
        SNetUrl url;
        const bool bValid = ParseNetUrl(e.sUrl, &url, nullptr);
        const QString note = CNetworkPorts::Instance().Note(e.sUrl);
        info.sDescription = !note.isEmpty() ? note
                            : !bValid       ? QStringLiteral("Network port (not a valid address)")
                            : url.eKind == SNetUrl::EKind::Raw
                                ? QStringLiteral("Network port, raw TCP")
                                : QStringLiteral("Network port, RFC 2217");
        info.sIdentity = e.sUrl;
        list.push_back(info);
    }
    return true;
}

QString DeviceForComNumber(int n) {
    if (n < 1 || n > kLastCom)
        return {};
    if (QString url = CNetworkPorts::Instance().Url(n); !url.isEmpty())
        return url;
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
