// Several boards served at once (--gang): each board is a task of its own,
// and one task runs at a time.  A task gives the others their turn wherever
// it waits (a delay, a stall, the poll of a part or of the configuration
// window); the task whose wait ends first in the machine's monotonic clock
// runs next, and when every task waits, the machine is delayed until the
// first wait ends.  The accesses of every board thus follow one another on
// the one bus, in an order fixed by the waits alone.
//
// The program's state that belongs to a board (the adapter record, the
// image, the EEPROM's size) is the caller's to put in place when a task
// runs and to keep when it waits: the gang calls `enter` and `leave` for it.
#pragma once

#include <cstdint>

// true inside a task of a gang.
bool InGang();
// The task waits at least until the monotonic clock reads `ns`; outside a
// gang nothing happens.
void GangWaitUntil(uint64_t ns);
// The task waits until `ready(its number)` holds, looked at whenever another
// task has had its turn.
void GangWaitFor(bool (*ready)(int task));
// Waits `ms` milliseconds: a delay of the machine outside a gang, the task's
// wait inside one.
void WaitMs(uint16_t ms);

// How long a polling task lets the others have the bus between two polls of
// a part or of the window, longer the more boards share it.
uint64_t GangPollGapNs();

struct GangHooks {
    void (*body)(int task);   // the task's work, from start to end
    void (*enter)(int task);  // the task's state in place: it runs
    void (*leave)(int task);  // the task's state kept: it waits or ended
};
// Runs task 0 and every task it starts until each has ended.  A running task
// starts the next one with StartGangTask, which returns its number once the
// started task first waits.  What a task throws ends the gang: every other
// task is unwound where it waits, then the first exception thrown is thrown
// again here.
void RunGang(const GangHooks& hooks);
int StartGangTask();
