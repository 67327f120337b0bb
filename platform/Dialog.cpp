// The dialog: a template turned into Qt widgets, notification routing, the modal loop, posted
// messages, timers and boxes.
#include "platform/Dialog.h"

#include "platform/DialogImpl.h"
#include "platform/HandOff.h"
#include "platform/Messenger.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// The two event types sit in Qt's user range and must differ, since customEvent casts the event by
// its type alone.
const QEvent::Type kPostedMessage = static_cast<QEvent::Type>(QEvent::User + 71);
const QEvent::Type kPostedDelivery = static_cast<QEvent::Type>(QEvent::User + 72);

// The parameters travel as plain values. If lp is really a pointer, its target has to live until
// customEvent hands the message on.
struct SPostedMessage : QEvent {
    SPostedMessage(UINT m, WPARAM w, LPARAM l) : QEvent(kPostedMessage), msg(m), wp(w), lp(l) {}
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};

// Sharing ownership keeps the delivery alive while the event waits in the queue, even if the
// poster has dropped its own pointer.
struct SPostedDelivery : QEvent {
    explicit SPostedDelivery(std::shared_ptr<SDelivery> d)
        : QEvent(kPostedDelivery), delivery(std::move(d)) {}
    std::shared_ptr<SDelivery> delivery;
};

// Lower bound for SetTimer intervals: a request for 0 or 3 becomes 10.
constexpr UINT USER_TIMER_MINIMUM = 10;

// The top-level window: the client area of the dialog.
class CDialogWindow : public QWidget {
public:
    explicit CDialogWindow(CDialogImpl& impl) : m_impl(impl) {}

protected:
    void closeEvent(QCloseEvent* e) override {
        // The close box is Cancel; EndDialog hides the window.
        e->ignore();
        // Going through Command gives a message map entry for IDCANCEL the first say; OnCancel
        // runs only if there is none.
        if (!m_impl.bDying)
            m_impl.Command(IDCANCEL, BN_CLICKED);
    }
    void keyPressEvent(QKeyEvent* e) override {
        // The keypad's Enter carries KeypadModifier, so that bit is masked out. Enter or Escape
        // with Shift, Ctrl or Alt is not plain and goes on to Qt.
        const bool bPlain = (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (bPlain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
            m_impl.EnterKey();
            return;
        }
        if (bPlain && e->key() == Qt::Key_Escape) {
            m_impl.EscapeKey();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    // Tab and Shift+Tab follow the order of the template rather than Qt's own focus chain.
    bool focusNextPrevChild(bool bNext) override { return m_impl.MoveFocus(bNext); }
    void contextMenuEvent(QContextMenuEvent* e) override {
        if (!m_impl.sysMenu.empty() || !m_impl.extraMenu.empty())
            m_impl.ShowSystemMenu(e->globalPos());
    }
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        // A minimised window would paint its icon; the window manager shows the window icon,
        // but the window's own WM_PAINT handler still gets its turn.
        if (e->type() == QEvent::WindowStateChange && isMinimized() && !m_impl.bDying)
            m_impl.q.SendMessage(WM_PAINT);
    }
    void paintEvent(QPaintEvent* e) override {
        QWidget::paintEvent(e);
        // An unminimised window gets no WM_PAINT from here; Qt has painted it already.
        if (isMinimized() && !m_impl.bDying)
            m_impl.q.SendMessage(WM_PAINT);
    }

private:
    CDialogImpl& m_impl;
};

// Enter in a multi-line edit without the want-return style belongs to the dialog.
class CEnterToDialog : public QObject {
public:
    explicit CEnterToDialog(CDialogImpl& impl) : m_impl(impl) {}

protected:
    // Returning true swallows the key, so the edit inserts no line break. Enter with Shift or Ctrl
    // passes through to the edit.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) &&
                (k->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
                m_impl.EnterKey();
                return true;
            }
        }
        return QObject::eventFilter(o, e);
    }

private:
    CDialogImpl& m_impl;
};

// Being a tab stop is the default, and the style bit opts out, so a control with no styles is a
// stop.
bool IsTabStop(const SControlDef& def) {
    return (def.styles & CS_NOTABSTOP) == 0;
}

} // namespace

// ---- CDialogImpl ------------------------------------------------------------------------------

CDialogImpl::CDialogImpl(CDialog& owner, const SDialogTemplate& t) : q(owner), tpl(t) {
    // "MS Shell Dlg" 9 pt: the desktop's sans font at 9 pt.
    font = QFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(), 9);
    // The average letter width is rounded to the nearest pixel by integer arithmetic. If the 52
    // letters take 390 pixels, 390 / 26 = 15, plus 1 is 16, halved is 8, where the true average is
    // 7.5.
    const QFontMetrics fm(font);
    // Dialog base units as Windows computes them from the dialog font.
    const int nAvgWidth = (fm.horizontalAdvance(QStringLiteral(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                               26 +
                           1) /
                          2;
    const int nHeight = fm.height();
    // A horizontal unit is a quarter of the average width and a vertical one an eighth of the
    // height: 7 by 15 pixels gives 1.75 and 1.875. The fractions are kept, and DluToPixels rounds
    // only the final product.
    scaleX = nAvgWidth / 4.0;
    scaleY = nHeight / 8.0;
}

// The flag goes up before the window is deleted, because tearing down the widgets can still raise
// signals and events. The handlers test it and stay out of a dialog that is going away.
CDialogImpl::~CDialogImpl() {
    bDying = true;
    delete window;
}

// Gives null for an ID the template lacks, and for controls with ID -1, which Build keeps in a
// separate list.
SControl* CDialogImpl::Find(int nId) {
    auto it = controls.find(nId);
    return it == controls.end() ? nullptr : &it->second;
}

void CDialogImpl::customEvent(QEvent* e) {
    // This comes before the bDying test on purpose of order: moved below it, the call would be
    // skipped for a dying dialog.
    TakeHandOff(e);
    if (bDying)
        return;
    if (e->type() == kPostedMessage) {
        auto* m = static_cast<SPostedMessage*>(e);
        // A posted message takes the same path as a sent one, but its result is dropped because
        // the poster has long moved on.
        q.SendMessage(m->msg, m->wp, m->lp);
    } else if (e->type() == kPostedDelivery) {
        auto* d = static_cast<SPostedDelivery*>(e);
        RunDelivery(q, *d->delivery);
    }
}

// The meeting point for button clicks, Enter, Escape, the close box and sent WM_COMMAND messages.
// The message map comes first, and a matching route ends the matter even for IDOK and IDCANCEL, so
// such a handler has to call EndDialog itself if the dialog is to close.
void CDialogImpl::Command(int nId, UINT code) {
    if (bDying)
        return;
    if (q.Notify(WM_COMMAND, code, nId))
        return;
    // The dialog's own OK and Cancel.
    if (code == BN_CLICKED && nId == IDOK)
        q.OnOK();
    else if (code == BN_CLICKED && nId == IDCANCEL)
        q.OnCancel();
}

// Enter goes to the focused push button, then to an enabled default button, then to IDOK as a bare
// command. Check-style buttons are QPushButtons too, but their kinds are left out, so Enter does
// not toggle them.
void CDialogImpl::EnterKey() {
    QWidget* focus = window ? window->focusWidget() : nullptr;
    for (auto& [id, c] : controls) {
        if (c.widget != focus)
            continue;
        // The kind test also guards the cast below: MakeControl creates a QPushButton for both of
        // these kinds.
        if (c.def->kind == EControlKind::PushButton || c.def->kind == EControlKind::DefPushButton) {
            static_cast<QPushButton*>(c.widget)->click();
            return;
        }
    }
    // The default push button, else IDOK.
    for (const SControlDef& def : tpl.controls) {
        // A disabled default button is passed over and the search goes on to later ones. Buttons
        // with ID -1 are not in the map and cannot be found.
        if (def.kind == EControlKind::DefPushButton && def.nId != -1) {
            SControl* c = Find(def.nId);
            if (c && c->widget->isEnabled()) {
                static_cast<QPushButton*>(c->widget)->click();
                return;
            }
        }
    }
    // This needs no OK button in the template, as the command is sent without a click.
    Command(IDOK, BN_CLICKED);
}

void CDialogImpl::EscapeKey() {
    Command(IDCANCEL, BN_CLICKED);
}

// Shows the system entries first and the extra entries after them. The menu's slots only record
// the choice, which is acted on after exec returns.
void CDialogImpl::ShowSystemMenu(const QPoint& globalPos) {
    QMenu menu(window);
    // An optional, so that a command number of 0 can still be told apart from no choice.
    std::optional<UINT> chosen;
    for (const auto& [cmd, text] : sysMenu) {
        // Null text marks a separator; AppendSystemMenuItem makes sure that no real item has it.
        if (text.isNull()) {
            menu.addSeparator();
        } else {
            QAction* a = menu.addAction(text);
            const UINT nCmd = cmd;
            // The lambda may refer to the local because exec blocks until the menu closes, and the
            // connection dies with the menu.
            QObject::connect(a, &QAction::triggered, &menu, [&chosen, nCmd] { chosen = nCmd; });
        }
    }
    std::optional<size_t> extra;
    if (!extraMenu.empty() && !sysMenu.empty())
        menu.addSeparator();
    // The index is remembered rather than the item, and is looked up again in extraMenu once the
    // menu has closed.
    for (size_t i = 0; i < extraMenu.size(); ++i) {
        const CDialog::SMenuItem& item = extraMenu[i];
        // Where textNow is set, the label is worked out afresh each time the menu opens, so it can
        // follow the program's state.
        QAction* a = menu.addAction(item.textNow ? item.textNow() : item.text);
        if (!item.shortcut.isEmpty())
            a->setShortcut(QKeySequence(item.shortcut));
        // Having an isChecked callback is what makes an item checkable. The menu is rebuilt on
        // every opening, so the mark needs no updating elsewhere.
        if (item.isChecked) {
            a->setCheckable(true);
            a->setChecked(item.isChecked());
        }
        QObject::connect(a, &QAction::triggered, &menu, [&extra, i] { extra = i; });
    }
    menu.exec(globalPos);
    // The command runs once the menu is gone (it may open a modal box of its own).
    if (bDying)
        return;
    // One menu run triggers at most one action. System entries go through the message map as
    // WM_SYSCOMMAND, while extra entries call their own function.
    if (chosen)
        q.SendMessage(WM_SYSCOMMAND, *chosen, 0);
    else if (extra)
        extraMenu[*extra].run();
}

// The keyboard has no pointer position to offer, so the menu opens just below the focused control.
// A control at (10, 20) that is 25 high puts it at (10, 45) in the window.
void CDialogImpl::ShowSystemMenuAtFocus() {
    if (!window || (sysMenu.empty() && extraMenu.empty()))
        return;
    QWidget* focus = window->focusWidget();
    // A focused control lying wholly outside the window would open the menu far away from it; the
    // window's top left corner is used then.
    const bool bShown = focus && window->rect().intersects(
                                     QRect(focus->mapTo(window, QPoint(0, 0)), focus->size()));
    ShowSystemMenu(bShown ? focus->mapToGlobal(QPoint(0, focus->height()))
                          : window->mapToGlobal(QPoint(0, 0)));
}

// Walks the template's controls in a ring from the focused one and takes the first that can be a
// stop. A picture group counts as a single stop. False means that none was found and the focus
// stays where it was.
bool CDialogImpl::MoveFocus(bool bNext) {
    if (!window)
        return false;
    // Gives the picture group that holds the widget, or null for a control outside any group.
    const auto groupOf = [this](const QWidget* w) -> const std::vector<QWidget*>* {
        for (const auto& g : pictureGroups)
            if (std::find(g.begin(), g.end(), w) != g.end())
                return &g;
        return nullptr;
    };
    // The geometry is relative to the control's parent, so comparing it with the window's
    // rectangle relies on the control being a direct child of the window. Controls placed outside
    // the visible area are skipped this way.
    const auto usable = [this](const QWidget* w) {
        return w->isEnabled() && w->isVisibleTo(window) && w->focusPolicy() != Qt::NoFocus &&
               window->rect().intersects(w->geometry());
    };
    // A group's one stop: its checked button, else its first, among those that can take it.
    const auto groupStop = [&](const std::vector<QWidget*>& g) -> QWidget* {
        for (QWidget* w : g)
            if (usable(w) && static_cast<QAbstractButton*>(w)->isChecked())
                return w;
        for (QWidget* w : g)
            if (usable(w))
                return w;
        return nullptr;
    };

    const auto& defs = tpl.controls;
    const int n = static_cast<int>(defs.size());
    std::vector<QWidget*> widgets(defs.size(), nullptr);
    // With no focused control the walk starts just outside the list: -1 plus one step is the first
    // control, and n minus one step is the last.
    int nFrom = bNext ? -1 : n;
    QWidget* focus = window->focusWidget();
    for (int i = 0; i < n; ++i) {
        // Controls without an ID keep a null slot, so that positions in widgets still match those
        // in defs.
        SControl* c = defs[static_cast<std::size_t>(i)].nId != -1
                          ? Find(defs[static_cast<std::size_t>(i)].nId)
                          : nullptr;
        widgets[static_cast<std::size_t>(i)] = c ? c->widget : nullptr;
        // The focus may sit on a widget inside a compound control, and then the control counts as
        // focused.
        if (c && focus && (c->widget == focus || c->widget->isAncestorOf(focus)))
            nFrom = i;
    }
    const std::vector<QWidget*>* fromGroup = focus ? groupOf(focus) : nullptr;
    // n steps visit each position once and end on the starting control itself, if there is one.
    for (int step = 1; step <= n; ++step) {
        // The remainder of a negative number is negative in C++, hence the second one. With n = 5,
        // going back from 0 gives -1 % 5 = -1, then -1 + 5 = 4, the last control.
        const int i = ((nFrom + (bNext ? step : -step)) % n + n) % n;
        QWidget* w = widgets[static_cast<std::size_t>(i)];
        if (!w || !usable(w))
            continue;
        if (const std::vector<QWidget*>* g = groupOf(w)) {
            // The rest of the focused group is passed over, so Tab leaves the group at once. In
            // another group only its chosen stop is taken. The no-tab-stop style is not consulted
            // for group members.
            if (g == fromGroup || groupStop(*g) != w)
                continue;
        } else if (!IsTabStop(defs[static_cast<std::size_t>(i)])) {
            continue;
        }
        w->setFocus(bNext ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return false;
}

// Checks the clicked radio button and clears the others in its group. A group is a run of
// neighbouring AutoRadio entries in the template, so the order of the entries matters.
void CDialogImpl::RadioClicked(int nId) {
    // The group: the run of radio buttons around this one, cut where a new group starts.
    const auto& all = tpl.controls;
    auto it =
        std::find_if(all.begin(), all.end(), [&](const SControlDef& d) { return d.nId == nId; });
    if (it == all.end())
        return;
    auto first = it;
    // Steps back until the entry starts a group or its predecessor is no radio button. For A
    // (group), B, C, D (group), a click on C goes back to A, and the forward pass below stops at
    // D.
    while (first != all.begin() && (first->styles & CS_GROUP) == 0 &&
           std::prev(first)->kind == EControlKind::AutoRadio)
        --first;
    for (auto r = first; r != all.end() && r->kind == EControlKind::AutoRadio; ++r) {
        if (r != first && (r->styles & CS_GROUP) != 0)
            break;
        // setChecked does not emit clicked, so correcting the neighbours sends no BN_CLICKED for
        // them.
        if (SControl* c = Find(r->nId))
            static_cast<QAbstractButton*>(c->widget)->setChecked(r->nId == nId);
    }
}

// The big icon wins whenever it is set; the small one is only a fallback.
void CDialogImpl::ApplyWindowIcon() {
    if (window)
        window->setWindowIcon(IconResource(bigIcon ? bigIcon : smallIcon));
}

// ---- Building the controls ---------------------------------------------------------------------

namespace {

// One function per kind of control: the widget as the dialog framework's control behaves, its
// notifications routed to the dialog.

// Qt's clicked comes after the check state has turned, as BN_CLICKED does.
void RouteClicks(CDialogImpl& impl, QAbstractButton* b, int nId) {
    // With impl as the context object, Qt drops the connection when impl goes, so the captured
    // reference is not used after that.
    QObject::connect(b, &QAbstractButton::clicked, &impl,
                     [&impl, nId] { impl.Command(nId, BN_CLICKED); });
}

QWidget* MakePushButton(CDialogImpl& impl, const SControlDef& def, const QString& text,
                        QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    // Which button Enter presses is decided by EnterKey from the template. Qt's default flag here
    // only marks the button on screen.
    b->setAutoDefault(false);
    b->setDefault(def.kind == EControlKind::DefPushButton);
    b->setStyle(CheckedAccentStyle()); // its focus ring
    RouteClicks(impl, b, def.nId);
    return b;
}

// A push button that stays down while checked, shared by the push-like and the icon check kinds.
QWidget* MakeCheckButton(CDialogImpl& impl, const SControlDef& def, const QString& text,
                         QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setStyle(CheckedAccentStyle());
    RouteClicks(impl, b, def.nId);
    return b;
}

QWidget* MakeCheckBox(CDialogImpl& impl, const SControlDef& def, const QString& text,
                      QWidget* parent) {
    auto* b = new QCheckBox(text, parent);
    RouteClicks(impl, b, def.nId);
    return b;
}

QWidget* MakeRadio(CDialogImpl& impl, const SControlDef& def, const QString& text,
                   QWidget* parent) {
    const int nId = def.nId;
    auto* b = new CAutoRadio(text, parent);
    // Qt would treat all radio buttons under one parent as a single group. The dialog can hold
    // several, so RadioClicked does the excluding instead.
    b->setAutoExclusive(false);
    b->onClick = [&impl, nId] { impl.RadioClicked(nId); };
    RouteClicks(impl, b, nId);
    return b;
}

QWidget* MakeGroupBox(const QString& text, QWidget* parent) {
    auto* g = new QGroupBox(text, parent);
    // A frame only: clicks go through to the controls in its rectangle.
    g->setAttribute(Qt::WA_TransparentForMouseEvents);
    g->setFocusPolicy(Qt::NoFocus);
    return g;
}

QWidget* MakeLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setWordWrap(true);
    // Without this, Qt guesses the format, and text that looks like markup would be rendered as
    // rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QWidget* MakeIconStatic(CDialogImpl& impl, const SControlDef& def, QWidget* parent) {
    const int nId = def.nId;
    auto* l = new CIconStatic(parent);
    // Needs no bDying test of its own, since Command makes it.
    l->notify = [&impl, nId](UINT code) { impl.Command(nId, code); };
    return l;
}

QWidget* MakeLineEdit(const SControlDef& def, const QString& text, QWidget* parent) {
    auto* e = new QLineEdit(text, parent);
    // MakeControl sends only the EditReadOnly kind here, so the field is read-only even without
    // the style bit.
    e->setReadOnly((def.styles & CS_READONLY) != 0 || def.kind == EControlKind::EditReadOnly);
    e->setFrame((def.styles & CS_BORDER) != 0);
    return e;
}

QWidget* MakeMultilineEdit(const SControlDef& def, const QString& text, QWidget* parent,
                           QObject* enterFilter) {
    auto* e = new QPlainTextEdit(parent);
    e->setReadOnly((def.styles & CS_READONLY) != 0);
    // Lines are neither wrapped nor given a horizontal scroll bar; a long line is reached by
    // moving the cursor or selection.
    e->setLineWrapMode(QPlainTextEdit::NoWrap);
    e->setUndoRedoEnabled(false);
    e->setVerticalScrollBarPolicy((def.styles & CS_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                            : Qt::ScrollBarAsNeeded);
    e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without the want-return style, Tab and Shift+Tab belong to the dialog.
    e->setTabChangesFocus(true);
    if ((def.styles & CS_BORDER) == 0)
        e->setFrameShape(QFrame::NoFrame);
    // One filter object serves all the multi-line edits. It sits on the edit itself, which is the
    // widget that receives the key presses.
    e->installEventFilter(enterFilter);
    if (!text.isEmpty())
        e->setPlainText(text);
    return e;
}

QWidget* MakeDropList(CDialogImpl& impl, const SControlDef& def, QWidget* parent) {
    const int nId = def.nId;
    auto* c = new CDropList(parent);
    c->setEditable(false);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->setMaxVisibleItems(30);
    for (const char* entry : def.entries)
        c->addItem(QString::fromUtf8(entry));
    // Qt selects the first entry added to an empty combo box. The list is meant to start with
    // nothing chosen, so this has to follow the loop.
    c->setCurrentIndex(-1);
    c->notify = [&impl, nId](UINT code) { impl.Command(nId, code); };
    // activated is raised by the user's choice, including a repeat of the current entry, and not
    // by setCurrentIndex. Code that sets the selection therefore triggers no commands.
    QObject::connect(c, &QComboBox::activated, &impl, [&impl, nId] {
        impl.Command(nId, CBN_SELCHANGE);
        impl.Command(nId, CBN_SELENDOK);
    });
    return c;
}

QWidget* MakeTrackbar(CDialogImpl& impl, const SControlDef& def, QWidget* parent) {
    const int nId = def.nId;
    auto* s = new CTrackbar(parent);
    // bDying is read from impl before q is touched: while impl is being destroyed, q is already
    // inside its own destructor.
    s->notify = [&impl, nId](UINT code) {
        if (!impl.bDying)
            impl.q.Notify(WM_NOTIFY, code, nId);
    };
    // Unlike clicked or activated, valueChanged also fires when code moves the slider. A non-zero
    // nQuietSlider holds the notification back for such moves.
    QObject::connect(s, &QSlider::valueChanged, &impl, [&impl, nId] {
        if (impl.nQuietSlider == 0 && !impl.bDying)
            impl.q.Notify(WM_NOTIFY, NM_CUSTOMDRAW, nId);
    });
    return s;
}

QWidget* MakeProgress(QWidget* parent) {
    auto* p = new CLabelledProgress(parent); // 0 of 0-100
    p->setTextVisible(false);
    return p;
}

// Picks the maker for the kind. The makers create and wire the widget; position, ID and focus
// policy are left to PlaceControl.
QWidget* MakeControl(CDialogImpl& impl, const SControlDef& def, QWidget* parent,
                     QObject* enterFilter) {
    const QString text = def.text ? QString::fromUtf8(def.text) : QString();
    switch (def.kind) {
    case EControlKind::PushButton:
    case EControlKind::DefPushButton:
        return MakePushButton(impl, def, text, parent);
    case EControlKind::PushLikeCheck:
    case EControlKind::IconCheck:
        return MakeCheckButton(impl, def, text, parent);
    case EControlKind::AutoCheck:
        return MakeCheckBox(impl, def, text, parent);
    case EControlKind::AutoRadio:
        return MakeRadio(impl, def, text, parent);
    case EControlKind::GroupBox:
        return MakeGroupBox(text, parent);
    case EControlKind::StaticText:
        return MakeLabel(text, parent);
    case EControlKind::StaticIcon:
        return MakeIconStatic(impl, def, parent);
    case EControlKind::EditReadOnly:
        return MakeLineEdit(def, text, parent);
    case EControlKind::EditMultiline:
        return MakeMultilineEdit(def, text, parent, enterFilter);
    case EControlKind::DropDownList:
        return MakeDropList(impl, def, parent);
    case EControlKind::Trackbar:
        return MakeTrackbar(impl, def, parent);
    case EControlKind::Progress:
        return MakeProgress(parent);
    }
    // A new control kind needs its own case above, because PlaceControl dereferences the widget it
    // is given.
    return nullptr;
}

// The control's rectangle, ID and focus policy, as the template gives them.
void PlaceControl(CDialogImpl& impl, const SControlDef& def, QWidget* cw) {
    QRect r = impl.q.DluToPixels(def.x, def.y, def.cx, def.cy);
    // The template height of a drop-down list includes its open list; closed, it is as tall
    // as Qt draws a combo box.
    if (def.kind == EControlKind::DropDownList)
        r.setHeight(cw->sizeHint().height());
    // The geometry is set before FitStaticText runs, so that the label already has its template
    // rectangle by then.
    cw->setGeometry(r);
    if (def.kind == EControlKind::StaticText)
        FitStaticText(static_cast<QLabel*>(cw));
    // The property is set for every control, even with ID -1. The object name is left out for
    // those, as they would all share it.
    cw->setProperty("controlId", def.nId);
    if (def.nId != -1)
        cw->setObjectName(QStringLiteral("IDC_%1").arg(def.nId));

    switch (def.kind) {
    case EControlKind::GroupBox:
    case EControlKind::StaticText:
    case EControlKind::StaticIcon:
    case EControlKind::Progress:
        cw->setFocusPolicy(Qt::NoFocus);
        break;
    default:
        // A control that is no tab stop can still be focused with the mouse. This replaces
        // whatever policy the widget class starts with, and MoveFocus relies on NoFocus marking
        // the controls to skip.
        cw->setFocusPolicy(IsTabStop(def) ? Qt::StrongFocus : Qt::ClickFocus);
        break;
    }
}

} // namespace

// Creates the window and all controls, hidden, in template order. Create guards it with bCreated,
// so it runs once.
void CDialogImpl::Build() {
    auto* w = new CDialogWindow(*this);
    window = w;
    MarkForAccessibility(w); // before anything asks for the window's interface
    ShowFocusPlainly(w);
    // CustomizeWindowHint switches off Qt's default title bar buttons, leaving just the ones the
    // template asks for.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (tpl.bSystemMenu)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tpl.bMinimizeBox)
        flags |= Qt::WindowMinimizeButtonHint;
    w->setWindowFlags(flags);
    w->setWindowTitle(QString::fromUtf8(tpl.caption));
    w->setFont(font);
    // The template size is the client area, and it cannot be resized. At a horizontal scale of
    // 1.75, a width of 200 units gives 350 pixels.
    w->setFixedSize(q.DluToPixels(0, 0, tpl.cx, tpl.cy).size());
    // The window's menu from the keyboard, wherever the focus is (a list or an edit would keep
    // the Menu key for a menu of its own).
    for (const QKeySequence& key :
         {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        auto* menuKey = new QShortcut(key, w);
        menuKey->setContext(Qt::WindowShortcut);
        QObject::connect(menuKey, &QShortcut::activated, this, [this] {
            if (!bDying)
                ShowSystemMenuAtFocus();
        });
    }
    auto* enterFilter = new CEnterToDialog(*this);
    // The window owns the filter, so it is deleted along with the edits it watches.
    enterFilter->setParent(w);

    std::vector<QWidget*> frames;
    for (const SControlDef& def : tpl.controls) {
        const int nId = def.nId;
        QWidget* cw = MakeControl(*this, def, w, enterFilter);
        if (def.kind == EControlKind::GroupBox)
            frames.push_back(cw);
        PlaceControl(*this, def, cw);

        if (nId == -1) {
            unnamed.push_back(cw);
        } else {
            // A repeated ID overwrites the entry: the later control is the one Find returns, while
            // the earlier widget stays in the window.
            SControl& c = controls[nId];
            // This points into the template's control list, which must therefore stay unchanged
            // while the dialog exists.
            c.def = &def;
            c.widget = cw;
        }
        // CStatic addresses the control by its ID, so this step comes after the entry in controls
        // is made. Without an ID the widget is set directly, and only an icon control takes it.
        if (def.icon != 0) {
            if (nId != -1)
                CStatic(&q, nId).SetIcon(def.icon);
            else if (auto* l = dynamic_cast<CIconStatic*>(cw))
                l->icon = IconResource(def.icon);
        }
    }
    // Frames lie beneath everything else.
    for (QWidget* f : frames)
        f->lower();
    // Runs last, when all the widgets are in place. MoveFocus reads the resulting groups.
    GroupPictureButtons(*this);
    bCreated = true;
}

// ---- CDialog ---------------------------------------------------------------------------------

CDialog::CDialog(const SDialogTemplate& tpl, SPlatformHosts hosts, CDialog* pParent)
    : m_hosts(std::move(hosts)), m_p(std::make_unique<CDialogImpl>(*this, tpl)),
      m_pParent(pParent) {
    // Hosts the caller left out are filled with the Qt ones, so the timer, box and file methods
    // can use them without a null test.
    if (!m_hosts.timers)
        m_hosts.timers = MakeQtTimerHost();
    if (!m_hosts.boxes)
        m_hosts.boxes = MakeQtMessageBoxHost();
    if (!m_hosts.files)
        m_hosts.files = MakeQtFileDialogHost();
}

CDialog::~CDialog() {
    // Window timers die with the window.
    m_p->bDying = true;
    // The timer callbacks capture this, so none may remain registered with the host once the
    // dialog is gone.
    for (UINT_PTR id : m_p->timers)
        m_hosts.timers->Kill(id);
    m_p->timers.clear();
    if (m_p->loop)
        m_p->loop->exit();
}

const std::vector<SRoute>& CDialog::GetMessageMap() const {
    // Static because a reference to it is returned. A dialog without its own map thus routes
    // nothing.
    static const std::vector<SRoute> kNone;
    return kNone;
}

// Builds the window without showing it. A second call returns at once and does not repeat the data
// exchange or OnInitDialog.
BOOL CDialog::Create() {
    if (m_p->bCreated)
        return TRUE;
    m_p->Build();
    DoDataExchange();
    // The controls exist and DoDataExchange has run by now, so OnInitDialog can use both. It
    // returns FALSE when it has set the focus itself.
    const BOOL bFocusToPlatform = OnInitDialog();
    if (bFocusToPlatform && m_p->window) {
        // Focus to the first tab stop, as the dialog manager does.
        for (const SControlDef& def : m_p->tpl.controls) {
            if (def.nId == -1 || !IsTabStop(def))
                continue;
            SControl* c = m_p->Find(def.nId);
            if (c && c->widget->isEnabled() && c->widget->focusPolicy() != Qt::NoFocus) {
                c->widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    return TRUE;
}

int CDialog::DoModal() {
    if (!Create())
        return -1;
    // OnInitDialog may already have called EndDialog; the dialog is then never shown and its
    // result is returned directly.
    if (m_p->bEnded)
        return m_p->result;
    QWidget* w = m_p->window;
    // Qt applies a change of modality only to a hidden window, so this has to come before show.
    w->setWindowModality(Qt::ApplicationModal);
    if (QWidget* parent = m_pParent ? m_pParent->Window() : nullptr) {
        // Over the parent, centred, and tied to it for the window manager; not a Qt child, so
        // that each window stays its own object's to delete.
        w->winId();
        if (QWindow* handle = w->windowHandle())
            handle->setTransientParent(parent->window()->windowHandle());
        QRect frame = w->frameGeometry();
        frame.moveCenter(parent->window()->frameGeometry().center());
        w->move(frame.topLeft());
    }
    w->show();
    w->raise();
    w->activateWindow();
    QEventLoop loop;
    // EndDialog reaches the loop through this pointer, which is cleared below because the loop is
    // a local.
    m_p->loop = &loop;
    // Showing the window can already run handlers. If one of them ended the dialog, exit had no
    // running loop to stop, and exec would wait for an end that has already happened.
    if (!m_p->bEnded)
        loop.exec(QEventLoop::DialogExec);
    m_p->loop = nullptr;
    w->hide();
    return m_p->result;
}

void CDialog::ShowWindow(bool bShow) {
    if (!m_p->window)
        return;
    if (bShow) {
        m_p->window->show();
        m_p->window->raise();
    } else {
        m_p->window->hide();
    }
}

// The result is stored before the loop is told to leave, since DoModal reads it from there. The
// window is hidden but not deleted, so the controls can still be read afterwards. Without a modal
// loop this only hides the dialog.
void CDialog::EndDialog(int nResult) {
    m_p->result = nResult;
    m_p->bEnded = true;
    if (m_p->window)
        m_p->window->hide();
    if (m_p->loop)
        m_p->loop->exit(nResult);
}

// Looks for the first route matching message, code and ID, and runs that one alone, so the order
// of the map decides between overlapping entries. The return value says whether a route was found,
// not what the handler did.
bool CDialog::Notify(UINT message, UINT code, int id, LRESULT* pResult) {
    if (m_p->bDying)
        return false;
    for (const SRoute& r : GetMessageMap()) {
        if (r.message != message || r.code != code)
            continue;
        // A route with an empty ID list can never match here; those belong to SendMessage.
        if (std::find(r.ids.begin(), r.ids.end(), id) == r.ids.end())
            continue;
        // WM_COMMAND packs the code into the upper 16 bits and the ID into the lower: code 1 with
        // ID 1001 gives 0x103E9. Other messages carry the ID alone.
        WPARAM wp = message == WM_COMMAND ? (static_cast<WPARAM>(code & 0xFFFF) << 16) |
                                                static_cast<WPARAM>(id & 0xFFFF)
                                          : static_cast<WPARAM>(id);
        const SMsg m{message, code, id, wp, 0, pResult};
        if (m_routeObserver)
            m_routeObserver(r, m);
        // A route without a function still counts as handled, which in Command suppresses OnOK or
        // OnCancel.
        if (r.pfn)
            r.pfn(*this, m);
        // The dialog is used again after the handler returns, so a handler may end the dialog but
        // must not delete it.
        OnRouted();
        return true;
    }
    return false;
}

// Runs the handler before returning. Control notifications go by code and ID, and other messages
// match routes that list no IDs. Unrouted messages give 0.
LRESULT CDialog::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_p->bDying)
        return 0;
    if (message == WM_COMMAND) {
        // Undoes the packing: 0x103E9 becomes ID 1001 and code 1. The ID comes out unsigned, so -1
        // would arrive as 65535.
        m_p->Command(static_cast<int>(wParam & 0xFFFF), static_cast<UINT>((wParam >> 16) & 0xFFFF));
        return 0;
    }
    if (message == WM_NOTIFY && lParam != 0) {
        // lParam must point to a valid NMHDR here. The handler leaves its answer in res through
        // the message's result pointer; it stays 0 if no route matches.
        auto* hdr = reinterpret_cast<NMHDR*>(lParam);
        LRESULT res = 0;
        Notify(WM_NOTIFY, hdr->code, hdr->idFrom, &res);
        return res;
    }
    for (const SRoute& r : GetMessageMap()) {
        if (r.message != message || !r.ids.empty())
            continue;
        const SMsg m{message, 0, 0, wParam, lParam, nullptr};
        if (m_routeObserver)
            m_routeObserver(r, m);
        const LRESULT result = r.pfn ? r.pfn(*this, m) : 0;
        OnRouted();
        return result;
    }
    return 0;
}

// Returns without waiting for the handler; customEvent later passes the message to SendMessage.
void CDialog::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    PostAcrossThreads(m_p.get(), new SPostedMessage(message, wParam, lParam));
}

void CDialog::PostDelivery(std::shared_ptr<SDelivery> delivery) {
    PostAcrossThreads(m_p.get(), new SPostedDelivery(std::move(delivery)));
}

// ID 0 is refused. Setting an ID that is already registered adds no second entry, but the host is
// called again with the new interval.
UINT_PTR CDialog::SetTimer(UINT_PTR nIDEvent, UINT nElapse) {
    if (nIDEvent == 0)
        return 0;
    m_p->timers.insert(nIDEvent);
    m_hosts.timers->Set(nIDEvent, std::max(nElapse, USER_TIMER_MINIMUM),
                        [this](UINT_PTR id) { SendMessage(WM_TIMER, id, 0); });
    return nIDEvent;
}

// The host is told even if the ID is not registered here. The return value says whether it was.
BOOL CDialog::KillTimer(UINT_PTR nIDEvent) {
    const bool bRunning = m_p->timers.erase(nIDEvent) != 0;
    m_hosts.timers->Kill(nIDEvent);
    return bRunning ? TRUE : FALSE;
}

// A timer counts as running until KillTimer; firing does not take it off the list.
bool CDialog::IsTimerRunning(UINT_PTR nIDEvent) const {
    return m_p->timers.count(nIDEvent) != 0;
}

int CDialog::MessageBox(const QString& text, const QString& caption, UINT nType) {
    // Each box and file method calls BeforeModal first, so a derived dialog's preparation is done
    // before the box blocks.
    BeforeModal();
    return m_hosts.boxes->Show(this, text, caption, nType);
}

int CDialog::DetailedMessageBox(const QString& text, const QString& detail, const QString& caption,
                                UINT nType) {
    BeforeModal();
    return m_hosts.boxes->ShowDetailed(this, text, detail, caption, nType);
}

std::optional<QString> CDialog::AskText(const QString& caption, const QString& label,
                                        const QString& text, bool bSecret) {
    BeforeModal();
    return m_hosts.boxes->AskText(this, caption, label, text, bSecret);
}

int CDialog::AfxMessageBox(const QString& text, UINT nType) {
    BeforeModal();
    // The caption is the application's name, as this variant takes none from the caller.
    return m_hosts.boxes->Show(this, text, AfxGetAppName(), nType);
}

std::optional<QString> CDialog::GetOpenFileName(const QString& filter, const QString& defaultExt) {
    BeforeModal();
    return m_hosts.files->GetOpenFileName(this, filter, defaultExt);
}

std::optional<QString> CDialog::GetSaveFileName(const QString& caption, const QString& filter,
                                                const QString& name) {
    BeforeModal();
    return m_hosts.files->GetSaveFileName(this, caption, filter, name);
}

void CDialog::SetIcon(HICON hIcon, BOOL bBigIcon) {
    (bBigIcon ? m_p->bigIcon : m_p->smallIcon) = hIcon;
    // Setting the small icon while a big one is present leaves the window's icon as it was.
    m_p->ApplyWindowIcon();
}

HICON CDialog::GetIcon(BOOL bBigIcon) const {
    return bBigIcon ? m_p->bigIcon : m_p->smallIcon;
}

bool CDialog::HasSystemMenu() const {
    return m_p->tpl.bSystemMenu;
}

void CDialog::AppendSystemMenuSeparator() {
    m_p->sysMenu.emplace_back(0, QString());
}

void CDialog::AppendSystemMenuItem(UINT nCommand, const QString& text) {
    // A null text is replaced, because ShowSystemMenu would otherwise take the item for a
    // separator.
    m_p->sysMenu.emplace_back(nCommand, text.isNull() ? QString(QLatin1String("")) : text);
}

std::vector<std::pair<UINT, QString>> CDialog::SystemMenuItems() const {
    return m_p->sysMenu;
}

void CDialog::AddContextMenuItem(SMenuItem item) {
    // The key binding needs the window, so items with a shortcut should be added after Create.
    // Added earlier, an item still shows in the menu with its key, but the key works only through
    // the menu.
    if (!item.shortcut.isEmpty() && m_p->window) {
        auto* shortcut = new QShortcut(QKeySequence(item.shortcut), m_p->window);
        shortcut->setContext(Qt::WindowShortcut);
        // The position is taken before the item is appended. An index stays right when the vector
        // grows, where a pointer to the item would not; it also means that items must not be
        // removed or reordered.
        const size_t i = m_p->extraMenu.size();
        QObject::connect(shortcut, &QShortcut::activated, m_p->window, [this, i] {
            if (!m_p->bDying)
                m_p->extraMenu[i].run();
        });
    }
    m_p->extraMenu.push_back(std::move(item));
}

// The reference shows later additions too, but iterators and pointers into the list may be
// invalidated by AddContextMenuItem.
const std::vector<CDialog::SMenuItem>& CDialog::ContextMenuItems() const {
    return m_p->extraMenu;
}

bool CDialog::IsIconic() const {
    return m_p->window && m_p->window->isMinimized();
}

const SDialogTemplate& CDialog::Template() const {
    return m_p->tpl;
}

double CDialog::ScaleX() const {
    return m_p->scaleX;
}

double CDialog::ScaleY() const {
    return m_p->scaleY;
}

// Position and size are rounded separately, with halves going away from zero. At a scale of 1.75,
// x = 7 gives 12.25 and so 12, and cx = 50 gives 87.5 and so 88.
QRect CDialog::DluToPixels(int x, int y, int cx, int cy) const {
    const double sx = m_p->scaleX;
    const double sy = m_p->scaleY;
    return QRect(static_cast<int>(std::lround(x * sx)), static_cast<int>(std::lround(y * sy)),
                 static_cast<int>(std::lround(cx * sx)), static_cast<int>(std::lround(cy * sy)));
}

QWidget* CDialog::Window() const {
    return m_p->window;
}

// Null before Create, for an unknown ID and for a control whose template ID is -1.
QWidget* CDialog::ControlWidget(int nId) const {
    SControl* c = m_p->Find(nId);
    return c ? c->widget : nullptr;
}

QString AfxGetAppName() {
    return QCoreApplication::applicationName();
}
