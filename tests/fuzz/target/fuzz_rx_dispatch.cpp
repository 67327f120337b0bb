// Fuzz target: a switcher's byte stream, cut into arbitrary pieces, through the receive framing,
// and every frame through the reply matcher. The input's first bytes choose the upgrade context
// and the sizes of the pieces; the rest is the stream.
#include "protocol/Frame.h"
#include "protocol/ReplyDispatch.h"
#include "protocol/RxFraming.h"
#include "tests/support/ReferenceFraming.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Frame = ReferenceFrame;

[[noreturn]] void Die(const char* why, const Frame* f = nullptr) {
    std::fprintf(stderr, "fuzz_rx_dispatch: %s\n", why);
    if (f) {
        for (std::uint8_t b : *f)
            std::fprintf(stderr, "%02X ", b);
        std::fprintf(stderr, "\n");
    }
    std::abort();
}

// The framing state as the window keeps it, in variables that live across deliveries.
struct SFramingVars {
    int bInFrame = 0;
    std::uint32_t nRxPos = 0;
    std::uint8_t rxFrame[kCommandLength] = {};
    std::uint8_t syncBuf[kSyncBufferSize] = {};
    std::uint32_t nSyncLen = kSyncStart;
    SRxFramingState State() { return {bInFrame, nRxPos, rxFrame, syncBuf, nSyncLen}; }
};

void CheckDispatch(const Frame& f, const SUpgradeContext& ctx) {
    const auto table = ReplyTable();
    const int i = MatchReply(f.data(), ctx);
    const std::size_t first = i < 0 ? table.size() : static_cast<std::size_t>(i);
    for (std::size_t j = 0; j < first; ++j)
        if (RowMatches(table[j], f.data(), ctx))
            Die("an earlier row of the table matches", &f);
    if (i < 0)
        return;
    const SReplyRow& row = table[static_cast<std::size_t>(i)];
    if (!RowMatches(row, f.data(), ctx))
        Die("the matched row does not match", &f);
    // In effect every frame has at most one kind. A block acknowledgement sends the next block
    // before the later kinds are tried, so they see that block's number. The start and request
    // acknowledgements ignore bytes 0-1, so FE EF 08 07/08 00 is also a block reply for block 7
    // or 8; they act only before the blocks and the block replies only during them, so one frame
    // still has one effect.
    if (row.bGoOn) {
        const bool bBeforeBlocks =
            row.kind == EReplyKind::UpgradeStartAck || row.kind == EReplyKind::ReadyForData;
        for (bool final : {false, true}) {
            SUpgradeContext after = ctx;
            if (row.kind == EReplyKind::BlockAck)
                after = {static_cast<std::uint8_t>(ctx.nBlockLastSent + 1), final};
            const int second = MatchReply(f.data(), after, first + 1);
            if (second >= 0 &&
                !(bBeforeBlocks && table[static_cast<std::size_t>(second)].bBlockReply))
                Die("a frame matches two kinds", &f);
        }
    }
    // The checksum is never examined.
    Frame g = f;
    g[12] ^= 0xFF;
    if (MatchReply(g.data(), ctx) != i)
        Die("the check byte changed the kind", &f);
    // Ordinary kinds are recognised by bytes 2 onward only; block replies need FE EF and the
    // number of the block last sent, and the final-block acknowledgement the final block.
    Frame a = f;
    a[0] = kCmdStart0;
    a[1] = kCmdStart1;
    const int k = MatchReply(a.data(), ctx);
    if (k >= 0 && table[static_cast<std::size_t>(k)].bBlockReply)
        Die("an A5 5B frame matched a block reply", &f);
    if (!row.bBlockReply && k != i)
        Die("the start pair changed an ordinary kind", &f);
    if (row.bBlockReply &&
        (f[0] != kBlockStart0 || f[1] != kBlockStart1 || f[3] != ctx.nBlockLastSent))
        Die("a block reply for another block or without FE EF", &f);
    if (row.kind == EReplyKind::FinalBlockAck && (!ctx.bFinalBlockSent || f[4] != 0x00))
        Die("a final-block acknowledgement outside the final block", &f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    SUpgradeContext ctx;
    ctx.nBlockLastSent = in.ConsumeIntegral<std::uint8_t>();
    ctx.bFinalBlockSent = in.ConsumeBool();
    std::vector<std::size_t> pieces(in.ConsumeIntegralInRange<std::size_t>(1, 8));
    for (auto& p : pieces)
        p = in.ConsumeIntegralInRange<std::size_t>(1, 300);
    const std::vector<std::uint8_t> stream = in.ConsumeRemainingBytes<std::uint8_t>();

    const std::vector<Frame> expected = ReferenceFrames(stream);

    // The stream in pieces, state kept between them and reset after each frame, as the window
    // does with the transport's deliveries.
    std::vector<Frame> got;
    SFramingVars vars;
    RxFramingReset(vars.State());
    std::size_t at = 0;
    for (std::size_t n = 0; at < stream.size(); ++n) {
        const std::size_t end = std::min(stream.size(), at + pieces[n % pieces.size()]);
        for (; at < end; ++at) {
            if (RxFramingPush(vars.State(), stream[at])) {
                Frame f;
                for (std::size_t k = 0; k < kCommandLength; ++k)
                    f[k] = vars.rxFrame[k];
                got.push_back(f);
                RxFramingReset(vars.State());
            }
        }
    }
    if (got != expected)
        Die("the framing depends on how the stream is split, or differs from the protocol");

    // All at once through the framer class.
    std::vector<Frame> whole;
    CRxFramer framer;
    framer.Push(stream.data(), stream.size(), [&](const std::uint8_t* p) {
        Frame f;
        for (std::size_t k = 0; k < kCommandLength; ++k)
            f[k] = p[k];
        whole.push_back(f);
    });
    if (whole != expected)
        Die("the framer class differs from the protocol");

    for (const Frame& f : got)
        CheckDispatch(f, ctx);
    return 0;
}
