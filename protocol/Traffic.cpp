/*
 * Turns frames into compact records and records into text, and times replies against the requests
 * they answer. An entry is filled through SetBytes, pushed into the ring and read back by number;
 * FormatTrafficLine builds its line only from what the entry holds, so the bytes kept must suffice
 * for both the hex and the description. The round-trip tracker is separate: Sent notes a request
 * under a key, and Answered looks up the same key and removes it.
 */
#include "protocol/Traffic.h"

#include "protocol/Decode.h"
#include "protocol/Frame.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

// Beyond 16 bytes only five slots are written: a 20-byte frame keeps p[0] to p[3], then p[19] in
// bytes[4]. nLength still holds the full 20, which tells Hex that the entry is shortened.
void STrafficEntry::SetBytes(const std::uint8_t* p, std::size_t n) {
    nLength = static_cast<std::uint16_t>(n);
    if (n <= kKept) {
        std::copy(p, p + n, bytes.begin());
        return;
    }
    std::copy(p, p + 4, bytes.begin());
    bytes[4] = p[n - 1];
}

namespace {
std::string TimeOfDay(std::int64_t nMs) {
    const std::time_t t = static_cast<std::time_t>(nMs / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char s[16];
    std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(nMs % 1000));
    return s;
}

std::string Hex(const STrafficEntry& e) {
    if (e.nLength <= STrafficEntry::kKept)
        return HexBytes(e.bytes.data(), e.nLength);
    // The shortened form: first four bytes, how many were left out, the checksum.
    std::uint8_t shown[5];
    std::copy(e.bytes.begin(), e.bytes.begin() + 5, shown);
    // The five bytes shown are taken off the count, so a 20-byte frame reads "<15 bytes>".
    return HexBytes(shown, 4) + " <" + std::to_string(e.nLength - 5) + " bytes> " +
           HexBytes(shown + 4, 1);
}

std::string Words(const STrafficEntry& e) {
    // Noise comes first, because dropped bytes are no frame that the describe functions could
    // read.
    if (e.marks & kMarkNoise)
        return std::to_string(e.nLength) + (e.nLength == 1 ? " byte" : " bytes") +
               " outside a frame, dropped";
    // A block's description needs only its flag and number, which the kept bytes hold.
    const std::string what = e.dir == ETrafficDir::FromSwitcher && e.nLength == kCommandLength
                                 ? DescribeReply(e.bytes.data())
                                 : DescribeCommand(e.bytes.data(), e.nLength);
    if (e.dir == ETrafficDir::Event)
        return "no answer to " + what + ((e.marks & kMarkNoAnswer) ? "" : ": given up");
    return what;
}
} // namespace

std::string FormatTrafficLine(const STrafficEntry& e) {
    // Indexed by the value of ETrafficDir, so the order here must follow the enum.
    static const char* const kDir[] = {"->", "<-", "--"};
    std::string line =
        TimeOfDay(e.nTimeMs) + ' ' + kDir[static_cast<int>(e.dir)] + ' ' + Hex(e) + "  " + Words(e);
    if (e.nRoundTripMs >= 0)
        line += "  (" + std::to_string(e.nRoundTripMs) + " ms)";
    if (e.marks & kMarkResend)
        line += "  [resend]";
    if (e.marks & kMarkTimeOut)
        line += "  [time-out]";
    if (e.marks & kMarkIgnored)
        line += "  [ignored]";
    if (e.marks & kMarkNoise)
        line += "  [noise]";
    if (e.marks & kMarkNoAnswer)
        line += "  [no answer]";
    return line;
}

// At least one slot, since Push and At take the remainder by the capacity.
CTrafficRing::CTrafficRing(std::size_t capacity)
    : m_nCapacity(std::max<std::size_t>(capacity, 1)) {}

// Entry n sits in slot n % capacity. While the vector grows, m_nEnd equals its size, so push_back
// lands in that same slot. With a capacity of 3, entry 4 overwrites entry 1 in slot 1, and Begin
// becomes 5 - 3 = 2.
void CTrafficRing::Push(const STrafficEntry& e) {
    if (m_entries.size() < m_nCapacity)
        m_entries.push_back(e);
    else
        m_entries[m_nEnd % m_nCapacity] = e;
    ++m_nEnd;
}

const STrafficEntry& CTrafficRing::At(std::uint64_t n) const {
    // Holds only for Begin() <= n < End(): an older number reaches the newer entry that took its
    // slot.
    return m_entries[n % m_nCapacity];
}

STrafficEntry& CTrafficRing::At(std::uint64_t n) {
    return m_entries[n % m_nCapacity];
}

namespace {
constexpr std::uint16_t kBlockKey = kBlockStart0 << 8 | kBlockStart1;

// The request a reply of this kind answers, by bytes 2 and 3; 0 for none.
std::uint16_t RequestKey(EReplyKind kind, const std::uint8_t* f) {
    switch (kind) {
    case EReplyKind::FullStateReport:
        return 0; // nothing asks for it
    case EReplyKind::DeviceDescription:
        return 0x0101; // the device query's usual answer
    case EReplyKind::BlockAck:
    case EReplyKind::BlockRepeat:
    case EReplyKind::UpgradeFailure:
    case EReplyKind::FinalBlockAck:
        return kBlockKey;
    default:
        return static_cast<std::uint16_t>(f[2] << 8 | f[3]);
    }
}
} // namespace

void CRoundTrips::Sent(const std::uint8_t* p, std::size_t n, std::int64_t nNowMs) {
    if (n != kCommandLength && n != kBlockLength)
        return;
    const std::uint16_t key =
        n == kBlockLength ? kBlockKey : static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    // One entry per key: sending again restarts the clock, so a reply is timed from the latest
    // send.
    for (auto& [k, t] : m_pending)
        if (k == key) {
            t = nNowMs;
            return;
        }
    m_pending.emplace_back(key, nNowMs);
}

std::int32_t CRoundTrips::Answered(EReplyKind kind, const std::uint8_t* f, std::int64_t nNowMs) {
    const std::uint16_t key = RequestKey(kind, f);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (key != 0 && it->first == key) {
            // Clamped at 0 if nNowMs lies before the send time, as a negative result means that no
            // request matched.
            const auto ms =
                static_cast<std::int32_t>(std::max<std::int64_t>(0, nNowMs - it->second));
            m_pending.erase(it);
            return ms;
        }
    return -1;
}
