// Reliability: the panel against the switcher's faults (tarvex-sim), repeated hang-ups of the
// line, another program's port, and bad input. The fast forms run in ./test; TARVEX_LONG=1
// (./test --long, bench/run) runs the long ones.
#include "tests/support/ChildProcess.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/ProcessStats.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include "protocol/DlgProtocolState.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

using namespace std::chrono_literals;

namespace {

bool Long() {
    return qEnvironmentVariableIntValue("TARVEX_LONG") != 0;
}

// Runs the event loop until pred holds or the deadline passes, testing pred only when the loop
// is about to block: unlike polling, the waiting itself costs no CPU, so that CPU can be measured
// across it.
bool BlockUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    QEventLoop loop;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &loop, [&] {
                         if (pred())
                             loop.quit();
                     });
    QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
    QTimer slowPoll; // conditions that other threads change
    slowPoll.start(50);
    if (!pred())
        loop.exec();
    return pred();
}

// A window on fake timers connected to tarvex-sim on COM200 (found through the real port list).
class SimFixture : public DlgFixture {
public:
    using DlgFixture::boxes;
    using DlgFixture::Click;
    using DlgFixture::dlg;
    using DlgFixture::timers;

    bool SawAny(const QString& text) const {
        return std::any_of(boxes->shown.begin(), boxes->shown.end(),
                           [&](const SShownBox& b) { return b.text == text; });
    }

protected:
    void SetUp() override {
        DlgFixture::SetUp();
        if (HasFatalFailure())
            return;
        imageOut = tmp.filePath("received.bin");
        ASSERT_TRUE(sim.Start({"--image-out", imageOut})) << sim.Log();
        dlg->m_portScanner = &ListSerialPorts;
        dlg->m_routeObserver = [this](const SRoute&, const SMsg& m) {
            if (m.message == WM_SERIAL_BYTE)
                ++rxBytes;
        };
        ASSERT_NO_FATAL_FAILURE(ConnectToSim());
    }

    void TearDown() override {
        dlg.reset(); // the transport stops before the switcher leaves
        DlgFixture::TearDown();
    }

    void ConnectToSim() {
        rxBase = rxBytes;
        simBase = sim.BytesOut();
        RefreshPortList(*dlg);
        SelectPort(*dlg, QStringLiteral("COM200"));
        ASSERT_EQ(dlg->GetDlgItemText(IDC_PORT_LIST), "COM200");
        dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1);
        ASSERT_TRUE(WaitFor([&] { return !dlg->GetDlgItemText(IDC_DEVICE_LINE).isEmpty(); }))
            << sim.Log();
        ASSERT_TRUE(Drained());
    }

    // The simulator has sent n replies in all and the window has handled every byte of them.
    bool Answered(int n) {
        return WaitFor([&] { return sim.Replies() == n; }) && Drained();
    }

    // Everything the simulator wrote has been handled by the window.
    bool Drained() {
        return WaitFor([&] { return rxBytes - rxBase == sim.BytesOut() - simBase; });
    }

    bool Usable() {
        return g_bReady == 1 && !dlg->IsUpgradeUnderWay() && dlg->IsWindowEnabled(IDC_UPGRADE) &&
               dlg->IsWindowEnabled(IDC_IN1) && dlg->IsWindowEnabled(IDC_RES_SET);
    }

    std::vector<UINT_PTR> CommandTimers() const {
        std::vector<UINT_PTR> ids = timers->Running();
        std::erase(ids, UINT_PTR{1});
        return ids;
    }

    QTemporaryDir tmp;
    QString imageOut;
    CVirtualPorts virtualPorts; // before the simulator: it publishes into our private folder

public:
    CSimProcess sim;

protected:
    std::size_t rxBytes = 0;
    std::size_t rxBase = 0, simBase = 0; // counts at the last connect
};

// ---- Fault matrix: every command kind against every fault of the switcher --------------------

// One command of the operator: how to send it, the words the simulator logs for it, and what the
// window shows once the switcher has acknowledged it.
struct SCommand {
    const char* name;
    const char* simWords;
    bool bRetried; // guarded by a retry pair; otherwise sent once and the gate opens at once
    std::function<std::function<bool()>(SimFixture&)> send; // returns "acknowledged"
    // After a time-out: the control is back at what the switcher last confirmed.
    std::function<bool(SimFixture&)> putBack;
};

struct SCommandProbe : SimFixture {
    void Send(const SCommand& c, std::function<bool()>& acked) { acked = c.send(*this); }
    int Checked(std::initializer_list<int> ids) {
        for (int id : ids)
            if (dlg->Button(id).GetCheck())
                return id;
        return 0;
    }
    int Unchecked(std::initializer_list<int> ids) {
        for (int id : ids)
            if (!dlg->Button(id).GetCheck())
                return id;
        return 0;
    }
};

std::function<bool()> ClickUnchecked(SimFixture& f, std::initializer_list<int> ids) {
    auto& p = static_cast<SCommandProbe&>(f);
    const int id = p.Unchecked(ids);
    p.Click(id);
    return [&p, id] { return p.dlg->Button(id).GetCheck() == 1; };
}

const std::vector<SCommand>& Commands() {
    static const std::vector<SCommand> k = {
        {"input", "select input", true,
         [](SimFixture& f) {
             return ClickUnchecked(f, {IDC_IN2, IDC_IN1});
         },
         nullptr},
        {"multi-view", "set multi-view layout", true,
         [](SimFixture& f) {
             return ClickUnchecked(f, {IDC_MULTI13, IDC_MULTI4});
         },
         nullptr},
        {"resolution", "set output resolution", true,
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             const int want = (p.dlg->m_nResolutionConfirmed + 1) % 5;
             p.dlg->Combo(IDC_RES_LIST).SetCurSel(want);
             p.Click(IDC_RES_SET);
             return std::function<bool()>(
                 [&p, want] { return p.dlg->m_nResolutionConfirmed == want; });
         },
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             return p.dlg->Combo(IDC_RES_LIST).GetCurSel() == p.dlg->m_nResolutionConfirmed;
         }},
        {"contrast", "set contrast", true,
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             const int want = (p.dlg->m_nContrast + 7) % 100;
             p.dlg->Slider(IDC_CONTRAST).SetPos(want);
             p.dlg->Notify(WM_NOTIFY, NM_RELEASEDCAPTURE, IDC_CONTRAST);
             return std::function<bool()>([&p, want] { return p.dlg->m_nContrast == want; });
         },
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             return p.dlg->Slider(IDC_CONTRAST).GetPos() == p.dlg->m_nContrast;
         }},
        {"on-screen display", "on-screen display", true,
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             const int id = g_bOsdOn ? IDC_OSD_OFF : IDC_OSD_ON;
             p.Click(id);
             return std::function<bool()>([&p, id] { return p.dlg->Button(id).GetCheck() == 1; });
         },
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             return p.dlg->Button(IDC_OSD_ON).GetCheck() == g_bOsdOn &&
                    p.dlg->Button(IDC_OSD_OFF).GetCheck() == !g_bOsdOn;
         }},
        {"border", "border", true,
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             const int was = p.dlg->Button(IDC_BORDER).GetCheck();
             p.Click(IDC_BORDER);
             return std::function<bool()>(
                 [&p, was] { return p.dlg->Button(IDC_BORDER).GetCheck() == !was; });
         },
         nullptr},
        {"factory reset", "factory reset", true,
         [](SimFixture& f) {
             auto& p = static_cast<SCommandProbe&>(f);
             p.dlg->m_nContrast = 1; // the acknowledgement puts it back to 50
             p.Click(IDC_RESET);
             return std::function<bool()>([&p] {
                 return p.dlg->m_nContrast == 50 && p.dlg->Button(IDC_IN1).GetCheck() == 1;
             });
         },
         nullptr},
        {"display mode", "display mode", false,
         [](SimFixture& f) {
             return ClickUnchecked(f, {IDC_MODE3, IDC_MODE1});
         },
         nullptr},
    };
    return k;
}

enum class EFault { Silence, Late, WrongCheckByte, Noise };

struct SFaultRow {
    const char* name;
    EFault fault;
    QString setting; // the simulator's run-time setting
};

void PrintTo(const SFaultRow& row, std::ostream* os) {
    *os << row.name;
}

class FaultMatrix : public SCommandProbe, public ::testing::WithParamInterface<SFaultRow> {};

// Each command kind, under the fault, ends as it should: acknowledged (after one resend when the
// reply is late), or resent once and then "Time out!" with the control put back; afterwards the
// gate is open and the window usable, and with the fault gone the next command is acknowledged.
TEST_P(FaultMatrix, EveryCommandEndsAsItShould) {
    const SFaultRow& row = GetParam();
    ASSERT_TRUE(sim.Tell(row.setting)) << sim.Log();
    const bool bAnswered = row.fault == EFault::Late || row.fault == EFault::Noise;
    for (const SCommand& c : Commands()) {
        SCOPED_TRACE(c.name);
        boxes->shown.clear();
        const int sent0 = sim.Received(c.simWords);
        const int replies0 = sim.Replies();
        std::function<bool()> acked;
        Send(c, acked);
        ASSERT_TRUE(WaitFor([&] { return sim.Received(c.simWords) == sent0 + 1; })) << sim.Log();
        if (!c.bRetried) {
            EXPECT_EQ(g_bReady, 1) << "sent once, the gate opens at once";
            EXPECT_TRUE(CommandTimers().empty());
            if (bAnswered) {
                EXPECT_TRUE(WaitFor(acked)) << sim.Log();
            }
            ASSERT_TRUE(Answered(replies0 + (row.fault == EFault::Silence ? 0 : 1)));
            continue;
        }
        if (row.fault == EFault::Noise) {
            EXPECT_TRUE(WaitFor([&] { return acked() && g_bReady == 1; })) << sim.Log();
        } else {
            const std::vector<UINT_PTR> pair = CommandTimers();
            ASSERT_EQ(pair.size(), 1u) << "one first-try timer";
            const UINT_PTR firstTry = pair[0];
            if (row.fault == EFault::WrongCheckByte) { // the reply comes and is ignored
                ASSERT_TRUE(Drained());
            }
            EXPECT_EQ(g_bReady, 0);
            ASSERT_TRUE(timers->Fire(firstTry));
            EXPECT_TRUE(WaitFor([&] { return sim.Received(c.simWords) == sent0 + 2; }))
                << "resent once";
            ASSERT_TRUE(timers->IsRunning(firstTry + 1));
            if (row.fault == EFault::Late) {
                EXPECT_TRUE(WaitFor([&] { return acked() && g_bReady == 1; })) << sim.Log();
                EXPECT_FALSE(timers->IsRunning(firstTry + 1)) << "no time-out follows";
            } else {
                ASSERT_TRUE(Drained());
                ASSERT_TRUE(timers->Fire(firstTry + 1));
                ASSERT_EQ(boxes->shown.size(), 1u);
                EXPECT_EQ(boxes->shown[0].text, "Time out!");
                EXPECT_EQ(boxes->shown[0].caption, "Message!");
                if (c.putBack) {
                    EXPECT_TRUE(c.putBack(*this));
                }
            }
        }
        // A late reply to the resend still comes, and would open the gate of the next command.
        const int answers = row.fault == EFault::Silence ? 0 : row.fault == EFault::Noise ? 1 : 2;
        ASSERT_TRUE(Answered(replies0 + answers)) << sim.Log();
        EXPECT_EQ(sim.Received(c.simWords), sent0 + (row.fault == EFault::Noise ? 1 : 2));
        EXPECT_TRUE(CommandTimers().empty());
        if (row.fault != EFault::Silence && row.fault != EFault::WrongCheckByte) {
            EXPECT_TRUE(boxes->shown.empty());
        }
        EXPECT_TRUE(Usable());
    }
    // The fault gone, the window works as before.
    for (const char* off : {"silent off", "late 0", "badcheck off", "noise 0"})
        ASSERT_TRUE(sim.Tell(off)) << sim.Log();
    std::function<bool()> acked;
    Send(Commands()[0], acked);
    EXPECT_TRUE(WaitFor([&] { return acked() && g_bReady == 1; })) << sim.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Values(SFaultRow{"Silence", EFault::Silence, "silent on"},
                      SFaultRow{"LateReply", EFault::Late, "late 300"},
                      SFaultRow{"WrongCheckByte", EFault::WrongCheckByte, "badcheck on"},
                      SFaultRow{"NoiseBetweenFrames", EFault::Noise, "noise 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The upgrade against the switcher's faults ----------------------------------------------

struct SUpgradeRow {
    const char* name;
    QStringList settings;
    // Drives the transfer after the Upgrade click to its ending.
    std::function<void(SimFixture&)> drive;
    const char* box;
};

void PrintTo(const SUpgradeRow& row, std::ostream* os) {
    *os << row.name;
}

class UpgradeFaults : public SimFixture, public ::testing::WithParamInterface<SUpgradeRow> {
protected:
    QString WriteImage(int size) {
        image.resize(size);
        for (int i = 0; i < size; ++i)
            image[i] = static_cast<char>((i * 37 + i / 251) & 0xFF);
        const QString path = tmp.filePath(QString("image-%1.bin").arg(size));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
        return path;
    }
    // What the switcher received: the image, padded with 0xFF to whole blocks.
    bool ImageArrived() {
        QFile f(imageOut);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray got = f.readAll();
        if (got.size() < image.size() || got.left(image.size()) != image)
            return false;
        return got.mid(image.size()).count('\xFF') == got.size() - image.size();
    }
    QByteArray image;
};

void FireOnce(SimFixture& f, UINT_PTR id, const QString& thenSeen, int times) {
    ASSERT_TRUE(WaitFor([&] { return f.timers->IsRunning(id); })) << "timer " << id;
    ASSERT_TRUE(f.timers->Fire(id));
    if (!thenSeen.isEmpty()) {
        ASSERT_TRUE(WaitFor([&] { return f.sim.Received(thenSeen) == times; })) << f.sim.Log();
    }
}

TEST_P(UpgradeFaults, EndsAsItShouldAndTheNextUpgradeDeliversTheImage) {
    const SUpgradeRow& row = GetParam();
    const QString path = WriteImage(Long() ? 100000 : 5000);
    files->answer = path;
    Click(IDC_OPEN_FILE);
    ASSERT_EQ(dlg->GetDlgItemText(IDC_FILE_PATH), path);
    for (const QString& s : row.settings)
        ASSERT_TRUE(sim.Tell(s)) << sim.Log();

    Click(IDC_UPGRADE);
    ASSERT_NO_FATAL_FAILURE(row.drive(*this));
    ASSERT_TRUE(WaitFor([&] { return !boxes->shown.empty(); })) << sim.Log();
    EXPECT_EQ(boxes->shown.back().text, row.box);
    EXPECT_TRUE(WaitFor([&] { return Usable(); }));
    EXPECT_TRUE(CommandTimers().empty() || std::string(row.box) == "Update successful!");

    // Faults off, line back if it was lost: a clean transfer delivers the image byte for byte.
    for (const char* off :
         {"silent-kind off", "silent-blocks off", "fail-at off", "repeat-every 0"})
        ASSERT_TRUE(sim.Tell(off)) << sim.Log();
    if (g_bPortOpen == 0) {
        ASSERT_TRUE(sim.Tell("replug")) << sim.Log();
        ASSERT_NO_FATAL_FAILURE(ConnectToSim());
    }
    ASSERT_TRUE(Drained());
    boxes->shown.clear();
    QFile::remove(imageOut);
    const int resets = sim.Received("factory reset");
    Click(IDC_UPGRADE);
    ASSERT_TRUE(WaitFor([&] { return !boxes->shown.empty(); }, 20s)) << sim.Log();
    EXPECT_EQ(boxes->shown[0].text, "Update successful!");
    EXPECT_TRUE(WaitFor([&] { return ImageArrived(); })) << "the image differs";
    // The chain reads the device line again and resets the switcher to its factory settings.
    EXPECT_TRUE(WaitFor([&] { return sim.Received("factory reset") == resets + 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpgradeFaults,
    ::testing::Values(
        SUpgradeRow{"RepeatRequests",
                    {"repeat-every 2"},
                    [](SimFixture& f) {
                        EXPECT_TRUE(WaitFor([&] { return f.SawAny("Update successful!"); }, 20s));
                        EXPECT_GT(f.sim.Count("-> ", QRegularExpression("block repeat request")),
                                  0);
                    },
                    "Update successful!"},
        SUpgradeRow{"FailureAtBlock", {"fail-at 2"}, [](SimFixture&) {}, "Update failed!"},
        SUpgradeRow{"SilenceAtStart",
                    {"silent-kind 08 07"},
                    [](SimFixture& f) { FireOnce(f, 5002, "", 0); },
                    "Time out!"},
        SUpgradeRow{"SilenceAtRequest",
                    {"silent-kind 08 08"},
                    [](SimFixture& f) {
                        // A frame queued before the last one is written replaces it: wait.
                        ASSERT_TRUE(
                            WaitFor([&] { return f.sim.Received("upgrade request") == 1; }));
                        ASSERT_NO_FATAL_FAILURE(FireOnce(f, 5000, "upgrade request", 2));
                        ASSERT_NO_FATAL_FAILURE(FireOnce(f, 5001, "", 0));
                    },
                    "Time out!"},
        SUpgradeRow{"SilenceInBlocks",
                    {"silent-blocks on"},
                    [](SimFixture& f) {
                        ASSERT_TRUE(WaitFor([&] { return f.sim.Received("block 1") == 1; }));
                        ASSERT_NO_FATAL_FAILURE(FireOnce(f, 5013, "block 1", 2));
                        ASSERT_NO_FATAL_FAILURE(FireOnce(f, 5013, "", 0));
                    },
                    "Time out!"},
        SUpgradeRow{"HangUpMidBlock",
                    {"silent-blocks on"},
                    [](SimFixture& f) {
                        ASSERT_TRUE(WaitFor([&] { return f.sim.Received("block 1") == 1; }));
                        ASSERT_TRUE(f.sim.Tell("hangup")) << f.sim.Log();
                        ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; })) << "port lost";
                        EXPECT_EQ(f.dlg->GetDlgItemText(IDC_CONNECT), "Connect");
                        // Ended with the line: no guard is left to resend on a later one.
                        EXPECT_FALSE(f.timers->IsRunning(5013));
                    },
                    "Update failed!"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hang-up and reconnect ------------------------------------------------------------------

// The test plays the switcher on a pseudo-terminal published as COM210 and hangs up by closing
// its master.
class HangUp : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        if (HasFatalFailure())
            return;
        dlg->m_portScanner = &ListSerialPorts;
        dlg->m_routeObserver = [this](const SRoute&, const SMsg& m) {
            if (m.message == WM_SERIAL_BYTE)
                ++rxBytes;
        };
    }
    CVirtualPorts ports;
    std::size_t rxBytes = 0;
};

// Each cycle: connect, a burst of traffic, the line hangs up, the next cycle reconnects. No
// crash, no deadlock, threads and descriptors back to where they started, and no spinning on
// the dead port: less than 0.1 s of CPU in the 2 s after the hang-up (in proportion in the fast
// form's shorter window).
TEST_F(HangUp, CyclesLeaveNoThreadNoDescriptorAndNoSpinning) {
    const int cycles = Long() ? 101 : 6;
    const std::chrono::milliseconds span = Long() ? 2000ms : 500ms;
    // Sanitizers multiply the cost of the legitimate work; a spinning thread would still take
    // the whole window.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr double kSanitizerFactor = 5;
#else
    constexpr double kSanitizerFactor = 1;
#endif
    const double cpuLimit = kSanitizerFactor * 0.1 * static_cast<double>(span.count()) / 2000.0;
    // Frames of no known kind and bytes outside any frame: the window handles them and sends
    // nothing, so no write purges the burst.
    QByteArray burst;
    for (int k = 0; k < 40; ++k)
        burst += QByteArray::fromHex("A55B7777000000000000000000") + QByteArray(5, '\x11');
    // Counted after the first cycle, which starts the threads that Qt keeps for itself.
    int threads0 = -1, fds0 = -1;
    double worstCpu = 0;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        auto pty = std::make_unique<CPty>();
        ports.Publish(210, pty->SlavePath());
        RefreshPortList(*dlg);
        SelectPort(*dlg, QStringLiteral("COM210"));
        ASSERT_EQ(dlg->GetDlgItemText(IDC_PORT_LIST), "COM210");
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1);
        ASSERT_GE(pty->Read(kCommandLength, 3000ms).size(), qsizetype(kCommandLength))
            << "no border query";
        const std::size_t rx0 = rxBytes;
        pty->Write(burst);
        ASSERT_TRUE(WaitFor([&] { return rxBytes - rx0 == std::size_t(burst.size()); }));

        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        pty->CloseMaster();
        ASSERT_TRUE(BlockUntil([&] { return g_bPortOpen == 0; }, 3000ms)) << "hang-up not seen";
        const double lostMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        EXPECT_EQ(dlg->GetDlgItemText(IDC_CONNECT), "Connect");
        ASSERT_TRUE(BlockUntil([&] { return !dlg->m_serial.IsMonitorRunning(); }, 1000ms));
        const double cpuStopped = ProcessCpuSeconds() - cpu0;
        BlockUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             span - (std::chrono::steady_clock::now() - t0)));
        const double cpu = ProcessCpuSeconds() - cpu0;
        pty.reset();
        ports.Unpublish(210);
        if (i == 0) {
            threads0 = OwnThreadCount();
            fds0 = OwnFdCount();
            continue;
        }
        worstCpu = std::max(worstCpu, cpu);
        EXPECT_LT(cpu, cpuLimit) << "CPU in the " << span.count() << " ms after the hang-up; "
                                 << "port lost after " << lostMs << " ms, " << cpuStopped * 1000
                                 << " ms of CPU until the thread ended";
        EXPECT_TRUE(WaitFor([&] { return OwnThreadCount() == threads0; }, 2000ms))
            << OwnThreadCount() << " threads, " << threads0 << " after the first cycle";
        EXPECT_EQ(OwnFdCount(), fds0) << "open descriptors";
        if (HasFailure())
            break;
    }
    std::printf("worst CPU in the %lld ms after a hang-up: %.1f ms\n",
                static_cast<long long>(span.count()), worstCpu * 1000);
}

// ---- Another program's port ----------------------------------------------------------------

class OtherProgramsPort : public DlgFixture {
protected:
    CVirtualPorts ports;
};

// A line that another program holds open at 115200 8N2, with input waiting for it, keeps its
// settings and its input while the panel refreshes its port list 100 times.
TEST_F(OtherProgramsPort, KeepsItsSettingsAndInputThroughRefreshes) {
    const QString socat = QStandardPaths::findExecutable("socat");
    if (socat.isEmpty())
        GTEST_SKIP() << "socat is not installed (scripts/deps.sh installs it)";
    CPty pty;
    ports.Publish(220, pty.SlavePath());
    // The other program: socat holds the line at 115200 8N2 and never reads it.
    CChildProcess other;
    ASSERT_TRUE(
        other.Start(socat, {"-u", "EXEC:sleep 600",
                            pty.SlavePath() + ",b115200,cs8,cstopb=1,parenb=0,raw,echo=0"}));
    const int fd =
        ::open(QFile::encodeName(pty.SlavePath()).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_TRUE(WaitFor([&] {
        return ::tcgetattr(fd, &before) == 0 && ::cfgetospeed(&before) == B115200 &&
               (before.c_cflag & CSTOPB) != 0;
    })) << "socat did not set the line";
    const QByteArray input("input for the other program, waiting to be read");
    pty.Write(input);

    dlg->m_portScanner = &ListSerialPorts;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(timers->Fire(1)) << "the port-list timer runs while disconnected";

    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ(::cfgetospeed(&after), B115200);
    EXPECT_EQ(::cfgetispeed(&after), ::cfgetispeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    QByteArray waiting(256, '\0');
    const ssize_t n = ::read(fd, waiting.data(), static_cast<size_t>(waiting.size()));
    EXPECT_EQ(QByteArray(waiting.constData(), n > 0 ? n : 0), input) << "the input was taken";
    EXPECT_TRUE(other.IsRunning());
    ::close(fd);
    other.Kill();
    other.WaitForFinished(3000);
}

// ---- Bad input ------------------------------------------------------------------------------

class BadInput : public DlgFixture {
protected:
    QString Write(const QString& name, const QByteArray& content) {
        return WriteFile(tmp.filePath(name), content);
    }
    void SetUp() override {
        DlgFixture::SetUp();
        if (!HasFatalFailure())
            dlg->m_portScanner = &ListSerialPorts;
    }
    QStringList Listed() {
        RefreshPortList(*dlg);
        QStringList out;
        const CComboBox list = dlg->Combo(IDC_PORT_LIST);
        for (int i = 0; i < list.GetCount(); ++i)
            out << list.GetLBText(i);
        return out;
    }
    CVirtualPorts ports;
    QTemporaryDir tmp;
};

// An empty firmware file loads as an empty image, which is never sent.
TEST_F(BadInput, AnEmptyFirmwareFileIsNeverSent) {
    const QString empty = Write("empty.bin", {});
    boxes->shown.clear();
    files->answer = empty;
    Click(IDC_OPEN_FILE);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_FILE_PATH), empty);
    EXPECT_EQ(g_nFileSize, 0u);
    Connected();
    Click(IDC_UPGRADE);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Please open the file!");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(g_bReady, 1);
}

// Virtual-port entries that cannot be trusted or used are left out; the good ones stay listed.
TEST_F(BadInput, VirtualPorts) {
    CPty good, other;
    ports.Publish(233, good.SlavePath());
    const QString regular = Write("regular", "not a device");
    struct SCase {
        const char* name;
        std::function<void()> make;
        QString absent;
    };
    const SCase cases[] = {
        {"a dangling link", [&] { ports.Publish(232, tmp.filePath("gone")); }, "COM232"},
        {"a link to a regular file", [&] { ports.Publish(234, regular); }, "COM234"},
        {"COM0", [&] { ports.Publish(0, other.SlavePath()); }, "COM0"},
        {"COM256", [&] { ports.Publish(256, other.SlavePath()); }, "COM0"},
        {"COM300", [&] { ports.Publish(300, other.SlavePath()); }, "COM44"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const QStringList listed = Listed();
        EXPECT_FALSE(listed.contains(c.absent)) << listed.join(' ').toStdString();
        EXPECT_TRUE(listed.contains("COM233")) << listed.join(' ').toStdString();
    }

    // A folder that others may write could hand the panel any device: all of it is ignored.
    const QByteArray folder = QFile::encodeName(ports.Folder());
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    EXPECT_FALSE(Listed().contains("COM233"));
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
    EXPECT_TRUE(Listed().contains("COM233"));
}

} // namespace
