// Hosts for tests: timers that fire when the test says so, message boxes that are recorded and
// answered at once, an open-file dialog that returns what the test set.
#pragma once

#include "platform/Hosts.h"

#include <functional>
#include <map>
#include <optional>
#include <vector>

class CFakeTimerHost : public ITimerHost {
public:
    void Set(UINT_PTR id, UINT ms, std::function<void(UINT_PTR)> onFire) override;
    void Kill(UINT_PTR id) override;

    bool IsRunning(UINT_PTR id) const { return m_timers.count(id) != 0; }
    UINT Interval(UINT_PTR id) const; // 0 when not running
    std::vector<UINT_PTR> Running() const;
    // Fires a running timer once (it keeps running, as window timers do). False if not running.
    bool Fire(UINT_PTR id);

private:
    struct STimer {
        UINT ms;
        std::function<void(UINT_PTR)> onFire;
    };
    std::map<UINT_PTR, STimer> m_timers;
};

// What a box of this type returns when the operator just presses Enter: its default button.
int DefaultButtonResult(UINT type);

struct SShownBox {
    QString text;
    QString caption;
    UINT type;
    QString detail = {}; // ShowDetailed only
};

class CFakeMessageBoxHost : public IMessageBoxHost {
public:
    int Show(CDialog* owner, const QString& text, const QString& caption, UINT type) override;
    int ShowDetailed(CDialog*, const QString& text, const QString& detail, const QString& caption,
                     UINT type) override;
    // Records the close; the box, while onShow runs for it, then gives nResult whatever onShow
    // returns.
    bool Close(const QString& text, int nResult) override;
    // The program closed the nDepth-th open box (0: the outermost) as if its default button was
    // pressed (onShow should then return).
    bool Close(std::size_t nDepth) override;
    bool IsOpen(const QString& text) const;
    std::vector<std::pair<QString, int>> closed; // every box closed by the program, in order
    std::size_t nOpen = 0;                       // boxes whose onShow runs
    int nClosed = 0;                             // closes by depth

    std::vector<SShownBox> shown;
    // Runs while the box is "open", before it is dismissed; a test may feed frames or fire timers
    // here. Its result is returned as the box's result; without it the box gives its default
    // button.
    std::function<int(const SShownBox&)> onShow;

    // The text boxes asked, by their label; each answer in turn from `answers`, a null text or
    // none left meaning cancelled.
    std::optional<QString> AskText(CDialog*, const QString&, const QString& label,
                                   const QString& text, bool) override {
        asked.push_back(label);
        askedWith.push_back(text);
        if (answers.empty() || answers.front().isNull()) {
            if (!answers.empty())
                answers.erase(answers.begin());
            return std::nullopt;
        }
        const QString a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    std::vector<QString> asked;
    std::vector<QString> askedWith; // the text each box opened with
    std::vector<QString> answers;

private:
    struct SOpen {
        QString text;
        UINT type;
        std::optional<int> closedWith;
    };
    std::vector<SOpen> m_open; // boxes whose onShow runs, oldest first
};

class CFakeFileDialogHost : public IFileDialogHost {
public:
    std::optional<QString> GetOpenFileName(CDialog* owner, const QString& filter,
                                           const QString& defaultExt) override;

    std::optional<QString> answer; // what the next dialog returns (nothing = cancelled)
    QString lastFilter;
    QString lastDefaultExt;
    int nCalls = 0;
};
