// Port discovery: COM numbers of Linux devices, the naming pass, the virtual-ports folder, and
// ports that another program holds.
#include "serial/PortEnum.h"
#include "tests/support/Pty.h"

#include <QDir>
#include <QFile>
#include <QSerialPort>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ComNumbers, FixedTable) {
    const struct {
        const char* device;
        int com;
    } cases[] = {
        {"/dev/ttyS0", 1},      {"/dev/ttyS31", 32},    {"/dev/ttyS32", -1},
        {"/dev/ttyUSB0", 33},   {"/dev/ttyUSB63", 96},  {"/dev/ttyUSB64", -1},
        {"/dev/ttyACM0", 97},   {"/dev/ttyACM63", 160}, {"/dev/ttyAMA0", 161},
        {"/dev/ttyAMA15", 176}, {"/dev/ttyAMA16", -1},  {"/dev/ttyS01", -1},
        {"/dev/ttyUSB", -1},    {"/dev/ttyXRUSB0", -1}, {"/dev/pts/3", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComNumberForDevice(QString::fromUtf8(c.device)), c.com) << c.device;
}

SPortCandidate System(const char* name, const char* description = "") {
    SPortCandidate c;
    c.sName = QString::fromUtf8(name);
    c.sDevice = QStringLiteral("/dev/") + c.sName;
    c.sDescription = QString::fromUtf8(description);
    return c;
}

SPortCandidate Virtual(int n, const char* device) {
    SPortCandidate c;
    c.nCom = n;
    c.sDevice = QString::fromUtf8(device);
    c.sName = c.sDevice.mid(5);
    c.bVirtual = true;
    return c;
}

TEST(ComNumbers, OthersFrom177InNameOrderAndVirtualPortsWin) {
    const auto ports = AssignComNumbers(
        {System("ttyUSB1"), System("ttyXR1"), System("ttyS0"), System("ttyXR0"), System("rfcomm0"),
         System("ttyACM0")},
        {Virtual(33, "/dev/pts/4"), Virtual(178, "/dev/pts/5"), Virtual(200, "/dev/ttyACM0")});
    std::map<QString, int> byDevice;
    for (const auto& p : ports)
        byDevice[p.sDevice] = p.nCom;
    const std::map<QString, int> expected = {
        {"/dev/ttyUSB1", 34}, {"/dev/ttyS0", 1},     {"/dev/rfcomm0", 177},
        {"/dev/ttyXR0", 179}, {"/dev/ttyXR1", 180},  {"/dev/pts/4", 33},
        {"/dev/pts/5", 178},  {"/dev/ttyACM0", 200}, // one device, one number: the virtual one
    };
    EXPECT_EQ(byDevice, expected);
    EXPECT_EQ(ports.size(), expected.size());

    // A virtual port takes a table number away from its device.
    const auto taken = AssignComNumbers({System("ttyUSB0")}, {Virtual(33, "/dev/pts/9")});
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].sDevice, "/dev/pts/9");
}

TEST(Naming, DisplayNameAndTheDescriptionRule) {
    const struct {
        const char* display;
        const char* description; // before the pass
        const char* expected;
    } cases[] = {
        {"Communications Port (COM1)", "", "Communications Port"},
        {"(COM1)", "", "(COM1)"},
        {"Port (COM1) B", "", "Port (COM1) B"},
        {"Port (A) (COM2)", "", "Port (A) (COM2)"},
        {"USB Serial (COM40)", "USB (Serial) Port", "USB (Serial) Port"},
    };
    for (const auto& c : cases) {
        SSerInfo info;
        info.sPortName = QStringLiteral("COM1");
        info.sDisplayName = QString::fromUtf8(c.display);
        info.sDescription = QString::fromUtf8(c.description);
        CompleteNames(info);
        EXPECT_EQ(info.sDescription, QString::fromUtf8(c.expected)) << c.display;
    }
    SSerInfo unnamed;
    unnamed.sPortName = QStringLiteral("COM5");
    CompleteNames(unnamed);
    EXPECT_EQ(unnamed.sDisplayName, "COM5");
    EXPECT_EQ(unnamed.sDescription, "COM5");

    SPortCandidate usb = System("ttyUSB0", "FT232R USB UART");
    usb.nCom = 33;
    usb.bUsb = true;
    SSerInfo a = MakeSerInfo(usb);
    CompleteNames(a);
    EXPECT_EQ(a.sOpenPath, "/dev/ttyUSB0");
    EXPECT_EQ(a.sPortName, "COM33");
    EXPECT_EQ(a.sDisplayName, "FT232R USB UART (COM33)");
    EXPECT_EQ(a.sDescription, "FT232R USB UART");
    EXPECT_TRUE(a.bUsb);

    SPortCandidate plain = System("ttyS2");
    plain.nCom = 3;
    SSerInfo b = MakeSerInfo(plain);
    CompleteNames(b);
    EXPECT_EQ(b.sDisplayName, "ttyS2 (COM3)");
    EXPECT_EQ(b.sDescription, "ttyS2");
    EXPECT_FALSE(b.bUsb);
}

class Discovery : public ::testing::Test {
protected:
    const SSerInfo* Find(const CSerInfoArray& list, const QString& portName) {
        for (const SSerInfo& info : list)
            if (info.sPortName == portName)
                return &info;
        return nullptr;
    }
    bool Listed(const QString& portName) {
        CSerInfoArray list;
        ListSerialPorts(list);
        return Find(list, portName) != nullptr;
    }

    CVirtualPorts ports;
    CPty pty;
};

TEST_F(Discovery, VirtualPortIsListedUnderItsNumber) {
    ASSERT_TRUE(pty.IsOpen());
    ports.Publish(200, pty.SlavePath());
    CSerInfoArray list;
    ListSerialPorts(list);
    const SSerInfo* info = Find(list, "COM200");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sOpenPath, pty.SlavePath());
    const QString name = pty.SlavePath().mid(5); // pts/N
    EXPECT_EQ(info->sDisplayName, name + " (COM200)");
    EXPECT_EQ(info->sDescription, name);
    EXPECT_EQ(DeviceForComNumber(200), pty.SlavePath());
    ports.Publish(33, pty.SlavePath()); // wins over the table's ttyUSB0
    EXPECT_EQ(DeviceForComNumber(33), pty.SlavePath());
    ports.Unpublish(33);

    ports.Unpublish(200);
    EXPECT_FALSE(Listed("COM200"));
    EXPECT_TRUE(DeviceForComNumber(200).isEmpty());
}

TEST_F(Discovery, EntriesThatAreNotLinksToDevicesAreIgnored) {
    const QString file = ports.Folder() + "/../plain";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ports.Publish(201, file);                                // a regular file
    ports.Publish(202, ports.Folder() + "/../nowhere");      // dangling
    ports.Publish(0, pty.SlavePath());                       // COM0 names no port
    ports.Publish(256, pty.SlavePath());                     // beyond the numbers
    QFile::link(pty.SlavePath(), ports.Folder() + "/COM07"); // not how a number is written
    QFile::link(pty.SlavePath(), ports.Folder() + "/ttyFOO");
    CSerInfoArray list;
    ListSerialPorts(list);
    for (const SSerInfo& info : list) {
        EXPECT_NE(info.sOpenPath, pty.SlavePath()) << info.sPortName.toStdString();
        EXPECT_NE(info.sPortName, "COM201");
        EXPECT_NE(info.sPortName, "COM202");
    }
}

TEST_F(Discovery, FolderThatOthersMayChangeIsIgnored) {
    ports.Publish(200, pty.SlavePath());
    const QByteArray folder = QFile::encodeName(ports.Folder());
    for (mode_t mode : {0777, 0720, 0702}) {
        ASSERT_EQ(::chmod(folder.constData(), mode), 0);
        EXPECT_FALSE(Listed("COM200")) << std::oct << mode;
    }
    ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
    EXPECT_TRUE(Listed("COM200"));
    if (::geteuid() == 0) { // only root can give it away
        ASSERT_EQ(::chown(folder.constData(), 65534, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(Listed("COM200"));
        ASSERT_EQ(::chown(folder.constData(), 0, static_cast<gid_t>(-1)), 0);
    }
}

TEST_F(Discovery, PortHeldByAnotherProgramDisappears) {
    ports.Publish(200, pty.SlavePath());
    ASSERT_TRUE(Listed("COM200"));
    {
        // Qt's own way: a lock file and exclusive mode.
        QSerialPort other;
        other.setPortName(pty.SlavePath());
        ASSERT_TRUE(other.open(QIODevice::ReadWrite));
        EXPECT_FALSE(Listed("COM200"));
        EXPECT_EQ(ProbePort(pty.SlavePath()).eState, EPortAvailability::Held);
    }
    EXPECT_TRUE(Listed("COM200"));
    {
        // flock, as other tools take a port.
        const int fd = ::open(QFile::encodeName(pty.SlavePath()).constData(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_FALSE(Listed("COM200"));
        ::close(fd);
    }
    EXPECT_TRUE(Listed("COM200"));
}

// A lock file alone (a program that locks the uucp way), and a stale one left by a dead program.
TEST_F(Discovery, LockFileOfALiveProgramHoldsThePortAStaleOneDoesNot) {
    ports.Publish(200, pty.SlavePath());
    QString lockDir;
    for (const char* d : {"/var/lock", "/run/lock", "/tmp"})
        if (::access(d, W_OK) == 0) {
            lockDir = QString::fromUtf8(d);
            break;
        }
    ASSERT_FALSE(lockDir.isEmpty());
    const QString lockFile = lockDir + "/LCK.." + pty.SlavePath().mid(5).replace('/', '_');
    struct SRemove {
        QString path;
        ~SRemove() { QFile::remove(path); }
    } cleanup{lockFile};

    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);

    const struct {
        pid_t pid;
        bool listed;
    } cases[] = {{::getpid(), false}, {dead, true}};
    for (const auto& c : cases) {
        QFile f(lockFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::number(c.pid).rightJustified(10, ' ') + "\n");
        f.close();
        EXPECT_EQ(Listed("COM200"), c.listed) << c.pid;
    }
}

TEST_F(Discovery, VanishedDeviceIsMissing) {
    const QString path = pty.SlavePath();
    pty.CloseSlave();
    pty.CloseMaster();
    EXPECT_EQ(ProbePort(path).eState, EPortAvailability::Missing);
}

} // namespace
