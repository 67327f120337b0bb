// The switcher's reply kinds as data: the order in which they are tried, the bytes that name each
// one, whether later kinds are still tried after it, whether it reopens the send gate and which
// retry pair it ends. Plain C++: the window, the simulated switcher and tests share it.
#pragma once

#include "protocol/Frame.h"

#include <cstddef>
#include <cstdint>
#include <span>

// One value per row of the dispatch table, in table order (1 to 35).
enum class EReplyKind : std::uint8_t {
    ResolutionReport = 1,
    InputReport,
    ModeAck,
    ModeReport,
    PositionAck,
    PositionReport,
    SizeAck,
    SizeReport,
    BorderReport,
    BorderAck,
    MultiViewAck4,  // layout 0, code 0x22
    MultiViewAck13, // layout 1, code 0x13
    MultiViewAck1,  // layout 2, code 0x11
    InputAck1,
    InputAck2,
    InputAck3,
    InputAck4,
    ContrastAck,
    BrightnessAck,
    ColorAck,
    SharpnessAck,
    ResolutionAck,
    OsdOffAck,
    OsdOnAck,
    UpgradeStartAck,
    ReadyForData,
    BlockAck,
    BlockRepeat,
    UpgradeFailure,
    FinalBlockAck,
    FullStateReport,
    DeviceAnswer,
    DeviceDescription,
    VersionReport,
    FactoryResetAck,
};

constexpr std::size_t kReplyKindCount = 35;

// A byte of the reply that must hold a fixed value.
struct SByteTest {
    std::uint8_t index;
    std::uint8_t value;
};

struct SReplyRow {
    EReplyKind kind;
    const char* name;
    SByteTest tests[6];
    std::uint8_t nTests;
    // Block replies: bytes 0-1 must be FE EF and byte 3 the number of the block last sent.
    bool bBlockReply;
    // Only while the block last sent carries the final-block flag.
    bool bFinalBlockOnly;
    // Later kinds are still tried on the same frame after this one has been applied.
    bool bGoOn;
    // g_bReady is set to 1 once the kind has been applied.
    bool bOpensGate;
    // First try of the retry pair this reply ends (it and its second try are stopped); 0 for none.
    unsigned nStopsPair;
};

// What the block replies are matched against: the upgrade's last block sent.
struct SUpgradeContext {
    std::uint8_t nBlockLastSent = 0; // offset of the block last sent / 1024, low byte
    bool bFinalBlockSent = false;    // byte 2 of the block frame is the final-block flag
};

// The table, in the order the kinds are tried.
std::span<const SReplyRow> ReplyTable();

// The row of a kind.
const SReplyRow& ReplyRow(EReplyKind kind);

bool RowMatches(const SReplyRow& row, const std::uint8_t* frame, const SUpgradeContext& ctx);

// Index in ReplyTable() of the first row at or after `from` that the 13-byte frame matches;
// -1 when none does.
int MatchReply(const std::uint8_t* frame, const SUpgradeContext& ctx, std::size_t from = 0);

// The queries and the follow-up frames that the reply handling sends by itself, bytes 2 onward.
enum class EQuery : int {
    Border,
    Resolution,
    Input,
    Mode,
    Position,
    Size,
    Device,
    Version,
    FactoryReset,
};

struct SQueryFrame {
    EQuery query;
    const char* name;
    std::uint8_t group;   // byte 2
    std::uint8_t command; // byte 3
    std::uint8_t byte4;
    std::uint8_t byte10;
    std::uint8_t byte11;
};

const SQueryFrame& QueryFrame(EQuery query);
