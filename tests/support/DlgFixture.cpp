/*
 * Builds the window on fake hosts and drives it through messages and real mouse events. Frames it
 * sends are copied into `sent` by an observer, so tests compare input bytes with output frames
 * without a serial line.
 */
#include "tests/support/DlgFixture.h"

#include <QFile>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWidget>

void DlgFixture::SetUp() {
    dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{timers, boxes, files});
    // Reports success with an empty list; set before Create, so that no real ports are looked for.
    dlg->m_portScanner = [](CSerInfoArray& list, QString*) {
        list.clear();
        return true;
    };
    dlg->m_sendObserver = [this](const BYTE* p, UINT n) { sent.emplace_back(p, p + n); };
    ASSERT_TRUE(dlg->Create());
    dlg->ShowWindow();
}

void DlgFixture::TearDown() {
    // The observer writes to `sent`, which is destroyed before dlg, so the window has to end here.
    dlg.reset();
}

void DlgFixture::Feed(const Bytes& bytes) {
    for (BYTE b : bytes)
        dlg->SendMessage(WM_SERIAL_BYTE, b, 0);
}

void DlgFixture::Click(int id) {
    QWidget* w = dlg->ControlWidget(id);
    // A missing control ends only Click; the calling test goes on with the failure recorded.
    ASSERT_NE(w, nullptr) << "no control " << id;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

void DlgFixture::Connected() {
    g_bPortOpen = 1;
}

QSlider* DlgFixture::SliderWidget(int id) {
    auto* s = qobject_cast<QSlider*>(dlg->ControlWidget(id));
    // Not fatal, so null can be returned and callers have to check for it.
    EXPECT_NE(s, nullptr) << "slider " << id;
    return s;
}

void DlgFixture::ReleaseOnThumb(int id) {
    QSlider* s = SliderWidget(id);
    if (!s)
        return;
    // Press and release use the same point, so the thumb is not dragged.
    const QPoint at = ThumbCenter(s);
    QTest::mousePress(s, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(s, Qt::LeftButton, Qt::NoModifier, at);
}

QString WriteFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
    // The content is flushed when `f` closes on leaving the function.
    return path;
}

namespace {

// QSlider fills in its style option in a protected member; named through a class of our own it
// gives a pointer to QSlider's own member, which any slider can be asked through.
struct SSliderOption : QSlider {
    using QSlider::initStyleOption;
};

} // namespace

QPoint ThumbCenter(const QSlider* s) {
    QStyleOptionSlider opt;
    (s->*(&SSliderOption::initStyleOption))(&opt);
    // The rectangle is in the slider's own coordinates, as QTest's mouse calls expect.
    return s->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, s).center();
}

bool SelectPort(CTarvexDlg& dlg, const QString& name) {
    const CComboBox list = dlg.Combo(IDC_PORT_LIST);
    // The whole text must match: "COM20" does not select "COM200". If nothing matches, the
    // selection stays as it was.
    const int i = list.FindStringExact(-1, name);
    if (i >= 0)
        list.SetCurSel(i);
    return i >= 0;
}
