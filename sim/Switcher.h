// The switcher's side of the byte protocol: cuts the panel's output into frames, keeps the
// device state, and answers each frame as the switcher would, with the faults it is told to
// inject. Plain C++: no I/O, no timers (the caller writes the replies and applies the delay).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using SimBytes = std::vector<std::uint8_t>;

// What the commands change. The factory state is the one the panel mirrors on a factory reset.
struct SSwitcherState {
    std::uint8_t resolution = 0; // list index 0-4
    std::uint8_t input = 1;      // 1-4
    std::uint8_t multiView = 0;  // layout index 0-2
    std::uint8_t contrast = 50, brightness = 50, colour = 50, sharpness = 0;
    std::uint8_t osd = 1;       // 1 on, 0 off
    std::uint8_t mode = 1;      // display mode 1-5
    std::uint8_t position = 1;  // picture-in-picture position 1-4
    std::uint8_t size = 2;      // picture-in-picture size 1-3
    std::uint8_t border = 0x0F; // 0x0F shown, 0xF0 hidden
};

struct SFaults {
    bool silent = false;                                         // answer nothing
    std::set<std::pair<std::uint8_t, std::uint8_t>> silentKinds; // (group, command); FE EF: blocks
    int lateMs = 0;                                              // delay of every reply
    bool badCheck = false;                                       // spoil the check byte of acks
    int noise = 0;                                               // noise bytes before each reply
    int repeatEvery = 0;                                         // repeat request every Nth block
    int failAt = -1;                                             // failure at block n, from 1
    bool silentBlocks = false;                                   // no answer to blocks
};

// One reply, with its kind in words for the log (the shared decoder's, and a fault's note).
struct SReply {
    SimBytes bytes;
    std::string words;
};

class CSwitcher {
public:
    CSwitcher();

    // Bytes from the panel; complete frames are answered through the callbacks.
    void Feed(const std::uint8_t* p, std::size_t n);

    // The full state report 09 09, sent on demand.
    SReply StateReport() const;

    // Noise bytes: never a start-pair byte, so the panel drops them between frames.
    SimBytes Noise(int n);

    SSwitcherState state;
    SFaults faults;
    const SimBytes& Image() const { return m_image; }

    // A line about a received frame (or dropped bytes).
    std::function<void(const std::string&)> onReceived = [](const std::string&) {};
    // A reply to send, in order.
    std::function<void(SReply)> onReply;
    // The final block has been received: the image is complete.
    std::function<void(const SimBytes& image)> onImageComplete;

    // "02 03" or "FE EF" style text of bytes; long blocks shortened.
    static std::string Hex(const SimBytes& bytes);

private:
    void HandleCommand(const SimBytes& f);
    void HandleBlock(const SimBytes& f);
    void Send(SReply r);
    void Ack(const SimBytes& f, std::initializer_list<std::pair<int, std::uint8_t>> values,
             int checkIndex, std::uint8_t wrongValue, std::string words);
    void Report(const SimBytes& f, std::uint8_t group, std::uint8_t code,
                std::initializer_list<std::pair<int, std::uint8_t>> values);
    bool Silenced(std::uint8_t group, std::uint8_t cmd) const;
    void Drop();

    // Receive framing of the panel's output.
    SimBytes m_frame; // frame being collected (empty: searching)
    std::size_t m_want = 0;
    std::uint8_t m_prev = 0; // last byte seen while searching
    SimBytes m_dropped;      // unframed bytes since the last frame

    // Firmware transfer.
    bool m_bTransfer = false; // an upgrade request has been answered
    int m_nBlocksSeen = 0;
    SimBytes m_image;
    std::uint32_t m_noiseSeed = 0x2545F491u;
};

// Frame of 13 bytes: start pair, bytes 2.. from `values` (index, value), checksum.
SimBytes MakeFrame(std::uint8_t s0, std::uint8_t s1,
                   std::initializer_list<std::pair<int, std::uint8_t>> values);
