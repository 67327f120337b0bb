#include "tests/support/DlgFixture.h"

#include "protocol/Frame.h"

#include <QTest>
#include <QWidget>

void DlgFixture::SetUp() {
    dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{timers, boxes, files});
    dlg->m_portScanner = [](CSerInfoArray& list, QString*) {
        list.clear();
        return true;
    };
    dlg->m_sendObserver = [this](const BYTE* p, UINT n) { sent.emplace_back(p, p + n); };
    ASSERT_TRUE(dlg->Create());
    dlg->ShowWindow();
}

void DlgFixture::TearDown() {
    dlg.reset();
}

Bytes DlgFixture::Reply(std::initializer_list<int> from2, BYTE s0, BYTE s1) {
    Bytes f(kCommandLength, 0);
    f[0] = s0;
    f[1] = s1;
    std::size_t i = 2;
    for (int b : from2)
        if (i < 12)
            f[i++] = static_cast<BYTE>(b);
    StampChecksum(f.data(), f.size());
    return f;
}

Bytes DlgFixture::Command(std::initializer_list<int> from2) {
    return Reply(from2);
}

void DlgFixture::Feed(const Bytes& bytes) {
    for (BYTE b : bytes)
        dlg->SendMessage(WM_SERIAL_BYTE, b, 0);
}

Bytes DlgFixture::Body(const Bytes& frame) {
    if (frame.size() < 12)
        return {};
    return Bytes(frame.begin() + 2, frame.begin() + 12);
}

void DlgFixture::Click(int id) {
    QWidget* w = dlg->ControlWidget(id);
    ASSERT_NE(w, nullptr) << "no control " << id;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

void DlgFixture::Connected() {
    g_bPortOpen = 1;
}

bool SelectPort(CTarvexDlg& dlg, const QString& name) {
    const CComboBox list = dlg.Combo(IDC_PORT_LIST);
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.GetLBText(i) == name) {
            list.SetCurSel(i);
            return true;
        }
    return false;
}
