// The simulated switcher as a process, driven over its pseudo-terminal as the panel drives it.
#include "protocol/Frame.h"
#include "tests/support/Frames.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Copies one piece of the image into Bytes and has BlockFrame wrap it with number n and the
// last-block mark. The data may be shorter than 1024 bytes, as the tail of an image is.
Bytes Block(int n, bool final, const QByteArray& data) {
    return BlockFrame(n, final, Bytes(data.begin(), data.end()));
}

// The panel's end of the line: the published COM entry, opened raw.
class CPanelLine {
public:
    explicit CPanelLine(const QString& path) {
        // O_NONBLOCK lets Read keep its own deadline, and O_NOCTTY keeps the terminal from
        // becoming the test's controlling one.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        // Without raw mode the terminal would hold input back until a newline, echo it, and treat
        // bytes such as 0x03 as control characters. Frames carry such bytes as plain data.
        if (m_fd >= 0 && ::tcgetattr(m_fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~CPanelLine() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool IsOpen() const { return m_fd >= 0; }
    // The whole buffer must go out in a single write. A failed assertion here ends only Write, and
    // the test body runs on.
    void Write(const Bytes& b) { ASSERT_EQ(::write(m_fd, b.data(), b.size()), ssize_t(b.size())); }
    // Waits up to `wait` for n bytes; returns what came. hungUp tells whether the far end left.
    Bytes Read(std::size_t n, std::chrono::milliseconds wait = 3000ms, bool* hungUp = nullptr) {
        Bytes out;
        QElapsedTimer t;
        t.start();
        // Each pass waits at most 10 ms, so the deadline is overrun only slightly. With n bytes in
        // hand the loop ends at once, and a full reply costs no extra waiting.
        while (out.size() < n && t.elapsed() < wait.count()) {
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 10);
            // poll reports POLLHUP without being asked for it in the events field.
            if (p.revents & POLLHUP) {
                if (hungUp)
                    *hungUp = true;
                break;
            }
            std::uint8_t buf[2048];
            // Never takes more than is still missing: with 26 bytes waiting and n at 13, the
            // second reply stays in the terminal for the next Read. When nothing has come, read
            // fails and the loop goes round again.
            const ssize_t got = ::read(m_fd, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0)
                out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

private:
    int m_fd = -1;
};

class SimTest : public ::testing::Test {
protected:
    // Runs after a failed assertion in the test body too, so the process does not outlive its
    // test.
    void TearDown() override { sim.Stop(); }

    // Starts the simulator in our private runtime folder and waits for it to publish.
    void Start(QStringList args = {}) {
        // A failure here returns from Start alone, and the calling test goes on with the old
        // slavePath.
        ASSERT_TRUE(sim.Start(args)) << sim.Log();
        // Taken anew at each start, since a restarted simulator may get another terminal.
        slavePath = sim.SlavePath();
    }
    bool HasLine(const QString& start) const { return sim.HasLineStarting(start); }
    // A run-time setting; waits for the simulator to confirm it.
    void Tell(const QString& line) { ASSERT_TRUE(sim.Tell(line)) << sim.Log(); }
    // 200 is the number the simulator takes when started without --com; Link(7) ends in /COM7.
    QString Link(int n = 200) const { return ports.Folder() + QString("/COM%1").arg(n); }

    // Declared before sim, so it is built first and destroyed last: the folder is there for as
    // long as the process object is.
    CVirtualPorts ports;
    CSimProcess sim;
    // An alias of the simulator's own list, so clearing it here clears what HasLine searches.
    QStringList& log = sim.log;
    QString slavePath;
};

TEST_F(SimTest, AnswersEveryCommandWithTheBytesThePanelChecks) {
    Start();
    CPanelLine line(Link());
    ASSERT_TRUE(line.IsOpen());
    struct SCase {
        const char* what;
        // The start bytes and the checksum are left out here and checked apart in the loop.
        Bytes command, reply; // bytes 2..11
    };
    // Most replies repeat bytes 2 and 3 and one check byte, with the value in byte 4 cleared.
    // Contrast 40 sends 40 in bytes 4 and 10 and gets it back in byte 10 only. The border check
    // sits in byte 6, that of the factory reset in byte 11, and multi-view answers with codes
    // 0x22, 0x13 and 0x11 instead of its value. The two queries at the end return data in bytes 4
    // and 6.
    const SCase cases[] = {
        {"input 2", {0x02, 0x03, 2, 0, 1, 0, 0, 0, 2, 0}, {0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0}},
        {"input 4", {0x02, 0x03, 4, 0, 1, 0, 0, 0, 4, 0}, {0x02, 0x03, 0, 0, 1, 0, 0, 0, 4, 0}},
        {"multi-view 0",
         {0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x22, 0},
         {0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x22, 0}},
        {"multi-view 1",
         {0x08, 0x05, 1, 0, 0, 0, 0, 0, 0x13, 0},
         {0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x13, 0}},
        {"multi-view 2",
         {0x08, 0x05, 2, 0, 0, 0, 0, 0, 0x11, 0},
         {0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x11, 0}},
        {"contrast 40",
         {0x08, 0x01, 40, 0, 0, 0, 50, 0, 40, 0},
         {0x08, 0x01, 0, 0, 0, 0, 0, 0, 40, 0}},
        {"brightness 99",
         {0x08, 0x02, 99, 0, 0, 0, 50, 0, 99, 0},
         {0x08, 0x02, 0, 0, 0, 0, 0, 0, 99, 0}},
        {"colour 0", {0x08, 0x03, 0, 0, 0, 0, 50, 0, 0, 0}, {0x08, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"sharpness 8", {0x08, 0x04, 8, 0, 0, 0, 0, 0, 8, 0}, {0x08, 0x04, 0, 0, 0, 0, 0, 0, 8, 0}},
        {"resolution 4",
         {0x08, 0x06, 4, 0, 0, 0, 0, 0, 4, 0},
         {0x08, 0x06, 0, 0, 0, 0, 0, 0, 4, 0}},
        {"osd on", {0x08, 0x09, 1, 0, 0, 0, 0, 0, 1, 0}, {0x08, 0x09, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"osd off", {0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}, {0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"border shown",
         {0x0C, 0x01, 0x0F, 0, 0x0F, 0, 0, 0, 0, 0},
         {0x0C, 0x01, 0, 0, 0x0F, 0, 0, 0, 0, 0}},
        {"border hidden",
         {0x0C, 0x01, 0xF0, 0, 0xF0, 0, 0, 0, 0, 0},
         {0x0C, 0x01, 0, 0, 0xF0, 0, 0, 0, 0, 0}},
        {"mode 2", {0x19, 0x01, 2, 0, 0, 0, 0, 0, 2, 0}, {0x19, 0x01, 0, 0, 0, 0, 0, 0, 2, 0}},
        {"position 3", {0x19, 0x03, 3, 0, 0, 0, 0, 0, 3, 0}, {0x19, 0x03, 0, 0, 0, 0, 0, 0, 3, 0}},
        {"size 3", {0x19, 0x05, 3, 0, 0, 0, 0, 0, 3, 0}, {0x19, 0x05, 0, 0, 0, 0, 0, 0, 3, 0}},
        {"factory reset",
         {0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1},
         {0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"upgrade start", {0x08, 0x07}, {0x08, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"upgrade request", {0x08, 0x08}, {0x08, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"device query",
         {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC, 0},
         {0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC, 0}},
        {"version query",
         {0x01, 0x03, 0, 0, 0, 0, 0, 0, 0xCC, 0},
         {0x01, 0x03, 1, 0, 15, 0, 0, 0, 0xCC, 0}},
    };
    for (const SCase& c : cases) {
        line.Write(Frame(c.command));
        const Bytes reply = line.Read(kCommandLength);
        // Must be fatal, because the next lines index into the reply.
        ASSERT_EQ(reply.size(), kCommandLength) << c.what;
        EXPECT_EQ(reply[0], 0xA5) << c.what;
        EXPECT_EQ(reply[1], 0x5B) << c.what;
        EXPECT_EQ(Body(reply), c.reply) << c.what;
        EXPECT_TRUE(ChecksumOk(reply.data(), reply.size())) << c.what;
    }
    // The log, one line per frame in each direction.
    EXPECT_TRUE(WaitFor([&] {
        // The last byte makes the frame add up to zero modulo 256. A5 + 5B is 0x100, 02 + 03 + 02
        // + 01 + 02 is 0x0A, and F6 completes it.
        return HasLine("<- A5 5B 02 03 02 00 01 00 00 00 02 00 F6  select input 2") &&
               HasLine("-> A5 5B 02 03 00 00 01 00 00 00 02 00 F8  input acknowledgement 2") &&
               HasLine("-> A5 5B 01 02 04 00 01 00 00 00 CC 00 2C  device description 4x1");
    })) << log.join('\n').toStdString();
}

TEST_F(SimTest, RejectsWhatNoSwitcherWouldTake) {
    Start();
    CPanelLine line(Link());
    // Garbage, a frame with a wrong checksum, values out of range (a resolution list with no
    // selection sends FF), an unknown command: no reply to any; the next good frame is answered.
    Bytes bad = Frame({0x0C, 0x03});
    // One flipped bit in the last byte spoils the checksum and leaves the rest of the frame as it
    // was.
    bad[12] ^= 0x01;
    // The trailing A5 is followed by the A5 5B of the next frame, so the reader must drop the lone
    // A5 without losing the real start pair behind it.
    Bytes stream = {0x00, 0x5B, 0xA5};
    stream.insert(stream.end(), bad.begin(), bad.end());
    // Resolution FF, input 5, contrast 100, size 0 and an unknown command, each in a well-formed
    // frame, so only the content can be the ground for refusing them.
    for (const Bytes& f : {Frame({0x08, 0x06, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0}),
                           Frame({0x02, 0x03, 5, 0, 1, 0, 0, 0, 5, 0}),
                           Frame({0x08, 0x01, 100, 0, 0, 0, 50, 0, 100, 0}),
                           Frame({0x19, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), Frame({0x07, 0x07})})
        stream.insert(stream.end(), f.begin(), f.end());
    const Bytes query = Frame({0x09, 0x06});
    stream.insert(stream.end(), query.begin(), query.end());
    line.Write(stream);
    // Replies come in the order of the commands, so an answer to anything earlier would be read
    // here in place of this one. The zero also shows that resolution FF was not stored.
    EXPECT_EQ(Body(line.Read(kCommandLength)), (Bytes{0x09, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(line.Read(1, 100ms).empty());
    // Five counts the refused values and the unknown command. The frame with the bad checksum is
    // logged in other words and counted below.
    ASSERT_TRUE(WaitFor([&] { return log.filter(": no reply]").size() == 5; }))
        << log.join('\n').toStdString();
    EXPECT_TRUE(HasLine("<- 00 5B A5  unframed bytes dropped (3)"));
    EXPECT_EQ(log.filter("[bad checksum: ignored]").size(), 1);
}

// The chain of queries reads back what the commands set, also after the panel reconnects, and
// the full state report carries it too; the factory reset puts it back.
TEST_F(SimTest, KeepsStateAcrossReconnectsAndFactoryReset) {
    Start();
    {
        // The inner scope closes the panel's end after the last command, which makes the later
        // open a true reconnect.
        CPanelLine line(Link());
        // Input, resolution, border, mode, osd, contrast, multi-view and sharpness get values
        // other than their defaults, so a lost setting cannot pass for a kept one.
        for (const Bytes& f :
             {Frame({0x02, 0x03, 3, 0, 1, 0, 0, 0, 3, 0}),
              Frame({0x08, 0x06, 4, 0, 0, 0, 0, 0, 4, 0}), Frame({0x0C, 0x01, 0xF0, 0, 0xF0}),
              Frame({0x19, 0x01, 2, 0, 0, 0, 0, 0, 2, 0}),
              Frame({0x19, 0x03, 3, 0, 0, 0, 0, 0, 3, 0}),
              Frame({0x19, 0x05, 3, 0, 0, 0, 0, 0, 3, 0}),
              Frame({0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}),
              Frame({0x08, 0x01, 40, 0, 0, 0, 50, 0, 40, 0}),
              Frame({0x08, 0x05, 1, 0, 0, 0, 0, 0, 0x13, 0}),
              Frame({0x08, 0x04, 7, 0, 0, 0, 0, 0, 7, 0})}) {
            line.Write(f);
            // Each acknowledgement is taken off the line before the next command; a leftover one
            // would be read as the answer to a later query.
            ASSERT_EQ(line.Read(kCommandLength).size(), kCommandLength);
        }
    }
    CPanelLine line(Link()); // the panel connects again
    struct SQuery {
        Bytes query, report;
    };
    // The value comes back in byte 4, except for the input, whose report repeats 0x01 there and
    // carries the 3 in byte 6.
    const SQuery chain[] = {
        {Frame({0x0C, 0x03}), Frame({0x0C, 0x03, 0xF0})},
        {Frame({0x09, 0x06}), Frame({0x09, 0x06, 4})},
        {Frame({0x02, 0x01, 0x01}), Frame({0x02, 0x01, 0x01, 0, 3})},
        {Frame({0x19, 0x02}), Frame({0x19, 0x02, 2})},
        {Frame({0x19, 0x04}), Frame({0x19, 0x04, 3})},
        {Frame({0x19, 0x06}), Frame({0x19, 0x06, 3})},
    };
    for (const SQuery& q : chain) {
        line.Write(q.query);
        EXPECT_EQ(line.Read(kCommandLength), q.report);
    }
    Tell("state");
    // resolution, input, multi-view, contrast, brightness, colour, sharpness, osd
    EXPECT_EQ(line.Read(kCommandLength), Frame({0x09, 0x09, 4, 3, 1, 40, 50, 50, 7, 0}));

    line.Write(Frame({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(line.Read(kCommandLength).size(), kCommandLength);
    Tell("state");
    EXPECT_EQ(line.Read(kCommandLength), Frame({0x09, 0x09, 0, 1, 0, 50, 50, 50, 0, 1}));
    // The mode is not part of the state report, so its return from 2 to 1 is asked for separately.
    line.Write(Frame({0x19, 0x02}));
    EXPECT_EQ(line.Read(kCommandLength), Frame({0x19, 0x02, 1}));
}

TEST_F(SimTest, FirmwareTransferArrivesWhole) {
    QTemporaryDir dir;
    const QString out = dir.path() + "/image.bin";
    Start({"--image-out", out});
    CPanelLine line(Link());
    QByteArray image(3000, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 256 shifts each page: byte 0 is 0, byte 256
    // is 1 and byte 1024 is 4, so swapped or repeated blocks would show in the comparison.
    for (int i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + i / 256);

    // Both steps of the handshake are answered before the first block is sent.
    line.Write(Frame({0x08, 0x07}));
    EXPECT_EQ(line.Read(kCommandLength), Frame({0x08, 0x07}));
    line.Write(Frame({0x08, 0x08}));
    EXPECT_EQ(line.Read(kCommandLength), Frame({0x08, 0x08}));
    // 3000 bytes make blocks of 1024, 1024 and 952, as mid stops at the end of the image.
    for (int n = 0; n < 3; ++n) {
        const bool final = n == 2;
        line.Write(Block(n, final, image.mid(n * 1024, 1024)));
        // Block answers start with FE EF instead of A5 5B. Then come 0x80 for the last block or
        // 0x00 for others, the block number, and 0x00 for accepted.
        EXPECT_EQ(line.Read(kCommandLength), Frame({final ? 0x80 : 0x00, n, 0x00}, 0xFE, 0xEF))
            << "block " << n;
    }
    // Waiting for this line keeps the test from opening the file before it is complete.
    ASSERT_TRUE(WaitFor([&] { return HasLine("IMAGE 3072 bytes"); }));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray got = f.readAll();
    ASSERT_EQ(got.size(), 3072);
    EXPECT_EQ(got.left(3000), image);
    // The image is stored in whole blocks: 3 * 1024 = 3072, so the last 72 bytes are filled with
    // FF.
    EXPECT_EQ(got.mid(3000), QByteArray(72, '\xFF'));
}

TEST_F(SimTest, BlockFaults) {
    Start();
    CPanelLine line(Link());
    const QByteArray data(1024, '\x42');
    auto startTransfer = [&] {
        line.Write(Frame({0x08, 0x07}));
        line.Write(Frame({0x08, 0x08}));
        // Takes both handshake replies off the line, so that the next Read sees only the answer to
        // a block.
        ASSERT_EQ(line.Read(2 * kCommandLength).size(), 2 * kCommandLength);
    };
    auto answer = [&](const Bytes& block) {
        line.Write(block);
        // Comes back empty after a second without an answer, which the silent case below relies
        // on.
        return line.Read(kCommandLength, 1000ms);
    };
    startTransfer();
    // A block spoilt on the way is asked for again.
    Bytes spoilt = Block(0, false, data);
    spoilt[100] ^= 0x10;
    // 0x01 in the third place asks for the block again; the same number is then accepted when sent
    // intact.
    EXPECT_EQ(answer(spoilt), Frame({0x00, 0, 0x01}, 0xFE, 0xEF));
    EXPECT_EQ(answer(Block(0, false, data)), Frame({0x00, 0, 0x00}, 0xFE, 0xEF));

    // Every second block asked for again, counted per transfer.
    Tell("repeat-every 2");
    startTransfer();
    EXPECT_EQ(answer(Block(0, false, data)), Frame({0x00, 0, 0x00}, 0xFE, 0xEF));
    // The second arrival is refused, and the repeat of block 1 is the third arrival and passes.
    EXPECT_EQ(answer(Block(1, false, data)), Frame({0x00, 1, 0x01}, 0xFE, 0xEF));
    EXPECT_EQ(answer(Block(1, false, data)), Frame({0x00, 1, 0x00}, 0xFE, 0xEF));
    Tell("repeat-every 0");

    Tell("fail-at 2"); // the second block, counted as the panel counts
    startTransfer();
    EXPECT_EQ(answer(Block(0, false, data)), Frame({0x00, 0, 0x00}, 0xFE, 0xEF));
    // fail-at counts from one and the blocks from zero, so 2 means block 1. The answer is 0x02 for
    // failed, and its first byte is 0x00 although the block was marked as the last.
    EXPECT_EQ(answer(Block(1, true, data)), Frame({0x00, 1, 0x02}, 0xFE, 0xEF));
    Tell("fail-at off");

    Tell("silent-blocks on");
    startTransfer(); // the handshake is still answered
    EXPECT_TRUE(answer(Block(0, false, data)).empty());
}

TEST_F(SimTest, CommandFaults) {
    Start({"--silent"});
    CPanelLine line(Link());
    const Bytes in2 = Frame({0x02, 0x03, 2, 0, 1, 0, 0, 0, 2, 0});
    const Bytes ack2 = Frame({0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0});
    line.Write(in2);
    EXPECT_TRUE(line.Read(1, 300ms).empty());

    Tell("silent off");
    // The two numbers are bytes 2 and 3 of the command to be ignored.
    Tell("silent-kind 02 03");
    line.Write(in2);
    line.Write(Frame({0x0C, 0x03}));
    // The border's reply arriving first shows that the input command before it got none, while
    // other kinds are still answered.
    EXPECT_EQ(Body(line.Read(kCommandLength)), Body(Frame({0x0C, 0x03, 0x0F})));
    Tell("silent-kind off");

    // A wrong check byte: the panel must not take these as acknowledgements.
    Tell("badcheck on");
    struct SBad {
        Bytes command;
        // Counted from the start of the frame, with both start bytes included.
        int index;
        int value;
    };
    // Each value differs from the proper acknowledgement at that place. For the input, byte 6
    // would be 0x01; for the resolution, byte 11 would be 0x00; for the osd, byte 10 would be
    // 0x01.
    const SBad bad[] = {{in2, 6, 0x00},
                        {Frame({0x08, 0x06, 1, 0, 0, 0, 0, 0, 1, 0}), 11, 0xFF},
                        {Frame({0x08, 0x09, 1, 0, 0, 0, 0, 0, 1, 0}), 10, 0x02},
                        {Frame({0x0C, 0x01, 0x0F, 0, 0x0F}), 4, 0xFF},
                        {Frame({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}), 11, 0x00}};
    for (const SBad& b : bad) {
        line.Write(b.command);
        const Bytes r = line.Read(kCommandLength);
        ASSERT_EQ(r.size(), kCommandLength);
        EXPECT_EQ(r[static_cast<std::size_t>(b.index)], b.value) << "R" << b.index;
        // The checksum still holds, so only a look at the check byte can tell these replies from
        // good ones.
        EXPECT_TRUE(ChecksumOk(r.data(), r.size()));
    }
    Tell("badcheck off");

    // Noise between frames holds no start pair, so the panel drops it.
    Tell("noise 40");
    line.Write(in2);
    // The noise comes ahead of the reply: 40 + 13 = 53 bytes in all.
    const Bytes noisy = line.Read(40 + kCommandLength);
    ASSERT_EQ(noisy.size(), 40 + kCommandLength);
    for (std::size_t i = 0; i < 40; ++i)
        EXPECT_TRUE(noisy[i] != 0xA5 && noisy[i] != 0xFE) << i;
    EXPECT_EQ(Bytes(noisy.begin() + 40, noisy.end()), ack2);
    Tell("noise 0");

    Tell("late 300");
    QElapsedTimer t;
    // Started before the write, so the measured time covers the whole delay.
    t.start();
    line.Write(in2);
    EXPECT_EQ(line.Read(kCommandLength), ack2);
    EXPECT_GE(t.elapsed(), 300);
}

// At 9600 baud, 11 bits a byte, ten replies cannot arrive sooner than 10 * 13 * 11 / 9600 s.
TEST_F(SimTest, PacesItsOutputAtTheLineRate) {
    Start({"--line-rate", "9600"});
    CPanelLine line(Link());
    Bytes ten;
    // All ten queries go out in one write, so no waiting between them adds to the time measured.
    for (int i = 0; i < 10; ++i) {
        const Bytes q = Frame({0x0C, 0x03});
        ten.insert(ten.end(), q.begin(), q.end());
    }
    QElapsedTimer t;
    t.start();
    line.Write(ten);
    EXPECT_EQ(line.Read(130).size(), 130u);
    // 130 * 11 / 9600 s is about 148.96 ms. Nanoseconds are compared because whole milliseconds
    // would cut the fraction off.
    EXPECT_GE(t.nsecsElapsed(), 130LL * 11 * 1'000'000'000 / 9600);
}

TEST_F(SimTest, PublishesItsPortAndRemovesItOnSignals) {
    for (int signo : {SIGTERM, SIGINT}) {
        Start({"--com", "7"});
        EXPECT_EQ(QFileInfo(Link(7)).symLinkTarget(), slavePath);
        EXPECT_TRUE(slavePath.startsWith("/dev/pts/"));
        QFileInfo folder(ports.Folder());
        // Neither the group nor others may write to the folder.
        EXPECT_EQ(folder.permissions() & (QFile::WriteGroup | QFile::WriteOther), 0);
        ::kill(sim.Pid(), signo);
        ASSERT_TRUE(sim.WaitForFinished(3000));
        EXPECT_TRUE(sim.ExitedNormally());
        // exists follows the link and would miss one whose terminal is gone; isSymLink looks at
        // the entry itself.
        EXPECT_FALSE(QFileInfo::exists(Link(7)) || QFileInfo(Link(7)).isSymLink()) << signo;
        sim.onLine = nullptr;
        // Lines of the first round must not stand in for those of the second.
        log.clear();
    }
}

TEST_F(SimTest, RefusesATakenPortAndReplacesAStaleOne) {
    // Stays open for the whole test, so the entry COM200 keeps pointing at a living terminal.
    CPty other; // a live device already published as COM200
    ports.Publish(200, other.SlavePath());
    CChildProcess second;
    ASSERT_TRUE(second.Start(TARVEX_SIM_PATH, {}, true));
    ASSERT_TRUE(second.WaitForFinished(5000));
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_TRUE(second.StandardError().contains("COM200 is taken"));
    // The refused simulator must leave the entry as it found it.
    EXPECT_EQ(QFileInfo(Link()).symLinkTarget(), other.SlavePath());

    ports.Publish(200, "/dev/pts/no-such-device");
    Start();
    EXPECT_TRUE(HasLine("replaced the stale entry COM200"));
    EXPECT_EQ(QFileInfo(Link()).symLinkTarget(), slavePath);
}

// A simulator killed outright leaves its link; the next one on that number takes it over, even
// when the killed one's terminal number went to another program meanwhile. A live one's is kept.
TEST_F(SimTest, TakesOverTheLinkOfAKilledSimulatorButNotOfALiveOne) {
    Start();
    CChildProcess second;
    // A process of its own, so the fixture's simulator keeps running and holds COM200.
    ASSERT_TRUE(second.Start(TARVEX_SIM_PATH, {}, true));
    ASSERT_TRUE(second.WaitForFinished(5000));
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_TRUE(second.StandardError().contains("COM200 is taken by another tarvex-sim"))
        << second.StandardError().data();
    EXPECT_EQ(QFileInfo(Link()).symLinkTarget(), slavePath);

    // Each round ends with a fresh simulator running, which the next round kills.
    for (const bool bReused : {false, true}) {
        SCOPED_TRACE(bReused ? "its terminal's number given to another" : "restarted at once");
        sim.Kill();
        ASSERT_TRUE(sim.WaitForFinished(3000));
        // A killed process cannot clean up, and the case depends on the link being left behind.
        ASSERT_TRUE(QFileInfo(Link()).isSymLink());
        // Holds the terminal open to the end of the round, past the new simulator's start.
        std::unique_ptr<CPty> other;
        if (bReused) {
            other = std::make_unique<CPty>(); // the lowest free number: most likely the same
            ports.Publish(201, other->SlavePath());
        }
        sim.onLine = nullptr;
        log.clear();
        Start();
        // Either message will do, since whether the old terminal's path exists again depends on
        // the number the system hands out.
        EXPECT_TRUE(HasLine("took over COM200") || HasLine("replaced the stale entry COM200"))
            << sim.Log();
        EXPECT_EQ(QFileInfo(Link()).symLinkTarget(), slavePath);
    }
}

// Published on IPv6 loopback as the panel's tcp://[::1]:PORT reaches it.
TEST_F(SimTest, ListensOnAnIPv6Address) {
    // Only finds out whether the host has an IPv6 loopback.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6))
        GTEST_SKIP() << "no IPv6 loopback here";
    probe.close();
    // Port 0 lets the system pick a free one.
    Start({"--tcp", "[::1]:0"});
    ASSERT_TRUE(WaitFor([&] { return HasLine("LISTEN tcp://[::1]:"); })) << sim.Log();
    // The port follows the last colon, so the colons inside [::1] do no harm.
    const int port = log.filter("LISTEN ").first().section(':', -1).toInt();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHostIPv6, static_cast<quint16>(port));
    ASSERT_TRUE(client.waitForConnected(3000)) << client.errorString().toStdString();
    const Bytes query = Frame({0x19, 0x02});
    client.write(reinterpret_cast<const char*>(query.data()), static_cast<qint64>(query.size()));
    QByteArray got;
    // TCP may deliver the reply in pieces, so they are gathered until a whole frame is there.
    ASSERT_TRUE(WaitFor([&] {
        client.waitForReadyRead(10);
        got += client.readAll();
        return got.size() >= static_cast<qsizetype>(kCommandLength);
    })) << sim.Log();
    EXPECT_EQ(Bytes(got.begin(), got.end()), Frame({0x19, 0x02, 1}));
    EXPECT_TRUE(WaitFor([&] { return HasLine("tcp: client [::1]:"); })) << sim.Log();

    CChildProcess refused;
    // COM9 keeps the running simulator's COM200 from being the reason for the refusal.
    ASSERT_TRUE(refused.Start(TARVEX_SIM_PATH, {"--com", "9", "--tcp", "[1.2.3.4]:0"}, true));
    ASSERT_TRUE(refused.WaitForFinished(5000));
    EXPECT_EQ(refused.ExitCode(), 1);
    EXPECT_TRUE(refused.StandardError().contains("1.2.3.4 is no IPv6 address"))
        << refused.StandardError().data();
}

TEST_F(SimTest, HangUpDropsTheLineAndReplugComesBack) {
    Start({"--exit-on-eof"});
    CPanelLine line(Link());
    Tell("hangup");
    bool hungUp = false;
    // No byte is expected; Read returns early once the far end is gone.
    line.Read(1, 2000ms, &hungUp);
    EXPECT_TRUE(hungUp);
    EXPECT_FALSE(QFileInfo(Link()).isSymLink());

    Tell("replug");
    // The first descriptor stays hung up, so the panel has to open the entry anew. Tell has waited
    // for the confirmation before this.
    CPanelLine again(Link());
    ASSERT_TRUE(again.IsOpen());
    again.Write(Frame({0x19, 0x02}));
    EXPECT_EQ(again.Read(kCommandLength), Frame({0x19, 0x02, 1}));

    // End of input is what --exit-on-eof waits for, and the entry must go with the process.
    sim.CloseWriteChannel();
    ASSERT_TRUE(sim.WaitForFinished(3000));
    EXPECT_FALSE(QFileInfo(Link()).isSymLink());
}

// The peak resident memory of a process, in kB.
long PeakMemoryKb(pid_t pid) {
    // Gives -1 when the process is gone or has no such line.
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // VmHWM is the kernel's high-water mark. From "VmHWM:    5120 kB" the label is cut off, the
    // blanks trimmed and the first word, 5120, taken.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// A command line of 16 MB is refused and dropped as it comes; the next line is read as usual.
TEST_F(SimTest, RefusesAnOverlongCommandLineInBoundedMemory) {
    Start();
    Tell("help"); // settled: the peak so far is the running simulator's
    // The growth allowed at the end is 2048 kB, an eighth of the 16384 kB sent, so a simulator
    // that stored the line would go over it.
    const long before = PeakMemoryKb(sim.Pid());
    ASSERT_GT(before, 0);
    // Marks where this test's answers begin, leaving out the one to help.
    const qsizetype logged = log.size();
    // The short second line has a wrong argument, and its own error shows that reading resumed
    // right after the newline.
    sim.Write(QByteArray(16 << 20, 'x') + "\nsilent x\n");
    const QRegularExpression answer("^(OK|ERROR)");
    // Both refusals first: Tell would take either of them for its own answer.
    ASSERT_TRUE(WaitFor([&] { return log.mid(logged).filter(answer).size() == 2; })) << sim.Log();
    Tell("silent on");
    const QStringList answers = log.mid(logged).filter(answer);
    // One answer per line sent, in order: the overlong line gives a single error, not one for each
    // piece of it.
    ASSERT_EQ(answers.size(), 3) << answers.join('\n').toStdString();
    EXPECT_TRUE(answers[0].startsWith("ERROR line too long")) << answers[0].toStdString();
    EXPECT_TRUE(answers[1].startsWith("ERROR silent takes on or off")) << answers[1].toStdString();
    EXPECT_EQ(answers[2], "OK silent on");
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer holds freed memory in quarantine: there the peak says nothing.)
    EXPECT_LT(PeakMemoryKb(sim.Pid()) - before, 2048);
#endif
}

} // namespace
