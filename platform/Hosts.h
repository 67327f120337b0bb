// Window timers, message boxes and the open-file dialog behind interfaces, so that tests can fire
// a timer, read and dismiss a box and choose a file without waiting or a display (their fakes are
// in tests/support/FakeHosts.h).
#pragma once

#include "platform/Win.h"

#include <QString>

#include <functional>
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
    // Closes the open box showing `text` (the newest, if several) as if `nResult` had been
    // chosen: its Show returns nResult. False when no such box is open.
    virtual bool Close(const QString& /*text*/, int /*nResult*/) { return false; }
    // A modal box asking for one line of text, `text` filled in; `bSecret` hides what is typed.
    // Nothing when the operator cancels (and from a host that cannot ask).
    virtual std::optional<QString> AskText(CDialog* /*owner*/, const QString& /*caption*/,
                                           const QString& /*label*/, const QString& /*text*/,
                                           bool /*bSecret*/) {
        return std::nullopt;
    }
    // Closes the `nDepth`-th box still open (0: the outermost) as if its default button had been
    // pressed; its Show returns that once the handler running now has returned. False when the
    // host has no such box (one that answers at once never has).
    virtual bool Close(std::size_t /*nDepth*/) { return false; }
};

// The boxes open now, so that the program can say what holds the window and answer a box that
// only informs for the operator. Wraps the host that shows them.
class CBoxTracker : public IMessageBoxHost {
public:
    struct SOpenBox {
        QString text;
        QString caption;
        UINT type = 0;
        bool bClosing = false; // closed by the program, its Show not yet returned
    };
    explicit CBoxTracker(std::shared_ptr<IMessageBoxHost> inner);

    int Show(CDialog* owner, const QString& text, const QString& caption, UINT type) override;
    int ShowDetailed(CDialog* owner, const QString& text, const QString& detail,
                     const QString& caption, UINT type) override;
    std::optional<QString> AskText(CDialog* owner, const QString& caption, const QString& label,
                                   const QString& text, bool bSecret) override;
    bool Close(std::size_t nDepth) override;
    bool Close(const QString& text, int nResult) override;

    // Outermost first.
    const std::vector<SOpenBox>& OpenBoxes() const { return m_open; }
    // The innermost box not being closed; null when none.
    const SOpenBox* Innermost() const;
    // Closes every open box whose one button is OK, innermost first; returns how many. Their
    // texts go to onAnswered.
    int CloseInformationBoxes();
    // Boxes that are closing: their handlers have not returned yet.
    bool AnyClosing() const;
    // Closes the open boxes whose text is `text` (a box that no longer says the truth).
    void CloseBoxesSaying(const QString& text);

    // While one is alive, a box is not shown: onQuiet gets it, and it is answered at once with
    // its default button (a box must never wait for a person inside a remote client's request).
    class CQuiet {
    public:
        explicit CQuiet(CBoxTracker& t, bool bOn = true) : m_t(t), m_bOn(bOn) {
            m_t.m_nQuiet += m_bOn ? 1 : 0;
        }
        ~CQuiet() { m_t.m_nQuiet -= m_bOn ? 1 : 0; }
        CQuiet(const CQuiet&) = delete;
        CQuiet& operator=(const CQuiet&) = delete;

    private:
        CBoxTracker& m_t;
        bool m_bOn;
    };
    bool IsQuiet() const { return m_nQuiet > 0; }

    std::function<void(const QString& text, const QString& detail, const QString& caption)> onQuiet;
    std::function<void(const QString& text, const QString& caption)> onAnswered;
    std::function<void()> onChange; // a box opened or closed

private:
    std::shared_ptr<IMessageBoxHost> m_inner;
    std::vector<SOpenBox> m_open;
    int m_nQuiet = 0;
};

class IFileDialogHost {
public:
    virtual ~IFileDialogHost() = default;
    // filter uses the "Name(*.ext)|*.ext||" form. Returns the chosen full path, or nothing when
    // the operator cancels.
    virtual std::optional<QString> GetOpenFileName(CDialog* owner, const QString& filter,
                                                   const QString& defaultExt) = 0;
    // The same for a file to write, `name` proposed. Nothing from a host that cannot ask.
    virtual std::optional<QString> GetSaveFileName(CDialog* /*owner*/, const QString& /*caption*/,
                                                   const QString& /*filter*/,
                                                   const QString& /*name*/) {
        return std::nullopt;
    }
};

struct SPlatformHosts {
    std::shared_ptr<ITimerHost> timers;     // null: real precise Qt timers
    std::shared_ptr<IMessageBoxHost> boxes; // null: real QMessageBox
    std::shared_ptr<IFileDialogHost> files; // null: real QFileDialog
};

std::shared_ptr<ITimerHost> MakeQtTimerHost();
std::shared_ptr<IMessageBoxHost> MakeQtMessageBoxHost();
std::shared_ptr<IFileDialogHost> MakeQtFileDialogHost();
// Without a screen: each box becomes a log line and is answered at once with its default
// button; the file dialog is cancelled.
std::shared_ptr<IMessageBoxHost> MakeLogMessageBoxHost();
// What a box of this type gives when the operator just presses Enter.
int DefaultBoxResult(UINT type);
std::shared_ptr<IFileDialogHost> MakeNoFileDialogHost();
// "Name(*.a;*.b)|*.a;*.b|...||" to Qt's name filters "Name(*.a;*.b) (*.a *.b)", one per pair.
std::vector<QString> QtNameFilters(const QString& filter);
