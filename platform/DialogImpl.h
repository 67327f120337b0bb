// Inside of the dialog stand-in: the widgets of one dialog and what they route. Private to
// platform/ (Qt Widgets).
#pragma once

#include "platform/Dialog.h"

#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QStaticText>
#include <QTimer>

#include <functional>

#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

class QEventLoop;
class QWidget;

struct SControl {
    const SControlDef* def = nullptr;
    QWidget* widget = nullptr;
    HICON icon = 0;
    // A static icon's accessible name for each icon it may show (a lamp says its state).
    std::vector<std::pair<HICON, QString>> iconNames;
};

class CDialogImpl : public QObject {
public:
    CDialogImpl(CDialog& owner, const SDialogTemplate& tpl);
    ~CDialogImpl() override;

    void Build();
    SControl* Find(int nId);
    // A control's command (BN_CLICKED, CBN_*): the routing table first, then the defaults of a
    // dialog (IDOK and IDCANCEL end it).
    void Command(int nId, UINT code);
    // Enter and Esc as a dialog handles them.
    void EnterKey();
    void EscapeKey();
    void ShowSystemMenu(const QPoint& globalPos);
    // The same menu for the Menu key and Shift+F10, wherever the focus is, beside the focus.
    void ShowSystemMenuAtFocus();
    // Tab and Shift+Tab, and Qt's move away from a control that is disabled or hidden: to the
    // next tab stop in template order that is enabled and inside the client area; a group of
    // picture buttons is one stop (its checked button, else its first). False when there is none.
    bool MoveFocus(bool bNext);
    void RadioClicked(int nId);
    void ApplyWindowIcon();

    CDialog& q;
    const SDialogTemplate& tpl;
    QFont font;
    double scaleX = 1.0;
    double scaleY = 1.0;
    QWidget* window = nullptr; // owned; deleted with the impl
    std::unordered_map<int, SControl> controls;
    std::vector<QWidget*> unnamed; // controls without an ID, in template order
    // The picture buttons of each group box holding two or more, in template order.
    std::vector<std::vector<QWidget*>> pictureGroups;
    HICON bigIcon = 0;
    HICON smallIcon = 0;
    std::vector<std::pair<UINT, QString>> sysMenu;
    std::vector<CDialog::SMenuItem> extraMenu;
    QEventLoop* loop = nullptr;
    int result = 0;
    bool bEnded = false;
    bool bCreated = false;
    bool bDying = false;
    std::set<UINT_PTR> timers;
    int nQuietSlider = 0; // > 0 while a programmatic SetPos sends its own custom-draw

protected:
    void customEvent(QEvent* e) override;
};

// ---- Widgets that behave as the dialog framework's controls ------------------------------------

using FNotify = std::function<void(UINT code)>;

// A trackbar: custom-draw on every paint and position change, released-capture when the mouse
// lets go after a press on it, Windows' keys and line and page sizes (a line size of 0 is kept).
class CTrackbar : public QSlider {
public:
    explicit CTrackbar(QWidget* parent);
    FNotify notify;
    int nLineSize = 1;
    int nPageSize = 20;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    bool m_bCaptured = false;
};

// A drop-down list: tells when its list opens.
class CDropList : public QComboBox {
public:
    using QComboBox::QComboBox;
    FNotify notify;
    void showPopup() override;
};

// A static control showing an icon; it tells when it is clicked.
class CIconStatic : public QLabel {
public:
    using QLabel::QLabel;
    FNotify notify;
    QIcon icon;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// A progress bar whose label is laid out once per text (QStaticText) and whose picture follows its
// value and label at most every kPaintMs: a transfer changes both on every block, and painting
// them each time cost more than the rest of a block's window work. Value() and text() are always
// exact; QProgressBar's own value (what is drawn, and what assistive technology reads) catches up
// at the next turn. Updates are never left off between turns, so whatever paints the bar in the
// meantime draws it whole, as it last was.
class CLabelledProgress : public QProgressBar {
public:
    explicit CLabelledProgress(QWidget* parent);
    void SetValue(int nValue);
    int Value() const { return m_nValue; }
    void SetLabel(const QString& text);
    QString text() const override { return m_text; }
    // The picture to the value and label now (a new range, which changes the whole bar).
    void ShowNow();
    static constexpr int kPaintMs = 40;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void Changed();

    int m_nValue = 0;
    QString m_text;
    QStaticText m_label; // as drawn
    QTimer m_throttle;
    bool m_bPending = false;
    // The label's colours over the filled and the empty part, for the bar as last drawn.
    struct SInk {
        qint64 nPalette = -1;
        QSize size;
        bool bEnabled = true;
        QColor done, rest;
    };
    SInk m_ink;
};

// An automatic radio button: a click turns it on and the others of its group off, before the
// click is reported; code may set and clear any of them freely.
class CAutoRadio : public QRadioButton {
public:
    using QRadioButton::QRadioButton;
    std::function<void()> onClick;

protected:
    void nextCheckState() override;
};

// A one-line label whose text is wider than its rectangle gets a narrower cut of the dialog font,
// so that it shows whole where the template's font would have fitted.
void FitStaticText(QLabel* label);

// Arrow keys on a picture button move the focus round the picture buttons of its group box.
void GroupPictureButtons(CDialogImpl& impl);

// `window` is a dialog for assistive technology, and what is created on it from now on is seen as
// its controls: buttons answer actions with a click, lists are named by their labels, whatever
// lies outside the client area is not showing (platform/Accessible.cpp).
void MarkForAccessibility(QWidget* window);

// The style of push buttons, push-like and picture buttons: a checked one is filled with an accent
// colour that stands out from an unchecked one, and the focused one has a ring that stands out from
// both (platform/Style.cpp).
class QStyle;
QStyle* CheckedAccentStyle();
// WCAG contrast ratio of two colours, 1 to 21.
double ContrastRatio(const QColor& a, const QColor& b);
// `preferred` when text in it reads at 4.5:1 on every colour of `under`, else black or white,
// whichever reads better.
QColor ReadableOn(const std::vector<QColor>& under, const QColor& preferred);
// The focused control of `window` gets a plain ring round it, whatever its kind, and its lists
// selected rows that read (platform/Style.cpp).
void ShowFocusPlainly(QWidget* window);

// The icon of resource `hIcon` (cached); a null icon when it does not exist.
QIcon IconResource(HICON hIcon);

// Windows' edit-control text uses "\r\n" line ends; a QPlainTextEdit holds "\n".
int EditPosToDoc(const class QTextDocument* doc, int nPos);
