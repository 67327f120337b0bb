// Port discovery: COM numbers of Linux devices, the naming pass, the virtual-ports folder, and
// ports that another program holds.
#include "serial/PortEnum.h"
#include "tests/support/Pty.h"
#include "tests/support/TestChild.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSerialPort>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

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

// A folder its owner cannot read fails the scan with its reason, and the scan recovers. Root
// reads any folder, so as root the check runs in a child of this program as nobody.
QString UnreadableFolderCheck() {
    CPty pty;
    CVirtualPorts ports;
    ports.Publish(200, pty.SlavePath());
    const QByteArray folder = QFile::encodeName(ports.Folder());
    if (::chmod(folder.constData(), 0300) != 0)
        return QStringLiteral("chmod failed");
    CSerInfoArray list(1);
    QString error;
    QStringList faults;
    if (ListSerialPorts(list, &error) || !list.empty())
        faults << QStringLiteral("the scan did not fail");
    if (!error.startsWith("Could not read the virtual-ports folder " + ports.Folder()))
        faults << QStringLiteral("reason: ") + error;
    if (!DeviceForComNumber(200).isEmpty())
        faults << QStringLiteral("COM200 still has a device");
    ::chmod(folder.constData(), 0700);
    if (!ListSerialPorts(list, &error) ||
        std::none_of(list.begin(), list.end(),
                     [](const SSerInfo& i) { return i.sPortName == QLatin1String("COM200"); }))
        faults << QStringLiteral("COM200 is not listed again: ") + error;
    return faults.join(QStringLiteral("; "));
}

const STestChild kUnreadableFolder("unreadable-folder", [](const QStringList&) {
    const QString faults = UnreadableFolderCheck();
    std::fprintf(stderr, "%s\n", qPrintable(faults));
    return faults.isEmpty() ? 0 : 1;
});

TEST(DiscoveryAsUser, UnreadableFolderFailsTheScanWithItsReason) {
    if (::geteuid() != 0) {
        EXPECT_EQ(UnreadableFolderCheck(), QString());
        return;
    }
    QProcess child;
    child.start(QStringLiteral("setpriv"), QStringList{"--reuid=65534", "--regid=65534",
                                                       "--clear-groups", "--", TestProgramPath()} +
                                               TestChildArgs(QStringLiteral("unreadable-folder")));
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray said = child.readAllStandardError();
    // 126/127: nobody may not run this program where it was built.
    if (child.exitStatus() == QProcess::NormalExit &&
        (child.exitCode() == 126 || child.exitCode() == 127))
        GTEST_SKIP() << "nobody cannot run " << TestProgramPath().toStdString() << ": "
                     << said.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << said.toStdString();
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
        const SPortProbe probe = ProbePort(pty.SlavePath());
        EXPECT_EQ(probe.eState, EPortAvailability::Held);
        // Qt's lock file names its program: this one, still running, holds the port.
        EXPECT_TRUE(probe.sReason.startsWith("locked by")) << probe.sReason.toStdString();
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

// Lock files in a folder of the test's own, in place of the system's.
class LockFiles : public Discovery {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        SetLockFolders({folder.path()});
        ports.Publish(200, pty.SlavePath());
        lockFile = folder.path() + "/LCK.." + pty.SlavePath().mid(5).replace('/', '_');
    }
    void TearDown() override { SetLockFolders({}); }

    static QByteArray Content(pid_t pid, const QString& program) {
        QByteArray text = QByteArray::number(pid);
        if (!program.isNull()) // as Qt writes them: pid, program, host
            text += "\n" + program.toUtf8() + "\n" + QSysInfo::machineHostName().toUtf8();
        return text + "\n";
    }
    static void Write(const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    static QString ThisProgram() {
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    }

    QTemporaryDir folder;
    QString lockFile;
};

// A lock file holds the port while its process lives and, where the file names a program, runs
// that program: a pid reused by another program does not hide the port.
TEST_F(LockFiles, HeldOnlyByALiveProcessOfTheProgramNamed) {
    ASSERT_TRUE(Listed("COM200"));
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);

    const struct {
        const char* what;
        QByteArray text;
        bool listed;
    } cases[] = {
        {"uucp style, live pid", QByteArray::number(::getpid()).rightJustified(10, ' ') + "\n",
         false},
        {"uucp style, dead pid", QByteArray::number(dead).rightJustified(10, ' ') + "\n", true},
        {"Qt's, this program", Content(::getpid(), ThisProgram()), false},
        {"Qt's, named by its path", Content(::getpid(), QCoreApplication::applicationFilePath()),
         false},
        {"Qt's, pid now another program's", Content(::getpid(), "tarvex-not-this-one"), true},
        {"Qt's, dead pid", Content(dead, ThisProgram()), true},
        {"another host's", QByteArray::number(dead) + "\ntarvex\nsome-other-host\n", false},
    };
    for (const auto& c : cases) {
        Write(lockFile, c.text);
        EXPECT_EQ(Listed("COM200"), c.listed) << c.what;
    }
}

// Anyone may put a FIFO or a link in the lock folders under a lock file's name: the test-open
// neither waits on it nor follows it, and a FIFO there keeps the port out of reach.
TEST_F(LockFiles, OnlyRegularFilesAreRead) {
    const QByteArray live = Content(::getpid(), ThisProgram());
    Write(lockFile, live);
    ASSERT_EQ(ProbePort(pty.SlavePath()).eState, EPortAvailability::Held); // the folder is read
    QFile::remove(lockFile);

    const QByteArray fifo = QFile::encodeName(lockFile);
    ASSERT_EQ(::mkfifo(fifo.constData(), 0666), 0);
    auto probe = std::async(std::launch::async, [&] { return ProbePort(pty.SlavePath()); });
    if (probe.wait_for(3s) != std::future_status::ready) {
        const int w = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK); // let it go
        if (w >= 0)
            ::close(w);
        probe.wait();
        QFile::remove(lockFile);
        FAIL() << "the test-open waits on a FIFO";
    }
    // Opening the port would wait on it in the serial port's own locking: held, and said why.
    const SPortProbe fifoProbe = probe.get();
    EXPECT_EQ(fifoProbe.eState, EPortAvailability::Held);
    EXPECT_TRUE(fifoProbe.sReason.contains(lockFile)) << fifoProbe.sReason.toStdString();
    EXPECT_FALSE(Listed("COM200"));
    QFile::remove(lockFile);

    // A link to a lock file that would hold the port is not followed.
    const QString target = folder.path() + "/elsewhere";
    Write(target, live);
    ASSERT_TRUE(QFile::link(target, lockFile));
    EXPECT_EQ(ProbePort(pty.SlavePath()).eState, EPortAvailability::Free);
    EXPECT_TRUE(Listed("COM200"));
}

TEST_F(Discovery, VanishedDeviceIsMissing) {
    const QString path = pty.SlavePath();
    pty.CloseSlave();
    pty.CloseMaster();
    EXPECT_EQ(ProbePort(path).eState, EPortAvailability::Missing);
}

} // namespace
