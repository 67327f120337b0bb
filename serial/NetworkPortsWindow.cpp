#include "serial/NetworkPortsWindow.h"

#include "app/TarvexDlg.h"
#include "platform/Settings.h"
#include "serial/NetPorts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace {
const QString kCaption = QStringLiteral("Network ports");
const QString kAsk = QStringLiteral("Network port as COM<n>=URL, the URL tcp://HOST:PORT (raw: the "
                                    "server sets the line) or rfc2217://HOST:PORT (the panel sets "
                                    "115200 8N2):");
} // namespace

CNetworkPortsWindow::CNetworkPortsWindow(CTarvexDlg& dlg) : m_dlg(dlg) {
    m_w = new QWidget(dlg.Window(), Qt::Window);
    m_w->setWindowTitle(kCaption);
    m_w->setObjectName(QStringLiteral("networkPorts"));
    auto* layout = new QVBoxLayout(m_w.data());
    layout->addWidget(new QLabel(QStringLiteral("Serial lines behind a serial server, shown in the "
                                                "port list under their COM numbers:"),
                                 m_w.data()));
    m_list = new QListWidget(m_w.data());
    layout->addWidget(m_list);
    auto* buttons = new QHBoxLayout;
    auto button = [&](const QString& text, const char* name, void (CNetworkPortsWindow::*f)()) {
        auto* b = new QPushButton(text, m_w.data());
        b->setObjectName(QLatin1String(name));
        QObject::connect(b, &QPushButton::clicked, m_w.data(), [this, f] { (this->*f)(); });
        buttons->addWidget(b);
        return b;
    };
    button(QStringLiteral("Add..."), "add", &CNetworkPortsWindow::Add);
    QPushButton* change =
        button(QStringLiteral("Change..."), "change", &CNetworkPortsWindow::Change);
    QPushButton* remove = button(QStringLiteral("Remove"), "remove", &CNetworkPortsWindow::Remove);
    buttons->addStretch();
    auto* close = new QPushButton(QStringLiteral("Close"), m_w.data());
    QObject::connect(close, &QPushButton::clicked, m_w.data(), &QWidget::hide);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    auto follow = [this, change, remove] {
        const bool bAny = m_list->currentRow() >= 0;
        change->setEnabled(bAny);
        remove->setEnabled(bAny);
    };
    QObject::connect(m_list, &QListWidget::currentRowChanged, m_w.data(), follow);
    QObject::connect(m_list, &QListWidget::itemDoubleClicked, m_w.data(), [this] { Change(); });
    Reload();
    follow();
    m_w->resize(560, 260);
}

CNetworkPortsWindow::~CNetworkPortsWindow() {
    delete m_w.data();
}

void CNetworkPortsWindow::Show() {
    Reload();
    m_w->show();
    m_w->raise();
    m_w->activateWindow();
}

QWidget* CNetworkPortsWindow::Widget() const {
    return m_w.data();
}

int CNetworkPortsWindow::RowCount() const {
    return m_list->count();
}

QString CNetworkPortsWindow::Row(int n) const {
    const QListWidgetItem* item = m_list->item(n);
    return item ? item->text() : QString();
}

void CNetworkPortsWindow::Select(int n) {
    m_list->setCurrentRow(n);
}

int CNetworkPortsWindow::SelectedCom() const {
    const QListWidgetItem* item = m_list->currentItem();
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

void CNetworkPortsWindow::Reload() {
    const int nKeep = SelectedCom();
    m_list->clear();
    for (const auto& [n, e] : CNetworkPorts::Instance().All()) {
        auto* item = new QListWidgetItem(QStringLiteral("COM%1  %2").arg(n).arg(e.sUrl), m_list);
        item->setData(Qt::UserRole, n);
        if (!e.bRemembered)
            item->setToolTip(QStringLiteral("Given on the command line: for this run only"));
        if (n == nKeep)
            m_list->setCurrentItem(item);
    }
}

void CNetworkPortsWindow::Add() {
    const std::optional<QString> text = m_dlg.AskText(kCaption, kAsk, QStringLiteral("COM"));
    if (text)
        Apply(0, *text);
}

void CNetworkPortsWindow::Change() {
    const int n = SelectedCom();
    if (n == 0)
        return;
    const std::optional<QString> text = m_dlg.AskText(
        kCaption, kAsk, QStringLiteral("COM%1=%2").arg(n).arg(CNetworkPorts::Instance().Url(n)));
    if (text)
        Apply(n, *text);
}

void CNetworkPortsWindow::Remove() {
    const int n = SelectedCom();
    if (n == 0)
        return;
    CNetworkPorts::Instance().Remove(n);
    Apply(-1, {});
}

bool CNetworkPortsWindow::Apply(int nOld, const QString& text) {
    CNetworkPorts& ports = CNetworkPorts::Instance();
    if (nOld >= 0) {
        int n = 0;
        QString url;
        QString error;
        if (!ParseNetPortAssignment(text, &n, &url, &error)) {
            m_dlg.MessageBox(error, kCaption, MB_OK | MB_ICONWARNING);
            return false;
        }
        // A number stands for one port: another network port's, or a device's now present.
        if (n != nOld) {
            const QString holder = DeviceForComNumber(n);
            if (!holder.isEmpty()) {
                m_dlg.MessageBox(QStringLiteral("COM%1 is taken by %2.").arg(n).arg(holder),
                                 kCaption, MB_OK | MB_ICONWARNING);
                return false;
            }
        }
        if (nOld > 0)
            ports.Remove(nOld);
        ports.Set(n, url, true);
        m_list->setCurrentRow(-1);
        Reload();
        for (int i = 0; i < m_list->count(); ++i)
            if (m_list->item(i)->data(Qt::UserRole).toInt() == n)
                m_list->setCurrentRow(i);
    } else {
        Reload();
    }
    if (m_dlg.m_pSettings)
        ports.Save(*m_dlg.m_pSettings);
    RefreshPortList(m_dlg); // the list shows it now, not at the next tick
    return true;
}
