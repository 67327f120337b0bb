// The presets window: a non-modal window over the main window with the list of presets and their
// buttons. It only shows and asks: what its buttons do is its owner's.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CDialog;
class QWidget;

class CPresetsWindow {
public:
    enum class EAction { Save, Recall, Delete, Rename, Export, Import };
    struct SRow {
        QString name;
        QString values;        // in words
        bool bInForce = false; // every value in force now
    };

    explicit CPresetsWindow(CDialog& owner);
    ~CPresetsWindow();
    CPresetsWindow(const CPresetsWindow&) = delete;
    CPresetsWindow& operator=(const CPresetsWindow&) = delete;

    // Shows the window (created hidden), raises it and gives it the focus; the first time beside
    // the main window.
    void Show();
    bool IsVisible() const;
    // The list; the preset selected stays selected by its name.
    void SetRows(const std::vector<SRow>& rows);
    // The name of the preset selected; empty when none is.
    QString Selected() const;
    void Select(const QString& name);
    // One line under the list: what the last action did.
    void SetStatus(const QString& text);
    QString Status() const;
    // Presses the action's button, as the mouse does.
    void Press(EAction action);
    QWidget* Widget() const;

    std::function<void(EAction)> onAction;

private:
    struct SImpl;
    std::unique_ptr<SImpl> m_p;
};

// A key (such as "Ctrl+1") that works anywhere in `window`, with no menu item of its own.
void AddWindowShortcut(QWidget* window, const QString& key, std::function<void()> run);
