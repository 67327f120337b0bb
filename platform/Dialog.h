// The stand-in for the dialog framework: a window built from a template, its controls reached by
// ID, notification routing through a table, window timers, message boxes and the open-file
// dialog. Nothing of Qt Widgets leaks through this header.
#pragma once

#include "platform/DialogTemplate.h"
#include "platform/Hosts.h"
#include "platform/Win.h"

#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;
class CDialog;
class CDialogImpl;

// One message or notification as a handler sees it.
struct SMsg {
    UINT message; // WM_COMMAND, WM_NOTIFY or a window message
    UINT code;    // notification code for WM_COMMAND / WM_NOTIFY, 0 otherwise
    int id;       // control ID for WM_COMMAND / WM_NOTIFY, 0 otherwise
    WPARAM wParam;
    LPARAM lParam;
    LRESULT* pResult; // WM_NOTIFY result slot (may be null)
};

using PFN_ROUTE = LRESULT (*)(CDialog&, const SMsg&);

// One row of a routing table: first matching row in table order wins.
struct SRoute {
    UINT message;         // WM_COMMAND, WM_NOTIFY, or the window message itself
    UINT code;            // notification code; 0 for plain window messages
    std::vector<int> ids; // controls the row applies to; empty for window messages
    const char* handler;  // handler's name (diagnostics, tests)
    PFN_ROUTE pfn;
};

// ---- Control access by ID ---------------------------------------------------------------------

class CWndRef {
public:
    CWndRef() = default;
    CWndRef(CDialog* pDlg, int nId) : m_pDlg(pDlg), m_nId(nId) {}
    int GetDlgCtrlID() const { return m_nId; }
    bool IsBound() const { return m_pDlg != nullptr; }
    void EnableWindow(BOOL bEnable) const;
    BOOL IsWindowEnabled() const;
    void SetWindowText(const QString& text) const;
    QString GetWindowText() const;
    QWidget* Widget() const;
    // A click as the mouse gives it: a button toggles as it would and its handler runs; a
    // disabled control ignores it.
    void Click() const;
    // The name a screen reader speaks for a control that shows only a picture.
    void SetAccessibleName(const QString& name) const;
    // The label that names this control: assistive technology takes the control's name from
    // the label's text and knows the two belong together.
    void SetAccessibleLabel(int nLabelId) const;
    void SetToolTip(const QString& tip) const;

protected:
    CDialog* m_pDlg = nullptr;
    int m_nId = 0;
};

class CButton : public CWndRef {
public:
    using CWndRef::CWndRef;
    int GetCheck() const;
    void SetCheck(int nCheck) const;
    void SetIcon(HICON hIcon) const;
    HICON GetIcon() const;
};

class CStatic : public CWndRef {
public:
    using CWndRef::CWndRef;
    void SetIcon(HICON hIcon) const;
    HICON GetIcon() const;
    // What the icon shown means, as its accessible name: follows every SetIcon from now on.
    void SetIconAccessibleNames(std::vector<std::pair<HICON, QString>> names) const;
};

class CComboBox : public CWndRef {
public:
    using CWndRef::CWndRef;
    int GetCount() const;
    int GetCurSel() const;           // -1 when nothing is selected
    int SetCurSel(int nIndex) const; // out of range: no selection
    void ResetContent() const;
    int DeleteString(int nIndex) const; // selection stays on the selected entry
    int InsertString(int nIndex, const QString& text) const; // no sorting; selection kept
    QString GetLBText(int nIndex) const;
    // The entry whose whole text is `text` (any case), searched after nStartAfter and round to it;
    // -1 searches from the top. -1 when there is none.
    int FindStringExact(int nStartAfter, const QString& text) const;
    void SetItemToolTip(int nIndex, const QString& tip) const;
    QString GetItemToolTip(int nIndex) const;
};

class CSliderCtrl : public CWndRef {
public:
    using CWndRef::CWndRef;
    int GetPos() const;
    void SetPos(int nPos) const; // with redraw: the custom-draw echo follows
    void SetRange(int nMin, int nMax, BOOL bRedraw = FALSE) const;
    int GetRangeMin() const;
    int GetRangeMax() const;
    void SetLineSize(int nSize) const;
    void SetPageSize(int nSize) const;
    int GetLineSize() const;
    int GetPageSize() const;
};

class CEdit : public CWndRef {
public:
    using CWndRef::CWndRef;
    void ReplaceSel(const QString& text) const; // not undoable; goes where the selection is
    void SetSel(int nStart, int nEnd) const;    // 0, -1 selects all; caret scrolled into view
    void Clear() const;                         // deletes the selection
};

class CProgressCtrl : public CWndRef {
public:
    using CWndRef::CWndRef;
    void SetRange32(int nLower, int nUpper) const;
    void GetRange(int& nLower, int& nUpper) const;
    int SetPos(int nPos) const;
    int GetPos() const;
    // Text drawn on the bar, such as where a transfer stands; empty shows none (the default).
    void SetText(const QString& text) const;
    QString GetText() const;
};

// ---- The dialog ----------------------------------------------------------------------------

class CDialog {
public:
    // A dialog with a parent opens over it, centred, as the parent's transient window.
    CDialog(const SDialogTemplate& tpl, SPlatformHosts hosts = {}, CDialog* pParent = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Builds the widgets (once), runs DoDataExchange and OnInitDialog. Does not show the window.
    BOOL Create();
    // Create, show, run the modal loop until EndDialog or close; returns the end code.
    int DoModal();
    void ShowWindow(bool bShow = true);
    void EndDialog(int nResult);

    virtual BOOL OnInitDialog() { return TRUE; }
    // IDOK and IDCANCEL that no routing row takes (Enter, Esc, the close box): both end the
    // dialog.
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    virtual void DoDataExchange() {}
    // After each routed message's handler has returned. Default: nothing.
    virtual void OnRouted() {}
    // The routing table, in table order. Default: none.
    virtual const std::vector<SRoute>& GetMessageMap() const;

    // Routes a message through the table on the calling (user-interface) thread.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Thread-safe: queues the message for the user-interface thread.
    void PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Thread-safe: queues a batch delivery (see Messenger.h) for the user-interface thread.
    void PostDelivery(std::shared_ptr<struct SDelivery> delivery);
    // A control's notification (what a widget's signal becomes). Returns true when routed.
    bool Notify(UINT message, UINT code, int id, LRESULT* pResult = nullptr);

    // Test hook: called with each routing row that handles a message, before its handler runs.
    std::function<void(const SRoute&, const SMsg&)> m_routeObserver;

    // Timers
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse);
    BOOL KillTimer(UINT_PTR nIDEvent);
    bool IsTimerRunning(UINT_PTR nIDEvent) const;

    // Message boxes: MessageBox with an explicit caption; AfxMessageBox with the application
    // title as caption.
    int MessageBox(const QString& text, const QString& caption, UINT nType = MB_OK);
    // The same with a detail text under the main text: what happened, in the operator's words.
    int DetailedMessageBox(const QString& text, const QString& detail, const QString& caption,
                           UINT nType = MB_OK);
    // Called before a box or the file dialog runs an event loop of its own, while the window is
    // still in the handler that opens it.
    virtual void BeforeModal() {}
    int AfxMessageBox(const QString& text, UINT nType = MB_OK);
    std::optional<QString> AskText(const QString& caption, const QString& label,
                                   const QString& text, bool bSecret = false);
    std::optional<QString> GetOpenFileName(const QString& filter, const QString& defaultExt);
    std::optional<QString> GetSaveFileName(const QString& caption, const QString& filter,
                                           const QString& name);

    // Controls
    CWndRef GetDlgItem(int nId) { return CWndRef(this, nId); }
    CButton Button(int nId) { return CButton(this, nId); }
    CStatic Static(int nId) { return CStatic(this, nId); }
    CComboBox Combo(int nId) { return CComboBox(this, nId); }
    CSliderCtrl Slider(int nId) { return CSliderCtrl(this, nId); }
    CEdit Edit(int nId) { return CEdit(this, nId); }
    CProgressCtrl Progress(int nId) { return CProgressCtrl(this, nId); }
    void EnableWindow(int nId, BOOL bEnable) { GetDlgItem(nId).EnableWindow(bEnable); }
    BOOL IsWindowEnabled(int nId) { return GetDlgItem(nId).IsWindowEnabled(); }
    void SetDlgItemText(int nId, const QString& text) { GetDlgItem(nId).SetWindowText(text); }
    QString GetDlgItemText(int nId) { return GetDlgItem(nId).GetWindowText(); }

    // Window
    void SetIcon(HICON hIcon, BOOL bBigIcon);
    HICON GetIcon(BOOL bBigIcon) const;
    bool HasSystemMenu() const;
    // Adds an item to the window's menu. On Linux the window manager owns the title bar's menu,
    // so the items live in the window's context menu (right click, Menu key, Shift+F10) and send
    // WM_SYSCOMMAND as the system menu would.
    void AppendSystemMenuSeparator();
    void AppendSystemMenuItem(UINT nCommand, const QString& text);
    std::vector<std::pair<UINT, QString>> SystemMenuItems() const;
    // Items of our own below the system items: new windows and settings that the template has
    // no control for. `shortcut` (such as "Ctrl+T") works anywhere in the window; an item with
    // `isChecked` shows a check mark.
    struct SMenuItem {
        QString text;
        std::function<void()> run;
        QString shortcut;
        std::function<bool()> isChecked;
        // The text shown, when it says a state (`text` stays the item's name).
        std::function<QString()> textNow = {};
    };
    void AddContextMenuItem(SMenuItem item);
    const std::vector<SMenuItem>& ContextMenuItems() const;
    bool IsIconic() const;
    const SDialogTemplate& Template() const;

    // Geometry: pixels per dialog unit, and a template rectangle in pixels.
    double ScaleX() const;
    double ScaleY() const;
    QRect DluToPixels(int x, int y, int cx, int cy) const;

    QWidget* Window() const;               // the top-level widget (null before Create)
    QWidget* ControlWidget(int nId) const; // null for an unknown ID

    CDialogImpl* Impl() const { return m_p.get(); }
    // The timers the window runs on, for those who act on its behalf.
    const std::shared_ptr<ITimerHost>& TimerHost() const { return m_hosts.timers; }

protected:
    SPlatformHosts& Hosts() { return m_hosts; }

private:
    SPlatformHosts m_hosts;
    std::unique_ptr<CDialogImpl> m_p;
    CDialog* m_pParent = nullptr;
};

// The application title: the executable's file name without extension.
QString AfxGetAppName();

// Icon resource `nResource` (":/icons/<n>.svg"): its number when it exists, else 0.
HICON AfxLoadIcon(int nResource);
// String resource `nId` of the string table (res/); empty when there is none.
QString AfxLoadString(UINT nId);

// Routing-table helpers: a captureless adapter from a member handler to PFN_ROUTE.
template <class T, void (T::*F)()> LRESULT RouteVoid(CDialog& d, const SMsg&) {
    (static_cast<T&>(d).*F)();
    return 0;
}
template <class T, void (T::*F)(UINT)> LRESULT RouteId(CDialog& d, const SMsg& m) {
    (static_cast<T&>(d).*F)(static_cast<UINT>(m.id));
    return 0;
}
template <class T, void (T::*F)(NMHDR*, LRESULT*)> LRESULT RouteNotify(CDialog& d, const SMsg& m) {
    NMHDR hdr{m.id, m.code};
    LRESULT dummy = 0;
    (static_cast<T&>(d).*F)(&hdr, m.pResult ? m.pResult : &dummy);
    return 0;
}
template <class T, LRESULT (T::*F)(WPARAM, LPARAM)> LRESULT RouteMsg(CDialog& d, const SMsg& m) {
    return (static_cast<T&>(d).*F)(m.wParam, m.lParam);
}
template <class T, void (T::*F)(UINT_PTR)> LRESULT RouteTimer(CDialog& d, const SMsg& m) {
    (static_cast<T&>(d).*F)(static_cast<UINT_PTR>(m.wParam));
    return 0;
}
template <class T, void (T::*F)(UINT, LPARAM)> LRESULT RouteSysCommand(CDialog& d, const SMsg& m) {
    (static_cast<T&>(d).*F)(static_cast<UINT>(m.wParam), m.lParam);
    return 0;
}
