// The About box (template 100): no members, no handlers of its own.
#pragma once

#include "platform/Dialog.h"

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(CDialog* pParent = nullptr, SPlatformHosts hosts = {});

    void DoDataExchange() override;
};
