// A window of its own beside its owner: a list of rows and the buttons Add..., Change..., Remove
// and Close. What the rows are and what the buttons do is the owner's.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class CDialog;
class QListWidget;
class QWidget;

class CEditListWindow {
public:
    struct SActions {
        std::function<void()> add;
        std::function<void(int nRow)> change; // the selected row
        std::function<void(int nRow)> remove;
    };
    CEditListWindow(CDialog& owner, const QString& title, const QString& label, SActions actions);
    ~CEditListWindow();
    CEditListWindow(const CEditListWindow&) = delete;
    CEditListWindow& operator=(const CEditListWindow&) = delete;

    // The rows and their tooltips (empty: none); row `nSelect` selected, -1 none.
    void SetRows(const QStringList& rows, const QStringList& tips, int nSelect);
    void Show();
    QWidget* Widget() const; // the buttons' object names: add, change, remove, close
    int RowCount() const;
    QString Row(int n) const;
    int Selected() const; // -1 when none
    void Select(int n);

private:
    QPointer<QWidget> m_w; // a child of the owner's window, which may go first
    QListWidget* m_list = nullptr;
};
