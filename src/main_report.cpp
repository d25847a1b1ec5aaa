// vornak-report: a page of the line (or its figures as CSV tables) from the
// journals of station folders or from a pool.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "image/station_files.h"
#include "platform/host/host.h"
#include "platform/host_services.h"
#include "report/report.h"
#include "station/shown.h"

#ifndef VORNAK_VERSION
#error "VORNAK_VERSION is set by the build"
#endif

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;  // as vornak-sim's own options

constexpr char kHelp[] =
    "Usage: vornak-report [--csv] [--now=YYYY-MM-DDTHH:MM:SS] [--output=FILE] FOLDER...\n"
    "       vornak-report [--csv] [--now=...] [--output=FILE] --pool=FILE\n"
    "       vornak-report --help | --version\n"
    "\n"
    "Writes a page of the production line: boards per hour per station, PASS,\n"
    "FAIL and INTERRUPTED counts and the yield per station and per fixture\n"
    "position in the last 24 hours, the latest failures, and for each address\n"
    "range the addresses left and the day it runs out at the last week's rate.\n"
    "The page is one HTML file that needs no network and no script.\n"
    "\n"
    "  FOLDER         a station folder: its journals %s and %s,\n"
    "                 and %s and %s for the addresses left\n"
    "  --pool=FILE    a pool file (as a station's %s): the pool's ranges\n"
    "                 and boards, read as the role vornak_report\n"
    "  --csv          the same figures as CSV tables; each record's first field\n"
    "                 names its table, and a record starting with \"table\" is\n"
    "                 the header of the records after it\n"
    "  --now=TIME     the report's time, local (default: now), so that a report\n"
    "                 can be made again as it was\n"
    "  --output=FILE  write to FILE (replaced whole) instead of standard output\n"
    "  --help         this text\n"
    "  --version      the version of vornak-report\n"
    "\n"
    "Exit status: 0 when the report was written, 1 when a folder, a journal, the\n"
    "pool or the output cannot be read or written, 2 for a wrong command line.\n"
    "The manual page vornak-report(1) tells more.\n";

// The help, with the station folder's file names where they are chosen.
std::string Help() {
    const StationFiles& pci = StationFileNamesOf(false);
    const StationFiles& cardbus = StationFileNamesOf(true);
    char text[sizeof kHelp + 64];
    std::snprintf(text, sizeof text, kHelp, pci.log, cardbus.log, pci.cfg, cardbus.cfg, pci.pool);
    return text;
}

struct Options {
    bool csv = false;
    bool help = false;
    bool version = false;
    bool now_given = false;
    int64_t now = 0;
    std::string output;
    std::string pool;
    std::vector<std::string> folders;
};

void Complain(const std::string& text) { std::cerr << "vornak-report: " << Shown(text) << "\n" << std::flush; }

// false (after a complaint) on a wrong command line.  Every option may be
// given once.
bool ParseOptions(int argc, char** argv, Options& o) {
    std::vector<std::string> seen;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_end || arg.rfind("--", 0) != 0 || arg.size() == 2) {
            if (!options_end && arg == "--") {
                options_end = true;
            } else if (arg.empty()) {
                Complain("an empty FOLDER");
                return false;
            } else {
                o.folders.push_back(arg);
            }
            continue;
        }
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        const bool takes_value = name == "--now" || name == "--output" || name == "--pool";
        const bool flag = name == "--csv" || name == "--help" || name == "--version";
        if (!takes_value && !flag) {
            Complain(arg + ": no such option (vornak-report --help lists them)");
            return false;
        }
        if (flag && eq != std::string::npos) {
            Complain(arg + ": " + name + " takes no value");
            return false;
        }
        if (takes_value && value.empty()) {
            Complain(arg + ": " + name + " needs a value (" + name + "=...)");
            return false;
        }
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            Complain(arg + ": " + name + " given twice");
            return false;
        }
        seen.push_back(name);
        if (name == "--csv") o.csv = true;
        if (name == "--help") o.help = true;
        if (name == "--version") o.version = true;
        if (name == "--output") o.output = value;
        if (name == "--pool") o.pool = value;
        if (name == "--now") {
            if (!report::ParseLocalTime(value, o.now)) {
                Complain(arg + ": the time is not YYYY-MM-DDTHH:MM:SS");
                return false;
            }
            o.now_given = true;
        }
    }
    if (o.help || o.version) return true;
    if (!o.pool.empty() && !o.folders.empty()) {
        Complain(o.folders.front() + ": a FOLDER and --pool do not go together");
        return false;
    }
    if (o.pool.empty() && o.folders.empty()) {
        Complain("no FOLDER and no --pool: nothing to report (vornak-report --help)");
        return false;
    }
    return true;
}

// The report to standard output, or in place of FILE whole: a reader of the
// file never sees half a report.
bool Write(const std::string& output, const std::string& text) {
    if (output.empty()) {
        std::cout << text << std::flush;
        if (std::cout) return true;
        Complain("cannot write the report to standard output");
        return false;
    }
    const plat::FileHandle file = plat::FileOpenReplacement(output.c_str(), "wb");
    if (file == plat::kNoFile) {
        Complain("cannot write " + output + ": " + host::LastFileError());
        return false;
    }
    if (!plat::FileWrite(file, text)) {
        Complain("cannot write " + output + ": " + host::LastFileError());
        plat::FileAbandonReplacement(file);
        return false;
    }
    if (!plat::FileCommitReplacement(file)) {
        Complain("cannot write " + output + ": " + host::LastFileError());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    host::OpenStandardStreams();
    Options o;
    if (!ParseOptions(argc, argv, o)) return kUsageError;
    if (o.help) {
        std::cout << Help() << std::flush;
        return 0;
    }
    if (o.version) {
        std::cout << "vornak-report " VORNAK_VERSION "\n" << std::flush;
        return 0;
    }
    if (!o.now_given) o.now = static_cast<int64_t>(std::time(nullptr));
    report::Line line;
    std::string error;
    if (!o.pool.empty()) {
        if (!report::ReadPool(o.pool, line, error)) {
            Complain(error);
            return kFailed;
        }
    }
    // A folder named twice (or by two paths) is read once: its boards are
    // counted once.
    std::vector<std::filesystem::path> read;
    for (const std::string& folder : o.folders) {
        std::error_code ec;
        const std::filesystem::path where = std::filesystem::weakly_canonical(folder, ec);
        if (!ec && std::find(read.begin(), read.end(), where) != read.end()) continue;
        read.push_back(where);
        if (!report::ReadStationFolder(folder, line, error)) {
            Complain(error);
            return kFailed;
        }
    }
    const report::Figures figures = report::Compute(line, o.now);
    return Write(o.output, o.csv ? report::Tables(figures) : report::Page(figures)) ? 0 : kFailed;
}
