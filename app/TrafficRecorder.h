// The traffic of the window's line as it happens: the frames SendFrame hands over, the replies
// HandleReply gets with their round trip and whether the dispatch ignored them, the bytes the
// framing drops, the resends and time-outs of the timers. Entries go into a ring; the lines
// reach the traffic log and the traffic window together, shortly after, so that a burst costs
// one window update.
#pragma once

#include "platform/TrafficWindow.h"
#include "platform/Win.h"
#include "protocol/Traffic.h"

#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class CLineWriter;

class CTrafficRecorder : public ITrafficLines {
public:
    explicit CTrafficRecorder(std::size_t capacity = 100000);
    ~CTrafficRecorder() override;

    // ---- hooks of the window's send and receive paths and timers
    void Sent(const BYTE* p, UINT n);
    // The next frame sent is a timer's resend.
    void NextSendIsResend() { m_bNextIsResend = true; }
    // A byte the framing took while searching; `bStartedFrame` when it completed a start pair.
    void ByteOutsideFrame(BYTE b, bool bStartedFrame);
    // A reply handed to HandleReply, with the first kind the dispatch matched (-1: none).
    // Returns the entry's number for MarkIgnored.
    std::uint64_t Received(const BYTE* frame13, int nRow);
    void MarkIgnored(std::uint64_t n);
    // A command given up: the frame that went unanswered.
    void TimedOut(const BYTE* p, UINT n);
    // A query that nothing answered within its retry time.
    void Unanswered(const BYTE* p, UINT n);
    // Frames handed over so far (to tell whether a reply's effect sent anything).
    std::uint64_t SentCount() const { return m_nSent; }

    // A line of the program's own among the traffic (the window shows it; the log does not get
    // it, the log's writer says its own).
    void Note(const QString& text);
    // The port, as the traffic shows it and the log keeps it: `port` names it with its device,
    // `line` its settings. A save's header says the port in use.
    void PortOpened(const QString& port, const QString& line);
    void PortOpenFailed(const QString& port, const QString& reason);
    void PortClosed(const QString& port);
    void PortLost(const QString& port, const QString& reason);

    // ---- readers
    // The log starts with a dated line, and a line with the date again whenever the day changes
    // (the file is appended to across runs; the traffic's lines carry the time of day). What
    // the log's writer has to say about its file shows here as a note.
    void SetLog(std::shared_ptr<CLineWriter> log);
    // Called once the new lines are ready to be read (the window's update).
    std::function<void()> m_onPublished;
    // Sends the lines recorded so far on to the log and the window now.
    void Publish();

    const CTrafficRing& Ring() const { return m_ring; }
    std::uint64_t Begin() const override { return m_ring.Begin(); }
    std::uint64_t End() const override { return m_ring.End(); }
    QString Line(std::uint64_t n) const override;
    QStringList Header() const override;

private:
    STrafficEntry& Add(ETrafficDir dir, const BYTE* p, std::size_t n);
    void FlushNoise();
    void Schedule();
    void LoggedNote(const QString& text);

    CTrafficRing m_ring;
    CRoundTrips m_roundTrips;
    std::uint64_t m_nSent = 0;
    bool m_bNextIsResend = false;
    // Bytes outside a frame: the run known to be dropped, and a last A5 or FE that may still
    // begin a start pair.
    std::vector<BYTE> m_noise;
    std::int64_t m_nNoiseTimeMs = 0;
    int m_nMaybeStart = -1;
    std::int64_t m_nMaybeStartTimeMs = 0;
    std::uint64_t m_nPublished = 0;
    std::shared_ptr<CLineWriter> m_log;
    std::int64_t m_nLogDayEndMs = 0; // the end of the day the log's last date line gave
    std::map<std::uint64_t, QString> m_notes;
    QString m_sPort; // the port last opened, with its line settings
    bool m_bOpen = false;
    QString m_sLastOpenFailure; // said once while the same failure repeats
    QTimer m_publish;
    std::unique_ptr<QObject> m_noteReceiver; // the log writer's notes arrive here
};
