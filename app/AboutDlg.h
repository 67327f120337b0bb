// The About box (template 100): no members, no handlers of its own.
#pragma once

#include "platform/Dialog.h"

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(SPlatformHosts hosts = {});

    void DoDataExchange() override;
};
