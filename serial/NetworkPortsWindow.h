// "Network ports...": the operator's list of network ports and their COM numbers, added, changed
// and removed here and remembered in the settings.
#pragma once

#include <QString>

#include <memory>
#include <vector>

class CTarvexDlg;
class CEditListWindow;
class QWidget;

class CNetworkPortsWindow {
public:
    explicit CNetworkPortsWindow(CTarvexDlg& dlg);
    ~CNetworkPortsWindow();
    CNetworkPortsWindow(const CNetworkPortsWindow&) = delete;
    CNetworkPortsWindow& operator=(const CNetworkPortsWindow&) = delete;

    void Show();
    QWidget* Widget() const;
    // The buttons' actions: each asks what it needs in a box of the window's host.
    void Add();
    void Change(int nRow);
    void Remove(int nRow);
    // The rows, "COM<n>  URL" in number order, and the selection (tests).
    int RowCount() const;
    QString Row(int n) const;
    void Select(int n);

private:
    // Asks for COM<n>=URL in place of port `nOld` (0: a new one) until it is taken or cancelled.
    void Ask(int nOld, QString typed);
    // `text` as COM<n>=URL in place of port `nOld`; false, with the reason, when it cannot be.
    bool Apply(int nOld, const QString& text, QString* error);
    void Reload(int nSelectCom);
    void Changed(); // remembered, and the port list shows it now

    CTarvexDlg& m_dlg;
    std::unique_ptr<CEditListWindow> m_w;
    std::vector<int> m_rowComs; // the COM number of each row
};
