#include "app/Headless.h"

#include "app/TarvexDlg.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "protocol/DlgProtocolState.h"
#include "serial/NetPorts.h"
#include "serial/PortEnum.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {
QString Canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}
} // namespace

bool ParseHeadlessPort(const QString& address, int* pnCom, QString* pDevice, QString* error) {
    static const QRegularExpression com(QStringLiteral("^COM([0-9]{1,3})$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch m = com.match(address); m.hasMatch()) {
        const int n = m.captured(1).toInt();
        if (n >= 1 && n <= 255) {
            *pnCom = n;
            pDevice->clear();
            return true;
        }
    }
    // A network port: it gets a number of its own, as the port list shows it.
    if (IsNetUrl(address)) {
        if (!ParseNetUrl(address, nullptr, error))
            return false;
        const int n = CNetworkPorts::Instance().NumberFor(address.trimmed());
        if (n == 0) {
            *error = QStringLiteral("--port %1: no COM number is free for it").arg(address);
            return false;
        }
        *pnCom = n;
        pDevice->clear();
        return true;
    }
    if (address.startsWith(QLatin1Char('/'))) {
        *pnCom = 0;
        *pDevice = address;
        return true;
    }
    *error = QStringLiteral("--port %1: give COM1 to COM255 or a device path such as "
                            "/dev/ttyUSB0, or a network port tcp://HOST:PORT or "
                            "rfc2217://HOST:PORT")
                 .arg(address);
    return false;
}

CHeadlessPort::CHeadlessPort(CTarvexDlg& dlg, int nCom, QString device)
    : m_dlg(dlg), m_nCom(nCom), m_device(std::move(device)) {
    // Said as it happens, whoever connected: the port actually opened.
    m_dlg.m_onConnected = [this] {
        qCInfo(lcHeadless).noquote() << QStringLiteral("Connected to %1").arg(OpenPort());
        m_bWasConnected = true;
        m_bSaidWaiting = false;
        m_bSaidHeld = false;
    };
    m_dlg.m_keeper.SetConnectsAgainByItself(true);
    // The system's scan reports no pseudo-terminal: a path given here is listed all the same.
    if (!m_device.isEmpty())
        AddDeviceForThisRun(m_device);
    connect(&m_timer, &QTimer::timeout, this, &CHeadlessPort::Tick);
    m_timer.start(kTickMs);
    QTimer::singleShot(0, this, &CHeadlessPort::Tick);
}

std::pair<int, int> CHeadlessPort::Listed() const {
    const CComboBox list = m_dlg.Combo(IDC_PORT_LIST);
    if (m_device.isEmpty()) {
        const int i = list.FindStringExact(-1, QStringLiteral("COM%1").arg(m_nCom));
        return i < 0 ? std::pair{-1, 0} : std::pair{i, m_nCom};
    }
    // By path: a link such as /dev/serial/by-id/... resolves to whatever device the adapter is
    // now; gone while it is unplugged.
    if (!QFileInfo::exists(m_device))
        return {-1, 0};
    const QString wanted = Canonical(m_device);
    for (int i = 0; i < list.GetCount(); ++i) {
        const int n = ParsePortNumber(list.GetLBText(i).mid(3));
        if (Canonical(DeviceForComNumber(n)) == wanted)
            return {i, n};
    }
    return {-1, 0};
}

// The port actually open, which a remote `connect` may have chosen: "COM7 (/dev/pts/3)".
QString CHeadlessPort::OpenPort() const {
    const QString device = m_dlg.m_serial.DevicePath();
    const QString com = QStringLiteral("COM%1").arg(m_dlg.m_nComPort);
    return device.isEmpty() ? com : QStringLiteral("%1 (%2)").arg(com, device);
}

QString CHeadlessPort::WhyNotUsed() const {
    struct stat st {};
    if (::stat(QFile::encodeName(m_device).constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? QString() : ErrorText();
    if (!S_ISCHR(st.st_mode))
        return S_ISREG(st.st_mode)   ? QStringLiteral("a regular file, not a serial device")
               : S_ISDIR(st.st_mode) ? QStringLiteral("a folder, not a serial device")
                                     : QStringLiteral("not a serial device");
    const SPortProbe probe = ProbePort(m_device);
    switch (probe.eState) {
    case EPortAvailability::Held:
        return QStringLiteral("in use by another program (%1)").arg(probe.sReason);
    case EPortAvailability::Failed:
        return QStringLiteral("cannot be opened (%1)").arg(probe.sReason);
    default:
        return {};
    }
}

void CHeadlessPort::Tick() {
    const QString name = m_device.isEmpty() ? QStringLiteral("COM%1").arg(m_nCom) : m_device;
    if (g_bPortOpen != 0)
        return;
    // A remote `disconnect` frees the port until a remote `connect`: nothing here undoes it.
    if (m_dlg.m_keeper.IsHeld()) {
        if (!m_bSaidHeld)
            qCInfo(lcHeadless).noquote()
                << QStringLiteral("Disconnected by the control port; staying disconnected until "
                                  "a connect");
        m_bSaidHeld = true;
        m_bWasConnected = false;
        return;
    }
    if (m_bWasConnected) {
        qCWarning(lcHeadless).noquote()
            << QStringLiteral("Disconnected from %1; connecting again when it is back").arg(name);
        m_bWasConnected = false;
        m_dlg.m_keeper.Tried(); // the loss counts as a try: wait before the next
    }
    if (m_dlg.IsUpgradeUnderWay() || !m_dlg.m_keeper.TryDue())
        return;
    const int nIndex = Listed().first;
    if (nIndex < 0 && !m_device.isEmpty()) {
        if (const QString why = WhyNotUsed(); !why.isEmpty()) {
            if (why != m_saidWhy)
                qCWarning(lcHeadless).noquote()
                    << QStringLiteral("%1 is not used: %2; used once that changes").arg(name, why);
            m_saidWhy = why;
            m_bSaidWaiting = true;
            return;
        }
        m_saidWhy.clear();
    }
    if (nIndex < 0) {
        if (!m_bSaidWaiting)
            qCInfo(lcHeadless).noquote() << QStringLiteral("Waiting for %1").arg(name);
        m_bSaidWaiting = true;
        return;
    }
    // A network port is always listed: after a failed try or a loss it is tried again once its
    // server accepts, so that a server that is down fills neither the log nor the window's time.
    const QString url = m_device.isEmpty() ? CNetworkPorts::Instance().Url(m_nCom) : QString();
    if (!url.isEmpty() && m_dlg.m_keeper.HasTried() && !m_dlg.m_keeper.ServerAccepts(url)) {
        if (!m_bSaidWaiting)
            qCInfo(lcHeadless).noquote()
                << QStringLiteral("Waiting for %1 (%2) to accept").arg(name, url);
        m_bSaidWaiting = true;
        return;
    }
    m_dlg.Combo(IDC_PORT_LIST).SetCurSel(nIndex);
    // The operator's way in: the Connect button, so that nothing differs from a click.
    m_dlg.Button(IDC_CONNECT).Click();
    m_dlg.m_keeper.Tried();
}

CHeadlessPort::~CHeadlessPort() {
    m_dlg.m_onConnected = nullptr;
}
