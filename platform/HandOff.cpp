/*
 * Wraps the posting and receiving of a Qt event so that ThreadSanitizer pairs both sides by the
 * event's address.
 */
#include "platform/HandOff.h"

#include <QCoreApplication>
#include <QEvent>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

void PostAcrossThreads(QObject* receiver, QEvent* event) {
#if defined(__SANITIZE_THREAD__)
    // Must precede the post: once queued, the event may be handled and deleted at any moment.
    __tsan_release(event);
    // The queue's own bookkeeping is Qt's, under Qt's lock.
    __tsan_ignore_thread_begin();
    QCoreApplication::postEvent(receiver, event);
    __tsan_ignore_thread_end();
#else
    QCoreApplication::postEvent(receiver, event);
#endif
}

void TakeHandOff([[maybe_unused]] const QEvent* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<QEvent*>(event));
#endif
}
