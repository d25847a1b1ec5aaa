// The run's option bits, defined in the lowest layer that reads them.
#include "image/run_options.h"

uint32_t g_ulOptions = 0;
