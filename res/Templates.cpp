// Dialog templates 102 (main window) and 100 (About box), and the string table: the program's
// resource script as data. Rectangles are in dialog units, controls in template order.
#include "platform/Dialog.h"
#include "platform/DialogTemplate.h"

namespace {
using K = EControlKind;

// Used for rows that only label, frame or display something, so that Tab moves between the
// controls an operator can work. The progress bar adds it to its border.
constexpr unsigned kNoTab = CS_NOTABSTOP;
// Shared by the number boxes beside the four sliders and by the box next to "Open BIN File". It
// carries no CS_NOTABSTOP, so unlike the labels these read-only boxes are not taken out of the tab
// order.
constexpr unsigned kValueBox = CS_READONLY | CS_BORDER;
// The four image sliders share this one style, so a change here alters them all alike.
constexpr unsigned kSlider = CS_BOTHSIDED;
// The same bit as kNoTab under a separate name, so either can change without the other. Icon check
// boxes 1012 and 1027 use CS_NONE instead and are not covered by a change here.
constexpr unsigned kPicture = CS_NOTABSTOP; // icon check boxes without a tab stop
// For the two multiline boxes 1041 and 1042. Both start at x 430, beyond the template's width of
// 418, so at that size they lie outside the dialog.
constexpr unsigned kTrace = CS_VSCROLL | CS_BORDER;

// Rows are filled by position: id, kind, text, x, y, width, height, style, list entries. Row order
// matters as well, since Win32 dialogs take tabbing and radio groups from it: 1038 opens a group
// with CS_GROUP and 1039 must follow it to be its alternative. Three group boxes share id -1, so
// an id lookup cannot tell them apart. List 1029 is unsorted, so its entries keep the written
// order and "1080p" is index 0, "1024X768" index 3; list 1000 is sorted and starts empty. Rows
// with y above 305, such as the image group at 310, lie below the template's height.
const SDialogTemplate kMain = {
    102,
    "Velmora Ver1.15",
    418,
    305,
    true,
    true,
    {
        {1000, K::DropDownList, nullptr, 21, 38, 57, 51, CS_SORT | CS_VSCROLL, {}},
        {1001, K::StaticText, "Port", 21, 23, 14, 8, kNoTab, {}},
        {1002, K::PushButton, "Connect", 117, 37, 50, 14, CS_NONE, {}},
        {1003, K::StaticIcon, nullptr, 133, 15, 20, 20, kNoTab, {}, 133},
        {1004, K::GroupBox, "COM", 7, 7, 190, 51, kNoTab, {}},
        {1043, K::GroupBox, "OUTPUT", 7, 66, 190, 62, kNoTab, {}},
        {1005, K::PushLikeCheck, "IN1", 63, 103, 29, 15, CS_NONE, {}},
        {1006, K::PushLikeCheck, "IN2", 118, 103, 29, 15, CS_NONE, {}},
        {1007, K::PushLikeCheck, "IN3", 232, 360, 29, 15, CS_NONE, {}},
        {1008, K::PushLikeCheck, "IN4", 269, 362, 29, 15, CS_NONE, {}},
        {1009, K::IconCheck, nullptr, 302, 362, 29, 15, kPicture, {}},
        {1012, K::IconCheck, nullptr, 335, 362, 29, 15, CS_NONE, {}},
        {1013, K::Trackbar, nullptr, 52, 326, 100, 15, kSlider, {}},
        {1044, K::GroupBox, "IMAGE REGULATE", 7, 310, 190, 110, kNoTab, {}},
        {1014, K::EditReadOnly, nullptr, 166, 326, 28, 14, kValueBox, {}},
        {1015, K::Trackbar, nullptr, 52, 349, 100, 15, kSlider, {}},
        {1016, K::EditReadOnly, nullptr, 167, 349, 28, 14, kValueBox, {}},
        {1017, K::StaticText, "Contrast", 14, 326, 37, 8, kNoTab, {}},
        {1018, K::StaticText, "Brightness", 14, 349, 37, 8, kNoTab, {}},
        {1020, K::StaticText, "Sharpness", 14, 398, 37, 8, kNoTab, {}},
        {1019, K::StaticText, "Color", 14, 375, 37, 8, kNoTab, {}},
        {1021, K::Trackbar, nullptr, 52, 375, 100, 15, kSlider, {}},
        {1022, K::Trackbar, nullptr, 52, 398, 100, 15, kSlider, {}},
        {1023, K::EditReadOnly, nullptr, 167, 375, 28, 14, kValueBox, {}},
        {1024, K::EditReadOnly, nullptr, 167, 398, 28, 14, kValueBox, {}},
        {1027, K::IconCheck, nullptr, 367, 359, 29, 15, CS_NONE, {}},
        {1028, K::StaticText, "Resolution", 21, 81, 34, 9, kNoTab, {}},
        {1029,
         K::DropDownList,
         nullptr,
         63,
         79,
         70,
         72,
         CS_NONE,
         {"1080p", "720p", "1080i", "1024X768", "1360X768"}},
        {1010, K::PushButton, "Set", 147, 78, 29, 15, CS_NONE, {}},
        {1031, K::GroupBox, "Upgrade", 206, 138, 198, 81, kNoTab, {}},
        {1046, K::StaticText, "Open BIN File", 215, 162, 43, 13, kNoTab, {}},
        {1032, K::EditReadOnly, nullptr, 265, 162, 91, 14, kValueBox, {}},
        {1033, K::PushButton, "Open", 362, 162, 33, 14, CS_NONE, {}},
        {1034, K::Progress, nullptr, 265, 189, 91, 14, CS_BORDER | kNoTab, {}},
        {1035, K::PushButton, "Upgrade", 362, 189, 33, 14, CS_NONE, {}},
        {1036, K::PushButton, "Reset", 352, 96, 43, 14, CS_NONE, {}},
        {1037, K::GroupBox, "OSD", 207, 311, 198, 51, kNoTab, {}},
        {1038, K::AutoRadio, "  OSD_ON", 227, 320, 48, 10, CS_GROUP | kNoTab, {}},
        {1039, K::AutoRadio, "  OSD_OFF", 295, 322, 50, 10, kNoTab, {}},
        {1045, K::GroupBox, "RESET", 207, 66, 198, 62, kNoTab, {}},
        {1047, K::StaticText, "Restore The Factory Settings", 215, 96, 98, 14, kNoTab, {}},
        {1048, K::StaticText, "", 7, 277, 190, 11, kNoTab, {}},
        {1041, K::EditMultiline, nullptr, 430, 158, 179, 132, kTrace, {}},
        {1042, K::EditMultiline, nullptr, 430, 15, 179, 132, kTrace, {}},
        {-1, K::GroupBox, "BORDER", 206, 7, 198, 51, kNoTab, {}},
        {1049, K::AutoCheck, "Show Border", 304, 32, 57, 10, CS_NONE, {}},
        {-1, K::GroupBox, "MODE", 7, 138, 190, 40, kNoTab, {}},
        {-1, K::GroupBox, "PIP MODE", 7, 189, 190, 72, kNoTab, {}},
        {1050, K::StaticText, "Position", 16, 209, 25, 8, kNoTab, {}},
        {1051, K::StaticText, "Size", 18, 242, 13, 8, kNoTab, {}},
        {1011, K::IconCheck, nullptr, 24, 150, 29, 25, kPicture, {}},
        {1025, K::IconCheck, nullptr, 66, 150, 29, 25, kPicture, {}},
        {1026, K::IconCheck, nullptr, 108, 150, 29, 25, kPicture, {}},
        {1030, K::IconCheck, nullptr, 150, 150, 29, 25, kPicture, {}},
        {1040, K::IconCheck, nullptr, 46, 201, 29, 25, kPicture, {}},
        {1052, K::IconCheck, nullptr, 81, 201, 29, 25, kPicture, {}},
        {1053, K::IconCheck, nullptr, 116, 201, 29, 25, kPicture, {}},
        {1054, K::IconCheck, nullptr, 151, 201, 29, 25, kPicture, {}},
        {1055, K::DropDownList, nullptr, 46, 238, 53, 72, CS_NONE, {"Small", "Medium", "Large"}},
        {1056, K::PushButton, "Set", 116, 236, 29, 14, CS_NONE, {}},
        {1057, K::IconCheck, nullptr, 354, 319, 29, 25, kPicture, {}},
    },
};

// The icon and both text lines share id -1, so code can address none of them by id; only the
// button has its own, IDOK, the standard id that accepts a dialog. It is also the default button,
// which Enter presses.
const SDialogTemplate kAbout = {
    100,
    "关于 Orbelin",
    170,
    62,
    true,
    false,
    {
        {-1, K::StaticIcon, nullptr, 14, 14, 20, 20, kNoTab, {}, 129},
        {-1, K::StaticText, "Orbelin，1.13 版", 42, 14, 114, 8, kNoTab, {}},
        {-1, K::StaticText, "版权所有 (C) 2026", 42, 26, 114, 8, kNoTab, {}},
        {IDOK, K::DefPushButton, "确定", 113, 41, 50, 14, CS_GROUP, {}},
    },
};

// Holds a pointer, not a copy, so the text must outlive the table; string literals do. The bytes
// must be UTF-8, because AfxLoadString decodes them as such.
struct SString {
    UINT nId;
    const char* text;
};
// Ids must be unique here: the search stops at the first match, so a second row with the same id
// would never be returned.
const SString kStrings[] = {
    {101, "关于 Orbelin ..."},
};
} // namespace

// The reference is to a constant of static storage, so a caller may keep it without copying or
// freeing it.
const SDialogTemplate& MainDialogTemplate() {
    return kMain;
}

const SDialogTemplate& AboutDialogTemplate() {
    return kAbout;
}

// Builds a new QString on each call, so the caller owns the result. Id 101 gives the About text;
// any other id gives a null string.
QString AfxLoadString(UINT nId) {
    for (const SString& s : kStrings)
        if (s.nId == nId)
            return QString::fromUtf8(s.text);
    // An unknown id is not reported: a null QString also counts as empty, so a caller cannot tell
    // it from an entry with empty text except by isNull().
    return {};
}
