// The Telnet side of an rfc2217:// port: libtelnet does the Telnet layer (options, IAC doubling
// and undoubling, subnegotiations); the COM port control option (44) on top of it is ours. No Qt
// and no I/O: bytes in, data and bytes to send out, so that the fuzz target runs it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct telnet_t;
union telnet_event_t;

class CTelnetComPort {
public:
    // The line asked for, in the option's own codes.
    struct SLine {
        std::uint32_t nBaud = 115200;
        std::uint8_t nDataBits = 8;
        std::uint8_t nParity = 1;   // 1 none, 2 odd, 3 even, 4 mark, 5 space
        std::uint8_t nStopBits = 2; // 1 one, 2 two, 3 one and a half
        std::uint8_t nControl = 1;  // 1 no flow control
    };
    enum class EOption { Asked, Agreed, Refused };

    explicit CTelnetComPort(const SLine& line);
    ~CTelnetComPort();
    CTelnetComPort(const CTelnetComPort&) = delete;
    CTelnetComPort& operator=(const CTelnetComPort&) = delete;

    // The opening offers: the option, binary both ways, no go-ahead.
    void Start();
    // Bytes from the server; their data bytes are appended to `data`, answers to negotiation go
    // to the output.
    void Receive(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>& data);
    // Data for the line, 0xFF doubled.
    void Send(const std::uint8_t* p, std::size_t n);
    // Asks the server to drop what the line sent it and it has not passed on.
    void PurgeServerInput();
    // What must go to the server now; taken whole.
    std::vector<std::uint8_t>& Output() { return m_out; }

    EOption Option() const { return m_eOption; }
    // The stream broke the protocol (libtelnet's warnings and errors, or compression that was
    // never offered) or the server will not stop negotiating: nothing more is read from it, and
    // the connection is to be dropped, for the reason FailReason() gives.
    bool Failed() const { return m_bFailed; }
    const std::string& FailReason() const { return m_failReason; }
    // The option was agreed and every line setting asked for has been answered.
    bool SettingsAnswered() const { return m_nAnswered == kSettingCount; }
    // Lines for the log: what the server accepted when it differs from what was asked, a
    // refusal of the option, Telnet errors; each kind once. Taken whole.
    std::vector<std::string> TakeNotes();
    // How often each kind of note came again after its first, for one line each when the
    // connection ends ("... (37 times more)").
    std::vector<std::string> Repeats() const;
    // What the server said the line is, in words ("115200 8N2"); empty until answered.
    std::string LineInWords() const;

private:
    static void OnEvent(telnet_t* t, telnet_event_t* ev, void* self);
    static void OnObserved(telnet_t* t, telnet_event_t* ev, void* self);
    void Handle(const telnet_event_t& ev);
    void OnComPortAnswer(const std::uint8_t* p, std::size_t n);
    void SendSettings();
    void Refuse();
    void Command(std::uint8_t code, const std::uint8_t* value, std::size_t n);
    void AddNote(const std::string& note);
    void Fail(const std::string& reason);

    static constexpr int kSettingCount = 5; // baud, data bits, parity, stop bits, flow control
    // A serial server negotiates a handful of options once; one that goes on is broken or
    // hostile, and each of its commands costs an answer.
    static constexpr int kMaxOptionCommands = 300;
    SLine m_line;
    SLine m_answered;
    unsigned m_answeredMask = 0;
    int m_nAnswered = 0;
    telnet_t* m_t = nullptr;
    // libtelnet's option negotiation reports no refusal of an option we asked for; a second parser
    // of the same bytes, which only reports what it reads, sees the server's DONT.
    telnet_t* m_observer = nullptr;
    std::vector<std::uint8_t>* m_data = nullptr; // the receiving call's, during Receive
    std::vector<std::uint8_t> m_out;
    std::vector<std::string> m_notes;
    std::vector<std::pair<std::string, int>> m_noted; // each kind of note, and its repeats
    std::vector<bool> m_answeredNegotiation = std::vector<bool>(4 * 256);
    int m_nOptionCommands = 0;
    EOption m_eOption = EOption::Asked;
    bool m_bFailed = false;
    std::string m_failReason;
};
