// One requester's commands: one runs at a time, a bounded number wait behind it, and every fate,
// a refusal too, goes out in the order the commands came, so that a client that cannot tell its
// replies apart pins each on its command by their order.
#pragma once

#include <deque>
#include <string>
#include <utility>

template <class Item> class CClientQueue {
public:
    static constexpr const char* kBusy = "ERR busy";

    explicit CClientQueue(int nMaxWaiting) : m_nMaxWaiting(nMaxWaiting) {}

    // Whether a command pushed now would wait its turn rather than be refused `busy`.
    bool HasRoom() const { return m_nToRun < m_nMaxWaiting; }
    // A command to run in its turn; beyond the bound, refused `busy` in its turn.
    void Push(Item item) {
        if (!HasRoom())
            return Refuse(std::move(item), kBusy);
        m_waiting.push_back({std::move(item), {}, 1});
        ++m_nToRun;
    }
    // A command refused already: it waits only for its turn to say so. Equal refusals in a row
    // are kept as one with a count.
    void Refuse(Item item, std::string fate) {
        if (!m_waiting.empty() && !m_waiting.back().refusal.empty() &&
            m_waiting.back().refusal == fate && m_waiting.back().item == item) {
            ++m_waiting.back().nRepeat;
            return;
        }
        m_waiting.push_back({std::move(item), std::move(fate), 1});
    }

    // Takes the turns due: refusals are said, and the next command runs unless one is running.
    // `run(item)` starts a command (its fate may come at once, through Done); `refuse(item,
    // fate)` says a refusal. Called again from inside either, it does nothing: the outer call
    // goes on.
    template <class Run, class Say> void TakeTurns(Run&& run, Say&& refuse) {
        if (m_bTaking)
            return;
        m_bTaking = true;
        while (!m_bRunning && !m_waiting.empty()) {
            SEntry& e = m_waiting.front();
            if (!e.refusal.empty()) {
                Item item = e.item;
                const std::string fate = e.refusal;
                if (--e.nRepeat == 0)
                    m_waiting.pop_front();
                refuse(item, fate);
                continue;
            }
            Item item = std::move(e.item);
            m_waiting.pop_front();
            --m_nToRun;
            m_bRunning = true;
            run(item);
        }
        m_bTaking = false;
    }
    // The running command has its fate: the next may have its turn.
    void Done() { m_bRunning = false; }
    // Nothing waiting any more (the client is going); the running one keeps its place.
    void Clear() {
        m_waiting.clear();
        m_nToRun = 0;
    }

    bool IsRunning() const { return m_bRunning; }
    bool IsTakingTurns() const { return m_bTaking; }
    bool IsWaiting() const { return !m_waiting.empty(); }
    bool OwesReplies() const { return m_bRunning || !m_waiting.empty(); }

private:
    struct SEntry {
        Item item;
        std::string refusal; // empty: to run
        int nRepeat = 1;
    };
    int m_nMaxWaiting;
    std::deque<SEntry> m_waiting;
    int m_nToRun = 0; // the entries to run, the bound's count
    bool m_bRunning = false;
    bool m_bTaking = false;
};
