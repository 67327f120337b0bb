// The traffic window ("Traffic..." in the window's menu, Ctrl+T) over the window's recorder.
#include "app/TarvexDlg.h"

void CTarvexDlg::InitTraffic() {
    m_traffic.m_onPublished = [this] {
        if (m_pTrafficWindow)
            m_pTrafficWindow->Update();
    };
    AddContextMenuItem(
        {QStringLiteral("Traffic..."), [this] { ShowTraffic(); }, QStringLiteral("Ctrl+T"), {}});
}

void CTarvexDlg::ShowTraffic() {
    if (!m_pTrafficWindow)
        m_pTrafficWindow = std::make_unique<CTrafficWindow>(*this, m_traffic);
    m_traffic.Publish(); // what is recorded but not yet shown
    m_pTrafficWindow->Show();
}
