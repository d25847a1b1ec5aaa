// The run's exit status, owned by the main flow.
#include "image/run_status.h"

int16_t Result = 0;

void InitResult() { Result = 0; }
