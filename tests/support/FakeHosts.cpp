#include "tests/support/FakeHosts.h"

void CFakeTimerHost::Set(UINT_PTR id, UINT ms, std::function<void(UINT_PTR)> onFire) {
    m_timers[id] = STimer{ms, std::move(onFire)};
}

void CFakeTimerHost::Kill(UINT_PTR id) {
    m_timers.erase(id);
}

UINT CFakeTimerHost::Interval(UINT_PTR id) const {
    auto it = m_timers.find(id);
    return it == m_timers.end() ? 0 : it->second.ms;
}

std::vector<UINT_PTR> CFakeTimerHost::Running() const {
    std::vector<UINT_PTR> ids;
    for (const auto& [id, t] : m_timers)
        ids.push_back(id);
    return ids;
}

bool CFakeTimerHost::Fire(UINT_PTR id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return false;
    auto fire = it->second.onFire; // the handler may kill or restart this timer
    if (fire)
        fire(id);
    return true;
}

int DefaultButtonResult(UINT type) {
    const bool bSecond = (type & MB_DEFBUTTON2) != 0;
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        return bSecond ? IDCANCEL : IDOK;
    case MB_YESNO:
        return bSecond ? IDNO : IDYES;
    default:
        return IDOK;
    }
}

int CFakeMessageBoxHost::Show(CDialog*, const QString& text, const QString& caption, UINT type) {
    shown.push_back(SShownBox{text, caption, type});
    if (onShow) {
        const SShownBox box = shown.back(); // onShow may open another box
        ++nOpen;
        const int r = onShow(box);
        --nOpen;
        return r;
    }
    return DefaultButtonResult(type);
}

std::optional<QString> CFakeFileDialogHost::GetOpenFileName(CDialog*, const QString& filter,
                                                            const QString& defaultExt) {
    ++nCalls;
    lastFilter = filter;
    lastDefaultExt = defaultExt;
    return answer;
}
