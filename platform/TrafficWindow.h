// The traffic window: a non-modal window over a numbered run of text lines (the traffic, newest
// at the bottom), with pause, clear, copy and save as text. It shows what the source holds and
// formats only the rows on screen, so that many lines cost little window time.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CDialog;
class QWidget;

// Where a window of `size` (frame included) opens beside `owner` (its frame) on a screen whose
// free area is `screen`: to its right, else its left, else below, else above, top or left edges
// lined up; without room on any side, at the screen's right edge, over the owner's right side
// (its left side holds the port, the controls most used and the device line).
QPoint PlaceBeside(const QRect& owner, const QSize& size, const QRect& screen);
// Shows `window` in front; the first time (`bPlaced` false), beside `owner` when it has a screen.
void ShowBeside(QWidget* window, QWidget* owner, bool& bPlaced);

class ITrafficLines {
public:
    virtual ~ITrafficLines() = default;
    virtual std::uint64_t Begin() const = 0; // number of the oldest line kept
    virtual std::uint64_t End() const = 0;   // one past the newest
    virtual QString Line(std::uint64_t n) const = 0;
    // What a saved file starts with, before the lines: when, what and from where.
    virtual QStringList Header() const { return {}; }
};

class CTrafficWindow {
public:
    CTrafficWindow(CDialog& owner, const ITrafficLines& lines);
    ~CTrafficWindow();
    CTrafficWindow(const CTrafficWindow&) = delete;
    CTrafficWindow& operator=(const CTrafficWindow&) = delete;

    // Shows the window (created hidden), raises it and gives it the focus. The first time it
    // opens beside the main window.
    void Show();
    bool IsVisible() const;
    // The source has new lines, or has dropped old ones. The newest line stays in view unless the
    // operator scrolled up to read (a resize does not stop the following).
    void Update();

    // While paused the window keeps what it shows; the source goes on recording.
    void SetPaused(bool bPaused);
    bool IsPaused() const;
    // Empties the window; the source is left alone.
    void Clear();
    // The selected lines, or all lines shown when none is selected, to the clipboard.
    void Copy();
    // Asks for a file and writes the lines shown to it, off the window's thread, through a
    // temporary file renamed over it; a failure is said in a box and leaves the file as it was.
    void SaveAs();

    // The lines the window shows, oldest first (tests).
    int RowCount() const;
    QString Row(int n) const;
    QWidget* Widget() const;

    // The save dialog; tests return a path of their own. Null: the owner's file dialog host.
    std::function<std::optional<QString>()> m_chooseSavePath;

private:
    struct SImpl;
    std::unique_ptr<SImpl> m_p;
};
