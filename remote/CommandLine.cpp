// The control port's line syntax: a command word, then at most one argument; words in any case.
#include "remote/CommandLine.h"

#include "protocol/Resolutions.h"

#include <array>
#include <cstdint>

namespace {

// The window's resolution names in the lower case the control port speaks ("1024x768").
constexpr std::size_t kLongestResolution = 8;
constexpr auto kResolutionWords = [] {
    std::array<std::array<char, kLongestResolution + 1>, kResolutionNames.size()> out{};
    for (std::size_t i = 0; i < kResolutionNames.size(); ++i)
        for (std::size_t j = 0; kResolutionNames[i][j] != '\0'; ++j) {
            const char c = kResolutionNames[i][j];
            out[i].at(j) = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    return out;
}();
constexpr std::array<const char*, 5> kResolutions = {
    kResolutionWords[0].data(), kResolutionWords[1].data(), kResolutionWords[2].data(),
    kResolutionWords[3].data(), kResolutionWords[4].data()};
constexpr std::array<const char*, 3> kPipSizes = {"small", "medium", "large"};
constexpr std::array<const char*, 3> kLayouts = {"4", "1+3", "1"};

constexpr std::array<const char*, 21> kHelp = {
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
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Plain decimal, no sign, at most three digits.
std::optional<int> Number(std::string_view s) {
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

template <std::size_t N>
std::optional<int> WordIndex(const std::array<const char*, N>& words, const std::string& word) {
    for (std::size_t i = 0; i < N; ++i)
        if (word == words[i])
            return static_cast<int>(i);
    return std::nullopt;
}

SParsedLine Bad(const std::string& what) {
    SParsedLine r;
    r.error = "bad-argument " + what;
    return r;
}

SParsedLine Ok(ERemoteCommand c, int value = 0, std::string text = {}) {
    SParsedLine r;
    r.command = SRemoteCommand{c, value, std::move(text)};
    return r;
}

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

} // namespace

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
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

SParsedLine ParseRemoteLine(std::string_view line) {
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
    const std::string arg = Lower(rest);
    // The commands that take no argument refuse one, so that a typo is never half obeyed.
    auto bare = [&](ERemoteCommand c) { return rest.empty() ? Ok(c) : Bad("none expected"); };

    using C = ERemoteCommand;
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
    SParsedLine r;
    r.error = "unknown-command";
    return r;
}

const char* RemoteHelpText(std::size_t index) {
    return index < kHelp.size() ? kHelp[index] : nullptr;
}

const char* ResolutionWord(int index) {
    return index >= 0 && index < 5 ? kResolutions[static_cast<std::size_t>(index)] : nullptr;
}
const char* PipSizeWord(int index) {
    return index >= 0 && index < 3 ? kPipSizes[static_cast<std::size_t>(index)] : nullptr;
}
const char* LayoutWord(int index) {
    return index >= 0 && index < 3 ? kLayouts[static_cast<std::size_t>(index)] : nullptr;
}
