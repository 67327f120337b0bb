// The application object: builds the main window and runs it modally.
#pragma once

#include "platform/Win.h"

#include <memory>

class CLineWriter;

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
};

extern CTarvexApp theApp;
