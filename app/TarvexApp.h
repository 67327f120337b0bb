// The application object: builds the main window and runs it modally.
#pragma once

#include "platform/Win.h"

#include <QByteArray>
#include <QString>

#include <memory>

class CCloseOnSignals;
class CLineWriter;
struct SMqttConfig;

class CTarvexApp {
public:
    CTarvexApp() = default;
    virtual ~CTarvexApp() = default;
    CTarvexApp(const CTarvexApp&) = delete;
    CTarvexApp& operator=(const CTarvexApp&) = delete;

    // Runs the main window to its end; FALSE: the program ends once it has closed.
    virtual BOOL InitInstance();

    // `--traffic-log FILE`: the traffic's lines also go there (null: no log).
    std::shared_ptr<CLineWriter> m_pTrafficLog;
    // The control port asked for on the command line ("[ADDRESS:]PORT"), and its token as a
    // salted hash only.
    QString m_strListen;
    QByteArray m_tokenSalt, m_tokenHash;
    // `--headless --port COM<n>|PATH`: no screen; that port connected whenever it is there.
    bool m_bHeadless = false;
    QString m_strPort;
    // `--select COM<n>`: the window opens with that port selected (0: the remembered one).
    int m_nSelectPort = 0;
    // `--mqtt URL` and its options: the broker the panel joins (null: the one remembered).
    std::shared_ptr<SMqttConfig> m_pMqtt;
    // The program's signal handling (main's), told about the window's firmware transfers.
    CCloseOnSignals* m_pSignals = nullptr;
    // What the program returns (a control port that could not be opened: 1).
    int m_nExitCode = 0;
};

extern CTarvexApp theApp;
