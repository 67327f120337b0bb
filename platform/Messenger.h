// Messages from a worker thread to a window: a blocking send that the sender can abandon when it
// is asked to stop (so that stopping never waits on a window that is waiting on the stopper), and
// a posted message.
#pragma once

#include "platform/Win.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CDialog;
struct SDelivery;

// A stop request that wakes a blocked sender at once. A nudge wakes it too, without ending its
// wait: it runs its errand and waits on.
class CStopSignal {
public:
    void Request();
    void Reset();
    bool IsRequested() const;
    void Nudge();
    // True while the window handles the last byte of a delivery sent with this signal (asked on
    // the window's thread, where deliveries are handled).
    bool IsOnLastByte() const { return m_bOnLastByte.load(); }

private:
    friend struct SDelivery;
    friend bool SendBytesBlocking(CDialog*, UINT, const BYTE*, std::size_t, LPARAM,
                                  const std::shared_ptr<CStopSignal>&,
                                  const std::function<void()>&);
    friend void RunDelivery(CDialog&, SDelivery&);
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;
    bool m_bNudged = false;
    std::atomic<bool> m_bOnLastByte{false};
};

// Bytes handed to the window in one go; handled one message per byte, in order.
struct SDelivery {
    UINT message = 0;
    std::vector<BYTE> bytes;
    LPARAM lParam = 0;
    bool bDone = false; // guarded by signal->m_mutex
    std::shared_ptr<CStopSignal> signal;
};

// Sends `message` with each byte as wParam to the owner, on the owner's thread, and waits until
// all are handled. Returns false without waiting further when stop is requested meanwhile (the
// bytes are then still handled by the window later, in order, unless it is gone). A nudge while
// the window handles the last byte runs `onNudge` on the sender's thread, outside the signal's
// lock: no later byte of this delivery can lead the window to act again.
bool SendBytesBlocking(CDialog* pOwner, UINT message, const BYTE* pBytes, std::size_t nCount,
                       LPARAM lParam, const std::shared_ptr<CStopSignal>& stop,
                       const std::function<void()>& onNudge = {});

// Called by the platform on the owner's thread for a queued delivery.
void RunDelivery(CDialog& owner, SDelivery& delivery);
