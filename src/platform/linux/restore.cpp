// The signal-time restore.  Cards whose I/O decoding this run turned on
// (through `enable`, or by opening their vfio device file) are put back
// from the handler of a signal that ends the process (an end signal or a
// crash), with nothing but system calls on data prepared beforehand: one
// entry for every offered device, made when the devices are known, its
// paths those of the device.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>

#include "platform/host/host.h"
#include "platform/linux/backend_internal.h"

namespace linuxplat::detail {
namespace {

struct SignalRestore {
    const char* enable_path;  // null: this run writes no enable of it
    const char* config_path;
    uint16_t saved_command;
    volatile sig_atomic_t vfio_fd;  // its vfio device file while open, or -1
    int (*close_vfio)(int);         // the close of the calls that opened it
};

SignalRestore* volatile g_restores = nullptr;
std::unique_ptr<SignalRestore[]> g_restore_entries;
volatile sig_atomic_t g_restore_count = 0;
host::EndSignalActions g_previous_actions{};
host::CrashSignalActions g_previous_crash_actions{};
bool g_handlers_installed = false;

void RestoreFromSignal(int signo) {
    for (sig_atomic_t i = 0; i < g_restore_count; ++i) {
        const SignalRestore& r = g_restores[i];
        // vfio-pci puts back its own state when the file closes: first that,
        // then the command register as it was.
        if (r.vfio_fd >= 0) r.close_vfio(r.vfio_fd);
        if (r.enable_path) {
            int fd = ::open(r.enable_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t ignored = ::write(fd, "0", 1);
                (void)ignored;
                ::close(fd);
            }
        }
        // After the disable, which cleared Bus Master.
        PutCommandBack(r.config_path, r.saved_command);
    }
    g_restore_count = 0;
    // Die of the signal as if nothing had caught it: a re-raised signal is
    // delivered when the handler returns; a fault that is not raised (a bad
    // access, a bad instruction) comes again at the instruction that made it.
    signal(signo, SIG_DFL);
    raise(signo);
}

void InstallRestoreHandlers() {
    if (g_handlers_installed) return;
    host::HandleEndSignals(RestoreFromSignal, g_previous_actions);
    host::HandleCrashSignals(RestoreFromSignal, g_previous_crash_actions);
    g_handlers_installed = true;
}

}  // namespace

void RemoveRestoreHandlers() {
    g_restore_count = 0;
    if (!g_handlers_installed) return;
    host::RestoreEndSignalActions(g_previous_actions);
    host::RestoreCrashSignalActions(g_previous_crash_actions);
    g_handlers_installed = false;
}

void MakeSignalRestores(size_t devices) {
    g_restore_entries = std::make_unique<SignalRestore[]>(devices);
    g_restores = g_restore_entries.get();
}

void AddSignalRestore(const Device& d) {
    SignalRestore& restore = g_restores[g_restore_count];
    restore.enable_path = d.enable.empty() ? nullptr : d.enable.c_str();
    restore.config_path = d.config.c_str();
    restore.saved_command = d.saved_command;
    restore.vfio_fd = -1;
    restore.close_vfio = nullptr;
    InstallRestoreHandlers();
    g_restore_count = g_restore_count + 1;
}

void SetSignalRestoreFile(const Device& d, int fd, int (*close)(int)) {
    for (sig_atomic_t i = 0; i < g_restore_count; ++i) {
        SignalRestore& r = g_restores[i];
        if (r.config_path != d.config.c_str()) continue;
        r.vfio_fd = -1;
        r.close_vfio = close;
        r.vfio_fd = fd;
    }
}

bool PutCommandBack(const char* config_path, uint16_t saved) {
    const int fd = ::open(config_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t command[2];
    bool put = ::pread(fd, command, 2, kCommandRegister) == 2;
    const uint16_t now = static_cast<uint16_t>(command[0] | command[1] << 8);
    const uint16_t back = CommandBack(now, saved);
    if (put && back != now) {
        command[0] = static_cast<uint8_t>(back);
        command[1] = static_cast<uint8_t>(back >> 8);
        put = ::pwrite(fd, command, 2, kCommandRegister) == 2;
    }
    ::close(fd);
    return put;
}

void FreeSignalRestores() {
    g_restores = nullptr;
    g_restore_entries.reset();
}

}  // namespace linuxplat::detail
