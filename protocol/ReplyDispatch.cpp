/*
 * Holds the reply table and the query table as compile-time data and finds the reply row that fits
 * a received frame. MatchReply takes the frame and the upgrade context, puts them to RowMatches
 * row by row and returns the index of the first fit; after a row with bGoOn set, a caller can
 * search on from the next index. Lookups by kind or query index straight into the tables, which
 * works only while the rows stand in enum order, so a static_assert checks that. Both tables are
 * constant, so no call affects a later one.
 */
#include "protocol/ReplyDispatch.h"

#include "protocol/TimerIds.h"

#include <array>

namespace {
using K = EReplyKind;

// Values for the bGoOn column of the table, so that a row reads without counting bare booleans.
constexpr bool kGoOn = true, kEnd = false;
// Values for the bOpensGate column.
constexpr bool kOpen = true, kKeep = false;

// Rows without block matching; t holds the fixed bytes.
template <std::size_t N>
constexpr SReplyRow Row(K kind, const char* name, const SByteTest (&t)[N], bool bGoOn,
                        bool bOpensGate, unsigned nStopsPair = 0) {
    // The initialisers are positional and must follow the field order of SReplyRow. The two false
    // values are bBlockReply and bFinalBlockOnly, which BlockRow sets afterwards.
    SReplyRow r{kind,  name,       {},        static_cast<std::uint8_t>(N), false, false,
                bGoOn, bOpensGate, nStopsPair};
    // The array holds six tests, as many as the input acknowledgements use. Slots beyond N stay
    // zero, and nTests keeps them from being read as a test of byte 0.
    for (std::size_t i = 0; i < N; ++i)
        r.tests[i] = t[i];
    return r;
}

template <std::size_t N>
constexpr SReplyRow BlockRow(K kind, const char* name, const SByteTest (&t)[N], bool bFinalOnly,
                             bool bGoOn, bool bOpensGate) {
    // nStopsPair keeps its default of 0, so a block reply ends no retry pair through the table.
    SReplyRow r = Row(kind, name, t, bGoOn, bOpensGate);
    // The start pair and the block number are tested through this flag, not through t, because the
    // number expected changes during an upgrade.
    r.bBlockReply = true;
    r.bFinalBlockOnly = bFinalOnly;
    return r;
}

// clang-format off
constexpr std::array<SReplyRow, kReplyKindCount> kTable = {{
    Row(K::ResolutionReport, "resolution report", {{2, 0x09}, {3, 0x06}}, kGoOn, kKeep),
    Row(K::InputReport, "input report", {{2, 0x02}, {3, 0x01}, {4, 0x01}}, kGoOn, kKeep),
    Row(K::ModeAck, "mode acknowledgement", {{2, 0x19}, {3, 0x01}, {4, 0x00}}, kEnd, kOpen),
    Row(K::ModeReport, "mode report", {{2, 0x19}, {3, 0x02}}, kEnd, kOpen),
    Row(K::PositionAck, "position acknowledgement", {{2, 0x19}, {3, 0x03}, {4, 0x00}}, kEnd, kOpen),
    Row(K::PositionReport, "position report", {{2, 0x19}, {3, 0x04}}, kEnd, kOpen),
    Row(K::SizeAck, "size acknowledgement", {{2, 0x19}, {3, 0x05}, {4, 0x00}}, kEnd, kOpen),
    Row(K::SizeReport, "size report", {{2, 0x19}, {3, 0x06}}, kEnd, kOpen),
    Row(K::BorderReport, "border report", {{2, 0x0C}, {3, 0x03}}, kEnd, kOpen),
    Row(K::BorderAck, "border acknowledgement", {{2, 0x0C}, {3, 0x01}, {4, 0x00}}, kEnd, kOpen, kBorderTimer),
    Row(K::MultiViewAck4, "multi-view acknowledgement 0x22",
        {{2, 0x08}, {3, 0x05}, {4, 0x00}, {10, 0x22}, {11, 0x00}}, kEnd, kOpen, kMultiView4Timer),
    Row(K::MultiViewAck13, "multi-view acknowledgement 0x13",
        {{2, 0x08}, {3, 0x05}, {4, 0x00}, {10, 0x13}, {11, 0x00}}, kEnd, kOpen, kMultiView13Timer),
    Row(K::MultiViewAck1, "multi-view acknowledgement 0x11",
        {{2, 0x08}, {3, 0x05}, {4, 0x00}, {10, 0x11}, {11, 0x00}}, kEnd, kOpen, kMultiView1Timer),
    Row(K::InputAck1, "input acknowledgement 1",
        {{2, 0x02}, {3, 0x03}, {4, 0x00}, {6, 0x01}, {10, 0x01}, {11, 0x00}}, kEnd, kOpen, kInput1Timer),
    Row(K::InputAck2, "input acknowledgement 2",
        {{2, 0x02}, {3, 0x03}, {4, 0x00}, {6, 0x01}, {10, 0x02}, {11, 0x00}}, kEnd, kOpen, kInput2Timer),
    Row(K::InputAck3, "input acknowledgement 3",
        {{2, 0x02}, {3, 0x03}, {4, 0x00}, {6, 0x01}, {10, 0x03}, {11, 0x00}}, kEnd, kOpen, kInput3Timer),
    Row(K::InputAck4, "input acknowledgement 4",
        {{2, 0x02}, {3, 0x03}, {4, 0x00}, {6, 0x01}, {10, 0x04}, {11, 0x00}}, kEnd, kOpen, kInput4Timer),
    Row(K::ContrastAck, "contrast acknowledgement",
        {{2, 0x08}, {3, 0x01}, {4, 0x00}, {11, 0x00}}, kEnd, kOpen, kContrastTimer),
    Row(K::BrightnessAck, "brightness acknowledgement",
        {{2, 0x08}, {3, 0x02}, {4, 0x00}, {11, 0x00}}, kEnd, kOpen, kBrightnessTimer),
    Row(K::ColorAck, "colour acknowledgement",
        {{2, 0x08}, {3, 0x03}, {4, 0x00}, {11, 0x00}}, kEnd, kOpen, kColorTimer),
    Row(K::SharpnessAck, "sharpness acknowledgement",
        {{2, 0x08}, {3, 0x04}, {4, 0x00}, {11, 0x00}}, kEnd, kOpen, kSharpnessTimer),
    Row(K::ResolutionAck, "resolution acknowledgement",
        {{2, 0x08}, {3, 0x06}, {4, 0x00}, {11, 0x00}}, kEnd, kOpen, kResolutionTimer),
    Row(K::OsdOffAck, "on-screen display off acknowledgement",
        {{2, 0x08}, {3, 0x09}, {4, 0x00}, {10, 0x00}}, kEnd, kOpen, kOsdOffTimer),
    Row(K::OsdOnAck, "on-screen display on acknowledgement",
        {{2, 0x08}, {3, 0x09}, {4, 0x00}, {10, 0x01}}, kEnd, kOpen, kOsdOnTimer),
    Row(K::UpgradeStartAck, "upgrade start acknowledgement", {{2, 0x08}, {3, 0x07}, {4, 0x00}}, kGoOn, kKeep),
    Row(K::ReadyForData, "ready-for-data report", {{2, 0x08}, {3, 0x08}, {4, 0x00}}, kGoOn, kKeep),
    BlockRow(K::BlockAck, "block acknowledgement", {{2, 0x00}, {4, 0x00}}, false, kGoOn, kKeep),
    BlockRow(K::BlockRepeat, "block repeat request", {{2, 0x00}, {4, 0x01}}, false, kGoOn, kKeep),
    BlockRow(K::UpgradeFailure, "upgrade failure", {{2, 0x00}, {4, 0x02}}, false, kEnd, kOpen),
    BlockRow(K::FinalBlockAck, "final block acknowledgement", {{4, 0x00}}, true, kEnd, kOpen),
    Row(K::FullStateReport, "full state report", {{2, 0x09}, {3, 0x09}}, kEnd, kKeep),
    Row(K::DeviceAnswer, "device answer", {{2, 0x01}, {3, 0x01}, {10, 0xCC}}, kEnd, kKeep),
    Row(K::DeviceDescription, "device description", {{2, 0x01}, {3, 0x02}, {10, 0xCC}}, kEnd, kKeep),
    Row(K::VersionReport, "version report", {{2, 0x01}, {3, 0x03}, {10, 0xCC}}, kEnd, kOpen),
    Row(K::FactoryResetAck, "factory reset acknowledgement",
        {{2, 0x08}, {3, 0x0A}, {4, 0x00}, {11, 0x01}}, kEnd, kOpen, kResetTimer),
}};

// The values after the name go to bytes 2, 3, 4, 10 and 11 of the frame. The size must grow with
// EQuery, because the check below walks the rows present, not the enum's values.
constexpr std::array<SQueryFrame, 9> kQueries = {{
    {EQuery::Border, "border query", 0x0C, 0x03, 0x00, 0x00, 0x00},
    {EQuery::Resolution, "resolution query", 0x09, 0x06, 0x00, 0x00, 0x00},
    {EQuery::Input, "input query", 0x02, 0x01, 0x01, 0x00, 0x00},
    {EQuery::Mode, "mode query", 0x19, 0x02, 0x00, 0x00, 0x00},
    {EQuery::Position, "position query", 0x19, 0x04, 0x00, 0x00, 0x00},
    {EQuery::Size, "size query", 0x19, 0x06, 0x00, 0x00, 0x00},
    {EQuery::Device, "device query", 0x01, 0x01, 0x00, 0xCC, 0x00},
    {EQuery::Version, "version query", 0x01, 0x03, 0x00, 0xCC, 0x00},
    {EQuery::FactoryReset, "factory reset", 0x08, 0x0A, 0x00, 0x00, 0x01},
}};
// clang-format on

constexpr bool TablesInOrder() {
    // Kinds count from 1, so index 0 must hold kind 1 and index 34 kind 35. A forgotten row leaves
    // a zeroed last element, whose kind 0 fails here too.
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<std::size_t>(kTable[i].kind) != i + 1)
            return false;
    // Queries count from 0, so value and index are equal.
    for (std::size_t i = 0; i < kQueries.size(); ++i)
        if (static_cast<std::size_t>(kQueries[i].query) != i)
            return false;
    return true;
}
static_assert(TablesInOrder(), "rows must follow the kinds' order");
} // namespace

std::span<const SReplyRow> ReplyTable() {
    return kTable;
}

const SReplyRow& ReplyRow(EReplyKind kind) {
    // Kind 10, BorderAck, is at index 9. The index is not range-checked, so the kind must be one
    // of the enum's values; 0 would wrap round to a huge index.
    return kTable[static_cast<std::size_t>(kind) - 1];
}

// The frame must be readable up to byte 11, the highest index a row tests. Bytes 0 and 1 count
// only for block rows, and the checksum is not examined here.
bool RowMatches(const SReplyRow& row, const std::uint8_t* frame, const SUpgradeContext& ctx) {
    if (row.bBlockReply) {
        // Only the low byte of the block number is compared: after block 258 is sent, the reply
        // must carry 2 in byte 3.
        if (frame[0] != kBlockStart0 || frame[1] != kBlockStart1 || frame[3] != ctx.nBlockLastSent)
            return false;
        // An acknowledgement of the last block with byte 2 at 0 fits BlockAck first; that row goes
        // on, so FinalBlockAck can then match the same frame.
        if (row.bFinalBlockOnly && !ctx.bFinalBlockSent)
            return false;
    }
    for (std::uint8_t i = 0; i < row.nTests; ++i)
        if (frame[row.tests[i].index] != row.tests[i].value)
            return false;
    return true;
}

int MatchReply(const std::uint8_t* frame, const SUpgradeContext& ctx, std::size_t from) {
    // The lowest index wins. With 08 05 00 in bytes 2 to 4, 0x13 in byte 10 and 0x00 in byte 11,
    // index 10 fails on byte 10 and index 11 is returned. To continue after a match, pass its
    // index plus one, or the same row is found again.
    for (std::size_t i = from; i < kTable.size(); ++i)
        if (RowMatches(kTable[i], frame, ctx))
            return static_cast<int>(i);
    // Also the result when from is at or past the table's end.
    return -1;
}

const SQueryFrame& QueryFrame(EQuery query) {
    // No offset here, unlike ReplyRow, since EQuery starts at 0.
    return kQueries[static_cast<std::size_t>(query)];
}
