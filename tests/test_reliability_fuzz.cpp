// Random switcher output through the real window, as the monitor thread hands it over: random
// streams cut into random deliveries, mixed with the operator's clicks. The receive pane shows
// exactly the frames that the protocol's framing cuts from the stream, whatever the cuts; the
// window survives every frame (the sanitizer builds watch memory and undefined behaviour); and
// once its timers have run out the gate is open and no upgrade is under way. Seeded, so a
// failure repeats; TARVEX_LONG=1 runs many more streams.
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/ReferenceFraming.h"

#include "platform/Messenger.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"
#include "protocol/ReplyDispatch.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <array>
#include <deque>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Frame = ReferenceFrame;

class WindowFuzz : public DlgFixture {
protected:
    // A stream of noise, frames of the kinds the window knows (with random values, and block
    // replies for the block the window sent last or nearly), and start pairs inside frames.
    Bytes RandomStream() {
        Bytes s;
        const int parts = Pick(1, 12);
        for (int p = 0; p < parts; ++p) {
            switch (Pick(0, 5)) {
            case 0: // noise, start-pair bytes included
                for (int n = Pick(1, 30); n > 0; --n)
                    s.push_back(Pick(0, 3) == 0
                                    ? std::array<BYTE, 4>{0xA5, 0x5B, 0xFE, 0xEF}[Pick(0, 3)]
                                    : static_cast<BYTE>(Pick(0, 255)));
                break;
            case 1: // a frame with random bytes
            {
                Frame f;
                for (auto& b : f)
                    b = static_cast<BYTE>(Pick(0, 255));
                f[0] = kCmdStart0;
                f[1] = kCmdStart1;
                s.insert(s.end(), f.begin(), f.end());
                break;
            }
            default: // a frame of a known kind
            {
                const auto table = ReplyTable();
                const SReplyRow& row =
                    table[static_cast<std::size_t>(Pick(0, static_cast<int>(table.size()) - 1))];
                Frame f;
                for (auto& b : f)
                    b = static_cast<BYTE>(Pick(0, 6) == 0 ? Pick(0, 255) : Pick(0, 5));
                f[0] = kCmdStart0;
                f[1] = kCmdStart1;
                for (std::size_t t = 0; t < row.nTests; ++t)
                    f[row.tests[t].index] = row.tests[t].value;
                if (row.bBlockReply) {
                    f[0] = kBlockStart0;
                    f[1] = kBlockStart1;
                    f[3] = static_cast<BYTE>(g_nUpgradeOffset / kBlockDataLength +
                                             static_cast<std::uint32_t>(Pick(0, 3) == 0));
                    if (row.kind == EReplyKind::FinalBlockAck)
                        f[2] = kFinalBlockFlag;
                }
                StampChecksum(f.data(), f.size());
                s.insert(s.end(), f.begin(), f.end());
                break;
            }
            }
        }
        return s;
    }

    // Hands the stream to the window in random pieces from another thread, through the same
    // blocking delivery the monitor thread uses.
    void Deliver(const Bytes& s) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < s.size();) {
            at = std::min(s.size(), at + static_cast<std::size_t>(Pick(1, 40)));
            cuts.push_back(at);
        }
        std::atomic<bool> done{false};
        auto stop = std::make_shared<CStopSignal>();
        std::thread monitor([&] {
            std::size_t from = 0;
            for (std::size_t to : cuts) {
                SendBytesBlocking(dlg.get(), WM_SERIAL_BYTE, s.data() + from, to - from, 0, stop);
                from = to;
            }
            done = true;
        });
        const bool finished = WaitFor([&] { return done.load(); }, 10s);
        if (!finished)
            stop->Request();
        monitor.join();
        ASSERT_TRUE(finished) << "a delivery was not handled";
    }

    void RandomClick() {
        static const int kIds[] = {IDC_IN1,    IDC_IN2,   IDC_MULTI13, IDC_RES_SET,
                                   IDC_MODE2,  IDC_MODE3, IDC_PIP2,    IDC_OSD_OFF,
                                   IDC_BORDER, IDC_RESET, IDC_UPGRADE, IDC_PIP_SIZE_SET};
        Click(kIds[Pick(0, static_cast<int>(std::size(kIds)) - 1)]);
    }

    // The frames the receive pane shows, read back from its text.
    std::vector<Frame> PaneFrames() {
        std::vector<Frame> out;
        const QStringList lines = dlg->GetDlgItemText(IDC_RX_TRACE)
                                      .split(QRegularExpression("[\r\n]+"), Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            const QStringList hex = line.split(' ', Qt::SkipEmptyParts);
            Frame f{};
            for (qsizetype i = 0; i < hex.size() && i < qsizetype(kCommandLength); ++i)
                f[static_cast<std::size_t>(i)] = static_cast<BYTE>(hex[i].toUInt(nullptr, 16));
            out.push_back(f);
        }
        return out;
    }

    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    std::mt19937 rng{1};
};

TEST_F(WindowFuzz, RandomStreamsInRandomPieces) {
    QTemporaryDir dir;
    const QString image = dir.filePath("image.bin");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3000, '\x5A'));
    }
    files->answer = image;
    Click(IDC_OPEN_FILE);
    Connected();

    CReferenceFraming reference;
    std::deque<Frame> expected; // what the pane holds: the frames since it last emptied itself
    std::size_t handed = 0;
    const int streams = qEnvironmentVariableIntValue("TARVEX_LONG") ? 3000 : 150;
    for (int i = 0; i < streams; ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        if (Pick(0, 2) == 0)
            RandomClick();
        const Bytes s = RandomStream();
        std::vector<Frame> frames;
        for (BYTE b : s)
            reference.Push(b, frames);
        ASSERT_NO_FATAL_FAILURE(Deliver(s));
        for (const Frame& f : frames) {
            expected.push_back(f);
            if (++handed % 60 == 0)
                expected.clear();
        }
        ASSERT_EQ(PaneFrames(), std::vector<Frame>(expected.begin(), expected.end()))
            << "the frames handed over differ from the protocol's framing";
        // Now and then the operator's time-outs run out.
        if (Pick(0, 9) == 0)
            for (UINT_PTR id : timers->Running())
                if (id != 1)
                    timers->Fire(id);
    }

    EXPECT_GT(handed, static_cast<std::size_t>(streams)) << "too few frames to mean anything";

    // With every timer run out, the gate is open and the window usable.
    for (int round = 0; round < 10; ++round) {
        bool fired = false;
        for (UINT_PTR id : timers->Running())
            if (id != 1 && id != 5009) // 5009 repeats until the full state report
                fired = timers->Fire(id) || fired;
        if (!fired)
            break;
    }
    EXPECT_EQ(g_bReady, 1);
    EXPECT_FALSE(dlg->IsUpgradeUnderWay());
    EXPECT_TRUE(dlg->IsWindowEnabled(IDC_UPGRADE));
}

} // namespace
