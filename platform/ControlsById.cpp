// The window API over the controls: operations by ID (CWndRef, CButton, CComboBox, CEdit, ...)
// on the widgets that stand in for the dialog framework's controls (ControlWidgets.cpp).
#include "platform/Dialog.h"

#include "platform/DialogImpl.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <utility>

// QAbstractButton::click() does nothing on a disabled button, and otherwise its signals run before
// this returns. A control that is not a button, or an ID with no widget, is ignored.
void CWndRef::Click() const {
    if (auto* b = qobject_cast<QAbstractButton*>(Widget()))
        b->click();
}

// ---- Helpers --------------------------------------------------------------------------------

namespace {

// A null dialog, a dialog without its implementation object and an unknown ID all end as null
// here, so the callers need a single test.
SControl* Ctl(CDialog* pDlg, int nId) {
    return pDlg && pDlg->Impl() ? pDlg->Impl()->Find(nId) : nullptr;
}

// The dynamic_cast makes a control of another type count as absent: a combo box call on a slider's
// ID takes the same neutral path as one on a missing ID.
template <class W> W* As(CDialog* pDlg, int nId) {
    SControl* c = Ctl(pDlg, nId);
    return c ? dynamic_cast<W*>(c->widget) : nullptr;
}

// The document keeps a line break as one character, the callers' text as "\r\n". "a\r\nb" goes in
// as "a\nb"; a lone "\n" stays a break.
QString ToDoc(const QString& text) {
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return t;
}

QString FromDoc(const QString& text) {
    QString t = text;
    t.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return t;
}

bool IsCheckKind(EControlKind k) {
    return k == EControlKind::PushLikeCheck || k == EControlKind::IconCheck ||
           k == EControlKind::AutoCheck || k == EControlKind::AutoRadio;
}

// Scrolling the caret into view first measures every line between the old top line and the new
// one, and after a long insertion at the end those lines scroll away unseen. The jump to a few
// lines above the last page is made with the viewport's updates off, which sets the top line
// without measuring (the insertion has the whole viewport repainted anyway); the caret is then
// still below the view, so scrolling it in ends on the same line as from further up.
void ScrollNearCaret(QPlainTextEdit* e, const QTextCursor& caret) {
    constexpr int kLinesAbove = 3;
    QScrollBar* v = e->verticalScrollBar();
    const int nWas = v->value();
    // The scroll bar counts lines here. With the top line at 100 and a maximum of 500 the jump
    // goes to 497; from 499 there is none, as it would go backwards.
    const int nNear = v->maximum() - kLinesAbove;
    if (!caret.atEnd() || nNear <= nWas || !e->viewport()->updatesEnabled())
        return;
    // The jump turns the viewport's updates back on itself, so the test above must refuse a
    // viewport whose updates a caller has already turned off.
    const auto jump = [e, v](int nTop) {
        e->viewport()->setUpdatesEnabled(false);
        v->setValue(nTop);
        e->viewport()->setUpdatesEnabled(true);
    };
    jump(nNear);
    // If the caret already shows from the near position, the later scroll would have nothing to do
    // and the view would rest on a different line, so the old top line is put back.
    if (e->cursorRect(caret).top() < e->viewport()->height())
        jump(nWas);
}

} // namespace

// Turns a position counted in text with "\r\n" breaks into a document position, where a break
// counts once. For "ab\r\ncd", position 4 (the "c") leaves 4 - 2 - 2 = 0 in the second block,
// which starts at 3, so the result is 3. Position 3, between "\r" and "\n", gives 2, the end of
// "ab". Negative positions and those past the text give the end.
int EditPosToDoc(const QTextDocument* doc, int nPos) {
    // characterCount() includes the last block's separator, so the last caret position is one
    // less: 0 in an empty document.
    const int nEnd = doc->characterCount() - 1;
    if (nPos < 0)
        return nEnd;
    int nLeft = nPos;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        // A block's length includes its separator, which is no part of the line's text.
        const int nLen = b.length() - 1;
        if (nLeft <= nLen)
            return b.position() + nLeft;
        nLeft -= nLen;
        if (!b.next().isValid())
            break;
        if (nLeft <= 1) // at or inside the "\r\n"
            return b.position() + nLen;
        nLeft -= 2;
    }
    return nEnd;
}

// ---- CWndRef -------------------------------------------------------------------------------

QWidget* CWndRef::Widget() const {
    SControl* c = Ctl(m_pDlg, m_nId);
    return c ? c->widget : nullptr;
}

void CWndRef::EnableWindow(BOOL bEnable) const {
    if (QWidget* w = Widget())
        w->setEnabled(bEnable != FALSE);
}

BOOL CWndRef::IsWindowEnabled() const {
    // WA_Disabled is the effective state, so a control whose parent is disabled reads as disabled
    // too. A missing control gives FALSE.
    QWidget* w = Widget();
    return w && !w->testAttribute(Qt::WA_Disabled) ? TRUE : FALSE;
}

void CWndRef::SetWindowText(const QString& text) const {
    QWidget* w = Widget();
    if (!w)
        return;
    if (auto* b = dynamic_cast<QAbstractButton*>(w))
        b->setText(text);
    else if (auto* e = dynamic_cast<QPlainTextEdit*>(w))
        e->setPlainText(ToDoc(text));
    else if (auto* l = dynamic_cast<QLineEdit*>(w))
        l->setText(text);
    else if (auto* g = dynamic_cast<QGroupBox*>(w))
        g->setTitle(text);
    else if (auto* s = dynamic_cast<QLabel*>(w)) {
        s->setText(text);
        // Fitting starts again from the parent's font, so a short text after a long one loses the
        // narrowing. An icon's label shows a picture and is not fitted.
        if (!dynamic_cast<CIconStatic*>(s))
            FitStaticText(s);
    }
    // A drop-down list has no text of its own to set; sliders and progress bars have none.
}

QString CWndRef::GetWindowText() const {
    QWidget* w = Widget();
    if (!w)
        return {};
    if (auto* b = dynamic_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* e = dynamic_cast<QPlainTextEdit*>(w))
        return FromDoc(e->document()->toPlainText());
    if (auto* l = dynamic_cast<QLineEdit*>(w))
        return l->text();
    if (auto* g = dynamic_cast<QGroupBox*>(w))
        return g->title();
    // With nothing selected the result is empty.
    if (auto* c = dynamic_cast<QComboBox*>(w))
        return c->currentIndex() >= 0 ? c->currentText() : QString();
    if (auto* s = dynamic_cast<QLabel*>(w))
        return s->text();
    return {};
}

// ---- CButton, CStatic -------------------------------------------------------------------------

int CButton::GetCheck() const {
    SControl* c = Ctl(m_pDlg, m_nId);
    if (!c || !IsCheckKind(c->def->kind))
        return BST_UNCHECKED;
    // The cast is unchecked: it relies on each kind accepted by IsCheckKind having a
    // QAbstractButton as its widget.
    return static_cast<QAbstractButton*>(c->widget)->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int nCheck) const {
    SControl* c = Ctl(m_pDlg, m_nId);
    if (!c || !IsCheckKind(c->def->kind))
        return;
    // Any value other than BST_CHECKED clears the mark. setChecked emits toggled but not clicked,
    // unlike Click().
    static_cast<QAbstractButton*>(c->widget)->setChecked(nCheck == BST_CHECKED);
}

void CButton::SetIcon(HICON hIcon) const {
    SControl* c = Ctl(m_pDlg, m_nId);
    auto* b = c ? dynamic_cast<QAbstractButton*>(c->widget) : nullptr;
    if (!b)
        return;
    // The handle is kept beside the widget because GetIcon must return it, and the button holds
    // only the QIcon made from it.
    c->icon = hIcon;
    b->setIcon(IconResource(hIcon));
    const QSize s = b->size();
    // The picture leaves a margin inside the button: 40 x 30 gives an icon area of 30 x 22, and
    // neither side falls below 8. The size is read now, so a later resize does not change the
    // area.
    const int nSide = std::max(8, std::min(s.width(), s.height()) - 8);
    b->setIconSize(QSize(std::max(8, s.width() - 10), nSide));
}

HICON CButton::GetIcon() const {
    SControl* c = Ctl(m_pDlg, m_nId);
    return c ? c->icon : 0;
}

void CStatic::SetIcon(HICON hIcon) const {
    SControl* c = Ctl(m_pDlg, m_nId);
    auto* l = c ? dynamic_cast<CIconStatic*>(c->widget) : nullptr;
    if (!l)
        return;
    c->icon = hIcon;
    l->icon = IconResource(hIcon);
    // The icon is a plain member that paintEvent reads, so Qt does not know it changed and must be
    // asked to repaint.
    l->update();
    // The spoken name follows the picture. A handle that is not in the list leaves the name as it
    // is; of two entries for one handle the last wins.
    for (const auto& [icon, name] : c->iconNames)
        if (icon == hIcon)
            l->setAccessibleName(name);
}

void CStatic::SetIconAccessibleNames(std::vector<std::pair<HICON, QString>> names) const {
    if (SControl* c = Ctl(m_pDlg, m_nId)) {
        c->iconNames = std::move(names);
        // Setting the present icon again applies its new name at once, not only at the next change
        // of icon.
        SetIcon(c->icon);
    }
}

HICON CStatic::GetIcon() const {
    SControl* c = Ctl(m_pDlg, m_nId);
    return c ? c->icon : 0;
}

// ---- CComboBox --------------------------------------------------------------------------------

int CComboBox::GetCount() const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    return c ? c->count() : 0;
}

int CComboBox::GetCurSel() const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    return c ? c->currentIndex() : -1;
}

int CComboBox::SetCurSel(int nIndex) const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    if (!c)
        return -1;
    // An index out of range, -1 included, clears the selection and returns -1.
    if (nIndex < 0 || nIndex >= c->count()) {
        c->setCurrentIndex(-1);
        return -1;
    }
    c->setCurrentIndex(nIndex);
    return nIndex;
}

void CComboBox::ResetContent() const {
    if (auto* c = As<QComboBox>(m_pDlg, m_nId))
        c->clear();
}

int CComboBox::DeleteString(int nIndex) const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    if (!c || nIndex < 0 || nIndex >= c->count())
        return -1;
    // Must be read before the removal, which changes the current index. With entry 2 selected,
    // deleting entry 0 leaves the same entry selected as 1; deleting entry 2 leaves none.
    const bool bSelected = c->currentIndex() == nIndex;
    c->removeItem(nIndex);
    // Deleting the selected entry leaves no selection (Qt would pick a neighbour).
    if (bSelected)
        c->setCurrentIndex(-1);
    return c->count();
}

int CComboBox::InsertString(int nIndex, const QString& text) const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    if (!c || nIndex > c->count())
        return -1;
    // A negative index appends, as does one equal to the count; a larger one was refused above.
    // The result is the index the entry really got.
    if (nIndex < 0)
        nIndex = c->count();
    // QComboBox keeps its current entry across inserts; an empty list gets no selection.
    const int nSel = c->currentIndex();
    c->insertItem(nIndex, text);
    if (nSel < 0 && c->currentIndex() >= 0)
        c->setCurrentIndex(-1);
    return nIndex;
}

QString CComboBox::GetLBText(int nIndex) const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    return c && nIndex >= 0 && nIndex < c->count() ? c->itemText(nIndex) : QString();
}

// Looks for a whole entry, ignoring case, beginning after nStartAfter and going round. With 4
// entries and a start of 2 the order is 3, 0, 1, 2, so the start entry comes last. A start out of
// range means from the top.
int CComboBox::FindStringExact(int nStartAfter, const QString& text) const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    const int n = c ? c->count() : 0;
    if (nStartAfter < -1 || nStartAfter >= n)
        nStartAfter = -1;
    // For a missing control or an empty list n is 0 and the loop does not run, so neither the null
    // pointer nor the division by n is reached.
    for (int k = 1; k <= n; ++k) {
        const int i = (nStartAfter + k) % n;
        if (c->itemText(i).compare(text, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

void CComboBox::SetItemToolTip(int nIndex, const QString& tip) const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    // The tip is stored as data of the entry itself, so it moves with the entry when others are
    // inserted or deleted before it.
    if (c && nIndex >= 0 && nIndex < c->count())
        c->setItemData(nIndex, tip, Qt::ToolTipRole);
}

QString CComboBox::GetItemToolTip(int nIndex) const {
    auto* c = As<QComboBox>(m_pDlg, m_nId);
    if (!c || nIndex < 0 || nIndex >= c->count())
        return {};
    return c->itemData(nIndex, Qt::ToolTipRole).toString();
}

// ---- CSliderCtrl ------------------------------------------------------------------------------

int CSliderCtrl::GetPos() const {
    auto* s = As<CTrackbar>(m_pDlg, m_nId);
    return s ? s->value() : 0;
}

void CSliderCtrl::SetPos(int nPos) const {
    auto* s = As<CTrackbar>(m_pDlg, m_nId);
    if (!s)
        return;
    CDialogImpl* impl = m_pDlg->Impl();
    // A counter rather than a flag, so nested calls stay balanced. It covers setValue alone and is
    // lowered again before the notification below.
    ++impl->nQuietSlider;
    s->setValue(nPos);
    --impl->nQuietSlider;
    s->update();
    // The repaint's custom-draw, at once: the value boxes follow every SetPos.
    if (!impl->bDying)
        m_pDlg->Notify(WM_NOTIFY, NM_CUSTOMDRAW, m_nId);
}

void CSliderCtrl::SetRange(int nMin, int nMax, BOOL bRedraw) const {
    auto* s = As<CTrackbar>(m_pDlg, m_nId);
    if (!s)
        return;
    // Qt pulls the present value into the new range, so this call can move the slider.
    s->setRange(nMin, nMax);
    if (bRedraw)
        s->update();
}

int CSliderCtrl::GetRangeMin() const {
    auto* s = As<CTrackbar>(m_pDlg, m_nId);
    return s ? s->minimum() : 0;
}

int CSliderCtrl::GetRangeMax() const {
    auto* s = As<CTrackbar>(m_pDlg, m_nId);
    return s ? s->maximum() : 0;
}

void CSliderCtrl::SetLineSize(int nSize) const {
    if (auto* s = As<CTrackbar>(m_pDlg, m_nId)) {
        // The size is kept twice and both must agree: CTrackbar's key handling uses nLineSize,
        // Qt's own stepping uses the single step.
        s->nLineSize = nSize;
        s->setSingleStep(nSize);
    }
}

void CSliderCtrl::SetPageSize(int nSize) const {
    if (auto* s = As<CTrackbar>(m_pDlg, m_nId)) {
        // As with the line size, Page Up and Page Down read the member, while Qt's own paging
        // reads the page step.
        s->nPageSize = nSize;
        s->setPageStep(nSize);
    }
}

int CSliderCtrl::GetLineSize() const {
    auto* s = As<CTrackbar>(m_pDlg, m_nId);
    return s ? s->nLineSize : 0;
}

int CSliderCtrl::GetPageSize() const {
    auto* s = As<CTrackbar>(m_pDlg, m_nId);
    return s ? s->nPageSize : 0;
}

// ---- CEdit ----------------------------------------------------------------------------------

void CEdit::ReplaceSel(const QString& text) const {
    QWidget* w = Widget();
    if (auto* e = dynamic_cast<QPlainTextEdit*>(w)) {
        // textCursor() returns a copy; the editor's own caret and selection change only when it is
        // handed back by setTextCursor.
        QTextCursor c = e->textCursor();
        c.insertText(ToDoc(text));
        // Must come before setTextCursor, which scrolls the caret into view and would otherwise
        // measure all the lines in between.
        ScrollNearCaret(e, c);
        e->setTextCursor(c);
    } else if (auto* l = dynamic_cast<QLineEdit*>(w)) {
        // Also into a read-only box, as the replace-selection message does.
        const QString t = l->text();
        // Read before setText, which drops the selection and moves the cursor. In "abcdef" with
        // "cd" selected, start 2 and length 2, inserting "X" gives "abXef" with the cursor at 3.
        const int nStart = l->hasSelectedText() ? l->selectionStart() : l->cursorPosition();
        const int nLen = l->hasSelectedText() ? l->selectedText().size() : 0;
        l->setText(t.left(nStart) + text + t.mid(nStart + nLen));
        l->setCursorPosition(nStart + static_cast<int>(text.size()));
    }
}

// A start of -1 only removes the selection, and nEnd is then ignored. A negative end means the end
// of the text, so (0, -1) selects everything.
void CEdit::SetSel(int nStart, int nEnd) const {
    QWidget* w = Widget();
    if (auto* e = dynamic_cast<QPlainTextEdit*>(w)) {
        QTextCursor c = e->textCursor();
        if (nStart == -1) {
            c.clearSelection();
        } else {
            c.setPosition(EditPosToDoc(e->document(), nStart));
            // KeepAnchor leaves the anchor at nStart and puts the caret at nEnd, so an end before
            // the start selects backwards.
            c.setPosition(EditPosToDoc(e->document(), nEnd), QTextCursor::KeepAnchor);
        }
        e->setTextCursor(c); // scrolls the caret into view
    } else if (auto* l = dynamic_cast<QLineEdit*>(w)) {
        const int nLen = static_cast<int>(l->text().size());
        if (nStart == -1) {
            l->deselect();
            return;
        }
        const int a = std::clamp(nStart, 0, nLen);
        const int b = nEnd < 0 ? nLen : std::clamp(nEnd, 0, nLen);
        // The length may be negative: (5, 2) gives -3, which selects from 2 to 5.
        l->setSelection(a, b - a);
    }
}

// Deletes the selection only, and unlike ReplaceSel leaves a read-only box untouched.
void CEdit::Clear() const {
    QWidget* w = Widget();
    if (auto* e = dynamic_cast<QPlainTextEdit*>(w)) {
        if (e->isReadOnly())
            return;
        QTextCursor c = e->textCursor();
        // Emptying the whole pane: dropping the document's blocks at once is a few times faster
        // than deleting them as a selection.
        if (c.selectionStart() == 0 && c.selectionEnd() == e->document()->characterCount() - 1) {
            // This also drops the undo history, which removeSelectedText would keep.
            e->clear();
            return;
        }
        c.removeSelectedText();
        e->setTextCursor(c);
    } else if (auto* l = dynamic_cast<QLineEdit*>(w)) {
        // Without a selection del() would delete the character after the cursor, hence the test.
        if (!l->isReadOnly() && l->hasSelectedText())
            l->del();
    }
}

// ---- CProgressCtrl -----------------------------------------------------------------------------

// An empty range (lower = upper) turns a QProgressBar into an animated busy indicator; the
// progress control stays an empty bar. The bar then gets one step more, and the range as set is
// kept beside it.
const char* const kRangeLower = "progressLower";
const char* const kRangeUpper = "progressUpper";

void CProgressCtrl::SetRange32(int nLower, int nUpper) const {
    if (auto* p = As<QProgressBar>(m_pDlg, m_nId)) {
        p->setProperty(kRangeLower, nLower);
        p->setProperty(kRangeUpper, nUpper);
        // SetRange32(0, 0) gives the bar 0 to 1 with the value held at 0, so it stays empty, while
        // GetRange still answers 0 and 0.
        p->setRange(nLower, nUpper == nLower ? nLower + 1 : nUpper);
        // std::clamp needs its lower bound first, so the bounds are sorted in case they were given
        // in reverse.
        const auto clamped = [&](int n) {
            return std::clamp(n, std::min(nLower, nUpper), std::max(nLower, nUpper));
        };
        if (auto* labelled = dynamic_cast<CLabelledProgress*>(p)) {
            labelled->SetValue(clamped(labelled->Value()));
            // Does not wait for the paint timer. setRange may have reset the bar's own value, and
            // SetValue does nothing when the number is unchanged; ShowNow compares with the bar
            // and puts it right.
            labelled->ShowNow();
        } else {
            p->setValue(clamped(p->value()));
        }
    }
}

void CProgressCtrl::GetRange(int& nLower, int& nUpper) const {
    auto* p = As<QProgressBar>(m_pDlg, m_nId);
    // Until SetRange32 has been called the bar's own limits are the answer; without a bar both are
    // 0.
    const bool bSet = p && p->property(kRangeLower).isValid();
    nLower = bSet ? p->property(kRangeLower).toInt() : p ? p->minimum() : 0;
    nUpper = bSet ? p->property(kRangeUpper).toInt() : p ? p->maximum() : 0;
}

int CProgressCtrl::SetPos(int nPos) const {
    auto* p = As<QProgressBar>(m_pDlg, m_nId);
    if (!p)
        return 0;
    int nLower = 0, nUpper = 0;
    // Clamps to the range as set, not to the bar's widened one: after SetRange32(0, 0) a position
    // of 1 becomes 0 and the bar stays empty.
    GetRange(nLower, nUpper);
    // QProgressBar ignores a value out of range; the progress control clamps it.
    const int nNew = std::clamp(nPos, nLower, std::max(nLower, nUpper));
    if (auto* labelled = dynamic_cast<CLabelledProgress*>(p)) {
        // The labelled bar's own value is used, since the value QProgressBar holds can lag behind
        // it while the paint timer runs.
        const int nOld = labelled->Value();
        labelled->SetValue(nNew);
        return nOld;
    }
    const int nOld = p->value();
    p->setValue(nNew);
    return nOld;
}

int CProgressCtrl::GetPos() const {
    auto* p = As<QProgressBar>(m_pDlg, m_nId);
    if (auto* labelled = dynamic_cast<CLabelledProgress*>(p))
        return labelled->Value();
    return p ? p->value() : 0;
}

void CProgressCtrl::SetText(const QString& text) const {
    // Only a labelled bar takes a text; on a plain progress bar the call has no effect.
    if (auto* p = As<CLabelledProgress>(m_pDlg, m_nId))
        p->SetLabel(text);
}

QString CProgressCtrl::GetText() const {
    auto* p = As<CLabelledProgress>(m_pDlg, m_nId);
    return p ? p->text() : QString();
}
