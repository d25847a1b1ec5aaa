// The run's exit status, defined in the lowest layer that sets it.
#include "image/run_status.h"

int16_t Result = 0;

void InitResult() { Result = 0; }
