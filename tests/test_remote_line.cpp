// The control port's line syntax: each line's command and value, or the error it is replied.
#include "remote/CommandLine.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Failures show the text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A row stops at the last field it needs and the rest keep their defaults, so {"reset", C::Reset}
// still expects value 0 and an empty text.
struct SLineCase {
    const char* line;
    std::optional<ERemoteCommand> command; // none: `error` is the reply's reason
    // The number given, or for a listed word its place from zero in the list the error shows: of
    // 4|1+3|1, "1+3" is 1 and "1" is 2. For on and off it is 1 and 0.
    int value = 0;
    // Free text keeps its case and inner spaces, unlike command names, which match in any case.
    const char* text = "";
    const char* error = "";
};

using C = ERemoteCommand;
// Limits come in pairs, such as contrast 99 taken and 100 refused. Malformed UTF-8 is reported
// ahead of a bad argument: \xc3\x28 gives bad-utf8, while the well-formed \xc3\xa9 gets as far as
// the range error.
const SLineCase kLines[] = {
    {"input 2", C::Input, 2},
    {"  INPUT\t4 \r", C::Input, 4},
    {"input 0", {}, 0, "", "bad-argument input 1..4"},
    {"input 5", {}, 0, "", "bad-argument input 1..4"},
    {"input +1", {}, 0, "", "bad-argument input 1..4"},
    {"input", {}, 0, "", "bad-argument input 1..4"},
    {"layout 1+3", C::Layout, 1},
    {"Layout 1", C::Layout, 2},
    {"layout 2", {}, 0, "", "bad-argument layout 4|1+3|1"},
    {"resolution 1024X768", C::Resolution, 3},
    {"resolution 4k", {}, 0, "", "bad-argument resolution 1080p|720p|1080i|1024x768|1360x768"},
    {"mode 5", C::Mode, 5},
    {"pip-position 4", C::PipPosition, 4},
    {"pip-size Large", C::PipSize, 2},
    {"contrast 99", C::Contrast, 99},
    {"contrast 100", {}, 0, "", "bad-argument contrast 0..99"},
    {"sharpness 8", C::Sharpness, 8},
    {"sharpness 9", {}, 0, "", "bad-argument sharpness 0..8"},
    {"color 0000", {}, 0, "", "bad-argument color 0..99"},
    {"osd OFF", C::Osd, 0},
    {"border on", C::Border, 1},
    {"border maybe", {}, 0, "", "bad-argument border on|off"},
    {"watch on", C::Watch, 1},
    {"connect COM200", C::Connect, 200},
    {"connect 7", C::Connect, 7},
    {"connect com256", {}, 0, "", "bad-argument port 0..255"},
    {"connect COMx", {}, 0, "", "bad-argument port 0..255"},
    {"reset", C::Reset},
    {"reset now", {}, 0, "", "bad-argument none expected"},
    {"upgrade /tmp/My Firmware.BIN", C::Upgrade, 0, "/tmp/My Firmware.BIN"},
    {"upgrade", {}, 0, "", "bad-argument upgrade <path>"},
    {"auth S3cret", C::Auth, 0, "S3cret"},
    {"status", C::Status},
    {"frobnicate 1", {}, 0, "", "unknown-command"},
    {"\xff\xfe", {}, 0, "", "bad-utf8"},
    {"input \xc3\x28", {}, 0, "", "bad-utf8"},
    {"input \xe0\x80\xaf", {}, 0, "", "bad-utf8"}, // overlong
    {"input \xed\xa0\x80", {}, 0, "", "bad-utf8"}, // surrogate
    {"input \xc3\xa9", {}, 0, "", "bad-argument input 1..4"},
    {"upgrade /tmp/a\rb.bin", {}, 0, "", "bad-argument control character"},
    {"auth \x01", {}, 0, "", "bad-argument control character"},
};

TEST(RemoteLine, EachLineGivesItsCommandOrItsError) {
    for (const SLineCase& c : kLines) {
        SCOPED_TRACE(c.line);
        const SParsedLine p = ParseRemoteLine(c.line);
        // Holds for refused rows too: a line with an error is not an empty one.
        EXPECT_FALSE(p.bEmpty);
        if (c.command) {
            // Must be an ASSERT, since the lines below dereference the command; a failure ends the
            // test and skips the later rows.
            ASSERT_TRUE(p.command) << p.error;
            EXPECT_EQ(p.command->command, *c.command);
            EXPECT_EQ(p.command->value, c.value);
            EXPECT_EQ(p.command->text, c.text);
        } else {
            EXPECT_FALSE(p.command);
            EXPECT_EQ(p.error, c.error);
        }
    }
    // Kept out of the table, whose rows all expect bEmpty to be false.
    EXPECT_TRUE(ParseRemoteLine(" \t\r").bEmpty);
}

} // namespace
