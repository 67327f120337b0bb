// Frames, the checksum and the send path: what leaves the window is A5 5B (or FE EF), the bytes
// the command wrote, and a checksum that makes the whole frame sum to zero.
#include "tests/support/DlgFixture.h"

#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

struct SChecksumCase {
    const char* name;
    Bytes frame; // without its checksum byte
    BYTE expected;
};

Bytes Filled(std::initializer_list<BYTE> head, std::size_t length, BYTE fill) {
    Bytes b(head);
    b.resize(length, fill);
    return b;
}

const SChecksumCase kChecksumCases[] = {
    {"border query", Filled({0xA5, 0x5B, 0x0C, 0x03}, 12, 0x00), 0xF1},
    {"final block 5 of 0xFF", Filled({0xFE, 0xEF, 0x80, 0x05}, 1028, 0xFF), 0x8E},
    // Sum 0x100: the low byte is 0, and so is its complement.
    {"sum wraps to zero", Filled({0x80, 0x80}, 12, 0x00), 0x00},
};

} // namespace

TEST(Checksum, WorkedExamples) {
    for (const SChecksumCase& c : kChecksumCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrameChecksum(c.frame.data(), c.frame.size()), c.expected);
        Bytes full = c.frame;
        full.push_back(0);
        StampChecksum(full.data(), full.size());
        EXPECT_EQ(full.back(), c.expected);
        EXPECT_TRUE(ChecksumOk(full.data(), full.size()));
    }
}

TEST(Checksum, OtherLengthsAreLeftAlone) {
    Bytes b = {0xA5, 0x5B, 0x01, 0x02, 0x77};
    const Bytes before = b;
    StampChecksum(b.data(), b.size());
    EXPECT_EQ(b, before);
}

using SendPath = DlgFixture;

TEST_F(SendPath, PrepareCommandClearsEverythingAfterTheStartMark) {
    std::memset(g_txFrame + 2, 0xEE, kCommandLength - 2);
    dlg->PrepareCommand(0x19, 0x03);
    const Bytes expected = {0xA5, 0x5B, 0x19, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(g_txFrame, g_txFrame + kCommandLength), expected);
}

TEST_F(SendPath, ACommandLeavesWithOnlyItsBytesAndTheChecksum) {
    // A previous command with every parameter byte used must leave nothing behind.
    dlg->PrepareCommand(0x08, 0x0A);
    for (std::size_t i = 4; i < 12; ++i)
        g_txFrame[i] = 0x5A;
    dlg->SendFrame(g_txFrame, kCommandLength);

    dlg->PrepareCommand(0x02, 0x03);
    g_txFrame[4] = 0x02;
    g_txFrame[10] = 0x02;
    dlg->SendFrame(g_txFrame, kCommandLength);

    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], Command({0x02, 0x03, 0x02, 0, 0, 0, 0, 0, 0x02, 0}));
    EXPECT_EQ(Bytes(g_txFrame, g_txFrame + kCommandLength), sent[1]);
}

TEST_F(SendPath, AResendIsByteForByteTheFirstFrame) {
    dlg->PrepareCommand(0x0C, 0x03);
    dlg->SendFrame(g_txFrame, kCommandLength);
    dlg->SendFrame(g_txFrame, kCommandLength);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[0], Bytes({0xA5, 0x5B, 0x0C, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0xF1}));
}

TEST_F(SendPath, EveryFrameOfBothLengthsSumsToZero) {
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n = 0; n < 200; ++n) {
        const bool bBlock = n % 2 == 1;
        BYTE* frame = bBlock ? g_upgradeFrame : g_txFrame;
        const std::size_t length = bBlock ? kBlockLength : kCommandLength;
        // The checksum byte is garbage on purpose: SendFrame must overwrite it.
        for (std::size_t i = 2; i < length; ++i)
            frame[i] = static_cast<BYTE>(byte(rng));
        dlg->SendFrame(frame, static_cast<UINT>(length));
        ASSERT_EQ(sent.back().size(), length);
        ASSERT_TRUE(ChecksumOk(sent.back().data(), length)) << "frame " << n;
        ASSERT_EQ(sent.back()[0], bBlock ? kBlockStart0 : kCmdStart0);
        ASSERT_EQ(sent.back()[1], bBlock ? kBlockStart1 : kCmdStart1);
    }
}

TEST_F(SendPath, AFrameOfAnotherLengthIsSentAsItIs) {
    BYTE odd[5] = {0xA5, 0x5B, 0x01, 0x02, 0x77};
    dlg->SendFrame(odd, 5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Bytes({0xA5, 0x5B, 0x01, 0x02, 0x77}));
}
