// Receive framing: which frames a byte stream hands over, on a framer of its own and on the
// window's program-wide state as the transport delivers bytes.
#include "tests/support/DlgFixture.h"

#include "app/TraceState.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/ReplyDispatch.h"
#include "protocol/RxFraming.h"

#include <random>

namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Repeat(std::size_t n, BYTE b) {
    return Bytes(n, b);
}

// n bytes that hold no start pair and end in `last`.
Bytes Noise(std::size_t n, BYTE last) {
    Bytes b(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(0x10 + i % 0x70); // never A5, 5B, FE or EF
    if (n > 0)
        b[n - 1] = last;
    return b;
}

std::vector<Bytes> Frames(const Bytes& stream) {
    CRxFramer framer;
    std::vector<Bytes> out;
    framer.Push(stream.data(), stream.size(),
                [&](const BYTE* f) { out.emplace_back(f, f + kCommandLength); });
    return out;
}

const Bytes kResReport = {0xA5, 0x5B, 0x09, 0x06, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xEF};
const Bytes kBorderQueryReply = {0xA5, 0x5B, 0x0C, 0x03, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0xE2};
const Bytes kTail11 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

struct SFramingCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
};

const SFramingCase kCases[] = {
    {"leading byte dropped", Cat({{0x00}, kResReport}), {kResReport}},
    {"lone 5B first counts 00 before it", Cat({{0x5B}, Repeat(12, 0x01)}), {}},
    {"A5 A5 5B starts at the second A5",
     Cat({{0xA5, 0xA5, 0x5B}, kTail11}),
     {Cat({{0xA5, 0x5B}, kTail11})}},
    {"FE EF starts a block reply",
     Cat({{0xFE, 0xEF, 0x00, 0x03, 0x00}, Repeat(8, 0x00)}),
     {Cat({{0xFE, 0xEF, 0x00, 0x03, 0x00}, Repeat(8, 0x00)})}},
    {"start pairs inside a frame are data",
     Cat({{0xA5, 0x5B, 0xA5, 0x5B, 0xFE, 0xEF, 0xA5, 0x5B, 0, 0, 0, 0xA5, 0x5B}, kResReport}),
     {{0xA5, 0x5B, 0xA5, 0x5B, 0xFE, 0xEF, 0xA5, 0x5B, 0, 0, 0, 0xA5, 0x5B}, kResReport}},
    {"back to back", Cat({kResReport, kBorderQueryReply}), {kResReport, kBorderQueryReply}},
    {"pair split by another byte", Cat({{0xA5, 0x00, 0x5B}, Repeat(12, 0x01)}), {}},
    {"crossed pairs are no start", Cat({{0xA5, 0xEF, 0xFE, 0x5B}, Repeat(12, 0x01)}), {}},
    {"300 bytes of noise then a frame", Cat({Noise(300, 0x33), kResReport}), {kResReport}},
    // Around the end of the 256-byte buffer: the pair's first byte as its last entry, the pair
    // straddling a wrap, and long runs.
    {"A5 as the 254th byte outside a frame",
     Cat({Noise(254, 0xA5), {0x5B}, kTail11}),
     {Cat({{0xA5, 0x5B}, kTail11})}},
    {"A5 as the 253rd", Cat({Noise(253, 0xA5), {0x5B}, kTail11}), {Cat({{0xA5, 0x5B}, kTail11})}},
    {"A5 as the 255th", Cat({Noise(255, 0xA5), {0x5B}, kTail11}), {Cat({{0xA5, 0x5B}, kTail11})}},
    {"FE as the 256th", Cat({Noise(256, 0xFE), {0xEF}, kTail11}), {Cat({{0xFE, 0xEF}, kTail11})}},
    {"1000 bytes then FE EF",
     Cat({Noise(1000, 0xFE), {0xEF}, kTail11}),
     {Cat({{0xFE, 0xEF}, kTail11})}},
    {"noise after a frame starts counting afresh",
     Cat({kResReport, Noise(600, 0xA5), kResReport}),
     {kResReport, kResReport}},
    // Twelve bytes, a reconnect, a new reply: its A5 completes the old frame and its 5B follows
    // a reset, so the new reply is lost.
    {"frame completed by the next reply's first byte",
     Cat({Bytes(kResReport.begin(), kResReport.begin() + 12), kBorderQueryReply}),
     {Cat({Bytes(kResReport.begin(), kResReport.begin() + 12), {0xA5}})}},
};

} // namespace

TEST(Framing, StreamsAndTheFramesTheyHandOver) {
    for (const SFramingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Frames(c.stream), c.frames);
    }
}

// Random streams seeded with start pairs: the state stays inside its buffers and every frame
// handed over begins with a start pair.
TEST(Framing, RandomStreamsStayInBounds) {
    std::mt19937 rng(4242);
    const BYTE kBiased[] = {0xA5, 0x5B, 0xFE, 0xEF, 0x00};
    CRxFramer framer;
    std::size_t nFrames = 0;
    for (int stream = 0; stream < 3000; ++stream) {
        Bytes bytes(rng() % 300);
        for (BYTE& b : bytes)
            b = rng() % 3 == 0 ? kBiased[rng() % 5] : static_cast<BYTE>(rng());
        framer.Push(bytes.data(), bytes.size(), [&](const BYTE* f) {
            ++nFrames;
            const bool cmd = f[0] == 0xA5 && f[1] == 0x5B, blk = f[0] == 0xFE && f[1] == 0xEF;
            ASSERT_TRUE(cmd || blk);
            MatchReply(f, {static_cast<BYTE>(rng()), rng() % 2 == 0});
        });
        ASSERT_LE(framer.RxPos(), kCommandLength);
        ASSERT_GE(framer.SyncLen(), kSyncStart);
        ASSERT_LE(framer.SyncLen(), kSyncBufferSize);
    }
    EXPECT_GT(nFrames, 1000u);
}

// The window keeps its framing in the program-wide variables, across deliveries.
class WindowFraming : public DlgFixture {};

TEST_F(WindowFraming, AFrameSplitAcrossDeliveriesIsHandedOverOnceWhole) {
    const Bytes report = Reply({0x0C, 0x03, 0x0F});
    Feed({0x42, 0xA5});
    Feed({0x5B, 0x0C, 0x03});
    EXPECT_EQ(g_nRxFrames, 0u);
    EXPECT_EQ(g_bInFrame, 1);
    Feed(Bytes(report.begin() + 4, report.end() - 1));
    EXPECT_EQ(g_nRxFrames, 0u);
    Feed({report.back()});
    EXPECT_EQ(g_nRxFrames, 1u);
    EXPECT_EQ(dlg->Button(IDC_BORDER).GetCheck(), BST_CHECKED);
    // Back to searching, with nothing remembered of the frame.
    EXPECT_EQ(g_bInFrame, 0);
    EXPECT_EQ(g_nRxPos, 0u);
    EXPECT_EQ(g_nSyncLen, kSyncStart);
    EXPECT_EQ(Bytes(g_rxFrame, g_rxFrame + kCommandLength), Bytes(kCommandLength, 0));
}

TEST_F(WindowFraming, OnlyTheLowByteOfTheMessageCountsAndItReturnsOne) {
    EXPECT_EQ(dlg->SendMessage(WM_SERIAL_BYTE, 0x3A5, 7), 1);
    dlg->SendMessage(WM_SERIAL_BYTE, 0x15B, 7);
    EXPECT_EQ(g_bInFrame, 1);
    EXPECT_EQ(g_rxFrame[0], 0xA5);
    EXPECT_EQ(g_rxFrame[1], 0x5B);
}

// A reply whose step shows a box runs a nested loop; bytes handled meanwhile are framed on
// their own instead of landing past the end of the frame being handled.
TEST_F(WindowFraming, BytesHandledWhileAReplyShowsABoxAreFramedAfresh) {
    dlg->m_eUpgradePhase = CTarvexDlg::EUpgradePhase::Sending;
    int nShown = 0;
    boxes->onShow = [&](const SShownBox& box) {
        if (nShown++ == 0) {
            EXPECT_EQ(box.text, "Update failed!");
            FeedReply({0x0C, 0x03, 0x0F});
        }
        return IDOK;
    };
    Feed(Reply({0x00, 0x00, 0x02}, 0xFE, 0xEF));
    EXPECT_EQ(nShown, 1);
    EXPECT_EQ(g_nRxFrames, 2u);
    EXPECT_EQ(dlg->Button(IDC_BORDER).GetCheck(), BST_CHECKED);
    EXPECT_EQ(g_nRxPos, 0u);
    EXPECT_EQ(g_bInFrame, 0);
}
