// Buttons drawn so that their state shows at a glance: a checked one gets an accent fill, kept at a
// contrast of at least 3:1 (the contrast asked of state indicators) against the unchecked button
// in whatever palette the desktop gives, and the focused one a ring inside its frame that stands
// out as much from the fill it is drawn on, checked or not. Every focused control of a window
// gets a ring round it too, and a selected row of a list a fill its text reads on at 4.5:1. Only
// painting changes: no metric, so no size or place.
#include "platform/DialogImpl.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFocusFrame>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <cmath>

namespace {

double Linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& c) {
    return 0.2126 * Linear(c.redF()) + 0.7152 * Linear(c.greenF()) + 0.0722 * Linear(c.blueF());
}

// The style paints a button with a gradient around its palette colour: the accent has to stand
// out from all of it, with a little to spare over the 3:1 that must hold.
constexpr double kTargetContrast = 3.5;

double ContrastWithButton(const QColor& accent, const QColor& button) {
    return std::min({ContrastRatio(accent, button), ContrastRatio(accent, button.lighter(130)),
                     ContrastRatio(accent, button.darker(115))});
}

// The palette's highlight, made darker on a light button or lighter on a dark one until it stands
// out enough.
// `c` made darker (or lighter) step by step until `contrast` of it reaches `target`; black (or
// white) when no step does.
template <class FContrast>
QColor MovedUntil(QColor c, bool bDarker, double target, FContrast contrast) {
    for (int i = 0; i < 32 && contrast(c) < target; ++i) {
        float h = 0, s = 0, l = 0, a = 0;
        c.getHslF(&h, &s, &l, &a);
        l = bDarker ? l * 0.9f : l + (1.0f - l) * 0.1f;
        c.setHslF(h, s, l, a);
    }
    if (contrast(c) < target)
        c = bDarker ? QColor(Qt::black) : QColor(Qt::white);
    return c;
}

QColor Accent(const QPalette& pal) {
    const QColor button = pal.color(QPalette::Button);
    const bool bLightButton = Luminance(button) > 0.18; // about where black and white tie
    return MovedUntil(pal.color(QPalette::Highlight), bLightButton, kTargetContrast,
                      [&](const QColor& c) { return ContrastWithButton(c, button); });
}

// Black or white, whichever reads better on the accent.
QColor TextOn(const QColor& fill) {
    return ContrastRatio(fill, Qt::black) >= ContrastRatio(fill, Qt::white) ? QColor(Qt::black)
                                                                            : QColor(Qt::white);
}

// Text, with a little to spare, at the contrast asked of text.
constexpr double kTextContrast = 4.6;

// `fill` moved away from `text` in lightness until the text reads on it.
QColor FillUnder(const QColor& text, const QColor& fill) {
    return MovedUntil(fill, Luminance(text) > 0.18, kTextContrast,
                      [&](const QColor& c) { return ContrastRatio(text, c); });
}

constexpr int kFocusWidth = 2;

void FillRing(QPainter* p, const QRect& r, const QColor& c) {
    p->fillRect(QRect(r.left(), r.top(), r.width(), kFocusWidth), c);
    p->fillRect(QRect(r.left(), r.bottom() - kFocusWidth + 1, r.width(), kFocusWidth), c);
    p->fillRect(QRect(r.left(), r.top(), kFocusWidth, r.height()), c);
    p->fillRect(QRect(r.right() - kFocusWidth + 1, r.top(), kFocusWidth, r.height()), c);
}

class CCheckedAccentStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* w,
                  QStyleHintReturn* ret) const override {
        // The ring round a focused control is the focus frame's only part that takes pixels.
        if (hint == SH_FocusFrame_Mask && opt) {
            if (auto* mask = qstyleoption_cast<QStyleHintReturnMask*>(ret)) {
                mask->region =
                    QRegion(opt->rect) - QRegion(opt->rect.adjusted(kFocusWidth, kFocusWidth,
                                                                    -kFocusWidth, -kFocusWidth));
                return 1;
            }
        }
        return QProxyStyle::styleHint(hint, opt, w, ret);
    }

    void drawControl(ControlElement element, const QStyleOption* opt, QPainter* p,
                     const QWidget* w) const override {
        if (element == CE_FocusFrame) {
            // Round the control, on the window's background: black or white, whichever stands
            // out more from it, whatever the control's own fill.
            FillRing(p, opt->rect, TextOn(opt->palette.color(QPalette::Window)));
            return;
        }
        if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(opt);
            element == CE_ItemViewItem && item && (item->state & State_Selected)) {
            QStyleOptionViewItem readable(*item);
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                readable.palette.setColor(
                    group, QPalette::Highlight,
                    FillUnder(readable.palette.color(group, QPalette::HighlightedText),
                              readable.palette.color(group, QPalette::Highlight)));
            QProxyStyle::drawControl(element, &readable, p, w);
            return;
        }
        const auto* b = qstyleoption_cast<const QStyleOptionButton*>(opt);
        if (element == CE_PushButton && b) {
            QProxyStyle::drawControl(element, opt, p, w);
            if (b->state & State_HasFocus)
                DrawFocusRing(*b, p, w);
            return;
        }
        if (!b || !(b->state & State_On)) {
            QProxyStyle::drawControl(element, opt, p, w);
            return;
        }
        const QColor accent = Accent(b->palette);
        if (element == CE_PushButtonBevel) {
            QStyleOptionButton plain(*b);
            plain.state &= ~(State_On | State_Sunken);
            QProxyStyle::drawControl(element, &plain, p, w);
            // Inside the frame, so the focus and default rings stay the style's own.
            const int inset = pixelMetric(PM_DefaultFrameWidth, b, w) + 1;
            p->save();
            p->setRenderHint(QPainter::Antialiasing, true);
            p->setPen(Qt::NoPen);
            p->setBrush(accent);
            p->drawRoundedRect(QRectF(b->rect.adjusted(inset, inset, -inset, -inset)), 2, 2);
            p->restore();
            return;
        }
        if (element == CE_PushButtonLabel) {
            QStyleOptionButton onAccent(*b);
            onAccent.palette.setColor(QPalette::ButtonText, TextOn(accent));
            QProxyStyle::drawControl(element, &onAccent, p, w);
            return;
        }
        QProxyStyle::drawControl(element, opt, p, w);
    }

private:
    // The style's own focus mark is a thin line in the highlight colour, which the accent is made
    // from: on a checked button it all but vanishes. This ring, 2 px inside the frame, is black or
    // white, whichever stands out more from what it covers (at least 4.5:1 for any colour).
    void DrawFocusRing(const QStyleOptionButton& b, QPainter* p, const QWidget* w) const {
        const QColor under =
            (b.state & State_On) ? Accent(b.palette) : b.palette.color(QPalette::Button);
        const QColor ring = TextOn(under);
        const int inset = pixelMetric(PM_DefaultFrameWidth, &b, w) + 1;
        const QRect r = b.rect.adjusted(inset, inset, -inset, -inset);
        if (r.width() < 6 || r.height() < 6)
            return;
        p->save();
        FillRing(p, r, ring);
        p->restore();
    }
};

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QStyle* CheckedAccentStyle() {
    static QPointer<QStyle> style;
    if (!style) {
        // On the application's own style, so that everything else looks as it did.
        style = new CCheckedAccentStyle(QStyleFactory::create(QApplication::style()->name()));
        style->setParent(qApp); // lives as long as the application and its widgets
    }
    return style;
}

QColor ReadableOn(const std::vector<QColor>& under, const QColor& preferred) {
    const auto worst = [&](const QColor& text) {
        double w = 21;
        for (const QColor& c : under)
            w = std::min(w, ContrastRatio(text, c));
        return w;
    };
    if (worst(preferred) >= kTextContrast)
        return preferred;
    return worst(Qt::black) >= worst(Qt::white) ? QColor(Qt::black) : QColor(Qt::white);
}

namespace {
const char* const kPlainFocusMark = "plainFocus";

// One focus frame per window, moved to whichever of its controls has the focus.
void FollowFocus(QWidget* now) {
    if (!now || !now->window()->property(kPlainFocusMark).toBool())
        return;
    QWidget* window = now->window();
    auto* frame = window->findChild<QFocusFrame*>(QString::fromLatin1(kPlainFocusMark));
    if (!frame) {
        frame = new QFocusFrame(window);
        frame->setObjectName(QString::fromLatin1(kPlainFocusMark));
        frame->setStyle(CheckedAccentStyle());
    }
    frame->setWidget(now == window ? nullptr : now);
}
} // namespace

void ShowFocusPlainly(QWidget* window) {
    static bool bFollowing = false;
    if (!bFollowing) {
        bFollowing = true;
        QObject::connect(qApp, &QApplication::focusChanged, qApp,
                         [](QWidget*, QWidget* now) { FollowFocus(now); });
    }
    window->setProperty(kPlainFocusMark, true);
    for (QAbstractItemView* view : window->findChildren<QAbstractItemView*>())
        view->setStyle(CheckedAccentStyle()); // a selected row that reads
}
