// One line of the control port, read into a command: the words, their arguments and the error
// reply a bad line gets. Plain C++, so that it can be fuzzed without a window.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class ERemoteCommand {
    Auth,
    Ports,
    Connect,
    Disconnect,
    Input,
    Layout,
    Resolution,
    Mode,
    PipPosition,
    PipSize,
    Contrast,
    Brightness,
    Color,
    Sharpness,
    Osd,
    Border,
    Reset,
    Upgrade,
    Status,
    Watch,
    Help,
    Preset,
};

// What `preset` does; the command's `value`.
enum class EPresetAction { List, Save, Recall, Delete, Rename, Export, Import };

struct SRemoteCommand {
    ERemoteCommand command;
    // input 1-4, mode 1-5, pip-position 1-4, picture values, the COM number of connect; the
    // index of a word: layout 0-2 (4, 1+3, 1), resolution 0-4 (the list's order), pip-size 0-2;
    // on 1 / off 0 for osd, border and watch.
    int value = 0;
    std::string text; // upgrade: the path; auth: the token (both as given, case kept)
    // preset: the names (save, recall, delete: one; rename: old and new) or the path (export,
    // import), as given; and for save the values given, each as its command and value.
    std::vector<std::string> args;
    std::vector<std::pair<ERemoteCommand, int>> settings;
};

struct SParsedLine {
    bool bEmpty = false; // nothing but blanks: no command, no reply
    std::optional<SRemoteCommand> command;
    std::string error; // the reply's reason when there is no command: "unknown-command", ...
};

// Longest line a client may send, its end of line apart.
constexpr std::size_t kMaxRemoteLine = 256;

bool IsValidUtf8(std::string_view s);
// `line` without its LF (a CR before it is taken off here).
SParsedLine ParseRemoteLine(std::string_view line);
// One line per command, for `help`.
const char* RemoteHelpText(std::size_t index);
// The word a resolution / pip size / layout index stands for ("1080p", "small", "1+3").
const char* ResolutionWord(int index);
const char* PipSizeWord(int index);
const char* LayoutWord(int index);

// What a preset may hold, in the order a recall sends it: the switcher takes a resolution before
// the picture it frames, and the picture-in-picture values only in mode 2.
struct SPresetKey {
    const char* word;      // the command word, and the key of `preset save NAME key=value`
    const char* statusKey; // the key in `status` and in the presets' JSON
    ERemoteCommand command;
};
std::span<const SPresetKey> PresetKeys();
constexpr std::size_t kMaxPresetName = 40;
// Why `name` (UTF-8) cannot name a preset, or null: 1 to 40 characters, all printable, not
// starting or ending with a blank.
const char* PresetNameError(std::string_view name);
// A preset's name as one argument of a `preset` line: as it is, or in double quotes (with \" and
// \\) when it is empty, holds a blank or starts with a quote.
std::string QuotedPresetName(std::string_view name);
// A reply as one line, whatever texts it carries (a name from a file, a system's message): every
// control character as a JSON escape (`\n`, `\u0000`), which keeps a JSON reply valid.
std::string OneLineReply(std::string_view reply);
