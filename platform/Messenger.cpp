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
}

bool CStopSignal::IsRequested() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_bStop;
}

bool SendBytesBlocking(CDialog* pOwner, UINT message, const BYTE* pBytes, std::size_t nCount,
                       LPARAM lParam, const std::shared_ptr<CStopSignal>& stop) {
    if (pOwner == nullptr || nCount == 0)
        return true;
    auto d = std::make_shared<SDelivery>();
    d->message = message;
    d->bytes.assign(pBytes, pBytes + nCount);
    d->lParam = lParam;
    d->signal = stop;
    pOwner->PostDelivery(d);
    std::unique_lock<std::mutex> lk(stop->m_mutex);
    stop->m_cv.wait(lk, [&] { return d->bDone || stop->m_bStop; });
    return d->bDone;
}

void RunDelivery(CDialog& owner, SDelivery& delivery) {
    for (BYTE b : delivery.bytes)
        owner.SendMessage(delivery.message, b, delivery.lParam);
    {
        std::lock_guard<std::mutex> lk(delivery.signal->m_mutex);
        delivery.bDone = true;
    }
    delivery.signal->m_cv.notify_all();
}
