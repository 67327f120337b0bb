// The state chain over a real pseudo-terminal: the test plays the switcher on the master side,
// the window connects through its port list and the real transport, and each answer brings the
// next query.
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SerialLog.h"

#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {

constexpr int kComNumber = 231;

class Chain : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        ASSERT_TRUE(pty.IsOpen());
        ports.Publish(kComNumber, pty.SlavePath());
        dlg->m_portScanner = &ListSerialPorts;
    }
    void TearDown() override {
        dlg.reset(); // the transport stops before the switcher hangs up
        DlgFixture::TearDown();
    }

    // Lets the port list find the published port, selects it and clicks Connect.
    void Connect() {
        RefreshPortList(*dlg);
        const QString name = QStringLiteral("COM%1").arg(kComNumber);
        ASSERT_TRUE(SelectPort(*dlg, name)) << "the port list does not show " << name.toStdString();
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1);
    }

    // The next frame the window writes, bytes 2..11.
    Bytes NextQuery() {
        while (pending.size() < kCommandLength) {
            const QByteArray got = pty.Read(kCommandLength - pending.size(), 3000ms);
            if (got.isEmpty())
                return {};
            pending.insert(pending.end(), got.begin(), got.end());
        }
        Bytes frame(pending.begin(), pending.begin() + kCommandLength);
        pending.erase(pending.begin(), pending.begin() + kCommandLength);
        EXPECT_TRUE(ChecksumOk(frame.data(), frame.size()));
        return Body(frame);
    }

    void Answer(const Bytes& reply) {
        pty.Write(QByteArray(reinterpret_cast<const char*>(reply.data()),
                             static_cast<qsizetype>(reply.size())));
    }

    // Plays the switcher in display mode `mode`; returns the queries in the order they came.
    std::vector<Bytes> PlaySwitcher(int mode) {
        std::vector<Bytes> queries;
        for (;;) {
            const Bytes q = NextQuery();
            if (q.empty())
                return queries;
            queries.push_back(q);
            const auto is = [&](std::initializer_list<int> head) {
                return std::equal(head.begin(), head.end(), q.begin(),
                                  [](int a, BYTE b) { return a == b; });
            };
            if (is({0x0C, 0x03}))
                Answer(Reply({0x0C, 0x03, 0x0F}));
            else if (is({0x09, 0x06}))
                Answer(Reply({0x09, 0x06, 2}));
            else if (is({0x02, 0x01, 0x01}))
                Answer(Reply({0x02, 0x01, 0x01, 0, 2}));
            else if (is({0x19, 0x02}))
                Answer(Reply({0x19, 0x02, mode}));
            else if (is({0x19, 0x04}))
                Answer(Reply({0x19, 0x04, 3}));
            else if (is({0x19, 0x06}))
                Answer(Reply({0x19, 0x06, 2}));
            else if (is({0x01, 0x01}))
                Answer(Reply({0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC}));
            else if (is({0x01, 0x03})) {
                Answer(Reply({0x01, 0x03, 1, 0, 15, 0, 0, 0, 0xCC}));
                return queries;
            } else
                return queries;
        }
    }

    static Bytes Q(std::initializer_list<int> from2) { return Body(Command(from2)); }

    CVirtualPorts ports;
    CPty pty;
    Bytes pending;
};

const QString kDeviceLine = QStringLiteral("Device:  4x1     Version:1.15");

} // namespace

TEST_F(Chain, ModeTwoReadsEverythingInOrderAndShowsTheDeviceLine) {
    Connect();
    const std::vector<Bytes> queries = PlaySwitcher(2);
    const std::vector<Bytes> expected = {Q({0x0C, 0x03}),
                                         Q({0x09, 0x06}),
                                         Q({0x02, 0x01, 0x01}),
                                         Q({0x19, 0x02}),
                                         Q({0x19, 0x04}),
                                         Q({0x19, 0x06}),
                                         Q({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC}),
                                         Q({0x01, 0x03, 0, 0, 0, 0, 0, 0, 0xCC})};
    EXPECT_EQ(queries, expected);
    ASSERT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }))
        << dlg->GetDlgItemText(IDC_DEVICE_LINE).toStdString();

    EXPECT_EQ(dlg->Button(IDC_BORDER).GetCheck(), 1);
    EXPECT_EQ(dlg->Combo(IDC_RES_LIST).GetCurSel(), 2);
    EXPECT_EQ(dlg->Button(IDC_IN2).GetCheck(), 1);
    EXPECT_EQ(dlg->Button(IDC_MODE2).GetCheck(), 1);
    EXPECT_EQ(dlg->Button(IDC_PIP3).GetCheck(), 1);
    EXPECT_EQ(dlg->Combo(IDC_PIP_SIZE).GetCurSel(), 1);
    EXPECT_TRUE(dlg->IsWindowEnabled(IDC_PIP_SIZE_SET));
    EXPECT_EQ(g_bReady, 1);
    // Nothing more goes out once the version is in.
    EXPECT_TRUE(pty.Read(1, 200ms).isEmpty());
}

TEST_F(Chain, OtherModesSkipPositionAndSize) {
    Connect();
    const std::vector<Bytes> queries = PlaySwitcher(3);
    const std::vector<Bytes> expected = {Q({0x0C, 0x03}),
                                         Q({0x09, 0x06}),
                                         Q({0x02, 0x01, 0x01}),
                                         Q({0x19, 0x02}),
                                         Q({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC}),
                                         Q({0x01, 0x03, 0, 0, 0, 0, 0, 0, 0xCC})};
    EXPECT_EQ(queries, expected);
    ASSERT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }));
    EXPECT_EQ(dlg->Button(IDC_MODE3).GetCheck(), 1);
    EXPECT_FALSE(dlg->IsWindowEnabled(IDC_PIP_SIZE_SET));
}

// A command the switcher leaves unanswered on a real port: the box names the port by its COM
// name and the device behind it.
TEST_F(Chain, ATimeOutNamesThePortAndItsDevice) {
    Connect();
    ASSERT_EQ(NextQuery(), Q({0x0C, 0x03})); // the border query, left unanswered
    Click(IDC_IN2);
    ASSERT_TRUE(timers->Fire(kInput2Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput2Timer)));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Time out!");
    const QString detail = boxes->shown[0].detail;
    EXPECT_TRUE(detail.startsWith("Input 2 was sent twice to COM231 (/dev/pts/"))
        << detail.toStdString();
}

// A switcher that answers part of the chain and then ignores a query: the reading stops there,
// but the query is marked in the traffic window once its retry time has passed, and logged once.
TEST_F(Chain, AQueryNothingAnswersIsMarkedAndLoggedOnce) {
    CSerialLog log("tarvex.protocol");
    Connect();
    ASSERT_EQ(NextQuery(), Q({0x0C, 0x03}));
    Answer(Reply({0x0C, 0x03, 0x0F}));
    ASSERT_EQ(NextQuery(), Q({0x09, 0x06}));
    Answer(Reply({0x09, 0x06, 2}));
    ASSERT_EQ(NextQuery(), Q({0x02, 0x01, 0x01})); // left unanswered
    EXPECT_EQ(timers->Interval(kQueryAnswerTimer), kRetryMs);
    ASSERT_TRUE(timers->Fire(kQueryAnswerTimer));
    EXPECT_FALSE(timers->IsRunning(kQueryAnswerTimer));

    dlg->m_traffic.Publish();
    QStringList marked;
    for (std::uint64_t n = dlg->m_traffic.Begin(); n < dlg->m_traffic.End(); ++n)
        if (dlg->m_traffic.Line(n).contains("[no answer]"))
            marked << dlg->m_traffic.Line(n);
    ASSERT_EQ(marked.size(), 1) << marked.join('\n').toStdString();
    EXPECT_TRUE(marked[0].contains(" -- A5 5B 02 01 01 ")) << marked[0].toStdString();
    EXPECT_TRUE(marked[0].contains("no answer to input query")) << marked[0].toStdString();
    EXPECT_EQ(log.Lines().filter("No answer to the input query").size(), 1)
        << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(boxes->shown.empty()); // the window's behaviour otherwise stays as it was
}
