// The simulated power failure: the state that tells the host layer the power
// is off, and the count of file changes that a cut may fall on.
#include "platform/host/host.h"
#include "platform/host_services.h"

namespace {

bool g_power_off = false;

}  // namespace

namespace host {

void CutPower() {
    // What the console already holds was printed before the cut.
    if (!g_power_off) plat::ConsoleWrite("");
    // The files as the disk keeps them, put back while every descriptor and
    // lock of the program's is still held: another station waiting for the
    // lock sees them only as the cut left them.
    if (!g_power_off) LoseWhatWasNotFlushed();
    g_power_off = true;
    throw PowerFailure{};
}

bool PowerIsOff() { return g_power_off; }

void RestorePower() { g_power_off = false; }

}  // namespace host
