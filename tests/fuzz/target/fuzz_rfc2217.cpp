// Fuzz target: the receive side of an rfc2217:// port (the Telnet layer and the COM port option on
// top of it). The input is what a server sends; it is fed once whole and once cut into pieces
// that the input itself chooses, as TCP may cut it. Both must give the same data, the same
// option state and the same line; no more data than was sent; and data sent back through the
// layer must arrive unchanged at a peer of the same kind (0xFF doubled, then undoubled). A stream
// that breaks the protocol must be noticed whatever the cuts.
#include "serial/TelnetComPort.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
[[noreturn]] void Die(const char* why) {
    std::fprintf(stderr, "fuzz_rfc2217: %s\n", why);
    std::abort();
}

struct SOutcome {
    std::vector<std::uint8_t> data;
    CTelnetComPort::EOption eOption;
    std::string line;
    bool bFailed;
};

SOutcome Run(const std::uint8_t* p, std::size_t n, const std::uint8_t* cuts, std::size_t nCuts) {
    CTelnetComPort t(CTelnetComPort::SLine{});
    t.Start();
    SOutcome o;
    std::size_t at = 0;
    std::size_t k = 0;
    while (at < n) {
        std::size_t piece = n - at;
        if (nCuts > 0) {
            piece = std::min<std::size_t>(piece, 1 + cuts[k % nCuts] % 17);
            ++k;
        }
        t.Receive(p + at, piece, o.data);
        at += piece;
        t.Output().clear();
        (void)t.TakeNotes();
    }
    o.eOption = t.Option();
    o.line = t.LineInWords();
    o.bFailed = t.Failed();
    return o;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // The first bytes say how to cut the rest.
    const std::size_t nCuts = std::min<std::size_t>(data[0] % 8, size - 1);
    const std::uint8_t* cuts = data + 1;
    const std::uint8_t* stream = data + 1 + nCuts;
    const std::size_t n = size - 1 - nCuts;

    const SOutcome whole = Run(stream, n, nullptr, 0);
    const SOutcome pieces = Run(stream, n, cuts, nCuts);
    // A stream that broke the protocol is dropped by the transport: what came before the break
    // may depend on the cuts, but the break itself must not.
    if (whole.bFailed != pieces.bFailed)
        Die("a broken stream is noticed depending on how it was cut");
    if (!whole.bFailed && whole.data != pieces.data)
        Die("the data depends on how the stream was cut");
    if (!whole.bFailed && (whole.eOption != pieces.eOption || whole.line != pieces.line))
        Die("the option's state depends on how the stream was cut");
    if (whole.data.size() > n)
        Die("more data than bytes received");

    // What the panel sends reaches a peer as it was.
    CTelnetComPort sender(CTelnetComPort::SLine{});
    sender.Send(stream, n);
    std::vector<std::uint8_t> wire = sender.Output();
    CTelnetComPort receiver(CTelnetComPort::SLine{});
    std::vector<std::uint8_t> got;
    receiver.Receive(wire.data(), wire.size(), got);
    if (got != std::vector<std::uint8_t>(stream, stream + n))
        Die("data sent did not arrive as it was");
    return 0;
}
