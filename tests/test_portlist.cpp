// The port list: port numbers from display names, the combo box kept in ascending order with the
// operator's selection, tooltips, and scan failures. Scan results are injected.
#include "tests/support/DlgFixture.h"
#include "tests/support/SerialLog.h"

#include "platform/Settings.h"
#include "serial/PortListState.h"

#include <QLoggingCategory>
#include <QStringList>
#include <QTemporaryDir>

#include <mutex>

namespace {

// A character that is not a digit still shifts the number by ten and adds nothing: "1a" gives
// 1*10+0 = 10 and "12)" gives 120. "300" wraps to 300-256 = 44. "1234" is expected as 0, not the
// 210 that wrapping alone would give.
TEST(ParsePortNumber, DigitByDigitWrappingToEightBits) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},    {"7", 7},  {"12", 12}, {"255", 255}, {"256", 0}, {"300", 44},
        {"1a", 10}, {"x5", 5}, {"a", 0},   {"1234", 0},  {"007", 7}, {"12)", 120},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParsePortNumber(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// Replaces the dialog's port scanner with one that answers from scan and error. A test sets these,
// fires the refresh timer by hand with Tick, then reads the combo box back.
class PortList : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        // The lambda captures this, so it reads scan and error when a refresh runs. Tests can
        // change them between ticks without installing the scanner again.
        dlg->m_portScanner = [this](CSerInfoArray& list, QString* why) {
            // A non-empty error takes precedence over scan and leaves list untouched. The caller
            // must pass a valid why pointer in that case.
            if (!error.isEmpty()) {
                *why = error;
                return false;
            }
            list = scan;
            return true;
        };
    }

    // Scans these COM numbers, in this order.
    void Scan(std::initializer_list<int> numbers) {
        scan.clear();
        for (int n : numbers) {
            SSerInfo info;
            info.sOpenPath = QStringLiteral("/dev/ttyX%1").arg(n);
            info.sPortName = QStringLiteral("COM%1").arg(n);
            info.sDescription = QStringLiteral("Port %1").arg(n);
            // arg() replaces both %1 markers with the same number, so 3 gives "Port 3 (COM3)".
            info.sDisplayName = QStringLiteral("Port %1 (COM%1)").arg(n);
            scan.push_back(info);
        }
    }
    // A failed assertion here returns from Tick alone; the calling test carries on.
    void Tick() { ASSERT_TRUE(timers->Fire(1)); }

    QStringList Entries() const {
        QStringList out;
        const CComboBox combo = dlg->Combo(IDC_PORT_LIST);
        for (int i = 0; i < combo.GetCount(); ++i)
            out << combo.GetLBText(i);
        return out;
    }
    QString Selected() const { return dlg->GetDlgItem(IDC_PORT_LIST).GetWindowText(); }
    void Select(const QString& entry) {
        const CComboBox combo = dlg->Combo(IDC_PORT_LIST);
        // Looks the entry up by its text because its index shifts as ports come and go.
        const int i = combo.FindStringExact(-1, entry);
        ASSERT_GE(i, 0) << entry.toStdString();
        combo.SetCurSel(i);
    }

    // Stays in place until changed, so repeated ticks see the same ports.
    CSerInfoArray scan;
    QString error;
};

TEST_F(PortList, RefreshedEvery300msWhileDisconnected) {
    EXPECT_EQ(timers->Interval(1), 300u);
    Scan({4});
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM4"}));
}

TEST_F(PortList, FirstScanIsListedInOrderWithTheLowestSelected) {
    Scan({3, 1});
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM1", "COM3"}));
    EXPECT_EQ(Selected(), "COM1");
    EXPECT_EQ(g_nListedPorts, 2);
}

TEST_F(PortList, SelectionIsKeptWhilePortsComeAndGo) {
    Scan({1, 3});
    Tick();
    Select("COM3");
    Scan({1, 3, 5});
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM1", "COM3", "COM5"}));
    EXPECT_EQ(Selected(), "COM3");
    Scan({5, 3}); // COM1 leaves; an unsorted scan is laid out around the kept entry
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM3", "COM5"}));
    EXPECT_EQ(Selected(), "COM3");
}

// COM3 was at index 1, where COM5 stands after the removal. Expecting COM1 tells a fall back to
// the lowest port from a selection that merely kept its index.
TEST_F(PortList, RemovedSelectionFallsBackToTheLowestPort) {
    Scan({1, 3, 5});
    Tick();
    Select("COM3");
    Scan({1, 5});
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM1", "COM5"}));
    EXPECT_EQ(Selected(), "COM1");
}

// The port that left is selected again when it comes back, not the entry the list fell back to;
// an entry the operator picks meanwhile is the new choice.
TEST_F(PortList, APortThatComesBackIsSelectedAgainUnlessTheOperatorChoseAnother) {
    Scan({1, 3, 5});
    Tick();
    Select("COM3");
    // Runs one refresh with COM3 selected and still listed before it leaves.
    Tick();
    Scan({1, 5});
    Tick();
    // Without this fall back to COM1, the later check for COM3 would not show that the selection
    // came back.
    ASSERT_EQ(Selected(), "COM1");
    Scan({1, 3, 5});
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM1", "COM3", "COM5"}));
    EXPECT_EQ(Selected(), "COM3");

    // COM3 leaves again, but this time COM5 is picked before it returns, so its return must not
    // move the selection.
    Scan({1, 5});
    Tick();
    Select("COM5");
    Tick();
    Scan({1, 3, 5});
    Tick();
    EXPECT_EQ(Selected(), "COM5");
}

// A USB adapter is known by its serial number (or by-id link): plugged back in after another
// took its device name, it comes back under another number and is selected there.
TEST_F(PortList, AnAdapterIsFollowedByItsIdentityAcrossNumbers) {
    const auto port = [](int n, const QString& identity) {
        SSerInfo info;
        // Follows the device table for USB ports: 33 is ttyUSB0, 34 is ttyUSB1 and 35 is ttyUSB2.
        info.sOpenPath = QStringLiteral("/dev/ttyUSB%1").arg(n - 33);
        info.sPortName = QStringLiteral("COM%1").arg(n);
        info.sDisplayName = QStringLiteral("USB Serial (COM%1)").arg(n);
        info.sIdentity = identity;
        return info;
    };
    scan = {port(33, "usb:0403:6001:OTHER"), port(34, "usb:0403:6001:MINE")};
    Tick();
    Select("COM34");
    Tick();
    scan = {port(33, "usb:0403:6001:OTHER")};
    Tick();
    ASSERT_EQ(Selected(), "COM33");
    // MINE returns with a new number and a new device path, so sIdentity is all that links it to
    // the earlier choice.
    scan = {port(33, "usb:0403:6001:OTHER"), port(35, "usb:0403:6001:MINE")};
    Tick();
    EXPECT_EQ(Selected(), "COM35");
}

// The port connected last in an earlier run is selected at start when it is there.
TEST_F(PortList, TheRememberedPortIsSelectedAtStart) {
    QTemporaryDir dir;
    CSettings settings(dir.filePath("tarvex.conf"));
    // The setting holds a device path, not a COM number; Scan gives COM5 this same path.
    settings.SetValue("connection/lastPort", "/dev/ttyX5");
    for (const bool bPresent : {true, false}) {
        SCOPED_TRACE(bPresent ? "present" : "absent");
        // A braced list cannot be an operand of ?:, so both types are spelled out.
        Scan(bPresent ? std::initializer_list<int>{1, 5} : std::initializer_list<int>{1, 3});
        // Destroys the old dialog before the next one is built on the same timers, boxes and
        // files.
        dlg.reset();
        dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{timers, boxes, files});
        // Settings and scanner go in before Create, since the selection is checked right after it,
        // without a tick. The new dialog does not have the scanner that SetUp installed.
        dlg->m_pSettings = &settings;
        dlg->m_portScanner = [this](CSerInfoArray& list, QString*) {
            list = scan;
            return true;
        };
        ASSERT_TRUE(dlg->Create());
        EXPECT_EQ(Selected(), bPresent ? "COM5" : "COM1");
    }
}

// --select COM<n> wins over the remembered port while it is listed, and is followed from then on.
TEST_F(PortList, ThePortOfTheCommandLineIsSelectedAtStart) {
    QTemporaryDir dir;
    CSettings settings(dir.filePath("tarvex.conf"));
    settings.SetValue("connection/lastPort", "/dev/ttyX5");
    // 7 is in the scan and wins over the remembered COM5; 9 is not, so COM5 is selected.
    for (const int nSelect : {7, 9}) {
        SCOPED_TRACE(nSelect);
        Scan({1, 5, 7});
        dlg.reset();
        dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{timers, boxes, files});
        dlg->m_pSettings = &settings;
        dlg->m_nSelectAtStart = nSelect;
        dlg->m_portScanner = [this](CSerInfoArray& list, QString*) {
            list = scan;
            return true;
        };
        ASSERT_TRUE(dlg->Create());
        EXPECT_EQ(Selected(), nSelect == 7 ? "COM7" : "COM5");
        // The first refresh must not undo the selection made at start.
        Tick();
        EXPECT_EQ(Selected(), nSelect == 7 ? "COM7" : "COM5");
    }
}

TEST_F(PortList, AllGoneThenOneBack) {
    Scan({2, 7});
    Tick();
    Scan({});
    Tick();
    EXPECT_TRUE(Entries().isEmpty());
    EXPECT_EQ(dlg->Combo(IDC_PORT_LIST).GetCurSel(), -1);
    EXPECT_EQ(g_nListedPorts, 0);
    // COM2 had been selected as the lowest port. It does not return, so the selection goes to
    // COM7.
    Scan({7});
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM7"}));
    EXPECT_EQ(Selected(), "COM7");
}

TEST_F(PortList, NumericOrderWrapAndDuplicates) {
    const struct {
        std::initializer_list<int> scan;
        QStringList entries;
    } cases[] = {
        {{9, 10, 2}, {"COM2", "COM9", "COM10"}},
        {{256, 300, 44}, {"COM0", "COM44", "COM44"}},
        {{5, 5}, {"COM5", "COM5"}},
    };
    for (const auto& c : cases) {
        Scan(c.scan);
        Tick();
        EXPECT_EQ(Entries(), c.entries);
    }
}

TEST_F(PortList, UnsortedScanKeepsTheSameListAndSelectionEveryTick) {
    Scan({3, 1, 8});
    Tick();
    Select("COM3");
    // The scan stays in the order 3, 1, 8, so each refresh meets an order that differs from the
    // list's.
    for (int i = 0; i < 3; ++i) {
        Tick();
        EXPECT_EQ(Entries(), QStringList({"COM1", "COM3", "COM8"}));
        EXPECT_EQ(Selected(), "COM3");
    }
}

TEST_F(PortList, DisplayNamesWithoutParentheses) {
    SSerInfo bare;
    bare.sPortName = bare.sDisplayName = QStringLiteral("COM7");
    scan = {bare};
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM7"}));
}

// The number is the one the name ends with, whatever the device calls itself.
TEST_F(PortList, DescriptionHoldingComInParenthesesKeepsThePortNumber) {
    scan.clear();
    for (const char* name : {"Bridge (COM3 emulation) (COM12)", "Port (COM9) (COM4)"}) {
        SSerInfo info;
        // sPortName stays empty, so the number has to come from the display name.
        info.sDisplayName = QString::fromUtf8(name);
        scan.push_back(info);
    }
    Tick();
    EXPECT_EQ(Entries(), QStringList({"COM4", "COM12"}));
}

TEST_F(PortList, EachEntryShowsItsDeviceAndDescription) {
    // Scanned in descending order, so the test also shows that each tooltip moves with its entry
    // when the list is sorted.
    Scan({12, 4});
    Tick();
    const CComboBox combo = dlg->Combo(IDC_PORT_LIST);
    EXPECT_EQ(combo.GetItemToolTip(0), "/dev/ttyX4\nPort 4");
    EXPECT_EQ(combo.GetItemToolTip(1), "/dev/ttyX12\nPort 12");
}

TEST_F(PortList, FailingScanKeepsTheListAndIsLoggedOncePerStreak) {
    CSerialLog log("tarvex.ports");
    Scan({1, 3});
    Tick();
    Select("COM3");
    error = QStringLiteral("Could not read the ports");
    // Five failures in a row make one streak and so one log line.
    for (int i = 0; i < 5; ++i)
        Tick();
    EXPECT_EQ(Entries(), QStringList({"COM1", "COM3"}));
    EXPECT_EQ(Selected(), "COM3");
    EXPECT_EQ(g_nListedPorts, 2);
    EXPECT_EQ(log.Lines().filter("Could not read the ports").size(), 1);
    EXPECT_TRUE(timers->IsRunning(1));

    // One successful scan ends the streak. The next failure is logged again, which brings the
    // total to 2.
    error.clear();
    Scan({1, 3, 4});
    Tick(); // refreshing went on
    EXPECT_EQ(Entries(), QStringList({"COM1", "COM3", "COM4"}));
    error = QStringLiteral("Could not read the ports");
    Tick();
    EXPECT_EQ(log.Lines().filter("Could not read the ports").size(), 2);
}

} // namespace
