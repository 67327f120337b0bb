// The port list's state: the numbers of the last scan and those the list shows. Program-wide,
// touched only on the user-interface thread.
#pragma once

#include "platform/Win.h"

#include <cstdint>

extern BYTE g_portNumbers[256];
extern BYTE g_listedPorts[256];
extern std::int32_t g_nListedPorts;

// Back to the start: nothing scanned, nothing listed.
void ResetPortListState();
