// The option bits of the run: chosen on the command line (cli/options.cpp
// fills g_ulOptions), and read below it too, since /cb picks the names of
// the station's files (image/station_files.h) and /hr, /hw the way to the
// EEPROM.  Declared and defined here (run_options.cpp), the lowest layer that
// reads them, so that neither an include nor a use points up.
#pragma once

#include <cstdint>

// Bits of g_ulOptions.
constexpr uint32_t OptionPciWindow = 1;  // /hr, /hw: through the PCI configuration window
constexpr uint32_t OptionCardBus = 2;    // /cb: the target is a CardBus card

extern uint32_t g_ulOptions;
