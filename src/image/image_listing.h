// The image as both whole-image writes list it before programming (and a
// dry run lists what they would program): the
// heading, then 16 bytes to a line, each line after a line break and each
// byte after a blank, with no line break at the end.
#pragma once

#include "image/image.h"
#include "platform/platform.h"

inline void PrintImageListing(const char* heading) {
    plat::ConsoleWrite(heading);
    for (uint16_t i = 0; i < table_9346_size; ++i) {
        if (i % 16 == 0) plat::ConsoleWrite("\n");
        plat::ConsolePrintf(" %2.2X", table_9346[i]);
    }
}
