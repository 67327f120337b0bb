// Events handed from one thread to another through Qt's event queues. The queue orders the
// sender's writes before the receiver's reads, but with a Qt that is not built with
// ThreadSanitizer that order is invisible to it; these say it. Outside such builds they are a
// plain postEvent and nothing.
#pragma once

class QEvent;
class QObject;

// Posts `event` to `receiver`, which lives in (or is about to be handled by) another thread.
void PostAcrossThreads(QObject* receiver, QEvent* event);
// The receiving side, before it reads anything the event carries.
void TakeHandOff(const QEvent* event);
