// vornak on a Linux PC (x86, x86-64) with the real card: PCI configuration
// space through sysfs, the card's registers through I/O ports.
#pragma once

namespace linuxplat {

// The program's entry point: returns the run's exit status.
using ProgramEntry = int (*)(int, char**);

// Runs the program once against the PC's real hardware (sysfs under /sys),
// then puts back what the run changed (I/O decoding turned on for a card) and
// returns the program's exit status.  Nothing touches the hardware until the
// program first asks for a configuration register or a port.
// --access=ports|vfio picks the way to the cards; --bind=0000:BB:DD.F and
// --unbind=0000:BB:DD.F (alone) hand a card to vfio-pci and back, after
// `banner`.
int RunOnLinux(int argc, char** argv, ProgramEntry program, void (*banner)());

}  // namespace linuxplat
