// The shape of src/, read from the tree as it is when the test runs: every
// include points down the layers, no two folders include each other (however
// far round), and a source file above 500 lines says near its top why it is
// one piece.
//
// The layers, top to bottom: report (vornak-report, which reads what the
// station writes), driver, cli, actions, station, image, eeprom, hw, then
// src/platform (the interface the program calls).  The backends
// (platform/host, platform/sim, platform/linux) include nothing of the
// program, and nothing above src/platform includes a backend's headers; the
// sim and linux backends may use what host shares, host uses neither, and
// neither uses the other.  The files directly in src/ are the executables'
// entry points: each picks its backend and may include anything.
//
// A failure names the file, the line and the include.
#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// An include the tree has today against the layers, kept until the code is
// rearranged; each entry is a file (relative to src/) and the include as
// written.  An entry that no longer matches an include is a failure, so the
// list only shrinks.
struct AllowedInclude {
    const char* file;
    const char* include;
};

const std::vector<AllowedInclude> kAllowedForNow = {};

// Files above 500 lines without a one-piece comment, kept until they are
// split; an entry for a file that is gone or short again is a failure.
const std::vector<const char*> kLongForNow = {};

constexpr int kLongFile = 500;
constexpr int kHeadLines = 40;  // where the one-piece comment is looked for

// Program folders by rank: a folder may include its own rank and below.
const std::map<std::string, int> kProgramRank = {
    {"hw", 1}, {"eeprom", 2}, {"image", 3}, {"station", 4}, {"actions", 5}, {"cli", 6}, {"driver", 7}, {"report", 8},
};
const std::string kEntry = "(entry point)";
const std::string kInterface = "platform";
const std::string kHost = "platform/host";

bool IsBackend(const std::string& room) { return room.rfind("platform/", 0) == 0; }
bool IsKnown(const std::string& room) {
    return room == kEntry || room == kInterface || IsBackend(room) || kProgramRank.count(room) != 0;
}

// The folder a file belongs to: the first folder under src/, or under
// src/platform the backend's folder.
std::string Room(const fs::path& rel) {
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    if (parts.size() == 1) return kEntry;
    if (parts[0] == "platform") return parts.size() == 2 ? kInterface : "platform/" + parts[1];
    return parts[0];
}

// Why `from` may not include `to`, or "" when it may.
std::string Forbidden(const std::string& from, const std::string& to) {
    if (from == to || from == kEntry) return "";
    if (to == kEntry) return "nothing includes an entry point";
    if (kProgramRank.count(from)) {
        if (kProgramRank.count(to)) return kProgramRank.at(to) > kProgramRank.at(from) ? from + " is below " + to : "";
        if (to == kInterface) return "";
        return "above src/platform nothing includes a backend's headers";
    }
    if (from == kInterface) return "the platform interface includes nothing of the program or a backend";
    // A backend.
    if (kProgramRank.count(to)) return "no backend includes anything of the program";
    if (to == kInterface) return "";
    if (to == kHost && from != kHost) return "";
    if (from == kHost) return "host serves both backends and includes neither";
    return "a backend does not include another";
}

struct Include {
    std::string file;  // relative to src/
    int line;
    std::string written;   // as between the quotes or brackets
    std::string from, to;  // rooms
    std::string Where() const { return "src/" + file + ":" + std::to_string(line) + ": #include \"" + written + "\""; }
};

struct Tree {
    std::vector<std::string> files;  // relative to src/, sorted
    std::vector<Include> includes;   // those that resolve to a file of src/
};

bool IsSource(const fs::path& p) {
    const std::string e = p.extension().string();
    return e == ".cpp" || e == ".h" || e == ".hpp" || e == ".cc" || e == ".hh";
}

std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

Tree ReadTree(const fs::path& src) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file() && IsSource(e.path())) t.files.push_back(fs::relative(e.path(), src).generic_string());
    std::sort(t.files.begin(), t.files.end());
    static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^">]+)[">])");
    for (const auto& f : t.files) {
        const auto lines = Lines(src / f);
        for (size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            if (!std::regex_search(lines[i], m, kInclude)) continue;
            const std::string written = m[2];
            // A quoted include may be beside its file; either kind may be
            // from src/.  Anything else is not the program's.
            fs::path target;
            if (m[1] == "\"" && fs::is_regular_file(src / fs::path(f).parent_path() / written))
                target = fs::path(f).parent_path() / written;
            else if (fs::is_regular_file(src / written))
                target = written;
            else
                continue;
            target = target.lexically_normal();
            t.includes.push_back({f, static_cast<int>(i + 1), written, Room(f), Room(target)});
        }
    }
    return t;
}

bool Allowed(const Include& inc, const std::vector<AllowedInclude>& allowed) {
    for (const auto& a : allowed)
        if (inc.file == a.file && inc.written == a.include) return true;
    return false;
}

std::vector<std::string> LayerFindings(const Tree& t, const std::vector<AllowedInclude>& allowed) {
    std::vector<std::string> found;
    std::set<std::string> unknown;
    for (const auto& f : t.files) {
        const std::string room = Room(f);
        if (!IsKnown(room) && unknown.insert(room).second)
            found.push_back("src/" + room + "/ is a folder the layer order does not place (src/" + f + ")");
    }
    for (const auto& inc : t.includes) {
        if (!IsKnown(inc.from) || !IsKnown(inc.to)) continue;  // named above
        const std::string why = Forbidden(inc.from, inc.to);
        if (!why.empty() && !Allowed(inc, allowed)) found.push_back(inc.Where() + ": " + why);
    }
    for (const auto& a : allowed) {
        bool used = false;
        for (const auto& inc : t.includes) used = used || (inc.file == a.file && inc.written == a.include);
        if (!used)
            found.push_back(std::string("allowed-for-now include src/") + a.file + " -> " + a.include +
                            " is gone: take it off the list");
    }
    return found;
}

// Folders that include each other, directly or round a loop: each group of
// them with one include for every edge inside it.  The allowed includes are
// left out of the graph.
std::vector<std::string> CycleFindings(const Tree& t, const std::vector<AllowedInclude>& allowed) {
    std::map<std::string, std::map<std::string, const Include*>> edges;
    std::set<std::string> rooms;
    for (const auto& inc : t.includes) {
        rooms.insert(inc.from);
        rooms.insert(inc.to);
        if (inc.from == inc.to || Allowed(inc, allowed)) continue;
        edges[inc.from].emplace(inc.to, &inc);
    }
    // Tarjan's strongly connected components.
    std::map<std::string, int> index, low;
    std::set<std::string> on_stack;
    std::vector<std::string> stack;
    std::vector<std::vector<std::string>> groups;
    int next = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack.insert(v);
        for (const auto& [w, inc] : edges[v]) {
            if (!index.count(w)) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on_stack.count(w)) {
                low[v] = std::min(low[v], index[w]);
            }
        }
        if (low[v] == index[v]) {
            std::vector<std::string> g;
            std::string w;
            do {
                w = stack.back();
                stack.pop_back();
                on_stack.erase(w);
                g.push_back(w);
            } while (w != v);
            if (g.size() > 1) groups.push_back(g);
        }
    };
    for (const auto& r : rooms)
        if (!index.count(r)) visit(r);

    std::vector<std::string> found;
    for (auto& g : groups) {
        std::sort(g.begin(), g.end());
        std::string text = "folders in a cycle:";
        for (const auto& r : g) text += " " + r;
        for (const auto& r : g)
            for (const auto& [w, inc] : edges[r])
                if (std::find(g.begin(), g.end(), w) != g.end()) text += "\n  " + inc->Where();
        found.push_back(text);
    }
    return found;
}

bool SaysOnePiece(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(kHeadLines); ++i) {
        std::string l = lines[i];
        const size_t start = l.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        l = l.substr(start);
        if (l.rfind("//", 0) != 0 && l.rfind("/*", 0) != 0 && l.rfind("*", 0) != 0) continue;
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
        if (l.find("one piece") != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> LengthFindings(const fs::path& src, const Tree& t, const std::vector<const char*>& long_ok) {
    std::vector<std::string> found;
    for (const auto& f : t.files) {
        const auto lines = Lines(src / f);
        const bool listed =
            std::find_if(long_ok.begin(), long_ok.end(), [&](const char* l) { return f == l; }) != long_ok.end();
        if (static_cast<int>(lines.size()) > kLongFile && !listed && !SaysOnePiece(lines))
            found.push_back("src/" + f + ": " + std::to_string(lines.size()) +
                            " lines and no comment in its first lines saying why it is one piece");
    }
    for (const char* l : long_ok) {
        if (!fs::is_regular_file(src / l) || static_cast<int>(Lines(src / l).size()) <= kLongFile)
            found.push_back(std::string("allowed-for-now long file src/") + l +
                            " is gone or short: take it off the list");
    }
    return found;
}

// The station's file names (5823.cfg and its kin, 5823cb.* with /cb) are
// chosen in one file; a name spelled anywhere else in the code (comments
// aside) is a place that can choose the wrong one.
const std::string kStationFilesChosen = "image/station_files.cpp";

std::vector<std::string> StationNameFindings(const fs::path& src, const Tree& t) {
    static const std::regex kName(R"re("(5823(cb)?|[^"]*5823(cb)?\.(cfg|bak|lck|log|pool|key)[^"]*)")re");
    std::vector<std::string> found;
    for (const auto& f : t.files) {
        if (f == kStationFilesChosen) continue;
        const auto lines = Lines(src / f);
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string code = lines[i].substr(0, lines[i].find("//"));
            if (std::regex_search(code, kName))
                found.push_back("src/" + f + ":" + std::to_string(i + 1) + ": a station file named outside " +
                                kStationFilesChosen);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// The built objects: a folder uses only definitions of its own rank and
// below, as its includes do, with one difference: the program and the
// platform interface call what the backends define (the interface's
// functions are theirs).  A definition is a strong one (nm's T, D, B, R):
// the inline functions and templates that several objects hold (W, V, u)
// belong to the header that the include test already places.  The entry
// points may use anything and define nothing another object uses.

// One object's symbols: the file it was built from (relative to src/) and
// what `nm -P` says of it.
struct ObjectSymbols {
    std::string file;
    std::string nm;
};

std::string Demangled(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string text = status == 0 && d ? d : name;
    std::free(d);
    return text;
}

// Why `from` may not use a definition of `to`, or "" when it may.
std::string SymbolForbidden(const std::string& from, const std::string& to) {
    if (IsBackend(to) && (kProgramRank.count(from) || from == kInterface)) return "";
    std::string why = Forbidden(from, to);  // said of includes
    for (const auto& [of_includes, of_uses] : {std::pair{"includes", "uses"}, std::pair{"include ", "use "}})
        for (size_t at; (at = why.find(of_includes)) != std::string::npos;)
            why.replace(at, std::strlen(of_includes), of_uses);
    return why;
}

std::vector<std::string> SymbolFindings(const std::vector<ObjectSymbols>& objects) {
    std::map<std::string, std::set<std::string>> defined_in;  // symbol -> files
    for (const auto& o : objects) {
        std::istringstream lines(o.nm);
        for (std::string name, type, rest; lines >> name >> type && std::getline(lines, rest);)
            if (type == "T" || type == "D" || type == "B" || type == "R") defined_in[name].insert(o.file);
    }
    std::vector<std::string> found;
    for (const auto& o : objects) {
        const std::string from = Room(o.file);
        if (from == kEntry) continue;
        std::istringstream lines(o.nm);
        for (std::string name, type, rest; lines >> name >> type && std::getline(lines, rest);) {
            if (type != "U" || !defined_in.count(name)) continue;
            for (const auto& def : defined_in[name]) {
                const std::string why = SymbolForbidden(from, Room(def));
                if (!why.empty())
                    found.push_back("src/" + o.file + " uses " + Demangled(name) + ", defined in src/" + def + ": " +
                                    why);
            }
        }
    }
    return found;
}

// The objects of this build, each with the source file it came from (the
// part of its path after "/src/", less ".o").
std::vector<ObjectSymbols> BuiltObjects(const std::string& list) {
    std::vector<ObjectSymbols> objects;
    std::istringstream paths(list);
    for (std::string path; std::getline(paths, path, '|');) {
        if (path.empty()) continue;
        const size_t src = path.rfind("/src/");
        EXPECT_NE(src, std::string::npos) << path;
        if (src == std::string::npos) continue;
        std::string file = path.substr(src + 5);
        if (file.size() > 2 && file.compare(file.size() - 2, 2, ".o") == 0) file.resize(file.size() - 2);
        std::string nm;
        if (FILE* p = popen(("nm -P '" + path + "' 2>&1").c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) nm.append(buf, n);
            EXPECT_EQ(pclose(p), 0) << "nm " << path << ": " << nm;
        }
        objects.push_back({file, nm});
    }
    return objects;
}

std::string Joined(const std::vector<std::string>& found) {
    std::string s;
    for (const auto& f : found) s += f + "\n";
    return s;
}

// ---------------------------------------------------------------------------
// The tree of this build.

const fs::path kSource = VORNAK_SOURCE_TREE;

TEST(SourceTree, EveryIncludePointsDownTheLayers) {
    const Tree t = ReadTree(kSource);
    ASSERT_FALSE(t.includes.empty()) << "no include read under " << kSource;
    const auto found = LayerFindings(t, kAllowedForNow);
    EXPECT_TRUE(found.empty()) << Joined(found);
}

TEST(SourceTree, NoFoldersIncludeEachOther) {
    const auto found = CycleFindings(ReadTree(kSource), kAllowedForNow);
    EXPECT_TRUE(found.empty()) << Joined(found);
}

TEST(SourceTree, LongFilesSayWhyTheyAreOnePiece) {
    const auto found = LengthFindings(kSource, ReadTree(kSource), kLongForNow);
    EXPECT_TRUE(found.empty()) << Joined(found);
}

TEST(SourceTree, StationFileNamesAreChosenInOnePlace) {
    const auto found = StationNameFindings(kSource, ReadTree(kSource));
    EXPECT_TRUE(found.empty()) << Joined(found);
}

TEST(SourceTree, AStationFileNamedElsewhereIsFound) {
    testsupport::TempDir dir("vornak_tree_");
    const fs::path src = dir / "src";
    const std::map<std::string, std::string> files = {
        {"image/station_files.cpp", "const char* c = \"5823.cfg\";\n"},
        {"station/pool.cpp", "// kept in 5823.key\nint a;\nf(cb ? \"5823cb.key\" : k);\n"},
        {"actions/copy.cpp", "g(\"%s-1.map\", cb ? \"5823cb\" : \"x\");\nh(\"5823x.map\");\n"},
    };
    for (const auto& [path, text] : files) {
        fs::create_directories((src / path).parent_path());
        std::ofstream(src / path, std::ios::binary) << text;
    }
    const auto found = StationNameFindings(src, ReadTree(src));
    ASSERT_EQ(found.size(), 2u) << Joined(found);
    EXPECT_EQ(found[0].rfind("src/actions/copy.cpp:1: ", 0), 0u) << found[0];
    EXPECT_EQ(found[1].rfind("src/station/pool.cpp:3: ", 0), 0u) << found[1];
}

TEST(BuiltObjects, NoFolderUsesADefinitionOfAFolderAboveIt) {
    const auto objects = BuiltObjects(VORNAK_BUILT_OBJECTS);
    ASSERT_GT(objects.size(), 40u) << "the objects of the build";
    const auto found = SymbolFindings(objects);
    EXPECT_TRUE(found.empty()) << Joined(found);
}

// A small build: the uses that point up are found, those of the backends'
// definitions and of the headers' inline functions are not.
TEST(BuiltObjects, AUseOfADefinitionAboveIsFound) {
    const std::vector<ObjectSymbols> objects = {
        {"image/cfgupdate.cpp", "Result U\n_ZN4plat7DelayMsEj U\n_ZN4NodeC2Ev W 0 8\n"},
        {"driver/run_status.cpp", "Result B 0 2\n_ZN4NodeC2Ev W 0 8\n"},
        {"platform/sim/machine.cpp", "_ZN4plat7DelayMsEj T 10 4\n_Z7Versionv U\n"},
        {"cli/messages.cpp", "_Z7Versionv T 0 4\n"},
        {"main_sim.cpp", "_Z7Versionv U\nResult U\n"},
    };
    const auto found = SymbolFindings(objects);
    ASSERT_EQ(found.size(), 2u) << Joined(found);
    EXPECT_EQ(found[0],
              "src/image/cfgupdate.cpp uses Result, defined in src/driver/run_status.cpp: image is below driver");
    EXPECT_EQ(found[1],
              "src/platform/sim/machine.cpp uses Version(), defined in src/cli/messages.cpp: no backend uses "
              "anything of the program");
}

// ---------------------------------------------------------------------------
// The checks on small trees: each fault is found and named.

struct TreeCase {
    const char* name;
    std::map<std::string, std::string> files;  // path under src/ -> text
    std::vector<AllowedInclude> allowed;
    std::vector<std::string> want;  // each a part of one finding, in order; none for a sound tree
};

std::ostream& operator<<(std::ostream& os, const TreeCase& c) { return os << c.name; }

class SmallTree : public ::testing::TestWithParam<TreeCase> {};

std::string Long(int lines, const std::string& head = "") {
    std::string s = head;
    for (int i = 0; i < lines; ++i) s += "int x" + std::to_string(i) + ";\n";
    return s;
}

TEST_P(SmallTree, FindingsNameTheFileAndTheInclude) {
    const TreeCase& c = GetParam();
    testsupport::TempDir dir("vornak_tree_");
    const fs::path src = dir / "src";
    for (const auto& [path, text] : c.files) {
        fs::create_directories((src / path).parent_path());
        std::ofstream(src / path, std::ios::binary) << text;
    }
    const Tree t = ReadTree(src);
    std::vector<std::string> found = LayerFindings(t, c.allowed);
    for (auto& f : CycleFindings(t, c.allowed)) found.push_back(f);
    for (auto& f : LengthFindings(src, t, {})) found.push_back(f);
    ASSERT_EQ(found.size(), c.want.size()) << Joined(found);
    for (size_t i = 0; i < found.size(); ++i) EXPECT_NE(found[i].find(c.want[i]), std::string::npos) << found[i];
}

const std::string kHwH = "#pragma once\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, SmallTree,
    ::testing::Values(
        TreeCase{"Sound",
                 {{"main_sim.cpp", "#include \"driver/vornak.h\"\n#include \"platform/sim/simulator.h\"\n"},
                  {"driver/vornak.h", "#include \"cli/options.h\"\n#include <string>\n"},
                  {"cli/options.h", "#include \"platform/platform.h\"\n"},
                  {"hw/hw.h", kHwH},
                  {"eeprom/eeprom.h", "#include \"hw/hw.h\"\n#include \"eeprom/bits.h\"\n#include \"bits.h\"\n"},
                  {"eeprom/bits.h", kHwH},
                  {"platform/platform.h", kHwH},
                  {"platform/host/host.h", "#include \"platform/platform.h\"\n"},
                  {"platform/sim/simulator.h", "#include \"platform/host/host.h\"\n#include <nlohmann/json.hpp>\n"},
                  {"platform/sim/part.cpp", Long(520, "// One piece: the part's state machine.\n")}},
                 {},
                 {}},
        TreeCase{"LowerIncludesHigher",
                 {{"hw/timer.cpp", "#include \"hw/hw.h\"\n\n#include \"image/image.h\"\n"},
                  {"hw/hw.h", kHwH},
                  {"image/image.h", kHwH}},
                 {},
                 {"src/hw/timer.cpp:3: #include \"image/image.h\": hw is below image"}},
        TreeCase{"AllowedForNow",
                 {{"hw/timer.cpp", "#include \"image/image.h\"\n"}, {"image/image.h", kHwH}},
                 {{"hw/timer.cpp", "image/image.h"}},
                 {}},
        TreeCase{"AllowanceNoLongerNeeded",
                 {{"hw/timer.cpp", "#include \"hw/hw.h\"\n"}, {"hw/hw.h", kHwH}},
                 {{"hw/timer.cpp", "image/image.h"}},
                 {"allowed-for-now include src/hw/timer.cpp -> image/image.h is gone"}},
        TreeCase{"ProgramIncludesABackend",
                 {{"actions/map.cpp", "#include \"platform/host/host.h\"\n"}, {"platform/host/host.h", kHwH}},
                 {},
                 {"src/actions/map.cpp:1: #include \"platform/host/host.h\": above src/platform"}},
        TreeCase{"BackendIncludesTheProgram",
                 {{"platform/sim/trace.cpp", "#include <cstdio>\n#include \"hw/hw.h\"\n"}, {"hw/hw.h", kHwH}},
                 {},
                 {"src/platform/sim/trace.cpp:2: #include \"hw/hw.h\": no backend includes anything of the program"}},
        TreeCase{"BackendIncludesAnother",
                 {{"platform/linux/backend.cpp", "#  include \"platform/sim/part.h\"\n"},
                  {"platform/sim/part.h", kHwH}},
                 {},
                 {"src/platform/linux/backend.cpp:1: #include \"platform/sim/part.h\": a backend does not"}},
        TreeCase{"HostIncludesABackend",
                 {{"platform/host/files.cpp", "#include \"platform/linux/vfio.h\"\n"},
                  {"platform/linux/vfio.h", kHwH}},
                 {},
                 {"src/platform/host/files.cpp:1: #include \"platform/linux/vfio.h\": host serves both"}},
        TreeCase{"InterfaceIncludesHost",
                 {{"platform/platform.h", "#include \"platform/host/host.h\"\n"}, {"platform/host/host.h", kHwH}},
                 {},
                 {"src/platform/platform.h:1: #include \"platform/host/host.h\": the platform interface"}},
        TreeCase{"IncludeBesideTheFileIsResolved",
                 {{"image/image.h", "#include \"../cli/options.h\"\n"}, {"cli/options.h", kHwH}},
                 {},
                 {"src/image/image.h:1: #include \"../cli/options.h\": image is below cli"}},
        TreeCase{"UnplacedFolder",
                 {{"journal/journal.cpp", "#include \"hw/hw.h\"\n"}, {"hw/hw.h", kHwH}},
                 {},
                 {"src/journal/ is a folder the layer order does not place (src/journal/journal.cpp)"}},
        TreeCase{"FoldersIncludingEachOther",
                 {{"hw/timer.cpp", "#include \"image/image.h\"\n"}, {"image/image.h", "#include \"hw/hw.h\"\n"},
                  {"hw/hw.h", kHwH}},
                 {},
                 {"hw is below image",
                  "folders in a cycle: hw image\n  src/hw/timer.cpp:1: #include \"image/image.h\"\n"
                  "  src/image/image.h:1: #include \"hw/hw.h\""}},
        TreeCase{"LongFileWithoutItsReason",
                 {{"image/readtxt.cpp", Long(501, "// The configuration file reader.\n")},
                  {"image/short.cpp", Long(500)}},
                 {},
                 {"src/image/readtxt.cpp: 502 lines and no comment"}}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
