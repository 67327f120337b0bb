// Fuzz target: the control port's line parser. Each input is split into lines as the server
// splits them; every line must give exactly one outcome, values in their ranges, the same
// command in upper case, and a command must read back from its own canonical form.
#include "remote/CommandLine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The line is printed in hex because it may hold any bytes. The abort is what makes the fuzzer
// record the input as a crash.
[[noreturn]] void Die(const char* why, std::string_view line) {
    std::fprintf(stderr, "fuzz_remote_line: %s: [", why);
    for (unsigned char c : line)
        std::fprintf(stderr, "%02X ", c);
    std::fprintf(stderr, "]\n");
    std::abort();
}

// Both ends are included.
struct SRange {
    int lo, hi;
};

// The bounds of the parsed value, where words count as indices: a layout or size word is 0-2 and a
// preset action 0-6. Commands that carry no value fall to the default, which demands that the
// parser leaves it at 0.
SRange RangeOf(ERemoteCommand c) {
    using C = ERemoteCommand;
    switch (c) {
    case C::Connect:
        return {0, 255};
    case C::Input:
    case C::PipPosition:
        return {1, 4};
    case C::Mode:
        return {1, 5};
    case C::Layout:
    case C::PipSize:
        return {0, 2};
    case C::Resolution:
        return {0, 4};
    case C::Contrast:
    case C::Brightness:
    case C::Color:
        return {0, 99};
    case C::Sharpness:
        return {0, 8};
    case C::Osd:
    case C::Border:
    case C::Watch:
        return {0, 1};
    case C::Preset:
        return {0, 6};
    default:
        return {0, 0};
    }
}

// The backslash is escaped as well as the quote, or one at the end of the text would swallow the
// closing quote. The text a"b becomes "a\"b".
std::string Quoted(const std::string& s) {
    std::string q = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            q += '\\';
        q += ch;
    }
    return q + '"';
}

// Writes a command in the one spelling that CheckLine parses again. Words are looked up by value,
// so the value must already have passed RangeOf.
std::string Canonical(const SRemoteCommand& c) {
    using C = ERemoteCommand;
    const std::string n = std::to_string(c.value);
    const char* onOff = c.value ? "on" : "off";
    switch (c.command) {
    case C::Auth:
        return "auth " + c.text;
    case C::Ports:
        return "ports";
    case C::Connect:
        // A port is either a number or a text: value 7 with no text gives "connect COM7".
        return c.text.empty() ? "connect COM" + n : "connect " + c.text;
    case C::Disconnect:
        return "disconnect";
    case C::Input:
        return "input " + n;
    case C::Layout:
        return std::string("layout ") + LayoutWord(c.value);
    case C::Resolution:
        return std::string("resolution ") + ResolutionWord(c.value);
    case C::Mode:
        return "mode " + n;
    case C::PipPosition:
        return "pip-position " + n;
    case C::PipSize:
        return std::string("pip-size ") + PipSizeWord(c.value);
    case C::Contrast:
        return "contrast " + n;
    case C::Brightness:
        return "brightness " + n;
    case C::Color:
        return "color " + n;
    case C::Sharpness:
        return "sharpness " + n;
    case C::Osd:
        return std::string("osd ") + onOff;
    case C::Border:
        return std::string("border ") + onOff;
    case C::Reset:
        return "reset";
    case C::Upgrade:
        return "upgrade " + c.text;
    case C::Status:
        return "status";
    case C::Watch:
        return std::string("watch ") + onOff;
    case C::Help:
        return "help";
    case C::Preset: {
        static const char* const kActions[] = {"list",   "save",   "recall", "delete",
                                               "rename", "export", "import"};
        // Seven names for the values 0-6 that RangeOf allows.
        std::string line = std::string("preset ") + kActions[c.value];
        for (const std::string& a : c.args)
            line += " " + Quoted(a);
        for (const auto& [command, value] : c.settings)
            for (const SPresetKey& k : PresetKeys())
                if (k.command == command) {
                    // A setting is written by treating it as a command of its own and cutting off
                    // the command word: what follows the first space goes behind the key and "=".
                    // It has no settings itself, so the recursion ends there. A setting without a
                    // matching key is left out, and the comparison in CheckLine then fails.
                    SRemoteCommand one{command, value, {}, {}, {}};
                    const std::string words = Canonical(one); // "pip-size large"
                    line += " " + std::string(k.word) + "=" + words.substr(words.find(' ') + 1);
                }
        return line;
    }
    }
    return {};
}

// The checks build on one another: the range test has to come before Canonical, which uses the
// value as an index. The first rule broken ends the run through Die.
void CheckLine(std::string_view line) {
    const SParsedLine p = ParseRemoteLine(line);
    // Each flag counts as 0 or 1, so both a line with no result and one with two are caught.
    const int outcomes = int(p.bEmpty) + int(p.command.has_value()) + int(!p.error.empty());
    if (outcomes != 1)
        Die("not exactly one outcome", line);
    std::string_view body = line;
    if (!body.empty() && body.back() == '\r')
        body.remove_suffix(1);
    if (!IsValidUtf8(body) && p.error != "bad-utf8")
        Die("bad UTF-8 taken", line);
    // The errors form a closed set. The rfind from position 0 tests for a prefix, whose trailing
    // space means that a bare "bad-argument" is refused.
    if (!p.error.empty() && p.error != "bad-utf8" && p.error != "unknown-command" &&
        p.error.rfind("bad-argument ", 0) != 0)
        Die("unknown error", line);
    // Empty lines and errors are done; the rest applies to commands.
    if (!p.command)
        return;
    const SRange r = RangeOf(p.command->command);
    if (p.command->value < r.lo || p.command->value > r.hi)
        Die("value out of range", line);
    if ((p.command->command == ERemoteCommand::Upgrade ||
         p.command->command == ERemoteCommand::Auth) &&
        (p.command->text.empty() || p.command->text.front() == ' ' ||
         p.command->text.back() == ' '))
        Die("text not trimmed", line);

    // Only ASCII letters are changed, which leaves multi-byte characters intact. Text, arguments
    // and settings are not compared afterwards, since their own letters may have changed case.
    std::string upper(line);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    const SParsedLine u = ParseRemoteLine(upper);
    if (!u.command || u.command->command != p.command->command ||
        u.command->value != p.command->value)
        Die("case changes the command", line);

    // Here every field has to survive, including the text, the arguments and the settings in their
    // order.
    const SParsedLine back = ParseRemoteLine(Canonical(*p.command));
    if (!back.command || back.command->command != p.command->command ||
        back.command->value != p.command->value || back.command->text != p.command->text ||
        back.command->args != p.command->args || back.command->settings != p.command->settings)
        Die("canonical form reads back otherwise", line);
}

} // namespace

// Needs no state between inputs, so an input that failed can be run again alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t from = 0;
    // The equal sign lets a final empty line through: "a\n" gives "a" and then an empty line, and
    // an empty input gives one empty line.
    while (from <= all.size()) {
        const std::size_t lf = all.find('\n', from);
        const std::string_view line =
            all.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
        // One byte more than the limit leaves room for a carriage return before the line feed.
        // Longer lines are skipped, not cut.
        if (line.size() <= kMaxRemoteLine + 1)
            CheckLine(line);
        if (lf == std::string_view::npos)
            break;
        from = lf + 1;
    }
    return 0;
}
