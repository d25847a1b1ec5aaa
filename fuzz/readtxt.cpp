// The configuration file reader on arbitrary file contents, as 5823.cfg and
// as 5823cb.cfg with /cb.
//
// What must hold, besides no access outside its buffers (the line buffer is
// 256 characters, but a line takes at most 160 of them and a comment cut at
// the last position writes two more: the rest is poisoned while it reads):
// - the reader either reads the file to its end and prints nothing, or ends
//   the run with one of its own messages;
// - it never changes the file, and leaves no file open;
// - it stores only where a keyword puts its values: the CIS pointer and the
//   CIS data only with /cb, nothing else anywhere;
// - what it does depends on the file alone: after a run on another file the
//   same file gives the same image and the same messages;
// - CR LF line ends read as line feeds: the file with every line feed made
//   CR LF gives the same outcome.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "image/image.h"
#include "platform/run_end.h"
#include "support.h"

namespace {

using fuzzsupport::Finding;
using fuzzsupport::Shown;

// Positions of the line buffer the reader may use: 160 for a line and its
// NUL, and CR, LF, NUL of a comment cut at position 159.
constexpr size_t kLineUse = 162;

struct Outcome {
    bool ended = false;  // ended the run from inside
    int status = 0;
    int16_t result = 0;
    std::string console;
    std::vector<uint8_t> image;
};

// A configuration file whose long lines leave bytes behind in the line
// buffer, read between two runs on the same input.
constexpr std::string_view kDirty =
    "VID = 1D 4F ;xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
    "CONFIG1 = 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A"
    " 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A\n";

Outcome Read(std::string_view file, bool cardbus) {
    const char* name = cardbus ? "5823cb.cfg" : "5823.cfg";
    fuzzsupport::WriteWhole(name, file);
    InitOptions();
    InitImage();
    if (cardbus) g_ulOptions = OptionCardBus;
    settable();
    Outcome o;
    {
        fuzzsupport::Console console;
        ASAN_POISON_MEMORY_REGION(txtbuf.data() + kLineUse, txtbuf.size() - kLineUse);
        try {
            o.result = readtxt();
        } catch (const plat::RunEnd& end) {
            o.ended = true;
            o.status = end.status;
        }
        ASAN_UNPOISON_MEMORY_REGION(txtbuf.data() + kLineUse, txtbuf.size() - kLineUse);
        o.console = console.Text();
    }
    host::CloseAllFiles();  // what the end of a run does
    o.image.assign(table_9346.begin(), table_9346.begin() + 256);
    const std::string after = fuzzsupport::ReadWhole(name);
    if (after != file) Finding("the reader changed %s: now %s", name, Shown(after).c_str());
    fuzzsupport::Remove(name);
    return o;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The messages with which the reader may end a run.
bool IsReaderMessage(std::string_view m) {
    if (m == "The NODEID is empty !!\n") return true;
    if (m == "\nFail: Current NODEID wrap the \nENDID's boundary\nPlease check the ENDID\n") return true;
    if (StartsWith(m, "\n Unknow keyword ") && m.size() > 17 && m.back() == '\n') return true;
    if (StartsWith(m, "\n Error: Invalid value for ") && m.size() > 27) {
        const std::string_view rest = m.substr(27);
        for (const char* k : {"NODEID", "VID", "DID", "SVID", "SMID", "MNGNT", "MXLAT", "CONFIGX", "CONFIG3", "CONFIG0",
                              "CONFIG1", "CONFIG4", "CONFIG5", "PMC", "ROMCONF", "ENDID", "CISPOINTER"})
            if (rest == std::string(k) + ".\n") return true;
    }
    return false;
}

// Image bytes a configuration file may set.
std::vector<bool> Settable(bool cardbus) {
    std::vector<bool> may(256, false);
    for (int b = 2; b <= 23; ++b) may[b] = true;  // IDs, MNGNT ... CONFIG1, node ID, PMC
    may[25] = may[31] = may[63] = true;           // CONFIG4, CONFIG5, ROMCONF
    if (cardbus) {
        may[48] = may[49] = true;
        for (int b = 128; b < 256; ++b) may[b] = true;
    }
    return may;
}

bool Same(const Outcome& a, const Outcome& b) {
    return a.ended == b.ended && a.status == b.status && a.result == b.result && a.console == b.console &&
           a.image == b.image;
}

void Check(std::string_view file, bool cardbus, int descriptors) {
    const Outcome first = Read(file, cardbus);
    const char* which = cardbus ? "with /cb" : "without /cb";

    if (first.ended) {
        if (!IsReaderMessage(first.console))
            Finding("%s the run ended (status %d) with %s", which, first.status, Shown(first.console).c_str());
    } else {
        if (first.result != 0) Finding("%s readtxt returned %d for a file that exists", which, first.result);
        if (!first.console.empty()) Finding("%s a successful read printed %s", which, Shown(first.console).c_str());
    }
    if (fuzzsupport::OpenDescriptors() != descriptors) Finding("%s the reader left a file open", which);

    const std::vector<bool> may = Settable(cardbus);
    InitImage();
    for (int b = 0; b < 256; ++b)
        if (!may[b] && first.image[b] != table_9346[b])
            Finding("%s byte %d of the image became %02X", which, b, first.image[b]);

    (void)Read(kDirty, cardbus);
    const Outcome again = Read(file, cardbus);
    if (!Same(again, first))
        Finding("%s the same file read after another gave another outcome: %s / %s", which,
                Shown(first.console).c_str(), Shown(again.console).c_str());

    std::string crlf;
    for (char c : file) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const Outcome dos = Read(crlf, cardbus);
    if (!Same(dos, first))
        Finding("%s the file with CR LF line ends gave another outcome: %s / %s", which, Shown(first.console).c_str(),
                Shown(dos.console).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::EnterScratchFolder();
    static const int descriptors = fuzzsupport::OpenDescriptors();
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    Check(file, false, descriptors);
    Check(file, true, descriptors);
    return 0;
}
