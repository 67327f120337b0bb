// The widgets that stand in for the dialog framework's controls: how each one notifies, takes
// keys and paints, as that framework's control would.
#include "platform/DialogImpl.h"

#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QStylePainter>

#include <algorithm>
#include <utility>

CTrackbar::CTrackbar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setTickPosition(QSlider::NoTicks);
    setRange(0, 100);
    setValue(0);
    setSingleStep(nLineSize);
    setPageStep(nPageSize);
}

void CTrackbar::paintEvent(QPaintEvent* e) {
    QSlider::paintEvent(e);
    if (notify)
        notify(NM_CUSTOMDRAW);
}

void CTrackbar::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        m_bCaptured = true;
    QSlider::mousePressEvent(e);
}

void CTrackbar::mouseReleaseEvent(QMouseEvent* e) {
    QSlider::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && m_bCaptured) {
        m_bCaptured = false;
        if (notify)
            notify(NM_RELEASEDCAPTURE);
    }
}

void CTrackbar::keyPressEvent(QKeyEvent* e) {
    // A trackbar's keys: left and up go down by a line, right and down go up; Page Up lowers by a
    // page, Page Down raises; Home and End go to the ends.
    int nPos = value();
    switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        nPos -= nLineSize;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        nPos += nLineSize;
        break;
    case Qt::Key_PageUp:
        nPos -= nPageSize;
        break;
    case Qt::Key_PageDown:
        nPos += nPageSize;
        break;
    case Qt::Key_Home:
        nPos = minimum();
        break;
    case Qt::Key_End:
        nPos = maximum();
        break;
    default:
        QSlider::keyPressEvent(e);
        return;
    }
    setValue(std::clamp(nPos, minimum(), maximum()));
    e->accept();
}

void CDropList::showPopup() {
    if (notify)
        notify(CBN_DROPDOWN);
    QComboBox::showPopup();
}

void CIconStatic::paintEvent(QPaintEvent* e) {
    QLabel::paintEvent(e);
    if (icon.isNull())
        return;
    QPainter p(this);
    icon.paint(&p, contentsRect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

void CIconStatic::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && notify)
        notify(BN_CLICKED);
}

void CAutoRadio::nextCheckState() {
    if (onClick)
        onClick();
    else
        setChecked(true);
}

void FitStaticText(QLabel* l) {
    QFont f = l->parentWidget() ? l->parentWidget()->font() : l->font();
    const QFontMetrics fm(f);
    const bool bOneLine = l->height() < 2 * fm.height();
    l->setWordWrap(!bOneLine);
    if (bOneLine) {
        const int nNeed = fm.horizontalAdvance(l->text());
        const int nAvail = l->contentsRect().width();
        if (nNeed > nAvail && nNeed > 0) {
            // Hinting makes the width only roughly proportional to the stretch.
            int nStretch = std::max(70, nAvail * 100 / nNeed);
            f.setStretch(nStretch);
            while (nStretch > 70 && QFontMetrics(f).horizontalAdvance(l->text()) > nAvail)
                f.setStretch(nStretch -= 2);
        }
    }
    l->setFont(f);
}

namespace {

// Arrow keys move the focus to the previous or next picture button of the group, round it,
// passing over disabled ones, as the dialog manager moves within a group. The focus only: these
// buttons send a command when clicked, and an arrow key must never send one.
class CGroupArrows : public QObject {
public:
    CGroupArrows(std::vector<QWidget*> members, QObject* parent)
        : QObject(parent), m_members(std::move(members)) {}

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::KeyPress)
            return QObject::eventFilter(o, e);
        const auto* k = static_cast<QKeyEvent*>(e);
        if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        int nStep = 0;
        switch (k->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
            nStep = -1;
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            nStep = 1;
            break;
        default:
            return false;
        }
        const auto it = std::find(m_members.begin(), m_members.end(), o);
        if (it == m_members.end())
            return false;
        const int n = static_cast<int>(m_members.size());
        const int nAt = static_cast<int>(it - m_members.begin());
        for (int i = 1; i < n; ++i) {
            QWidget* w = m_members[static_cast<std::size_t>((nAt + nStep * i + n) % n)];
            if (w->isEnabled() && w->isVisibleTo(w->parentWidget())) {
                w->setFocus(nStep < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
                break;
            }
        }
        return true; // never out of the group
    }

private:
    std::vector<QWidget*> m_members; // template order
};

} // namespace

void GroupPictureButtons(CDialogImpl& impl) {
    for (const SControlDef& box : impl.tpl.controls) {
        if (box.kind != EControlKind::GroupBox)
            continue;
        std::vector<QWidget*> members;
        for (const SControlDef& def : impl.tpl.controls) {
            const bool bInside = def.x >= box.x && def.y >= box.y &&
                                 def.x + def.cx <= box.x + box.cx &&
                                 def.y + def.cy <= box.y + box.cy;
            if (def.kind == EControlKind::IconCheck && bInside)
                if (SControl* c = impl.Find(def.nId))
                    members.push_back(c->widget);
        }
        if (members.size() < 2)
            continue;
        auto* arrows = new CGroupArrows(members, impl.window);
        for (QWidget* w : members)
            w->installEventFilter(arrows);
        impl.pictureGroups.push_back(std::move(members));
    }
}

CLabelledProgress::CLabelledProgress(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    QProgressBar::setValue(0);
    m_throttle.setSingleShot(true);
    QObject::connect(&m_throttle, &QTimer::timeout, this, [this] {
        if (!m_bPending)
            return;
        m_bPending = false;
        ShowNow();
        m_throttle.start(kPaintMs);
    });
}

void CLabelledProgress::SetValue(int nValue) {
    if (nValue == m_nValue)
        return;
    m_nValue = nValue;
    Changed();
}

void CLabelledProgress::SetLabel(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    Changed();
}

void CLabelledProgress::Changed() {
    if (m_throttle.isActive()) {
        m_bPending = true; // drawn as it was until the turn comes
        return;
    }
    ShowNow();
    m_throttle.start(kPaintMs);
}

void CLabelledProgress::ShowNow() {
    m_bPending = false;
    const bool bValue = QProgressBar::value() != m_nValue;
    const bool bLabel = m_label.text() != m_text;
    if (!bValue && !bLabel)
        return;
    // QProgressBar::setValue would repaint at once; one paint at the next turn does for both.
    // Updates are off only inside this call, so nothing can paint the bar while they are.
    setUpdatesEnabled(false);
    if (bValue)
        QProgressBar::setValue(m_nValue);
    if (bLabel) {
        m_label.setText(m_text);
        m_label.setTextFormat(Qt::PlainText);
    }
    setUpdatesEnabled(true);
}

void CLabelledProgress::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionProgressBar opt;
    initStyleOption(&opt);
    opt.textVisible = false;
    painter.drawControl(QStyle::CE_ProgressBar, opt);
    if (m_label.text().isEmpty())
        return;
    m_label.prepare(QTransform(), font());
    const QSizeF size = m_label.size();
    const QPointF at((width() - size.width()) / 2.0, (height() - size.height()) / 2.0);
    // Over the filled part in the highlight's text colour, over the rest in the window's, as the
    // style draws its own label, unless that reads at less than 4.5:1 on what the style draws
    // there (a light chunk under white): then black or white. The style's colours are read from
    // the bar drawn full and empty once, again only when the palette or the size changes.
    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &opt, this);
    if (m_ink.nPalette != palette().cacheKey() || m_ink.size != this->size() ||
        m_ink.bEnabled != isEnabled()) {
        m_ink = {palette().cacheKey(), this->size(), isEnabled(), {}, {}};
        const auto under = [&](bool bFull) {
            QStyleOptionProgressBar o(opt);
            o.progress = bFull ? o.maximum : o.minimum;
            if (o.maximum == o.minimum)
                o.maximum = o.minimum + 1, o.progress = bFull ? o.maximum : o.minimum;
            QImage img(this->size(), QImage::Format_ARGB32_Premultiplied);
            img.fill(palette().color(QPalette::Window));
            {
                QPainter p(&img);
                style()->drawControl(QStyle::CE_ProgressBar, &o, &p, this);
            }
            std::vector<QColor> colours;
            const int x = contents.center().x();
            for (int y = contents.top() + 1; y < contents.bottom(); ++y)
                if (x >= 0 && x < img.width() && y >= 0 && y < img.height())
                    colours.emplace_back(img.pixel(x, y));
            return colours;
        };
        m_ink.done = ReadableOn(under(true), palette().color(QPalette::HighlightedText));
        m_ink.rest = ReadableOn(under(false), palette().color(QPalette::WindowText));
    }
    const qint64 span = qint64(maximum()) - minimum();
    const int filled =
        span > 0 ? static_cast<int>(contents.width() * (qint64(value()) - minimum()) / span) : 0;
    const QRect done(contents.left(), 0, filled, height());
    painter.save();
    painter.setClipRect(done);
    painter.setPen(m_ink.done);
    painter.drawStaticText(at, m_label);
    painter.restore();
    painter.setClipRegion(QRegion(rect()).subtracted(done));
    painter.setPen(m_ink.rest);
    painter.drawStaticText(at, m_label);
}
