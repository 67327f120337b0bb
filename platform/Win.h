// Basic types and message numbers of the dialog framework that the window logic is written in.
#pragma once

#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using UINT_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HICON = int; // icon resource number; 0 is no icon

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Window messages
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_SERIAL_BYTE = WM_USER + 7;
constexpr UINT WM_SERIAL_FAILED = WM_USER + 12;

// Notification codes (WM_COMMAND high word / WM_NOTIFY code)
constexpr UINT BN_CLICKED = 0;
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_DROPDOWN = 7;
constexpr UINT CBN_SELENDOK = 9;
constexpr UINT NM_CUSTOMDRAW = static_cast<UINT>(-12);
constexpr UINT NM_RELEASEDCAPTURE = static_cast<UINT>(-16);
constexpr UINT TRBN_THUMBPOSCHANGING = static_cast<UINT>(-1502);

// Message box flags and results
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONWARNING = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// System menu
constexpr UINT IDM_ABOUTBOX = 0x0010;

// Comm events
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;

struct NMHDR {
    int idFrom = 0;
    UINT code = 0;
};

// Check states
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
