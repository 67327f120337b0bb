// The traffic as a record: every frame both ways, the bytes the framing drops and the commands
// given up, kept in a ring of bounded size, each entry turned into one line of text only when
// someone reads it. Plain C++: the window, the log and tests share it.
#pragma once

#include "protocol/ReplyDispatch.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class ETrafficDir : std::uint8_t {
    ToSwitcher,   // "->"
    FromSwitcher, // "<-"
    Event,        // "--": not a frame on the line (a command given up)
};

enum ETrafficMark : std::uint8_t {
    kMarkResend = 1,    // a timer sent the frame again
    kMarkTimeOut = 2,   // the command in the entry was given up
    kMarkIgnored = 4,   // a reply that the dispatch did nothing with
    kMarkNoise = 8,     // bytes the framing dropped
    kMarkNote = 16,     // no frame: a line of the program's own, whose text the recorder keeps
    kMarkNoAnswer = 32, // a query of the state chain that nothing answered in its retry time
    kMarkLogged = 64,   // a note the log gets too: the port opened, closed or lost
};

struct STrafficEntry {
    static constexpr std::size_t kKept = 16;
    std::int64_t nTimeMs = 0;       // wall clock, milliseconds since the epoch
    std::int32_t nRoundTripMs = -1; // a reply: since the request it answers was sent
    std::uint16_t nLength = 0;      // bytes on the line
    ETrafficDir dir = ETrafficDir::ToSwitcher;
    std::uint8_t marks = 0;
    // Up to kKept bytes whole; a longer frame (a firmware block) keeps its first four bytes and
    // its checksum, which is what its line shows.
    std::array<std::uint8_t, kKept> bytes{};

    void SetBytes(const std::uint8_t* p, std::size_t n);
};

// The entry as one line: "14:03:22.123 -> A5 5B ... F1  border query", then the round trip of
// a reply and the marks in brackets.
std::string FormatTrafficLine(const STrafficEntry& e);

// The newest `capacity` entries; older ones drop. Entries are numbered from 0 for the whole run,
// so a reader can tell what it has already seen.
class CTrafficRing {
public:
    explicit CTrafficRing(std::size_t capacity = 100000);

    void Push(const STrafficEntry& e);
    std::uint64_t Begin() const { return m_nEnd - m_entries.size(); } // oldest kept
    std::uint64_t End() const { return m_nEnd; }                      // one past the newest
    const STrafficEntry& At(std::uint64_t n) const;
    STrafficEntry& At(std::uint64_t n);
    std::size_t Capacity() const { return m_nCapacity; }

private:
    std::size_t m_nCapacity;
    std::vector<STrafficEntry> m_entries; // grows to capacity, then wraps
    std::uint64_t m_nEnd = 0;
};

// Round trips: when each request was last sent, and which request a reply of a kind answers.
class CRoundTrips {
public:
    void Sent(const std::uint8_t* p, std::size_t n, std::int64_t nNowMs);
    // The milliseconds since the request the reply answers was last sent, once; -1 when it
    // answers none (a full state report) or its request was already answered.
    std::int32_t Answered(EReplyKind kind, const std::uint8_t* frame13, std::int64_t nNowMs);

private:
    // Key: bytes 2 and 3 of the request; firmware blocks under FE EF.
    std::vector<std::pair<std::uint16_t, std::int64_t>> m_pending;
};
