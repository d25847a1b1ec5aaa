// One run of the program on the Linux PC, and the backend's own words of the
// command line: --access= (the way to the cards), --bind= and --unbind= (a
// card handed to vfio-pci and back instead of a run of the program).  The
// program never sees them, so that vornak-sim refuses them as it refuses any
// unknown option.
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"
#include "platform/linux/backend.h"
#include "platform/host_services.h"
#include "platform/run_end.h"

namespace linuxplat {
namespace {

// What the backend takes from the command line.
struct BackendWords {
    std::vector<char*> rest;  // the program's command line, null-terminated
    std::string bind, unbind;
    std::string refused;  // why a word is refused, or empty
};

BackendWords TakeBackendWords(int argc, char** argv, Access& access) {
    BackendWords w;
    bool hand_over = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (i > 0 && word.rfind("--access=", 0) == 0) {
            const std::string_view way = word.substr(9);
            if (way == "ports")
                access = Access::kPorts;
            else if (way == "vfio")
                access = Access::kVfio;
            else
                w.refused = std::string(word) + ": the way to the cards is ports or vfio";
            continue;
        }
        if (i > 0 && word.rfind("--bind=", 0) == 0) {
            w.bind = word.substr(7);
            hand_over = true;
        } else if (i > 0 && word.rfind("--unbind=", 0) == 0) {
            w.unbind = word.substr(9);
            hand_over = true;
        }
        w.rest.push_back(argv[i]);
    }
    if (hand_over && w.rest.size() != 2 && w.refused.empty())
        w.refused = "--bind= and --unbind= are given alone, as in vornak --bind=0000:03:00.0";
    w.rest.push_back(nullptr);
    return w;
}

}  // namespace

int RunOnLinux(int argc, char** argv, ProgramEntry program, Options options) {
    host::ResetInterrupts();
    BackendWords words = TakeBackendWords(argc, argv, options.access);
    void (*banner)() = options.banner;
    std::FILE* err = options.err ? options.err : stderr;
    Configure(std::move(options));
    auto end_of_run = [] {
        Finish();
        host::CloseAllFiles();
        host::ResetInterrupts();
    };
    int status = 0;
    try {
        const bool hand_over = !words.bind.empty() || !words.unbind.empty();
        if ((hand_over || !words.refused.empty()) && banner) banner();
        if (!words.refused.empty()) {
            std::fflush(stdout);
            std::fprintf(err, "vornak: %s\n", words.refused.c_str());
            std::fflush(err);
            status = 1;
        } else if (!words.bind.empty()) {
            BindCard(words.bind);
        } else if (!words.unbind.empty()) {
            UnbindCard(words.unbind);
        } else {
            status = program(static_cast<int>(words.rest.size()) - 1, words.rest.data());
        }
    } catch (const plat::RunEnd& end) {
        status = end.status;
    } catch (...) {
        end_of_run();
        throw;
    }
    end_of_run();
    return status;
}

int RunOnLinux(int argc, char** argv, ProgramEntry program, void (*banner)()) {
    Options options;
    options.ports = HardwarePortOps();
    options.banner = banner;
    utsname kernel{};
    if (::uname(&kernel) == 0) options.modules_dir = std::string("/lib/modules/") + kernel.release;
    return RunOnLinux(argc, argv, program, std::move(options));
}

}  // namespace linuxplat
