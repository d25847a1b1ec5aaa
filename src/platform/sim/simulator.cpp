// vornak-sim: its command line, the machine file on disk, one run of the
// program against the simulated machine, and the write-back.
#include "platform/sim/simulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include "platform/host/host.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_file.h"

namespace sim {

namespace {

constexpr int kSimulatorError = 2;
constexpr char kDefaultMachineFile[] = "vornak-sim.json";

constexpr char kUsage[] =
    "Usage: vornak-sim [--machine FILE] [--trace FILE] [--] [ARGUMENT ...]\n"
    "\n"
    "Runs VORNAK on a simulated PC.  The ARGUMENTs are VORNAK's command line\n"
    "(VORNAK's own help is /h).\n"
    "\n"
    "  --machine FILE  the machine file (default: vornak-sim.json in the current\n"
    "                  directory; created from the default machine when missing).\n"
    "                  The machine's new state is written back to it after the run.\n"
    "  --trace FILE    write every port access, PCI BIOS configuration access and\n"
    "                  delay to FILE, one line each: TIME OP ADDRESS VALUE\n"
    "  --help          this text\n"
    "  --              ends the simulator's options\n"
    "\n"
    "Virtual time: 500 ns per port access, 1 us per PCI BIOS call, and the length\n"
    "of every millisecond delay.  A reload from the EEPROM (9346CR mode 0x40) takes\n"
    "100 us, after which the mode bits read 00; a window read sets its flag 25 us\n"
    "after it starts.\n"
    "\n"
    "Exit status: VORNAK's own, or 2 when the simulator's options or the machine\n"
    "file are wrong (VORNAK does not run then, and the file is left untouched) or\n"
    "the machine or the trace cannot be written.\n";

void Complain(const std::string& text) { std::cerr << "vornak-sim: " << text << "\n" << std::flush; }

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::Missing;
        error = std::strerror(errno);
        return ReadResult::Failed;
    }
    text.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` with `text` in one step: a temporary file in the same
// directory, flushed to disk, renamed over the old file.  An interrupted run
// leaves the old file or the new one.  The new file keeps the old one's
// permission bits.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& error) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";

    mode_t mode;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::string("cannot create a temporary file in ") + dir + ": " + std::strerror(errno);
        return false;
    }
    bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = std::string("cannot be written: ") + std::strerror(saved);
        return false;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

struct Options {
    std::string machine = kDefaultMachineFile;
    std::string trace;
    bool help = false;
    int first_program_arg = 1;
};

// false (after a complaint) on a bad option.
bool ParseOptions(int argc, char** argv, Options& o) {
    int i = 1;
    while (i < argc) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) break;
        ++i;
        if (arg == "--") break;
        if (arg == "--help") {
            o.help = true;
        } else if (arg == "--machine" || arg == "--trace") {
            if (i >= argc) {
                Complain("option " + arg + " needs a file name");
                return false;
            }
            (arg == "--machine" ? o.machine : o.trace) = argv[i++];
        } else {
            Complain("unknown option \"" + arg + "\" (--help shows the options)");
            return false;
        }
    }
    o.first_program_arg = i;
    return true;
}

int RunProgram(ProgramEntry program, int argc, char** argv, int first) {
    std::vector<std::string> args{"vornak"};
    for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> ptrs;
    for (std::string& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);

    host::ResetInterrupts();
    int status;
    try {
        status = program(static_cast<int>(args.size()), ptrs.data());
    } catch (const plat::RunEnd& end) {
        status = end.status;
    } catch (const std::exception& e) {
        Complain(std::string("the run ended with an internal error: ") + e.what());
        status = kSimulatorError;
    }
    host::CloseAllFiles();
    host::ResetInterrupts();
    return status;
}

}  // namespace

std::string DefaultMachineJson() { return FormatMachine(DefaultMachine(), nullptr); }

// ---------------------------------------------------------------------------

Session::Session(const std::string& json)
    : machine_(std::make_unique<Machine>(ParseMachine(json))), previous_(Machine::SetCurrent(machine_.get())) {}

Session::~Session() { Machine::SetCurrent(previous_); }

std::string Session::Json() const {
    const LastRun report = machine_->Report();
    return FormatMachine(machine_->Snapshot(), &report);
}

uint64_t Session::NowNs() const { return machine_->NowNs(); }

std::vector<std::string> Session::ProtocolErrors() const { return machine_->ProtocolErrors(); }

void Session::SetTrace(std::FILE* out) { machine_->SetTrace(out); }

// ---------------------------------------------------------------------------

int RunSimulator(int argc, char** argv, ProgramEntry program) {
    Options opt;
    if (!ParseOptions(argc, argv, opt)) return kSimulatorError;
    if (opt.help) {
        std::cout << kUsage << std::flush;
        return 0;
    }

    // The machine file: read and validated before anything runs.
    std::string text, error;
    MachineDesc desc;
    switch (ReadWholeFile(opt.machine, text, error)) {
        case ReadResult::Missing:
            desc = DefaultMachine();
            break;
        case ReadResult::Failed:
            Complain(opt.machine + ": cannot be read: " + error);
            return kSimulatorError;
        case ReadResult::Ok:
            try {
                desc = ParseMachine(text);
            } catch (const MachineFileError& e) {
                Complain(opt.machine + ": " + e.what());
                return kSimulatorError;
            }
            break;
    }

    std::FILE* trace = nullptr;
    std::vector<char> trace_buffer;
    if (!opt.trace.empty()) {
        trace = std::fopen(opt.trace.c_str(), "w");
        if (!trace) {
            Complain(opt.trace + ": cannot be created: " + std::strerror(errno));
            return kSimulatorError;
        }
        trace_buffer.resize(1 << 20);
        std::setvbuf(trace, trace_buffer.data(), _IOFBF, trace_buffer.size());
    }

    Machine machine(desc);
    machine.SetTrace(trace);
    Machine* previous = Machine::SetCurrent(&machine);
    int status = RunProgram(program, argc, argv, opt.first_program_arg);
    Machine::SetCurrent(previous);
    machine.SetTrace(nullptr);

    if (trace) {
        const bool failed = std::ferror(trace) != 0;
        if (std::fclose(trace) != 0 || failed) {
            Complain(opt.trace + ": the trace could not be written completely");
            status = kSimulatorError;
        }
    }

    const LastRun report = machine.Report();
    if (!ReplaceFile(opt.machine, FormatMachine(machine.Snapshot(), &report), error)) {
        Complain(opt.machine + ": " + error);
        status = kSimulatorError;
    }
    return status;
}

}  // namespace sim
