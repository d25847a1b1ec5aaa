// One run of the program on the Linux PC, and the millisecond delay.
#include <time.h>

#include <cerrno>

#include "platform/host/host.h"
#include "platform/linux/backend.h"
#include "platform/host_services.h"
#include "platform/machine.h"
#include "platform/run_end.h"

namespace linuxplat {

int RunOnLinux(int argc, char** argv, ProgramEntry program, Options options) {
    host::ResetInterrupts();
    Configure(std::move(options));
    auto end_of_run = [] {
        Finish();
        host::CloseAllFiles();
        host::ResetInterrupts();
    };
    int status;
    try {
        status = program(argc, argv);
    } catch (const plat::RunEnd& end) {
        status = end.status;
    } catch (...) {
        end_of_run();
        throw;
    }
    end_of_run();
    return status;
}

int RunOnLinux(int argc, char** argv, ProgramEntry program) {
    Options options;
    options.ports = HardwarePortOps();
    return RunOnLinux(argc, argv, program, std::move(options));
}

}  // namespace linuxplat

namespace plat {

void DelayMs(uint16_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A signal handler may cut the sleep short; the wait still lasts its time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace plat
