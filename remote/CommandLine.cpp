// The control port's line syntax: a command word, then its arguments; words in any case.
#include "remote/CommandLine.h"

#include "protocol/Resolutions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace {

// The window's resolution names in the lower case the control port speaks ("1024x768").
constexpr std::size_t kLongestResolution = 8;
// Built at compile time, so a resolution name that runs past the array makes .at() throw and the
// build stops. Names must stay within kLongestResolution characters: the zero fill of out{} then
// leaves the NUL that lets each row be read as a C string.
constexpr auto kResolutionWords = [] {
    std::array<std::array<char, kLongestResolution + 1>, kResolutionNames.size()> out{};
    for (std::size_t i = 0; i < kResolutionNames.size(); ++i)
        for (std::size_t j = 0; kResolutionNames[i][j] != '\0'; ++j) {
            const char c = kResolutionNames[i][j];
            out[i].at(j) = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    return out;
}();
// Pointers into kResolutionWords, which must therefore keep static storage. The position in this
// table is the value a resolution command carries, and ResolutionWord maps it back, so the order
// must stay that of kResolutionNames.
constexpr std::array<const char*, 5> kResolutions = {
    kResolutionWords[0].data(), kResolutionWords[1].data(), kResolutionWords[2].data(),
    kResolutionWords[3].data(), kResolutionWords[4].data()};
constexpr std::array<const char*, 3> kPipSizes = {"small", "medium", "large"};
// The index, not the digit in the word, is the command's value: "4" gives 0, "1+3" gives 1 and "1"
// gives 2. Reordering changes what parsed commands mean.
constexpr std::array<const char*, 3> kLayouts = {"4", "1+3", "1"};

// RemoteHelpText hands these out by index. The parser doesn't read them, so a new or changed
// command needs its line edited here as well as its branch in ParseRemoteLine.
constexpr std::array<const char*, 28> kHelp = {
    "ports",
    "connect COM<n>|<n>|tcp://HOST:PORT|rfc2217://HOST:PORT",
    "disconnect",
    "input 1..4",
    "layout 4|1+3|1",
    "resolution 1080p|720p|1080i|1024x768|1360x768",
    "mode 1..5",
    "pip-position 1..4",
    "pip-size small|medium|large",
    "contrast 0..99",
    "brightness 0..99",
    "color 0..99",
    "sharpness 0..8",
    "osd on|off",
    "border on|off",
    "reset",
    "upgrade <path to a .bin file>",
    "status",
    "watch on|off",
    "auth <token>",
    "help",
    "preset list",
    "preset save <name> [key=value ...]",
    "preset recall <name>",
    "preset delete <name>",
    "preset rename <old name> <new name>",
    "preset export <path>",
    "preset import <path>",
};

using C = ERemoteCommand;
// The first spelling is both the key that `preset save` matches and the command word it is parsed
// with, so it must be a word ParseRemoteLine knows. The second is the underscore form of the same
// key.
constexpr std::array<SPresetKey, 12> kPresetKeys = {{
    {"resolution", "resolution", C::Resolution},
    {"input", "input", C::Input},
    {"layout", "layout", C::Layout},
    {"mode", "mode", C::Mode},
    {"pip-position", "pip_position", C::PipPosition},
    {"pip-size", "pip_size", C::PipSize},
    {"contrast", "contrast", C::Contrast},
    {"brightness", "brightness", C::Brightness},
    {"color", "color", C::Color},
    {"sharpness", "sharpness", C::Sharpness},
    {"osd", "osd", C::Osd},
    {"border", "border", C::Border},
}};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Works on the view alone, so the result points into the caller's text and lives only as long as
// that does. A text of blanks comes back empty.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only, independent of the locale. Bytes of 0x80 and above pass untouched,
// so UTF-8 text stays valid.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Plain decimal, no sign, at most three digits.
std::optional<int> Number(std::string_view s) {
    // The limit of three digits keeps n at 999 or less, so the sum below can't overflow. Leading
    // zeros count as digits: "007" is 7, while "0007" is refused.
    if (s.empty() || s.size() > 3)
        return std::nullopt;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The words are compared exactly, so the caller lowers the argument first. The index found becomes
// the command's value.
template <std::size_t N>
std::optional<int> WordIndex(const std::array<const char*, N>& words, const std::string& word) {
    for (std::size_t i = 0; i < N; ++i)
        if (word == words[i])
            return static_cast<int>(i);
    return std::nullopt;
}

// Leaves `command` unset, which is how callers tell a refusal from a parsed line.
SParsedLine Bad(const std::string& what) {
    SParsedLine r;
    r.error = "bad-argument " + what;
    return r;
}

// The last two members start empty; ParsePreset fills them in as `args` and `settings` once the
// names and keys have been read.
SParsedLine Ok(ERemoteCommand c, int value = 0, std::string text = {}) {
    SParsedLine r;
    r.command = SRemoteCommand{c, value, std::move(text), {}, {}};
    return r;
}

// Both ends are allowed. A text that is no number and a number out of range get the same answer:
// "input 7" gives "bad-argument input 1..4".
SParsedLine InRange(ERemoteCommand c, const std::string& arg, int lo, int hi, const char* what) {
    const std::optional<int> n = Number(arg);
    if (!n || *n < lo || *n > hi)
        return Bad(std::string(what) + " " + std::to_string(lo) + ".." + std::to_string(hi));
    return Ok(c, *n);
}

SParsedLine OnOff(ERemoteCommand c, const std::string& arg, const char* what) {
    if (arg == "on")
        return Ok(c, 1);
    if (arg == "off")
        return Ok(c, 0);
    return Bad(std::string(what) + " on|off");
}

// One name of a `preset` line: a word, or a text in double quotes (\" and \\ inside) for a name
// with blanks. Takes it off the front of `rest`; false with the reason on a bad quote.
bool NextToken(std::string_view& rest, std::string* out, std::string* error) {
    // Leading blanks go first, so a caller can ask for one token after another. With nothing left,
    // the token is empty and the result is still true; callers that need a name check for that
    // themselves.
    rest = Trim(rest);
    out->clear();
    if (rest.empty() || rest.front() != '"') {
        std::size_t end = 0;
        while (end < rest.size() && !IsBlank(rest[end]))
            ++end;
        *out = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
        return true;
    }
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash escapes only a quote or another backslash; before anything else it stays in
        // the name. So "a\"b" yields a"b, and "a\b" keeps its backslash.
        if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\'))
            ++i;
        out->push_back(rest[i]);
    }
    if (i >= rest.size()) {
        *error = "unterminated quote";
        return false;
    }
    // Drops the closing quote too. What follows must be a blank or the end, so "one"two is refused
    // rather than split into two names.
    rest.remove_prefix(i + 1);
    if (!rest.empty() && !IsBlank(rest.front())) {
        *error = "a blank after a quoted name";
        return false;
    }
    return true;
}

// Appends to r's `args` and returns a copy of r, or an error without a command. Callers assign the
// result back to r and test `command` before going on.
SParsedLine PresetName(std::string_view& rest, SParsedLine& r) {
    std::string name, error;
    if (!NextToken(rest, &name, &error))
        return Bad(error);
    if (const char* why = PresetNameError(name))
        return Bad(why);
    r.command->args.push_back(std::move(name));
    return r;
}

SParsedLine ParsePreset(std::string_view rest) {
    constexpr const char* kActions = "preset list|save|recall|delete|rename|export|import";
    std::size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end]))
        ++end;
    // Only the action is lowered here. `rest` keeps its case, since the names and paths in it are
    // taken as typed.
    const std::string action = Lower(rest.substr(0, end));
    rest = Trim(rest.substr(end));
    using A = EPresetAction;
    static constexpr std::pair<const char*, A> kWords[] = {
        {"list", A::List},     {"save", A::Save},     {"recall", A::Recall}, {"delete", A::Delete},
        {"rename", A::Rename}, {"export", A::Export}, {"import", A::Import}};
    const auto* found = std::find_if(std::begin(kWords), std::end(kWords),
                                     [&](const auto& w) { return action == w.first; });
    if (found == std::end(kWords))
        return Bad(kActions);
    SParsedLine r = Ok(C::Preset, static_cast<int>(found->second));
    switch (found->second) {
    case A::List:
        return rest.empty() ? r : Bad("none expected");
    case A::Export:
    case A::Import: {
        // The rest of the line, as `upgrade` takes it, or one quoted path.
        std::string path(rest);
        // Without quotes the whole rest is the path, blanks included: /tmp/my set is one path. In
        // quotes, the escapes of NextToken apply and nothing may follow the closing quote.
        if (!rest.empty() && rest.front() == '"') {
            std::string error;
            if (!NextToken(rest, &path, &error))
                return Bad(error);
            if (!Trim(rest).empty())
                return Bad("one path expected");
        }
        // Also catches an empty pair of quotes, and has to come before path.front(), which needs
        // at least one character.
        if (path.empty())
            return Bad(std::string("preset ") + action + " <path>");
        // No client knows the panel's working folder; tarvexctl sends full paths.
        if (path.front() != '/')
            return Bad("a full path (from /): a relative one would name a file in the panel's "
                       "working folder");
        r.command->args.push_back(std::move(path));
        return r;
    }
    case A::Recall:
    case A::Delete:
    case A::Rename:
        // Rename reads two names, so args[0] is the old one and args[1] the new; recall and delete
        // read one. The check for an empty rest gives the usage line instead of the rule for
        // names.
        for (int n = found->second == A::Rename ? 2 : 1; n > 0; --n) {
            if (Trim(rest).empty())
                return Bad(found->second == A::Rename ? "preset rename <old name> <new name>"
                                                      : "preset " + action + " <name>");
            if (r = PresetName(rest, r); !r.command)
                return r;
        }
        // Catches a name with blanks that wasn't quoted: in "preset recall Main Hall", Main is
        // taken as the name and Hall is left over, so the line is refused instead of recalling
        // Main.
        return Trim(rest).empty() ? r : Bad("one name expected, or a name in double quotes");
    case A::Save:
        if (Trim(rest).empty())
            return Bad("preset save <name> [key=value ...]");
        if (r = PresetName(rest, r); !r.command)
            return r;
        // Each item ends at a blank, so neither a key nor a value can hold one, and "contrast= 50"
        // is refused for its empty value. With no items, `settings` stays empty.
        for (rest = Trim(rest); !rest.empty(); rest = Trim(rest)) {
            std::size_t e = 0;
            while (e < rest.size() && !IsBlank(rest[e]))
                ++e;
            const std::string item = Lower(rest.substr(0, e));
            rest.remove_prefix(e);
            const std::size_t eq = item.find('=');
            // Without a '=', eq is npos and min() makes the key the whole item; the test below
            // then refuses it before eq + 1 is used.
            std::string key = item.substr(0, std::min(eq, item.size()));
            std::replace(key.begin(), key.end(), '_', '-');
            const auto* k = std::find_if(kPresetKeys.begin(), kPresetKeys.end(),
                                         [&](const SPresetKey& p) { return key == p.word; });
            if (eq == std::string::npos || k == kPresetKeys.end())
                return Bad("key=value with a key of " + std::string("resolution, input, layout, "
                                                                    "mode, pip-position, "
                                                                    "pip-size, contrast, "
                                                                    "brightness, color, "
                                                                    "sharpness, osd, border"));
            // Each setting is parsed as the command of the same name, so the ranges, words and
            // error texts are the same in both places. "pip_size=large" becomes "pip-size large"
            // and gives the value 2. The key comes from kPresetKeys, so this can't lead back into
            // ParsePreset.
            const SParsedLine one = ParseRemoteLine(key + " " + item.substr(eq + 1));
            if (!one.command)
                return one;
            // Compares commands, not spellings, so pip-size and pip_size in one line count as the
            // same key given twice.
            for (const auto& [c, v] : r.command->settings)
                if (c == k->command)
                    return Bad(std::string(k->word) + " given twice");
            r.command->settings.emplace_back(k->command, one.command->value);
        }
        return r;
    }
    // The cases above all return; this gives the function a result should an action be added to
    // kWords without a case of its own.
    return Bad(kActions);
}

} // namespace

// Takes one sequence per round: the lead byte gives the number of following bytes n and the first
// bits of cp, and each following byte adds six bits. A following byte where a lead is due matches
// no branch and is refused.
bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence is at i + n, so this refuses a text cut off in
        // mid-character before the loop below reads past its end.
        if (i + n >= s.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<std::uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // The smallest value that needs n following bytes is kMin[n]. For example, C0 80 decodes
        // to 0, below 0x80, and is refused.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The result has a command, an error or bEmpty set. Checks on the raw bytes come first, then the
// command word picks the branch that judges the argument.
SParsedLine ParseRemoteLine(std::string_view line) {
    // Lets clients end lines with CR LF. It must come before the control character check, which
    // would refuse the CR; one anywhere else in the line is still refused.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!IsValidUtf8(line)) {
        SParsedLine r;
        r.error = "bad-utf8";
        return r;
    }
    // A path or token with a control character in it is a mistake, never a name to act on.
    for (char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            return Bad("control character");
    line = Trim(line);
    if (line.empty()) {
        SParsedLine r;
        r.bEmpty = true;
        return r;
    }
    std::size_t end = 0;
    while (end < line.size() && !IsBlank(line[end]))
        ++end;
    const std::string word = Lower(line.substr(0, end));
    const std::string_view rest = Trim(line.substr(end));
    // `arg` is for words and numbers, which are accepted in any case. Paths, tokens, URLs and
    // presets must use `rest`, where the case is kept.
    const std::string arg = Lower(rest);
    // The commands that take no argument refuse one, so that a typo is never half obeyed.
    auto bare = [&](ERemoteCommand c) { return rest.empty() ? Ok(c) : Bad("none expected"); };

    if (word == "ports")
        return bare(C::Ports);
    if (word == "disconnect")
        return bare(C::Disconnect);
    if (word == "reset")
        return bare(C::Reset);
    if (word == "status")
        return bare(C::Status);
    if (word == "help")
        return bare(C::Help);
    if (word == "connect") {
        // A network port by its URL (as given: the host's case kept); the engine numbers it.
        if (arg.rfind("tcp://", 0) == 0 || arg.rfind("rfc2217://", 0) == 0)
            return Ok(C::Connect, 0, std::string(rest));
        // "COM12", "com12" and "12" all give 12. "com" alone leaves an empty number, which InRange
        // refuses.
        const std::string n = arg.rfind("com", 0) == 0 ? arg.substr(3) : arg;
        return InRange(C::Connect, n, 0, 255, "port");
    }
    if (word == "input")
        return InRange(C::Input, arg, 1, 4, "input");
    if (word == "mode")
        return InRange(C::Mode, arg, 1, 5, "mode");
    if (word == "pip-position")
        return InRange(C::PipPosition, arg, 1, 4, "pip-position");
    if (word == "contrast")
        return InRange(C::Contrast, arg, 0, 99, "contrast");
    if (word == "brightness")
        return InRange(C::Brightness, arg, 0, 99, "brightness");
    if (word == "color")
        return InRange(C::Color, arg, 0, 99, "color");
    if (word == "sharpness")
        return InRange(C::Sharpness, arg, 0, 8, "sharpness");
    if (word == "layout") {
        if (const std::optional<int> i = WordIndex(kLayouts, arg))
            return Ok(C::Layout, *i);
        return Bad("layout 4|1+3|1");
    }
    if (word == "resolution") {
        if (const std::optional<int> i = WordIndex(kResolutions, arg))
            return Ok(C::Resolution, *i);
        return Bad("resolution 1080p|720p|1080i|1024x768|1360x768");
    }
    if (word == "pip-size") {
        if (const std::optional<int> i = WordIndex(kPipSizes, arg))
            return Ok(C::PipSize, *i);
        return Bad("pip-size small|medium|large");
    }
    if (word == "osd")
        return OnOff(C::Osd, arg, "osd");
    if (word == "border")
        return OnOff(C::Border, arg, "border");
    if (word == "watch")
        return OnOff(C::Watch, arg, "watch");
    if (word == "upgrade") {
        if (rest.empty())
            return Bad("upgrade <path>");
        return Ok(C::Upgrade, 0, std::string(rest));
    }
    if (word == "auth") {
        if (rest.empty())
            return Bad("auth <token>");
        return Ok(C::Auth, 0, std::string(rest));
    }
    if (word == "preset")
        return ParsePreset(rest);
    SParsedLine r;
    r.error = "unknown-command";
    return r;
}

// Null past the last line, so a caller can count up from 0 until it gets null.
const char* RemoteHelpText(std::size_t index) {
    return index < kHelp.size() ? kHelp[index] : nullptr;
}

// The way back from a command's value to its word, as are the two functions below: PipSizeWord(1)
// is "medium". An index outside the table gives null, which the caller must check for.
const char* ResolutionWord(int index) {
    return index >= 0 && index < 5 ? kResolutions[static_cast<std::size_t>(index)] : nullptr;
}
const char* PipSizeWord(int index) {
    return index >= 0 && index < 3 ? kPipSizes[static_cast<std::size_t>(index)] : nullptr;
}
const char* LayoutWord(int index) {
    return index >= 0 && index < 3 ? kLayouts[static_cast<std::size_t>(index)] : nullptr;
}

std::span<const SPresetKey> PresetKeys() {
    return kPresetKeys;
}

// Writes a name so that NextToken reads the same name back. A name without blanks or a leading
// quote goes out bare, its backslashes untouched, because NextToken undoes escapes only inside
// quotes. The name a "b" becomes "a \"b\"".
std::string QuotedPresetName(std::string_view name) {
    if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos && name[0] != '"')
        return std::string(name);
    std::string q = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + '"';
}

// Null means the name is good; otherwise the text is the reason, which PresetName passes on to the
// client.
const char* PresetNameError(std::string_view name) {
    constexpr const char* kRule = "name: 1 to 40 printable characters, not starting or ending "
                                  "with a blank";
    // The UTF-8 check must pass before the loop below, which trusts each lead byte for the length
    // and reads the following bytes without a bounds check.
    if (name.empty() || !IsValidUtf8(name) || name.front() == ' ' || name.back() == ' ')
        return kRule;
    std::size_t nChars = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<std::uint8_t>(name[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's value bits: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four.
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<std::uint8_t>(name[i + k]) & 0x3F);
        // Control characters, and the separators that start a new line on screen.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
            return kRule;
        i += n;
        ++nChars;
    }
    // Counts characters, not bytes, so a name in a script that takes several bytes per character
    // may be as long as an ASCII one.
    return nChars <= kMaxPresetName ? nullptr : kRule;
}

// Turns control characters into visible escapes, so that a line break inside a reply can't end it
// early. Backslashes already in the text are left as they are.
std::string OneLineReply(std::string_view reply) {
    std::string out;
    out.reserve(reply.size());
    auto escape = [&out](unsigned cp) {
        static constexpr char kHex[] = "0123456789abcdef";
        switch (cp) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += "\\u00";
            out += kHex[(cp >> 4) & 0xF];
            out += kHex[cp & 0xF];
        }
    };
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(reply[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && i + 1 < reply.size() &&
                   static_cast<std::uint8_t>(reply[i + 1]) >= 0x80 &&
                   static_cast<std::uint8_t>(reply[i + 1]) <= 0x9F) {
            escape(static_cast<std::uint8_t>(reply[++i])); // U+0080 to U+009F
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
