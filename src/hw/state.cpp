// Program-wide hardware state shared by the driver and the actions.
#include "hw/hw.h"

AdapterDefine* Adapter = nullptr;
int16_t ProducFlag = 0;
BYTE Conf1 = 0;
DWORD PCITimer1 = 0;
DWORD PCITimer2 = 0;
DWORD vTCR1 = 0;

void InitHwState() {
    Adapter = nullptr;
    ProducFlag = 0;
    Conf1 = 0;
    PCITimer1 = 0;
    PCITimer2 = 0;
    vTCR1 = 0;
}
