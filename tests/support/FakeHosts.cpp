/*
 * Stands in for timers, message boxes and the open-file dialog without any window system. Timers
 * sit in a map and run only when Fire is called; a box is recorded and answered within the call
 * that shows it; the file dialog hands back a preset answer. While onShow runs for a box, its
 * entry on a stack lets either Close settle the result, which then wins over what onShow returns.
 */
#include "tests/support/FakeHosts.h"

#include <algorithm>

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
    // The low four bits hold the button set; icon and default-button flags lie above them.
    // MB_YESNO | MB_DEFBUTTON2 is 0x104: masked it is 4, MB_YESNO, and bSecond makes the answer
    // IDNO.
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        return bSecond ? IDCANCEL : IDOK;
    case MB_YESNO:
        return bSecond ? IDNO : IDYES;
    default:
        return IDOK;
    }
}

int CFakeMessageBoxHost::Show(CDialog* owner, const QString& text, const QString& caption,
                              UINT type) {
    return ShowDetailed(owner, text, QString(), caption, type);
}

int CFakeMessageBoxHost::ShowDetailed(CDialog*, const QString& text, const QString& detail,
                                      const QString& caption, UINT type) {
    const SShownBox box{text, caption, type, detail}; // a copy: onShow may open another box
    shown.push_back(box);
    if (!onShow)
        return DefaultButtonResult(type);
    // Boxes opened from within onShow push and pop their own entries above this one, so back() is
    // this box again once onShow returns.
    m_open.push_back({text, type, std::nullopt});
    ++nOpen;
    const int nResult = onShow(box);
    --nOpen;
    const std::optional<int> closedWith = m_open.back().closedWith;
    m_open.pop_back();
    return closedWith.value_or(nResult);
}

bool CFakeMessageBoxHost::Close(const QString& text, int nResult) {
    // Innermost first: of two open boxes with the same text, the newer one that is not yet closed
    // takes the result.
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it)
        if (it->text == text && !it->closedWith) {
            it->closedWith = nResult;
            closed.emplace_back(text, nResult);
            return true;
        }
    return false;
}

bool CFakeMessageBoxHost::Close(std::size_t nDepth) {
    // A box already closed keeps its first result; a second close is refused.
    if (nDepth >= m_open.size() || m_open[nDepth].closedWith)
        return false;
    ++nClosed;
    m_open[nDepth].closedWith = DefaultButtonResult(m_open[nDepth].type);
    closed.emplace_back(m_open[nDepth].text, *m_open[nDepth].closedWith);
    return true;
}

bool CFakeMessageBoxHost::IsOpen(const QString& text) const {
    return std::any_of(m_open.begin(), m_open.end(),
                       [&](const SOpen& o) { return o.text == text && !o.closedWith; });
}

std::optional<QString> CFakeFileDialogHost::GetOpenFileName(CDialog*, const QString& filter,
                                                            const QString& defaultExt) {
    ++nCalls;
    lastFilter = filter;
    lastDefaultExt = defaultExt;
    return answer;
}
