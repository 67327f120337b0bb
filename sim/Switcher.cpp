/*
 * Plays the switcher's half of the protocol: bytes from the panel go in through Feed, and log
 * lines, replies and the finished firmware image come out through callbacks. Feed finds a start
 * pair, collects the fixed length that belongs to it and hands the frame to HandleCommand or
 * HandleBlock. These consult the shared state and the injected faults, then answer through Send,
 * which adds the wording for the log. Everything runs inside the call to Feed, so a received line
 * is logged before its reply goes out. An upgrade spans several frames: 08 07 clears the image, 08
 * 08 opens the transfer, and the blocks then fill the image until one carries the final flag.
 */
#include "sim/Switcher.h"

#include "protocol/Decode.h"
#include "protocol/Frame.h"

#include <algorithm>
#include <cstdio>

namespace {

// Indexed by the multi-view value, which the 08 05 case has limited to 0-2. The acknowledgement
// carries this code and not the index: layout 1 is answered with 13.
constexpr std::uint8_t kLayoutCodes[3] = {0x22, 0x13, 0x11};

std::string Num(int v) {
    return std::to_string(v);
}

} // namespace

// Indices outside 2-11 are skipped, so a caller cannot overwrite the start pair or the last byte,
// which is left to the checksum. Positions not given stay zero. Whoever changes the frame
// afterwards has to stamp the checksum again.
SimBytes MakeFrame(std::uint8_t s0, std::uint8_t s1,
                   std::initializer_list<std::pair<int, std::uint8_t>> values) {
    SimBytes f(kCommandLength, 0);
    f[0] = s0;
    f[1] = s1;
    for (auto [i, v] : values)
        if (i >= 2 && i < 12)
            f[static_cast<std::size_t>(i)] = v;
    StampChecksum(f.data(), f.size());
    return f;
}

CSwitcher::CSwitcher() = default;

std::string CSwitcher::Hex(const SimBytes& bytes) {
    return HexBytes(bytes.data(), bytes.size());
}

// A 32-bit xorshift generator gives the bytes, and values that occur in a start pair are drawn
// again. The seed lives on between calls, so successive calls continue one repeatable sequence.
// Zero or a negative count gives no bytes.
SimBytes CSwitcher::Noise(int n) {
    SimBytes out;
    while (static_cast<int>(out.size()) < n) {
        m_noiseSeed ^= m_noiseSeed << 13;
        m_noiseSeed ^= m_noiseSeed >> 17;
        m_noiseSeed ^= m_noiseSeed << 5;
        auto b = static_cast<std::uint8_t>(m_noiseSeed);
        if (b != 0xA5 && b != 0x5B && b != 0xFE && b != 0xEF)
            out.push_back(b);
    }
    return out;
}

// The position in the stream is kept in members, so a frame may arrive split over several calls.
// While one is being collected only its length ends it; a start pair inside it is data.
void CSwitcher::Feed(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        if (!m_frame.empty()) {
            m_frame.push_back(b);
            if (m_frame.size() == m_want) {
                SimBytes f;
                // Emptied before the handler runs, so the framing is already back to searching
                // when the callbacks are called.
                f.swap(m_frame);
                if (m_want == kBlockLength)
                    HandleBlock(f);
                else
                    HandleCommand(f);
            }
            continue;
        }
        const bool cmd = m_prev == kCmdStart0 && b == kCmdStart1;
        const bool block = m_prev == kBlockStart0 && b == kBlockStart1;
        if (cmd || block) {
            m_dropped.pop_back(); // the first byte of the pair
            Drop();
            m_frame = {m_prev, b};
            m_want = cmd ? kCommandLength : kBlockLength;
            // Otherwise the first start byte would still be remembered after this frame, and a
            // lone second start byte behind it would open another one.
            m_prev = 0;
            continue;
        }
        m_dropped.push_back(b);
        m_prev = b;
        if (m_dropped.size() >= 256)
            Drop();
    }
}

void CSwitcher::Drop() {
    if (m_dropped.empty())
        return;
    if (onReceived)
        onReceived("<- " + Hex(m_dropped) + "  unframed bytes dropped (" +
                   Num(static_cast<int>(m_dropped.size())) + ")");
    m_dropped.clear();
}

// Blocks have no group and command, so HandleBlock asks with their start pair instead.
bool CSwitcher::Silenced(std::uint8_t group, std::uint8_t cmd) const {
    return faults.silent || faults.silentKinds.count({group, cmd}) != 0;
}

// On entry the words hold at most a fault's note; the description of the bytes goes in front of
// it. Without an onReply callback the reply is discarded.
void CSwitcher::Send(SReply r) {
    r.words = DescribeReply(r.bytes.data()) + (r.words.empty() ? "" : " " + r.words);
    if (onReply)
        onReply(std::move(r));
}

// Bytes 2-4 are set after the given values and win over them: the command is echoed and byte 4 is
// zero.
void CSwitcher::Ack(const SimBytes& f, std::initializer_list<std::pair<int, std::uint8_t>> values,
                    int checkIndex, std::uint8_t wrongValue, std::string words) {
    SimBytes r = MakeFrame(kCmdStart0, kCmdStart1, values);
    r[2] = f[2];
    r[3] = f[3];
    r[4] = 0x00;
    std::string note;
    if (faults.badCheck) {
        // Spoiled after byte 4 is cleared, because that may be the check byte, and before the
        // checksum is stamped, so that the frame stays valid and only this byte is wrong. For
        // input 3, byte 6 becomes 00 instead of 01.
        r[static_cast<std::size_t>(checkIndex)] = wrongValue;
        note = "(wrong check byte R" + Num(checkIndex) + " in the " + words + ")";
    }
    StampChecksum(r.data(), r.size());
    Send({std::move(r), std::move(note)});
}

// The code is passed in and not echoed, since the query 01 01 is answered as 01 02. Wrong check
// bytes are not injected here.
void CSwitcher::Report(const SimBytes&, std::uint8_t group, std::uint8_t code,
                       std::initializer_list<std::pair<int, std::uint8_t>> values) {
    SimBytes r = MakeFrame(kCmdStart0, kCmdStart1, values);
    r[2] = group;
    r[3] = code;
    StampChecksum(r.data(), r.size());
    Send({std::move(r), {}});
}

SReply CSwitcher::StateReport() const {
    const SSwitcherState& s = state;
    SReply r{MakeFrame(kCmdStart0, kCmdStart1,
                       {{2, 0x09},
                        {3, 0x09},
                        {4, s.resolution},
                        {5, s.input},
                        {6, s.multiView},
                        {7, s.contrast},
                        {8, s.brightness},
                        {9, s.colour},
                        {10, s.sharpness},
                        {11, s.osd}}),
             {}};
    // Described here because this reply is returned to the caller and does not pass through Send.
    r.words = DescribeReply(r.bytes.data());
    return r;
}

// The switch only chooses: it sets either a rejection or an answer to run later. The state changes
// inside the answer, so a command that is damaged, rejected or silenced leaves no trace but its
// log line.
void CSwitcher::HandleCommand(const SimBytes& f) {
    const std::uint8_t g = f[2], c = f[3], v = f[4];
    SSwitcherState& s = state;
    std::string rejection; // why it is not answered, when it is not
    std::function<void()> answer;

    // Also records the reason: input 5 gives "value 5 out of range 1-4".
    auto range = [&](int lo, int hi) {
        if (v < lo || v > hi)
            rejection = "value " + Num(v) + " out of range " + Num(lo) + "-" + Num(hi);
        return rejection.empty();
    };

    switch (g << 8 | c) {
    case 0x0203:
        if (range(1, 4))
            answer = [&, v] {
                s.input = v;
                Ack(f, {{6, 0x01}, {10, v}}, 6, 0x00, "input acknowledgement " + Num(v));
            };
        break;
    case 0x0805:
        if (range(0, 2))
            answer = [&, v] {
                s.multiView = v;
                Ack(f, {{10, kLayoutCodes[v]}}, 11, 0xFF,
                    "multi-view acknowledgement " + HexByte(kLayoutCodes[v]));
            };
        break;
    case 0x0801:
    case 0x0802:
    case 0x0803:
    case 0x0804:
        if (range(0, c == 0x04 ? 8 : 99))
            answer = [&, v, c] {
                // The command code is the index, 1 to 4, so slot 0 is only a filler.
                std::uint8_t* fields[5] = {nullptr, &s.contrast, &s.brightness, &s.colour,
                                           &s.sharpness};
                *fields[c] = v;
                Ack(f, {{10, v}}, 11, 0xFF,
                    std::string(AdjustmentName(c)) + " acknowledgement " + Num(v));
            };
        break;
    case 0x0806:
        if (range(0, 4))
            answer = [&, v] {
                s.resolution = v;
                Ack(f, {{10, v}}, 11, 0xFF, "resolution acknowledgement " + ResolutionWords(v));
            };
        break;
    case 0x0807:
        // Only this command empties the image; 08 08 restarts the block count but keeps the bytes.
        answer = [&] {
            m_image.clear();
            m_bTransfer = false;
            Ack(f, {}, 4, 0xFF, "upgrade start acknowledgement");
        };
        break;
    case 0x0808:
        answer = [&] {
            m_bTransfer = true;
            m_nBlocksSeen = 0;
            Ack(f, {}, 4, 0xFF, "ready-for-data report");
        };
        break;
    case 0x0809:
        if (range(0, 1))
            answer = [&, v] {
                s.osd = v;
                Ack(f, {{10, v}}, 10, 0x02,
                    std::string("on-screen display ") + (v ? "on" : "off") + " acknowledgement");
            };
        break;
    case 0x080A:
        if (f[11] != 0x01)
            rejection = "reset flag (byte 11) is " + HexByte(f[11]) + ", not 01";
        else
            answer = [&] {
                // What the panel shows after the acknowledgement; border and picture-in-picture
                // stay, as the panel does not mirror them.
                SSwitcherState factory;
                // The display mode is not carried over, so it returns to 1.
                factory.border = s.border;
                factory.position = s.position;
                factory.size = s.size;
                s = factory;
                Ack(f, {{11, 0x01}}, 11, 0x00, "factory reset acknowledgement");
            };
        break;
    case 0x0C01:
        if (v != 0x0F && v != 0xF0)
            rejection = "border code " + HexByte(v) + " is neither 0F nor F0";
        else
            answer = [&, v] {
                s.border = v;
                Ack(f, {{6, v}}, 4, 0xFF, "border acknowledgement " + BorderWords(v));
            };
        break;
    case 0x1901:
        if (range(1, 5))
            answer = [&, v] {
                s.mode = v;
                Ack(f, {{10, v}}, 4, 0xFF, "mode acknowledgement " + Num(v));
            };
        break;
    case 0x1903:
        if (range(1, 4))
            answer = [&, v] {
                s.position = v;
                Ack(f, {{10, v}}, 4, 0xFF, "position acknowledgement " + Num(v));
            };
        break;
    case 0x1905:
        if (range(1, 3))
            answer = [&, v] {
                s.size = v;
                Ack(f, {{10, v}}, 4, 0xFF, "size acknowledgement " + SizeWords(v));
            };
        break;
    case 0x0C03:
        answer = [&] { Report(f, 0x0C, 0x03, {{4, s.border}}); };
        break;
    case 0x0906:
        answer = [&] { Report(f, 0x09, 0x06, {{4, s.resolution}}); };
        break;
    case 0x0201:
        answer = [&] { Report(f, 0x02, 0x01, {{4, 0x01}, {6, s.input}}); };
        break;
    case 0x1902:
        answer = [&] { Report(f, 0x19, 0x02, {{4, s.mode}}); };
        break;
    case 0x1904:
        answer = [&] { Report(f, 0x19, 0x04, {{4, s.position}}); };
        break;
    case 0x1906:
        answer = [&] { Report(f, 0x19, 0x06, {{4, s.size}}); };
        break;
    case 0x0101:
        answer = [&] { Report(f, 0x01, 0x02, {{4, 4}, {6, 1}, {10, 0xCC}}); };
        break;
    case 0x0103:
        answer = [&] { Report(f, 0x01, 0x03, {{4, 1}, {6, 15}, {10, 0xCC}}); };
        break;
    default:
        rejection = "not a command of this switcher";
        break;
    }

    const std::string line = "<- " + Hex(f) + "  " + DescribeCommand(f.data(), f.size());
    // Tested first, so a damaged frame is logged as such even if its value is also out of range.
    if (!ChecksumOk(f.data(), f.size()))
        return onReceived(line + "  [bad checksum: ignored]");
    if (!rejection.empty())
        return onReceived(line + "  [" + rejection + ": no reply]");
    if (Silenced(g, c))
        return onReceived(line + "  [silent]");
    onReceived(line);
    answer();
}

void CSwitcher::HandleBlock(const SimBytes& f) {
    const std::uint8_t flag = f[2], n = f[3];
    const bool final = (flag & kFinalBlockFlag) != 0;
    std::string line = "<- " + Hex(f) + "  " + DescribeCommand(f.data(), f.size());
    // Only a remark in the log: the block is still checked, stored and answered.
    if (!m_bTransfer)
        line += " (no upgrade request before it)";
    auto reply = [&](std::uint8_t r2, std::uint8_t status, std::string note = {}) {
        Send({MakeFrame(kBlockStart0, kBlockStart1, {{2, r2}, {3, n}, {4, status}}),
              std::move(note)});
    };

    // Comes before the checksum and the counter, so a silenced block is neither counted nor
    // stored.
    if (Silenced(kBlockStart0, kBlockStart1) || faults.silentBlocks)
        return onReceived(line + "  [silent]");
    if (!ChecksumOk(f.data(), f.size())) {
        onReceived(line + "  [bad checksum]");
        return reply(0x00, 0x01, "(bad checksum)");
    }
    // Repeats count too. With repeat-every 3 the third block is refused, and its second sending
    // counts as the fourth and is stored.
    ++m_nBlocksSeen;
    // Block numbers start at 0 and the setting at 1, so fail-at 5 hits block 4. The default -1
    // matches none.
    if (faults.failAt == n + 1) {
        onReceived(line + "  [failing here]");
        m_bTransfer = false;
        return reply(0x00, 0x02);
    }
    if (faults.repeatEvery > 0 && m_nBlocksSeen % faults.repeatEvery == 0) {
        onReceived(line + "  [asking for it again]");
        return reply(0x00, 0x01);
    }
    onReceived(line);
    // The block's own number decides its place, so a repeated block overwrites itself and a
    // skipped one leaves FF bytes.
    const std::size_t at = std::size_t{n} * kBlockDataLength;
    if (m_image.size() < at + kBlockDataLength)
        m_image.resize(at + kBlockDataLength, 0xFF);
    std::copy(f.begin() + 4, f.begin() + 4 + kBlockDataLength,
              m_image.begin() + static_cast<long>(at));
    if (!final)
        return reply(0x00, 0x00);
    // The transfer is closed and the last block answered before the image is handed over.
    m_bTransfer = false;
    reply(kFinalBlockFlag, 0x00);
    if (onImageComplete)
        onImageComplete(m_image);
}
