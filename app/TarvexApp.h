// The application object: builds the main window and runs it modally.
#pragma once

#include "platform/Win.h"

class CTarvexApp {
public:
    CTarvexApp() = default;
    virtual ~CTarvexApp() = default;
    CTarvexApp(const CTarvexApp&) = delete;
    CTarvexApp& operator=(const CTarvexApp&) = delete;

    // Runs the main window to its end; FALSE: the program ends once it has closed.
    virtual BOOL InitInstance();
};

extern CTarvexApp theApp;
