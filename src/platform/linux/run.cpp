// One run of the program on the Linux PC.
#include <sys/utsname.h>

#include <string>

#include "platform/host/host.h"
#include "platform/linux/backend.h"
#include "platform/host_services.h"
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
    utsname kernel{};
    if (::uname(&kernel) == 0) options.modules_dir = std::string("/lib/modules/") + kernel.release;
    return RunOnLinux(argc, argv, program, std::move(options));
}

}  // namespace linuxplat
