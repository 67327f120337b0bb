/*
 * Runs Telnet with COM port control over plain byte buffers and leaves the connection itself to
 * the caller. Receive gives the server's bytes to two libtelnet parsers: an observer that counts
 * option commands and spots a refusal, then the one that negotiates, whose events Handle turns
 * into line data, state changes and output. What is to be sent gathers in m_out. Start comes
 * first; the server's DO then sends the line settings, and their answers fill m_answered until
 * SettingsAnswered holds. A failure is final: later input is ignored.
 */
#include "serial/TelnetComPort.h"

#include <libtelnet.h>

namespace {
constexpr unsigned char kComPortOption = 44;
// Client to server; the server answers with the code + 100 and the value in force.
enum : std::uint8_t {
    kSetBaud = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kPurgeData = 12,
    kServerOffset = 100,
};
constexpr std::uint8_t kPurgeServerReceive = 1;

// Binary both ways and no go-ahead make the line 8-bit clean; the option is ours to offer only.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {kComPortOption, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

// Also given the parity byte the server answered, which can lie outside 1 to 5; the question mark
// keeps such an answer readable in the notes and in LineInWords.
char ParityLetter(std::uint8_t p) {
    switch (p) {
    case 1:
        return 'N';
    case 2:
        return 'O';
    case 3:
        return 'E';
    case 4:
        return 'M';
    case 5:
        return 'S';
    default:
        return '?';
    }
}

std::string StopWords(std::uint8_t s) {
    return s == 3 ? "1.5" : std::to_string(s);
}
} // namespace

// Only the first parser has an option table and answers the server. The observer runs in
// libtelnet's proxy mode and reports commands without negotiating. Both keep this object's address
// for their callbacks, so it must not move.
CTelnetComPort::CTelnetComPort(const SLine& line)
    : m_line(line), m_t(telnet_init(kOptions, &CTelnetComPort::OnEvent, 0, this)),
      m_observer(telnet_init(nullptr, &CTelnetComPort::OnObserved, TELNET_FLAG_PROXY, this)) {}

CTelnetComPort::~CTelnetComPort() {
    if (m_t != nullptr)
        telnet_free(m_t);
    if (m_observer != nullptr)
        telnet_free(m_observer);
}

// The offers come back through OnEvent as send events and land in m_out. m_data is null here, so
// Handle does not count them among the answers it sends only once.
void CTelnetComPort::Start() {
    telnet_negotiate(m_t, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(m_t, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(m_t, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(m_t, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(m_t, TELNET_WILL, kComPortOption);
}

void CTelnetComPort::Receive(const std::uint8_t* p, std::size_t n,
                             std::vector<std::uint8_t>& data) {
    if (m_bFailed)
        return;
    // The observer first: a refusal it reads precedes whatever the negotiation does next.
    telnet_recv(m_observer, reinterpret_cast<const char*>(p), n);
    // Set only while the negotiating parser runs: Handle uses it as the place for data and as the
    // sign that a send event belongs to a receive. If the observer has already failed the stream,
    // none of this block's data is added.
    m_data = &data;
    telnet_recv(m_t, reinterpret_cast<const char*>(p), n);
    m_data = nullptr;
}

void CTelnetComPort::Send(const std::uint8_t* p, std::size_t n) {
    telnet_send(m_t, reinterpret_cast<const char*>(p), n);
}

void CTelnetComPort::PurgeServerInput() {
    if (m_eOption == EOption::Agreed)
        Command(kPurgeData, &kPurgeServerReceive, 1);
}

// m_noted outlives TakeNotes, so a text logged once is only counted when it returns. The count
// starts at 0 for the first time: a note made three times holds 2, and Repeats prints 3.
void CTelnetComPort::AddNote(const std::string& note) {
    for (auto& [text, nRepeats] : m_noted)
        if (text == note) {
            ++nRepeats;
            return;
        }
    m_noted.emplace_back(note, 0);
    m_notes.push_back(note);
}

void CTelnetComPort::Fail(const std::string& reason) {
    if (m_bFailed)
        return;
    m_bFailed = true;
    m_failReason = reason;
}

std::vector<std::string> CTelnetComPort::Repeats() const {
    std::vector<std::string> lines;
    for (const auto& [text, nRepeats] : m_noted)
        if (nRepeats > 0)
            lines.push_back(text + " (" + std::to_string(nRepeats + 1) + " times in all)");
    return lines;
}

std::vector<std::string> CTelnetComPort::TakeNotes() {
    std::vector<std::string> notes;
    notes.swap(m_notes);
    return notes;
}

std::string CTelnetComPort::LineInWords() const {
    if (!SettingsAnswered())
        return {};
    return std::to_string(m_answered.nBaud) + ' ' + std::to_string(m_answered.nDataBits) +
           ParityLetter(m_answered.nParity) + StopWords(m_answered.nStopBits);
}

void CTelnetComPort::OnEvent(telnet_t*, telnet_event_t* ev, void* self) {
    static_cast<CTelnetComPort*>(self)->Handle(*ev);
}

void CTelnetComPort::OnObserved(telnet_t*, telnet_event_t* ev, void* self) {
    auto* me = static_cast<CTelnetComPort*>(self);
    if (ev->type == TELNET_EV_WILL || ev->type == TELNET_EV_WONT || ev->type == TELNET_EV_DO ||
        ev->type == TELNET_EV_DONT) {
        // The count runs over the whole connection, not one Receive: 300 commands pass and the
        // 301st fails it.
        if (++me->m_nOptionCommands > kMaxOptionCommands)
            me->Fail("the server keeps negotiating Telnet options (more than " +
                     std::to_string(kMaxOptionCommands) + " option commands)");
    }
    // Needed only while the option is still asked for; once it is agreed, the negotiating parser
    // reports a DONT itself and Handle takes it.
    if (ev->type == TELNET_EV_DONT && ev->neg.telopt == kComPortOption &&
        me->m_eOption == EOption::Asked)
        me->Refuse();
}

void CTelnetComPort::Refuse() {
    m_eOption = EOption::Refused;
    AddNote("the server refuses COM port control (RFC 2217): used as a raw line, set by "
            "the server's own configuration");
}

void CTelnetComPort::Handle(const telnet_event_t& ev) {
    switch (ev.type) {
    case TELNET_EV_DATA:
        if (m_data != nullptr && !m_bFailed)
            m_data->insert(m_data->end(), reinterpret_cast<const std::uint8_t*>(ev.data.buffer),
                           reinterpret_cast<const std::uint8_t*>(ev.data.buffer) + ev.data.size);
        break;
    case TELNET_EV_SEND: {
        // Each of our answers to the server's negotiation goes once: a server that asks again and
        // again must not make us write for ever (libtelnet refuses an unknown option each time).
        const auto* b = reinterpret_cast<const std::uint8_t*>(ev.data.buffer);
        // Matches only a bare three-byte negotiation command. A subnegotiation opens with IAC SB,
        // and SB (250) lies below WILL (251), so the settings sent from inside a receive are not
        // held back. The index joins verb and option: DONT (254) for option 44 gives 3 * 256 + 44
        // = 812, within the table's 1024.
        if (m_data != nullptr && ev.data.size == 3 && b[0] == TELNET_IAC && b[1] >= TELNET_WILL &&
            b[1] <= TELNET_DONT) {
            const std::size_t k = static_cast<std::size_t>(b[1] - TELNET_WILL) * 256 + b[2];
            if (m_answeredNegotiation[k])
                break;
            m_answeredNegotiation[k] = true;
        }
        m_out.insert(m_out.end(), b, b + ev.data.size);
        break;
    }
    case TELNET_EV_DO:
        // libtelnet agrees to a DO even after a DONT: so do we, and ask for the line again.
        if (ev.neg.telopt == kComPortOption && m_eOption != EOption::Agreed) {
            // Answers from an earlier agreement no longer count, so SettingsAnswered turns false
            // until all five settings are answered again. A repeated DO while agreed sends
            // nothing.
            m_eOption = EOption::Agreed;
            m_answeredMask = 0;
            m_nAnswered = 0;
            SendSettings();
        }
        break;
    case TELNET_EV_DONT:
        if (ev.neg.telopt == kComPortOption && m_eOption != EOption::Refused)
            Refuse();
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (ev.sub.telopt == kComPortOption)
            OnComPortAnswer(reinterpret_cast<const std::uint8_t*>(ev.sub.buffer), ev.sub.size);
        break;
    // A server that breaks Telnet cannot be trusted with a firmware image, and libtelnet's
    // recovery from a broken sequence depends on where TCP cut the stream.
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR:
        // The note must come before Fail, which sets the flag tested here; that way only the error
        // that ended the stream is logged.
        if (!m_bFailed)
            m_notes.push_back(std::string("Telnet: ") + (ev.error.msg ? ev.error.msg : "error"));
        Fail("the server broke the Telnet protocol");
        break;
    case TELNET_EV_COMPRESS:
        // libtelnet starts decompressing on the server's word alone; we never offered it.
        if (ev.compress.state != 0 && !m_bFailed) {
            m_notes.push_back("Telnet: the server started compression, which was not offered");
            Fail("the server broke the Telnet protocol");
        }
        break;
    default:
        break;
    }
}

// The baud rate goes highest byte first whatever the machine's byte order: 115200 is 0x0001C200,
// sent as 00 01 C2 00.
void CTelnetComPort::SendSettings() {
    // The order the standard recommends: baud rate, data size, parity, stop size.
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(m_line.nBaud >> 24),
                                  static_cast<std::uint8_t>(m_line.nBaud >> 16),
                                  static_cast<std::uint8_t>(m_line.nBaud >> 8),
                                  static_cast<std::uint8_t>(m_line.nBaud)};
    Command(kSetBaud, baud, 4);
    Command(kSetDataSize, &m_line.nDataBits, 1);
    Command(kSetParity, &m_line.nParity, 1);
    Command(kSetStopSize, &m_line.nStopBits, 1);
    Command(kSetControl, &m_line.nControl, 1);
}

// The code and its value share eight bytes and n + 1 of them are sent, so n must not exceed 7; the
// callers here pass 4 or 1.
void CTelnetComPort::Command(std::uint8_t code, const std::uint8_t* value, std::size_t n) {
    // libtelnet doubles 0xFF inside the subnegotiation as in data.
    std::uint8_t buf[8] = {code};
    for (std::size_t i = 0; i < n && i + 1 < sizeof buf; ++i)
        buf[i + 1] = value[i];
    telnet_subnegotiation(m_t, kComPortOption, reinterpret_cast<const char*>(buf), n + 1);
}

void CTelnetComPort::OnComPortAnswer(const std::uint8_t* p, std::size_t n) {
    // Each setting below reads p[1], so a code without a value has to stop here.
    if (n < 2 || m_eOption != EOption::Agreed)
        return; // a notification, or a command a client does not take
    const std::uint8_t code = static_cast<std::uint8_t>(p[0] - kServerOffset);
    if (p[0] < kServerOffset || code < kSetBaud || code > kSetControl)
        return; // line and modem state notices, purge answers: nothing to do
    // One bit per setting lets a repeated answer update m_answered without being counted twice.
    // For example 103 gives code 3 and bit 8; a second 103 finds that bit set and leaves
    // m_nAnswered alone.
    const bool bFirst = (m_answeredMask & (1u << code)) == 0;
    m_answeredMask |= 1u << code;
    if (bFirst)
        ++m_nAnswered;
    auto note = [this](const std::string& what, const std::string& asked, const std::string& got) {
        if (asked != got)
            AddNote("the server set " + what + " " + got + " (asked for " + asked + ")");
    };
    switch (code) {
    case kSetBaud:
        // The rate needs four bytes after the code: 00 00 25 80 reads as 9600, which is noted as a
        // difference if 115200 was asked for.
        if (n >= 5) {
            m_answered.nBaud = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                               (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
            note("the baud rate to", std::to_string(m_line.nBaud),
                 std::to_string(m_answered.nBaud));
        }
        break;
    case kSetDataSize:
        m_answered.nDataBits = p[1];
        note("the data bits to", std::to_string(m_line.nDataBits), std::to_string(p[1]));
        break;
    case kSetParity:
        m_answered.nParity = p[1];
        note("the parity to", std::string(1, ParityLetter(m_line.nParity)),
             std::string(1, ParityLetter(p[1])));
        break;
    case kSetStopSize:
        m_answered.nStopBits = p[1];
        note("the stop bits to", StopWords(m_line.nStopBits), StopWords(p[1]));
        break;
    case kSetControl:
        m_answered.nControl = p[1];
        note("the flow control to", std::to_string(m_line.nControl), std::to_string(p[1]));
        break;
    default:
        break;
    }
}
