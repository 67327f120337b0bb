// The port list: combo box 1000 kept in step with the ports that can be opened, in ascending
// number order, the operator's selection kept while its port is there.
#include "app/TarvexDlg.h"
#include "platform/Hosts.h"
#include "platform/Log.h"
#include "protocol/DlgProtocolState.h"
#include "serial/NetPorts.h"
#include "serial/PortListState.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

BYTE g_portNumbers[256];
BYTE g_listedPorts[256];
std::int32_t g_nListedPorts = 0;

void ResetPortListState() {
    std::memset(g_portNumbers, 0, sizeof g_portNumbers);
    std::memset(g_listedPorts, 0, sizeof g_listedPorts);
    g_nListedPorts = 0;
}

namespace {
constexpr int kMaxPorts = 255;

QString EntryText(BYTE nPort) {
    return QStringLiteral("COM%1").arg(nPort);
}

void ReportScanFailure(CTarvexDlg& dlg, const QString& message) {
    if (dlg.m_bPortScanFailing)
        return; // said already; the refresh goes on every tick
    dlg.m_bPortScanFailing = true;
    qCWarning(lcPorts).noquote() << QStringLiteral("Port scan failed: %1").arg(message);
}

// Each entry's tooltip: the device path and the description of its port. The entries stand in
// ascending number order, and so do the records once sorted by number the same stable way.
void UpdateToolTips(CTarvexDlg& dlg, std::vector<std::pair<BYTE, QString>> tips) {
    std::stable_sort(tips.begin(), tips.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const CComboBox combo = dlg.Combo(IDC_PORT_LIST);
    const int nEntries = std::min(combo.GetCount(), static_cast<int>(tips.size()));
    for (int k = 0; k < nEntries; ++k) {
        const QString& tip = tips[static_cast<std::size_t>(k)].second;
        if (combo.GetItemToolTip(k) != tip)
            combo.SetItemToolTip(k, tip);
    }
}

// The COM number of the selected entry; -1 when nothing is selected.
int SelectedPortNumber(CTarvexDlg& dlg) {
    const QString text = dlg.GetDlgItem(IDC_PORT_LIST).GetWindowText();
    return text.isEmpty() ? -1 : ParsePortNumber(text.mid(3));
}

const CTarvexDlg::SScannedPort* FindScanned(const CTarvexDlg& dlg, const QString& identity) {
    for (const CTarvexDlg::SScannedPort& p : dlg.m_scannedPorts)
        if (p.sIdentity == identity)
            return &p;
    return nullptr;
}

void SelectNumber(CTarvexDlg& dlg, BYTE nCom) {
    const CComboBox combo = dlg.Combo(IDC_PORT_LIST);
    const int k = combo.FindStringExact(-1, EntryText(nCom));
    if (k >= 0)
        combo.SetCurSel(k);
}

// A port that went away and came back is selected again, so that the entry the list fell back
// to meanwhile does not take its place; with "Reconnect automatically" the port lost while
// connected is connected again once it is back and can be opened.
void FollowPreferredPort(CTarvexDlg& dlg) {
    if (dlg.m_keeper.WantedPort().isEmpty()) {
        dlg.m_keeper.Want(dlg.IdentityOfPort(SelectedPortNumber(dlg)));
    } else if (const CTarvexDlg::SScannedPort* p = FindScanned(dlg, dlg.m_keeper.WantedPort())) {
        if (SelectedPortNumber(dlg) != p->nCom)
            SelectNumber(dlg, p->nCom);
    }
    CConnectionKeeper& keeper = dlg.m_keeper;
    if (keeper.LostPort().isEmpty() || g_bPortOpen != 0)
        return;
    const CTarvexDlg::SScannedPort* lost = FindScanned(dlg, keeper.LostPort());
    if (!dlg.m_bReconnectAutomatically || !lost || lost->bDenied || dlg.IsUpgradeUnderWay() ||
        SelectedPortNumber(dlg) != lost->nCom)
        return;
    // After a failed try the next waits as long as the headless panel's would, counted in
    // refreshes (timer 1's ticks).
    if (keeper.Pausing())
        return;
    // A network port is always listed: it is back when its server accepts again, which a
    // connection made in the background finds out without the window waiting.
    if (IsNetUrl(lost->sIdentity) && !keeper.ServerAccepts(lost->sIdentity))
        return;
    // Tried until it works, for as long as the option is on: the box about the loss said so, and
    // a failed try is only logged, once for each reason.
    const BYTE nLostCom = lost->nCom; // the open handles events: a refresh may replace the scan
    keeper.TryStarts(kPortListPeriodMs);
    {
        const CConnectionKeeper::CQuiet quiet(keeper);
        dlg.OnBnClickedConnect();
    }
    keeper.TryEnded(g_bPortOpen == 1);
    if (g_bPortOpen != 1) {
        const QString why = dlg.m_serial.LastOpenErrorText();
        if (keeper.NewFailure(why))
            qCInfo(lcSerial).noquote()
                << QStringLiteral("COM%1 not connected again yet: %2; trying again every %3 s")
                       .arg(nLostCom)
                       .arg(why)
                       .arg(CConnectionKeeper::kRetryMs / 1000);
    } else {
        keeper.ClearFailure();
        qCInfo(lcSerial).noquote()
            << QStringLiteral("COM%1 connected again by itself").arg(dlg.m_nComPort);
        // The box about the loss no longer says the truth.
        dlg.m_pBoxes->CloseBoxesSaying(QStringLiteral("Connection lost!"));
    }
}
} // namespace

BYTE ParsePortNumber(const QString& text) {
    const qsizetype nLength = text.size();
    if (nLength == 0 || nLength > 3)
        return 0;
    unsigned nValue = 0;
    for (QChar c : text) {
        const unsigned d = (c >= u'0' && c <= u'9') ? static_cast<unsigned>(c.unicode() - u'0') : 0;
        nValue = nValue * 10 + d;
    }
    return static_cast<BYTE>(nValue % 256);
}

void SortPortNumbers(int n) {
    for (int k = 1; k < n; ++k) {
        const BYTE v = g_portNumbers[k];
        int i = k;
        for (; i > 0 && g_portNumbers[i - 1] > v; --i)
            g_portNumbers[i] = g_portNumbers[i - 1];
        g_portNumbers[i] = v;
    }
}

void UpdatePortCombo(CTarvexDlg& dlg, int n) {
    const CComboBox combo = dlg.Combo(IDC_PORT_LIST);
    if (n == 0) {
        combo.ResetContent();
        std::memset(g_listedPorts, 0, sizeof g_listedPorts);
        return;
    }
    // Position by position: a scan in its own order against the listed, ascending numbers.
    if (n == g_nListedPorts && std::equal(g_portNumbers, g_portNumbers + n, g_listedPorts))
        return;

    const QString text = dlg.GetDlgItem(IDC_PORT_LIST).GetWindowText();
    if (!text.isEmpty()) {
        const int s = combo.GetCurSel();
        const BYTE num = ParsePortNumber(text.mid(3));
        if (s >= 0 && std::find(g_portNumbers, g_portNumbers + n, num) != g_portNumbers + n) {
            // The selected entry stays where it is; the others go and come back around it.
            for (int i = 0; i < s; ++i)
                combo.DeleteString(0);
            for (int i = 0; i < g_nListedPorts - s - 1; ++i)
                combo.DeleteString(1);
            SortPortNumbers(n);
            const int j =
                static_cast<int>(std::find(g_portNumbers, g_portNumbers + n, num) - g_portNumbers);
            for (int k = 0; k < j; ++k)
                combo.InsertString(k, EntryText(g_portNumbers[k]));
            for (int k = j + 1; k < n; ++k)
                combo.InsertString(k, EntryText(g_portNumbers[k]));
            return;
        }
    }
    SortPortNumbers(n);
    combo.ResetContent();
    for (int k = 0; k < n; ++k)
        combo.InsertString(k, EntryText(g_portNumbers[k]));
    combo.SetCurSel(0);
}

void RefreshPortList(CTarvexDlg& dlg) {
    CSerInfoArray list;
    QString error;
    bool bScanned = false;
    try {
        bScanned =
            dlg.m_portScanner ? dlg.m_portScanner(list, &error) : ListSerialPorts(list, &error);
    } catch (const std::exception& e) { // the library's own failures (out of memory)
        error = QString::fromLocal8Bit(e.what());
    }
    if (!bScanned) {
        // The list and its selection stay as they were; the next tick tries again.
        ReportScanFailure(dlg, error);
        return;
    }
    dlg.m_bPortScanFailing = false;
    // An entry picked since the last refresh is the operator's choice of port, and a port lost
    // while connected is no longer to be connected again by itself.
    const int nSelected = SelectedPortNumber(dlg);
    if (nSelected >= 0 && nSelected != dlg.m_nSelectedAfterRefresh) {
        const QString chosen = dlg.IdentityOfPort(nSelected);
        if (!chosen.isEmpty()) {
            dlg.m_keeper.Chosen(chosen);
        }
    }

    const int n = static_cast<int>(std::min<std::size_t>(list.size(), kMaxPorts));
    std::vector<std::pair<BYTE, QString>> tips;
    tips.reserve(static_cast<std::size_t>(n));
    std::vector<CTarvexDlg::SScannedPort> scanned;
    scanned.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        QString name = list[static_cast<std::size_t>(i)].sDisplayName;
        // The last one: a description of the device's own may hold "(COM" too.
        const qsizetype p = name.lastIndexOf(QLatin1String("(COM"));
        name.remove(0, p + 4);
        const qsizetype q = name.indexOf(QLatin1Char(')'));
        if (q >= 0)
            name.truncate(q);
        g_portNumbers[i] = ParsePortNumber(name);
        const SSerInfo& info = list[static_cast<std::size_t>(i)];
        tips.emplace_back(g_portNumbers[i], info.sOpenPath + QLatin1Char('\n') + info.sDescription);
        // Records made without an identity are known by their device, else by their name.
        QString identity = info.sIdentity;
        if (identity.isEmpty())
            identity = info.sOpenPath.isEmpty() ? info.sPortName : info.sOpenPath;
        scanned.push_back(
            {g_portNumbers[i], identity, info.bDenied, info.sOpenPath, info.sDescription});
    }
    UpdatePortCombo(dlg, n);
    g_nListedPorts = n;
    std::copy(g_portNumbers, g_portNumbers + n, g_listedPorts);
    UpdateToolTips(dlg, std::move(tips));
    dlg.m_scannedPorts = std::move(scanned);
    FollowPreferredPort(dlg);
    dlg.m_nSelectedAfterRefresh = SelectedPortNumber(dlg);
}

QString CTarvexDlg::IdentityOfPort(int nCom) const {
    for (const SScannedPort& p : m_scannedPorts)
        if (p.nCom == nCom)
            return p.sIdentity;
    return {};
}
