#include "app/TrafficRecorder.h"

#include "platform/LineWriter.h"
#include "protocol/Frame.h"

#include <chrono>

namespace {
std::int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
}

void CTrafficRecorder::SetLog(std::shared_ptr<CLineWriter> log) {
    m_log = std::move(log);
    m_nPublished = m_ring.End(); // the log starts with what comes from now on
}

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
    if (!m_publish.isActive())
        m_publish.start();
}

void CTrafficRecorder::Sent(const BYTE* p, UINT n) {
    FlushNoise();
    STrafficEntry& e = Add(ETrafficDir::ToSwitcher, p, n);
    if (std::exchange(m_bNextIsResend, false))
        e.marks |= kMarkResend;
    m_roundTrips.Sent(p, n, SteadyMs());
    ++m_nSent;
}

void CTrafficRecorder::ByteOutsideFrame(BYTE b, bool bStartedFrame) {
    if (bStartedFrame) {
        // The held byte began the pair: what came before it is the run that was dropped.
        m_nMaybeStart = -1;
        FlushNoise();
        return;
    }
    if (m_nMaybeStart >= 0) {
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
    if (n >= m_ring.Begin() && n < m_ring.End())
        m_ring.At(n).marks |= kMarkIgnored;
}

void CTrafficRecorder::TimedOut(const BYTE* p, UINT n) {
    FlushNoise();
    Add(ETrafficDir::Event, p, n).marks |= kMarkTimeOut;
}

void CTrafficRecorder::Unanswered(const BYTE* p, UINT n) {
    FlushNoise();
    Add(ETrafficDir::Event, p, n).marks |= kMarkNoAnswer;
}

void CTrafficRecorder::Note(const QString& text) {
    constexpr std::size_t kMaxNotes = 1000;
    FlushNoise();
    Add(ETrafficDir::Event, nullptr, 0).marks |= kMarkNote;
    m_notes.emplace_back(m_ring.End() - 1, text);
    while (m_notes.size() > kMaxNotes || m_notes.front().first < m_ring.Begin())
        m_notes.pop_front();
}

void CTrafficRecorder::Publish() {
    m_publish.stop();
    FlushNoise();
    if (m_log) {
        // Lines the ring dropped before they were published are lost to the log too; with the
        // publishing every 40 ms that takes 100000 frames in 40 ms.
        for (std::uint64_t n = std::max(m_nPublished, m_ring.Begin()); n < m_ring.End(); ++n)
            m_log->Write(Line(n).toUtf8());
    }
    m_nPublished = m_ring.End();
    if (m_onPublished)
        m_onPublished();
}

QString CTrafficRecorder::Line(std::uint64_t n) const {
    const STrafficEntry& e = m_ring.At(n);
    if (e.marks & kMarkNote) {
        QString text = QStringLiteral("(note dropped)");
        for (const auto& [nEntry, note] : m_notes)
            if (nEntry == n)
                text = note;
        // The time of day as every line shows it, then the note in place of the bytes.
        STrafficEntry stamp = e;
        stamp.marks = 0;
        stamp.dir = ETrafficDir::Event;
        const QString line = QString::fromStdString(FormatTrafficLine(stamp));
        return line.left(line.indexOf(QLatin1String(" -- ")) + 4) + text;
    }
    return QString::fromStdString(FormatTrafficLine(e));
}
