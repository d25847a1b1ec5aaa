// vornak-sim: its command line, the machine file on disk, one run of the
// program against the simulated machine, and the write-back.
#include "platform/sim/simulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>

#include "platform/host/host.h"
#include "platform/host_services.h"
#include "platform/run_end.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_file.h"

namespace sim {

namespace {

constexpr int kSimulatorError = 2;
constexpr int kPowerCut = 3;
constexpr char kDefaultMachineFile[] = "vornak-sim.json";

#ifndef VORNAK_VERSION
#define VORNAK_VERSION "unknown"
#endif

constexpr char kUsage[] =
    "Usage: vornak-sim [--machine FILE] [--trace FILE] [--no-save] [--] [ARGUMENT ...]\n"
    "       vornak-sim --help | --version\n"
    "\n"
    "Runs VORNAK on a simulated PC.  The ARGUMENTs are VORNAK's command line\n"
    "(VORNAK's own help is /h).\n"
    "\n"
    "  --machine FILE  the machine file (also --machine=FILE).  Default:\n"
    "                  vornak-sim.json in the current directory, created from the\n"
    "                  default machine when missing; a file named here must exist.\n"
    "                  The machine's new state is written back to it after the run.\n"
    "  --trace FILE    write every port access, PCI BIOS configuration access and\n"
    "                  delay to FILE (also --trace=FILE), one line each:\n"
    "                  TIME OP ADDRESS VALUE\n"
    "  --no-save       read the machine file but never write it back, so that\n"
    "                  every run starts from the same machine\n"
    "  --help          this text\n"
    "  --version       the version of vornak-sim\n"
    "  --              ends the simulator's options\n"
    "\n"
    "Virtual time: 500 ns per port access, 1 us per PCI BIOS call, and the length\n"
    "of every millisecond delay.  A reload from the EEPROM (9346CR mode 0x40) takes\n"
    "100 us, after which the mode bits read 00; a window read sets its flag 25 us\n"
    "after it starts.\n"
    "\n"
    "Exit status: VORNAK's own, or 2 when the simulator's options or the machine\n"
    "file are wrong or the machine file or the trace cannot be written (VORNAK\n"
    "does not run when that is known beforehand; the machine file is then left\n"
    "untouched), or 3 when a simulated power cut (the machine file's power_cut)\n"
    "ended the run.\n"
    "\n"
    "The manual page vornak-sim(1) describes the machine file and the trace.\n";

void Complain(const std::string& text) { std::cerr << "vornak-sim: " << EscapeControls(text) << "\n" << std::flush; }

std::string Reason() { return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string(); }

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

struct Options {
    std::string machine = kDefaultMachineFile;
    bool machine_named = false;
    std::string trace;
    bool no_save = false;
    bool help = false;
    bool version = false;
    int first_program_arg = 1;
};

// false (after a complaint) on a bad option.  Every option may be given once.
bool ParseOptions(int argc, char** argv, Options& o) {
    std::vector<std::string> seen;
    int i = 1;
    while (i < argc) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) break;
        ++i;
        if (arg == "--") break;
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const bool takes_file = name == "--machine" || name == "--trace";
        const bool flag = arg == "--help" || arg == "--version" || arg == "--no-save";
        if (!takes_file && !flag) {
            Complain("unknown option \"" + arg + "\" (--help shows the options)");
            return false;
        }
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            Complain("option " + name + " given twice");
            return false;
        }
        seen.push_back(name);
        if (takes_file) {
            std::string file;
            if (eq != std::string::npos) {
                file = arg.substr(eq + 1);
            } else if (i < argc) {
                file = argv[i++];
            }
            if (file.empty()) {
                Complain("option " + name + " needs a file name");
                return false;
            }
            if (name == "--machine") {
                o.machine = file;
                o.machine_named = true;
            } else {
                o.trace = file;
            }
        } else if (arg == "--help") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else {
            o.no_save = true;
        }
    }
    o.first_program_arg = i;
    return true;
}

// Reads the machine file.  false (after a complaint) when it is a link, not a
// regular file, missing though named, unreadable or invalid; a missing default
// file gives the default machine.
bool LoadMachine(const Options& opt, MachineDesc& desc) {
    const std::string& path = opt.machine;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && !opt.machine_named) {
            desc = DefaultMachine();
            return true;
        }
        if (errno == ENOENT)
            Complain(path + ": does not exist (a machine file named with --machine must exist)");
        else
            Complain(path + ": cannot be read" + Reason());
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        Complain(path + ": is a symbolic link; a machine file is never read or written through one");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        Complain(path + ": is not a regular file");
        return false;
    }
    // The host's reader opens regular files only and never waits on a FIFO,
    // in case the name was changed since the look above.
    std::string text;
    if (host::ReadWholeFile(path, text) != host::ReadResult::kOk) {
        Complain(path + ": cannot be read: " + host::LastFileError());
        return false;
    }
    try {
        desc = ParseMachine(text);
    } catch (const MachineFileError& e) {
        Complain(path + ": " + e.what());
        return false;
    }
    return true;
}

// The simulated disk for the machine file's power cut.
host::DiskAtCut DiskAtCut(const PowerCut& cut) {
    switch (cut.DiskModel()) {
        case PowerCut::Disk::Written: return host::DiskAtCut::kWritten;
        case PowerCut::Disk::Mixed: return host::DiskAtCut::kMixed;
        case PowerCut::Disk::Flushed: break;
    }
    return host::DiskAtCut::kFlushed;
}

// The program's exit status; `power_cut` tells whether a power cut ended it
// (the status is then meaningless).
int RunProgram(ProgramEntry program, int argc, char** argv, int first, bool& power_cut) {
    std::vector<std::string> args{"vornak"};
    for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> ptrs;
    for (std::string& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);

    host::ResetInterrupts();
    power_cut = false;
    int status;
    try {
        status = program(static_cast<int>(args.size()), ptrs.data());
    } catch (const plat::RunEnd& end) {
        status = end.status;
    } catch (const host::PowerFailure&) {
        power_cut = true;
        status = kPowerCut;
    } catch (const std::exception& e) {
        Complain(std::string("the run ended with an internal error: ") + e.what());
        status = kSimulatorError;
    }
    return status;
}

}  // namespace

std::string DefaultMachineJson() { return FormatMachine(DefaultMachine(), nullptr); }

// ---------------------------------------------------------------------------

Session::Session(const std::string& json) {
    const MachineDesc desc = ParseMachine(json);
    power_cut_ = desc.power_cut;
    machine_ = std::make_unique<Machine>(desc);
    previous_ = Machine::SetCurrent(machine_.get());
}

Session::~Session() { Machine::SetCurrent(previous_); }

std::string Session::Json() const {
    const LastRun report = machine_->Report();
    MachineDesc now = machine_->Snapshot();
    now.power_cut = power_cut_;
    return FormatMachine(now, &report);
}

uint64_t Session::NowNs() const { return machine_->NowNs(); }

std::vector<std::string> Session::ProtocolErrors() const { return machine_->ProtocolErrors(); }

void Session::SetTrace(std::FILE* out) { machine_->SetTrace(out); }

// ---------------------------------------------------------------------------

namespace {

// What a run writes besides the program's own files: the machine file's
// replacement (kept open for the write-back) and the trace.
struct RunOutputs {
    plat::FileHandle save = plat::kNoFile;
    std::FILE* trace = nullptr;
    std::vector<char> trace_buffer;
};

// Everything the run will write is made ready before the program runs: a
// machine that could not be saved must not cost a node ID.  false (with the
// complaint, and nothing left behind) when something cannot be.
bool OpenOutputs(const Options& opt, RunOutputs& out) {
    if (!opt.no_save) {
        errno = 0;
        out.save = plat::FileOpenReplacement(opt.machine.c_str(), "wb");
        if (out.save == plat::kNoFile) {
            Complain(opt.machine + ": cannot be written back: no temporary file can be made in " +
                     DirectoryOf(opt.machine) + Reason());
            return false;
        }
    }
    if (!opt.trace.empty()) {
        out.trace = std::fopen(opt.trace.c_str(), "w");
        if (!out.trace) {
            Complain(opt.trace + ": cannot be created: " + std::strerror(errno));
            plat::FileAbandonReplacement(out.save);
            return false;
        }
        out.trace_buffer.resize(1 << 20);
        std::setvbuf(out.trace, out.trace_buffer.data(), _IOFBF, out.trace_buffer.size());
    }
    return true;
}

// The machine file's power cut, armed.  It counts only the program's own
// file changes: the machine file's replacement was made before, and is
// committed after.
void ArmPowerCut(Machine& machine, const MachineDesc& desc) {
    if (desc.power_cut && desc.power_cut->when == PowerCut::When::AtTime) machine.CutPowerAt(desc.power_cut->at_us);
    if (desc.power_cut && desc.power_cut->when == PowerCut::When::BeforeFileChange)
        host::CutPowerBeforeFileChange(desc.power_cut->before_file_change);
    host::KeepAtCut(desc.power_cut ? DiskAtCut(*desc.power_cut) : host::DiskAtCut::kWritten,
                    desc.power_cut ? desc.power_cut->Seed() : 1);
}

// After the program's run, signals held: the files the program left open are
// closed as the end of its run (what that still writes or removes counts
// among its changes, and the power may fail there too; with the power off,
// only the descriptors close), then the power comes back.
void EndProgramFiles(Machine& machine, plat::FileHandle save, bool& power_cut, int& status) {
    try {
        host::CloseAllFiles(save);
    } catch (const host::PowerFailure&) {
        power_cut = true;
        status = kPowerCut;
        host::CloseAllFiles(save);
    }
    host::CutPowerBeforeFileChange(0);
    // Only now, with the program's descriptors closed, do the simulated
    // disk's own close.
    host::KeepAtCut(host::DiskAtCut::kWritten);
    if (power_cut) machine.PowerFails();
    host::RestorePower();
    if (power_cut) Complain("power cut at " + std::to_string(machine.NowNs() / 1000) + " us");
}

void CloseTrace(const Options& opt, std::FILE* trace, int& status) {
    if (!trace) return;
    const bool failed = std::ferror(trace) != 0;
    if (std::fclose(trace) != 0 || failed) {
        Complain(opt.trace + ": the trace could not be written completely");
        status = kSimulatorError;
    }
}

// The machine as the run left it, into the replacement made before the run.
// A cut that came has been used up: the next run has power.
void WriteBack(const Options& opt, plat::FileHandle save, Machine& machine, const MachineDesc& desc, int& status) {
    if (save == plat::kNoFile) return;
    MachineDesc after = machine.Snapshot();
    after.power_cut = machine.PowerFailed() ? std::nullopt : desc.power_cut;
    const LastRun report = machine.Report();
    errno = 0;
    bool ok = plat::FileWrite(save, FormatMachine(after, &report));
    const int write_errno = errno;
    ok = plat::FileCommitReplacement(save) && ok;
    if (!ok) {
        if (write_errno != 0) errno = write_errno;
        Complain(opt.machine + ": could not be written back" + Reason());
        status = kSimulatorError;
    }
}

}  // namespace

int RunSimulator(int argc, char** argv, ProgramEntry program) {
    Options opt;
    if (!ParseOptions(argc, argv, opt)) return kSimulatorError;
    if (opt.help) {
        std::cout << kUsage << std::flush;
        return 0;
    }
    if (opt.version) {
        std::cout << "vornak-sim " VORNAK_VERSION "\n" << std::flush;
        return 0;
    }

    // The machine file: read and validated before anything runs.
    MachineDesc desc;
    if (!LoadMachine(opt, desc)) return kSimulatorError;

    // Signals wait while the outputs are made ready.
    plat::HoldInterrupts();
    RunOutputs out;
    if (!OpenOutputs(opt, out)) {
        plat::ReleaseInterrupts();
        return kSimulatorError;
    }
    // From here a signal that the program does not hold ends its run at the
    // next port access, PCI BIOS call, delay or wait for the lock, and the
    // machine is written back as the run left it.
    host::CatchEndSignals(Machine::NoteEndSignal);
    if (const int signo = plat::ReleaseInterrupts(); signo != 0) {
        // Interrupted before the program ran: the machine file is untouched.
        host::UncatchEndSignals();
        plat::FileAbandonReplacement(out.save);
        if (out.trace) std::fclose(out.trace);
        return 128 + signo;
    }

    Machine machine(desc);
    machine.SetTrace(out.trace);
    ArmPowerCut(machine, desc);
    Machine* previous = Machine::SetCurrent(&machine);
    bool power_cut = false;
    int status = RunProgram(program, argc, argv, opt.first_program_arg, power_cut);
    Machine::SetCurrent(previous);
    machine.SetTrace(nullptr);

    // The write-back is held like the programming of a board: a signal that
    // arrives now (or that the program still held) takes effect once the
    // machine file agrees with what the run did to the configuration files.
    plat::HoldInterrupts();
    host::UncatchEndSignals();
    EndProgramFiles(machine, out.save, power_cut, status);
    CloseTrace(opt, out.trace, status);
    WriteBack(opt, out.save, machine, desc, status);
    // A signal the program held when the power failed went with it.
    if (const int signo = plat::ReleaseInterrupts(); signo != 0 && !power_cut) status = 128 + signo;
    return status;
}

}  // namespace sim
