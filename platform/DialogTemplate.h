// A dialog template as data: the controls of a window with their IDs, kinds, texts and
// rectangles in dialog units, in template order.
#pragma once

#include "platform/Win.h"

#include <vector>

enum class EControlKind {
    PushButton,    // plain push button
    DefPushButton, // default push button
    PushLikeCheck, // automatic check box drawn as a push button
    IconCheck,     // push-like check box showing an icon instead of a caption
    AutoCheck,     // ordinary automatic check box
    AutoRadio,     // automatic radio button
    GroupBox,      // frame with a title
    StaticText,    // label
    StaticIcon,    // static control showing an icon
    EditReadOnly,  // single-line read-only edit
    EditMultiline, // multi-line edit with scroll bars
    DropDownList,  // combo box, drop-down list
    Trackbar,      // slider
    Progress,      // progress bar
};

// Style bits kept from the template that change behaviour or look.
enum EControlStyle : unsigned {
    CS_NONE = 0,
    CS_NOTABSTOP = 1u << 0,
    CS_SORT = 1u << 1, // list with the sort style (never re-sorts: entries go in at positions)
    CS_VSCROLL = 1u << 2,
    CS_BORDER = 1u << 3,
    CS_READONLY = 1u << 4,
    CS_GROUP = 1u << 5,     // first control of a radio group
    CS_BOTHSIDED = 1u << 6, // trackbar, both-sided, no ticks
};

struct SControlDef {
    int nId; // -1 for controls without an ID (the unnamed group boxes, IDC_STATIC)
    EControlKind kind;
    const char* text; // UTF-8 caption; nullptr when none
    int x, y, cx, cy; // dialog units
    unsigned styles;
    std::vector<const char*> entries; // list entries that come with the template
    HICON icon = 0;                   // icon resource of a static icon
};

struct SDialogTemplate {
    int nId;
    const char* caption; // UTF-8
    int cx, cy;          // client area in dialog units
    bool bSystemMenu;
    bool bMinimizeBox;
    std::vector<SControlDef> controls;
};

// Templates 102 (main window) and 100 (About box).
const SDialogTemplate& MainDialogTemplate();
const SDialogTemplate& AboutDialogTemplate();
