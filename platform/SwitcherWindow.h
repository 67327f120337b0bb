// The switcher window: a non-modal window over the main window with every value the switcher
// reported and the controls the main window has no room for. It only shows and asks: each control
// hands its owner a command line ("input 3", "contrast 40"), and what the line does is the owner's.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CDialog;
class QWidget;

class CSwitcherWindow {
public:
    struct SRow {
        QString key;     // as `status` names it
        QString caption; // in words
        QString text;    // the value in words
    };

    explicit CSwitcherWindow(CDialog& owner);
    ~CSwitcherWindow();
    CSwitcherWindow(const CSwitcherWindow&) = delete;
    CSwitcherWindow& operator=(const CSwitcherWindow&) = delete;

    // Shows the window (created hidden), raises it and gives it the focus; the first time beside
    // the main window.
    void Show();
    bool IsVisible() const;
    // The values, in the order given; a row keeps its place (and the reader's selection) when
    // only its text changes.
    void SetRows(const std::vector<SRow>& rows);
    // The text of the row `key`; empty when there is none.
    QString Text(const QString& key) const;
    // A picture value the switcher holds (`word` as the command line names it): its box shows it,
    // unless the operator is editing it.
    void SetPicture(const QString& word, int value);
    // One line under the controls: what the last command did, in words.
    void SetStatus(const QString& text);
    QString Status() const;
    // Controls are named by their command line ("input 3", "mode 5", "osd off"); a picture
    // value's box by its word ("contrast") and its button "set contrast".
    QWidget* Widget() const;

    std::function<void(const QString& line)> onCommand;
    // Shown, or hidden and closed: the owner follows the switcher only while the window shows.
    std::function<void(bool bShown)> onShown;

private:
    struct SImpl;
    std::unique_ptr<SImpl> m_p;
};
