/*
 * Records frames, stray bytes and notes in a numbered ring and passes them on in batches to the
 * log and the window. Whatever records a frame or note first flushes the stray bytes collected so
 * far, so that they stand before it, then pushes one entry and arms a single-shot timer. When that
 * fires, Publish writes the entries added since the last time to the log and calls the window's
 * hook. The ring holds no note texts: they sit in m_notes under their entry's number and are
 * dropped once the ring has let that entry go.
 */
#include "app/TrafficRecorder.h"

#include "platform/HandOff.h"
#include "platform/LineWriter.h"
#include "protocol/Frame.h"

#include <QDateTime>
#include <QEvent>

#include <chrono>

namespace {
std::int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Round trips are measured on this clock, because the wall clock can be set while a reply is
// awaited; the times shown come from WallMs.
std::int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

namespace {
// Lines go out this long after the first one waiting: a burst becomes one window update, and the
// work lands while a firmware block is still on the line, not beside its sending (on two cores
// the window's painting would otherwise compete with the monitor thread's write).
constexpr int kPublishDelayMs = 40;

// A note from the log writer's thread, handed to the window's.
class CNoteEvent : public QEvent {
public:
    explicit CNoteEvent(QString text) : QEvent(kType), m_text(std::move(text)) {}
    // CNoteReceiver::event casts on this number alone, so no other event class sent to that
    // receiver may use it.
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 721);
    QString m_text;
};

// Qt delivers a posted event on the thread its receiver lives in, here the one that first called
// SetLog with a log. That must be the thread that uses the recorder.
class CNoteReceiver : public QObject {
public:
    explicit CNoteReceiver(std::function<void(const QString&)> onNote)
        : m_onNote(std::move(onNote)) {}
    bool event(QEvent* e) override {
        if (e->type() != CNoteEvent::kType)
            return QObject::event(e);
        TakeHandOff(e);
        m_onNote(static_cast<CNoteEvent*>(e)->m_text);
        return true;
    }

private:
    std::function<void(const QString&)> m_onNote;
};

QByteArray DateLine(const QDateTime& t, bool bStart) {
    return (bStart ? t.toString(QStringLiteral("'== 'yyyy-MM-dd HH:mm:ss t' tarvex started'"))
                   : t.toString(QStringLiteral("'== 'yyyy-MM-dd")))
        .toUtf8();
}

// Midnight local time, the first moment of the next day. Counting in dates instead of adding 24
// hours keeps it right on days of 23 or 25 hours.
std::int64_t EndOfDayMs(const QDateTime& t) {
    return QDateTime(t.date().addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
}
} // namespace

CTrafficRecorder::CTrafficRecorder(std::size_t capacity) : m_ring(capacity) {
    m_publish.setSingleShot(true);
    m_publish.setInterval(kPublishDelayMs);
    QObject::connect(&m_publish, &QTimer::timeout, [this] { Publish(); });
}

CTrafficRecorder::~CTrafficRecorder() {
    // What is recorded reaches the log; the window is gone by now.
    m_onPublished = nullptr;
    Publish();
    if (m_log)
        m_log->SetOnNote(nullptr); // the log may outlive us
}

// A null log ends the logging only: entries are still recorded and published to the window.
void CTrafficRecorder::SetLog(std::shared_ptr<CLineWriter> log) {
    if (m_log)
        m_log->SetOnNote(nullptr);
    m_log = std::move(log);
    m_nPublished = m_ring.End(); // the log starts with what comes from now on
    if (!m_log)
        return;
    if (!m_noteReceiver)
        m_noteReceiver =
            std::make_unique<CNoteReceiver>([this](const QString& text) { Note(text); });
    // The hook is called on the log writer's thread, so it only posts. Calling Note from there
    // would change the ring and m_notes from two threads.
    QObject* receiver = m_noteReceiver.get();
    m_log->SetOnNote(
        [receiver](const QString& text) { PostAcrossThreads(receiver, new CNoteEvent(text)); });
    const QDateTime now = QDateTime::currentDateTime();
    m_log->Write(DateLine(now, true));
    // The start line already carries the date, so the first day line is due after midnight.
    m_nLogDayEndMs = EndOfDayMs(now);
}

void CTrafficRecorder::Unanswered(const BYTE* p, UINT n) {
    FlushNoise();
    Add(ETrafficDir::Event, p, n).marks |= kMarkNoAnswer;
}

void CTrafficRecorder::Note(const QString& text) {
    FlushNoise();
    STrafficEntry e;
    e.nTimeMs = WallMs();
    e.dir = ETrafficDir::Event;
    e.marks = kMarkNote;
    m_ring.Push(e);
    // End() is one past the newest entry: if it is 8 after the push, the note is entry 7 and its
    // text goes under 7.
    m_notes[m_ring.End() - 1] = text;
    Schedule();
}

// Only notes marked here reach the log; Publish skips the others, among them those the log writer
// itself raised. The mark can follow the call because Note pushes its own entry last.
void CTrafficRecorder::LoggedNote(const QString& text) {
    Note(text);
    m_ring.At(m_ring.End() - 1).marks |= kMarkLogged;
}

void CTrafficRecorder::PortOpened(const QString& port, const QString& line) {
    m_sPort = line.isEmpty() ? port : QStringLiteral("%1, %2").arg(port, line);
    m_bOpen = true;
    // Forgetting the last failure lets the same one be noted again after a connection.
    m_sLastOpenFailure.clear();
    LoggedNote(QStringLiteral("connected to %1").arg(m_sPort));
}

void CTrafficRecorder::PortOpenFailed(const QString& port, const QString& reason) {
    const QString text = reason.isEmpty()
                             ? QStringLiteral("could not open %1").arg(port)
                             : QStringLiteral("could not open %1: %2").arg(port, reason);
    // Retries that keep failing alike (headless, reconnecting) would fill the ring with one line.
    if (text == m_sLastOpenFailure)
        return;
    // Port and reason are both in the text, so a change of either makes a new note.
    m_sLastOpenFailure = text;
    LoggedNote(text);
}

void CTrafficRecorder::PortClosed(const QString& port) {
    m_bOpen = false;
    m_sLastOpenFailure.clear();
    LoggedNote(QStringLiteral("disconnected from %1").arg(port));
}

void CTrafficRecorder::PortLost(const QString& port, const QString& reason) {
    m_bOpen = false;
    LoggedNote(reason.isEmpty() ? QStringLiteral("%1 lost").arg(port)
                                : QStringLiteral("%1 lost: %2").arg(port, reason));
}

QStringList CTrafficRecorder::Header() const {
    const QString saved =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
    return {QStringLiteral("== tarvex %1 traffic, saved %2")
                .arg(QString::fromLatin1(TARVEX_VERSION), saved),
            m_sPort.isEmpty() ? QStringLiteral("== no port connected in this run")
            : m_bOpen         ? QStringLiteral("== connected to %1").arg(m_sPort)
                              : QStringLiteral("== not connected; last port %1").arg(m_sPort)};
}

// The entry is returned so that the caller can add marks after the push; use the reference before
// anything else is pushed. The timer needs the event loop to fire, so Publish cannot see the entry
// half marked.
STrafficEntry& CTrafficRecorder::Add(ETrafficDir dir, const BYTE* p, std::size_t n) {
    STrafficEntry e;
    e.nTimeMs = WallMs();
    e.dir = dir;
    e.SetBytes(p, n);
    m_ring.Push(e);
    Schedule();
    return m_ring.At(m_ring.End() - 1);
}

void CTrafficRecorder::Schedule() {
    // A running timer is not restarted: entries at 0, 10 and 30 ms all go out at about 40 ms,
    // whereas restarting would let steady traffic put the update off again and again.
    if (!m_publish.isActive())
        m_publish.start();
}

void CTrafficRecorder::Sent(const BYTE* p, UINT n) {
    FlushNoise();
    STrafficEntry& e = Add(ETrafficDir::ToSwitcher, p, n);
    // The exchange clears the flag, so one announcement marks one frame.
    if (std::exchange(m_bNextIsResend, false))
        e.marks |= kMarkResend;
    m_roundTrips.Sent(p, n, SteadyMs());
    ++m_nSent;
}

// A byte that could begin a frame is held until the next one decides. After 41, S, 42, with S a
// start byte, the run is 41 S 42; had the byte after S completed a start pair, only 41 would be
// noise. Of two S in a row, the first joins the run and the second is held.
void CTrafficRecorder::ByteOutsideFrame(BYTE b, bool bStartedFrame) {
    if (bStartedFrame) {
        // The held byte began the pair: what came before it is the run that was dropped.
        m_nMaybeStart = -1;
        FlushNoise();
        return;
    }
    if (m_nMaybeStart >= 0) {
        // The run is timed by its first byte, here the held one, which arrived before this call.
        if (m_noise.empty())
            m_nNoiseTimeMs = m_nMaybeStartTimeMs;
        m_noise.push_back(static_cast<BYTE>(m_nMaybeStart));
        m_nMaybeStart = -1;
    }
    if (b == kCmdStart0 || b == kBlockStart0) {
        m_nMaybeStart = b;
        m_nMaybeStartTimeMs = WallMs();
    } else {
        if (m_noise.empty())
            m_nNoiseTimeMs = WallMs();
        m_noise.push_back(b);
    }
    if (m_noise.size() >= STrafficEntry::kKept)
        FlushNoise();
    else if (!m_noise.empty())
        Schedule(); // a run that nothing follows still shows, once the delivery is handled
}

void CTrafficRecorder::FlushNoise() {
    if (m_noise.empty())
        return;
    STrafficEntry e;
    e.nTimeMs = m_nNoiseTimeMs;
    e.dir = ETrafficDir::FromSwitcher;
    e.marks = kMarkNoise;
    e.SetBytes(m_noise.data(), m_noise.size());
    m_noise.clear();
    m_ring.Push(e);
    Schedule();
}

// A negative row means no entry of the reply table fits, so the frame is marked ignored and
// answers no round trip. The returned number lets the caller use MarkIgnored later.
std::uint64_t CTrafficRecorder::Received(const BYTE* frame13, int nRow) {
    FlushNoise();
    STrafficEntry& e = Add(ETrafficDir::FromSwitcher, frame13, kCommandLength);
    if (nRow < 0)
        e.marks |= kMarkIgnored;
    else
        e.nRoundTripMs = m_roundTrips.Answered(ReplyTable()[static_cast<std::size_t>(nRow)].kind,
                                               frame13, SteadyMs());
    return m_ring.End() - 1;
}

void CTrafficRecorder::MarkIgnored(std::uint64_t n) {
    // The ring may have dropped the entry since Received gave out its number.
    if (n >= m_ring.Begin() && n < m_ring.End())
        m_ring.At(n).marks |= kMarkIgnored;
}

void CTrafficRecorder::TimedOut(const BYTE* p, UINT n) {
    FlushNoise();
    Add(ETrafficDir::Event, p, n).marks |= kMarkTimeOut;
}

void CTrafficRecorder::Publish() {
    m_publish.stop();
    FlushNoise();
    if (m_log) {
        // Lines the ring dropped before they were published are lost to the log too; with the
        // publishing every 40 ms that takes 100000 frames in 40 ms.
        for (std::uint64_t n = std::max(m_nPublished, m_ring.Begin()); n < m_ring.End(); ++n) {
            const STrafficEntry& e = m_ring.At(n);
            if ((e.marks & kMarkNote) && !(e.marks & kMarkLogged))
                continue;
            // A day line is written with the first entry of a new day, so days without traffic get
            // none.
            if (e.nTimeMs >= m_nLogDayEndMs) {
                const QDateTime t = QDateTime::fromMSecsSinceEpoch(e.nTimeMs);
                m_log->Write(DateLine(t, false));
                m_nLogDayEndMs = EndOfDayMs(t);
            }
            // A note's text is not in the entry, so Line has to look it up by number.
            m_log->Write((e.marks & kMarkNote) ? Line(n).toUtf8()
                                               : QByteArray::fromStdString(FormatTrafficLine(e)));
        }
    }
    m_nPublished = m_ring.End();
    // With texts under 5, 9 and 12 and a ring beginning at 9, only 5 goes.
    m_notes.erase(m_notes.begin(), m_notes.lower_bound(m_ring.Begin()));
    if (m_onPublished)
        m_onPublished();
}

// The caller must pass a number still in the ring; a note whose text is gone shows just its time
// and the dashes.
QString CTrafficRecorder::Line(std::uint64_t n) const {
    const STrafficEntry& e = m_ring.At(n);
    if (e.marks & kMarkNote) {
        const auto it = m_notes.find(n);
        return QDateTime::fromMSecsSinceEpoch(e.nTimeMs).toString(QStringLiteral("HH:mm:ss.zzz")) +
               QStringLiteral(" -- ") + (it == m_notes.end() ? QString() : it->second);
    }
    return QString::fromStdString(FormatTrafficLine(e));
}
