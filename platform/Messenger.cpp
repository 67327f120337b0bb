/*
 * Lets a worker thread hand bytes to a window and wait for them without being stuck there.
 * SendBytesBlocking posts a delivery and sleeps on the signal; RunDelivery sends the messages on
 * the owner's thread and marks the delivery done. Request and Nudge wake the same sleep. Reset
 * must come before a signal is used again after a stop.
 */
#include "platform/Messenger.h"

#include "platform/Dialog.h"

void CStopSignal::Request() {
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_bStop = true;
    }
    m_cv.notify_all();
}

void CStopSignal::Reset() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_bStop = false;
    m_bNudged = false;
}

void CStopSignal::Nudge() {
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_bNudged = true;
    }
    m_cv.notify_all();
}

bool CStopSignal::IsRequested() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_bStop;
}

bool SendBytesBlocking(CDialog* pOwner, UINT message, const BYTE* pBytes, std::size_t nCount,
                       LPARAM lParam, const std::shared_ptr<CStopSignal>& stop,
                       const std::function<void()>& onNudge) {
    if (pOwner == nullptr || nCount == 0)
        return true;
    // The bytes are copied into a shared object, so an abandoned delivery does not depend on the
    // caller's buffer.
    auto d = std::make_shared<SDelivery>();
    d->message = message;
    d->bytes.assign(pBytes, pBytes + nCount);
    d->lParam = lParam;
    d->signal = stop;
    pOwner->PostDelivery(d);
    std::unique_lock<std::mutex> lk(stop->m_mutex);
    for (;;) {
        stop->m_cv.wait(lk, [&] { return d->bDone || stop->m_bStop || stop->m_bNudged; });
        // A delivery finished just as the stop came still returns true.
        if (d->bDone || stop->m_bStop || !stop->m_bNudged)
            return d->bDone;
        // A nudge before the last byte is used up here without running onNudge.
        stop->m_bNudged = false;
        if (onNudge && stop->m_bOnLastByte.load()) {
            lk.unlock();
            onNudge();
            lk.lock();
        }
    }
}

void RunDelivery(CDialog& owner, SDelivery& delivery) {
    const std::size_t n = delivery.bytes.size();
    for (std::size_t i = 0; i + 1 < n; ++i)
        owner.SendMessage(delivery.message, delivery.bytes[i], delivery.lParam);
    if (n > 0) {
        delivery.signal->m_bOnLastByte = true;
        owner.SendMessage(delivery.message, delivery.bytes[n - 1], delivery.lParam);
        delivery.signal->m_bOnLastByte = false;
    }
    {
        // Set under the lock, so the sender cannot miss it between its test and its sleep.
        std::lock_guard<std::mutex> lk(delivery.signal->m_mutex);
        delivery.bDone = true;
    }
    delivery.signal->m_cv.notify_all();
}
