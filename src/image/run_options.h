// The option bits of the run: chosen on the command line (cli/options.cpp
// defines g_ulOptions and fills it), and read below it too, since /cb picks
// the names of the station's files (configuration, backup, lock, journal,
// pool) and /hr, /hw the way to the EEPROM.  Declared here, the lowest layer
// that reads them, so that no include points up.
#pragma once

#include <cstdint>

// Bits of g_ulOptions.
constexpr uint32_t OptionPciWindow = 1;  // /hr, /hw: through the PCI configuration window
constexpr uint32_t OptionCardBus = 2;    // /cb: the target is a CardBus card

extern uint32_t g_ulOptions;
