// Window timers, message boxes and the open-file dialog behind interfaces, so that tests can fire
// a timer, read and dismiss a box and choose a file without waiting or a display.
#pragma once

#include "platform/Win.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class CDialog;

class ITimerHost {
public:
    virtual ~ITimerHost() = default;
    // Starts or restarts timer id; starting a running id replaces its interval. The timer repeats
    // until killed; each expiry calls onFire(id) on the user-interface thread.
    virtual void Set(UINT_PTR id, UINT ms, std::function<void(UINT_PTR)> onFire) = 0;
    // Stopping a timer that does not run is harmless.
    virtual void Kill(UINT_PTR id) = 0;
};

class IMessageBoxHost {
public:
    virtual ~IMessageBoxHost() = default;
    // Modal; returns when the operator has dismissed the box: the button chosen (IDOK, IDCANCEL,
    // IDYES or IDNO). MB_DEFBUTTON2 makes the second button the default.
    virtual int Show(CDialog* owner, const QString& text, const QString& caption, UINT type) = 0;
    // The same box with a detail text under the main text (the reason behind it). By default
    // the detail follows the text after an empty line.
    virtual int ShowDetailed(CDialog* owner, const QString& text, const QString& detail,
                             const QString& caption, UINT type) {
        return Show(owner, detail.isEmpty() ? text : text + QStringLiteral("\n\n") + detail,
                    caption, type);
    }
};

class IFileDialogHost {
public:
    virtual ~IFileDialogHost() = default;
    // filter uses the "Name(*.ext)|*.ext||" form. Returns the chosen full path, or nothing when
    // the operator cancels.
    virtual std::optional<QString> GetOpenFileName(CDialog* owner, const QString& filter,
                                                   const QString& defaultExt) = 0;
};

struct SPlatformHosts {
    std::shared_ptr<ITimerHost> timers;     // null: real precise Qt timers
    std::shared_ptr<IMessageBoxHost> boxes; // null: real QMessageBox
    std::shared_ptr<IFileDialogHost> files; // null: real QFileDialog
};

std::shared_ptr<ITimerHost> MakeQtTimerHost();
std::shared_ptr<IMessageBoxHost> MakeQtMessageBoxHost();
std::shared_ptr<IFileDialogHost> MakeQtFileDialogHost();
// "Name(*.a;*.b)|*.a;*.b|...||" to Qt's name filters "Name(*.a;*.b) (*.a *.b)", one per pair.
std::vector<QString> QtNameFilters(const QString& filter);

// ---- Hosts for tests -------------------------------------------------------------------------

// What a box of this type returns when the operator just presses Enter: its default button.
int DefaultButtonResult(UINT type);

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
                     UINT type) override {
        const SShownBox box{text, caption, type, detail};
        shown.push_back(box);
        return onShow ? onShow(box) : DefaultButtonResult(type);
    }

    std::vector<SShownBox> shown;
    // Runs while the box is "open", before it is dismissed; a test may feed frames or fire timers
    // here. Its result is returned as the box's result; without it the box gives its default
    // button.
    std::function<int(const SShownBox&)> onShow;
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
