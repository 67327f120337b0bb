// The simulated switcher as a process sees it: CSwitcher's answers on a published pseudo-terminal,
// its settings and actions as lines of text (from the command line or standard input), the log
// on standard output.
#pragma once

#include "sim/LineOutput.h"
#include "sim/PtyPort.h"
#include "sim/Switcher.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <string>

class CSimulator : public QObject {
public:
    // The commands standard input takes, in one line.
    static constexpr const char* kHelp =
        "commands: state | silent on|off | silent-kind <group> <cmd> [off] | "
        "silent-kind off | late <ms> | badcheck on|off | noise <n> | "
        "repeat-every <n> | fail-at <n>|off | silent-blocks on|off | line-rate <baud> | "
        "hangup | "
        "replug | help | quit";

    // One log line on standard output, flushed at once.
    static void Print(const std::string& line);

    CSimulator(int com, QString imageOut, bool exitOnEof);
    ~CSimulator() override;

    void SetLineRate(int baud) { m_output.SetLineRate(baud); }

    bool PlugIn(QString* error);
    // The switcher on a raw TCP port as well, "[ADDRESS:]PORT" (loopback unless an address is
    // given; port 0: any free one): one client at a time, the newest taking over. While a client
    // is connected the replies go to it; what the pseudo-terminal receives is still answered.
    bool ListenTcp(const QString& spec, QString* error);
    void HangUp();
    void WatchStdin();

    // One setting or action, from the command line or from standard input.
    bool Apply(const QString& text, QString* error);

private:
    static bool Fail(QString* error, const QString& text);

    void Reply(SReply r);
    void ReadLine();
    void ReadStdin();
    void SaveImage(const SimBytes& image);

    int m_nCom;
    QString m_imageOut;
    bool m_bExitOnEof;
    CSwitcher m_switcher;
    CPtyPort m_pty;
    CPublication m_publication;
    CLineOutput m_output;
    std::unique_ptr<QSocketNotifier> m_reader;
    std::unique_ptr<QSocketNotifier> m_closes;
    std::unique_ptr<QSocketNotifier> m_stdin;
    void AcceptTcp();
    void ReadTcp();
    void DropTcpClient();
    int m_listener = -1;
    int m_client = -1;
    std::unique_ptr<QSocketNotifier> m_accepting;
    std::unique_ptr<QSocketNotifier> m_clientReader;
    QByteArray m_stdinBuf;
    bool m_bLineTooLong = false; // the rest of an over-long line is being dropped
};
