// COM numbers and names: the fixed table, the free numbers from COM177 up, the records' names.
#include "serial/PortEnumImpl.h"

#include <QSet>

#include <algorithm>

// Accepts one to four ASCII digits without a leading zero: "0" gives 0 and "12" gives 12, while
// "", "07" and "12345" give -1. The length limit keeps the result at 9999 or less, so n cannot
// overflow.
int ParseIndex(QStringView s) {
    if (s.isEmpty() || s.size() > 4 || (s.size() > 1 && s[0] == u'0'))
        return -1;
    int n = 0;
    for (QChar c : s) {
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

QString LinuxName(const QString& devicePath) {
    static const QString kDev = QStringLiteral("/dev/");
    return devicePath.startsWith(kDev) ? devicePath.mid(kDev.size()) : devicePath;
}

bool IsUsbName(const QString& name) {
    return name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM"));
}

int ComNumberForDevice(const QString& devicePath) {
    const QString name = LinuxName(devicePath);
    for (const STableRange& r : kComTable) {
        const QLatin1String prefix(r.prefix);
        if (!name.startsWith(prefix))
            continue;
        // A matching prefix with an unusable rest does not end the search, as a later range may
        // still fit. An index equal to nCount is already outside.
        const int k = ParseIndex(QStringView(name).mid(prefix.size()));
        if (k >= 0 && k < r.nCount)
            return r.nFirstCom + k;
    }
    return -1;
}

std::vector<SPortCandidate> AssignComNumbers(const std::vector<SPortCandidate>& system,
                                             const std::vector<SPortCandidate>& virtualPorts) {
    QSet<int> virtualNumbers;
    QSet<QString> virtualDevices;
    for (const SPortCandidate& v : virtualPorts) {
        virtualNumbers.insert(v.nCom);
        virtualDevices.insert(v.sDevice);
    }

    std::vector<SPortCandidate> out;
    std::vector<std::size_t> others; // positions in `out` still without a number
    QSet<QString> seen;
    for (const SPortCandidate& s : system) {
        // A device also listed as virtual is left to the virtual entry; of repeated system entries
        // the first wins.
        if (virtualDevices.contains(s.sDevice) || seen.contains(s.sDevice))
            continue;
        seen.insert(s.sDevice);
        SPortCandidate c = s;
        c.bVirtual = false;
        c.nCom = ComNumberForDevice(c.sDevice);
        if (c.nCom > 0 && virtualNumbers.contains(c.nCom))
            continue; // the virtual port of that number wins
        out.push_back(c);
        // Positions are kept rather than pointers, since a later push_back may move the elements.
        if (c.nCom < 0)
            others.push_back(out.size() - 1);
    }

    // Sorts only the positions, so `out` keeps its scan order while numbers follow the names. The
    // comparison is textual: "ttyX10" comes before "ttyX2".
    std::stable_sort(others.begin(), others.end(),
                     [&](std::size_t a, std::size_t b) { return out[a].sName < out[b].sName; });
    int next = kFirstFreeCom;
    for (std::size_t i : others) {
        // Steps over numbers held by virtual ports: with 178 taken, three ports from 177 up get
        // 177, 179 and 180. Past kLastCom the rest get -1.
        while (next <= kLastCom && virtualNumbers.contains(next))
            ++next;
        out[i].nCom = next <= kLastCom ? next++ : -1;
    }
    // Must follow the numbering, because erasing earlier would shift the positions in `others`.
    out.erase(
        std::remove_if(out.begin(), out.end(), [](const SPortCandidate& c) { return c.nCom < 0; }),
        out.end());

    for (const SPortCandidate& v : virtualPorts)
        out.push_back(v);
    return out;
}

SSerInfo MakeSerInfo(const SPortCandidate& port) {
    SSerInfo info;
    info.sOpenPath = port.sDevice;
    info.sPortName = QStringLiteral("COM%1").arg(port.nCom);
    info.sDisplayName = (port.sDescription.isEmpty() ? port.sName : port.sDescription) +
                        QStringLiteral(" (") + info.sPortName + QLatin1Char(')');
    info.bUsb = port.bUsb;
    info.sDescription = port.sDescription;
    // Without an identity of its own, a port is known by its device path.
    info.sIdentity = port.sIdentity.isEmpty() ? port.sDevice : port.sIdentity;
    return info;
}

void CompleteNames(SSerInfo& info) {
    if (info.sDisplayName.isEmpty())
        info.sDisplayName = info.sPortName;
    if (!info.sDescription.isEmpty())
        return;
    info.sDescription = info.sDisplayName;
    const qsizetype a = info.sDescription.indexOf(QLatin1String(" ("));
    const qsizetype b = info.sDescription.indexOf(QLatin1Char(')'));
    // Cuts only a closing bracket part: "USB Serial (COM5)" has a = 10 and b = 16, the last
    // position, and becomes "USB Serial". "X (A) (COM5)" stays whole, since its first ')' is not
    // at the end.
    if (a > 0 && b == info.sDescription.size() - 1)
        info.sDescription.truncate(a);
}
