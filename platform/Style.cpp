// Buttons drawn so that their state shows at a glance: a checked one gets an accent fill, kept at a
// contrast of at least 3:1 (the contrast asked of state indicators) against the unchecked button
// in whatever palette the desktop gives, and the focused one a ring inside its frame that stands
// out as much from the fill it is drawn on, checked or not. Only painting changes: no metric, so
// no size or place.
#include "platform/DialogImpl.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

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
QColor Accent(const QPalette& pal) {
    const QColor button = pal.color(QPalette::Button);
    QColor accent = pal.color(QPalette::Highlight);
    const bool bLightButton = Luminance(button) > 0.18; // about where black and white tie
    for (int i = 0; i < 32 && ContrastWithButton(accent, button) < kTargetContrast; ++i) {
        float h = 0, s = 0, l = 0, a = 0;
        accent.getHslF(&h, &s, &l, &a);
        l = bLightButton ? l * 0.9f : l + (1.0f - l) * 0.1f;
        accent.setHslF(h, s, l, a);
    }
    if (ContrastWithButton(accent, button) < kTargetContrast)
        accent = bLightButton ? QColor(Qt::black) : QColor(Qt::white);
    return accent;
}

// Black or white, whichever reads better on the accent.
QColor TextOn(const QColor& fill) {
    return ContrastRatio(fill, Qt::black) >= ContrastRatio(fill, Qt::white) ? QColor(Qt::black)
                                                                            : QColor(Qt::white);
}

class CCheckedAccentStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* opt, QPainter* p,
                     const QWidget* w) const override {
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
        constexpr int kWidth = 2;
        p->save();
        p->fillRect(QRect(r.left(), r.top(), r.width(), kWidth), ring);
        p->fillRect(QRect(r.left(), r.bottom() - kWidth + 1, r.width(), kWidth), ring);
        p->fillRect(QRect(r.left(), r.top(), kWidth, r.height()), ring);
        p->fillRect(QRect(r.right() - kWidth + 1, r.top(), kWidth, r.height()), ring);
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
