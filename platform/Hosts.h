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
    // A modal box asking for one line of text, `text` filled in; `bSecret` hides what is typed.
    // Nothing when the operator cancels (and from a host that cannot ask).
    virtual std::optional<QString> AskText(CDialog* /*owner*/, const QString& /*caption*/,
                                           const QString& /*label*/, const QString& /*text*/,
                                           bool /*bSecret*/) {
        return std::nullopt;
    }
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
std::shared_ptr<IFileDialogHost> MakeNoFileDialogHost();
// "Name(*.a;*.b)|*.a;*.b|...||" to Qt's name filters "Name(*.a;*.b) (*.a *.b)", one per pair.
std::vector<QString> QtNameFilters(const QString& filter);
