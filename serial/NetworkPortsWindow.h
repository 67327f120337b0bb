// "Network ports...": the operator's list of network ports and their COM numbers, added, changed
// and removed here and remembered in the settings. A window of its own beside the main window.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class CTarvexDlg;
class QListWidget;

class CNetworkPortsWindow {
public:
    explicit CNetworkPortsWindow(CTarvexDlg& dlg);
    ~CNetworkPortsWindow();
    CNetworkPortsWindow(const CNetworkPortsWindow&) = delete;
    CNetworkPortsWindow& operator=(const CNetworkPortsWindow&) = delete;

    void Show();
    QWidget* Widget() const;
    // The buttons: each asks what it needs in a box of the window's host.
    void Add();
    void Change();
    void Remove();
    // The rows, "COM<n>  URL" in number order, and the selection (tests).
    int RowCount() const;
    QString Row(int n) const;
    void Select(int n);

private:
    // `text` as COM<n>=URL in place of port `nOld` (0: a new one); false, said in a box, when
    // it cannot be.
    bool Apply(int nOld, const QString& text);
    void Reload();
    int SelectedCom() const;

    CTarvexDlg& m_dlg;
    QPointer<QWidget> m_w; // a child of the main window, which may go first
    QListWidget* m_list = nullptr;
};
