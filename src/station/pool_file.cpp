// The pool's station files, read and checked before the client connects:
// the pool file (its CONNECT and RANGE lines) and, read the same way, any
// file of the station folder that tells the station who it is.
#include "station/pool_file.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "image/station_files.h"
#include "platform/host_services.h"
#include "station/pool.h"

namespace {

constexpr int kPoolLineLimit = 1024;

void Say(const std::string& text) { plat::ConsoleWrite(text); }

bool IsUri(const std::string& s) { return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0; }

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// The pool file says which database hands out this station's addresses (and
// the key file which of its rows are this station's):
// whoever may rewrite it may point the station at a database of their own.
// So it is refused, one line naming the fault, when it is not the file
// itself, has a second name that another folder could reach, belongs to a
// user who is not the station's, or may be written by anyone but its owner;
// all of it looked at on the file that was opened.
bool CheckPoolFileAccess(plat::FileHandle fp, const std::string& name) {
    plat::FileIdentity named, opened;
    plat::FileAccess access;
    if (!plat::NamedFileIdentity(name.c_str(), named) || !plat::FileIdentityOf(fp, opened) ||
        !plat::FileAccessOf(fp, access)) {
        Say("open file " + name + " fail\n");
        return false;
    }
    const char* sudo = plat::EnvironmentValue("SUDO_UID");
    char* end = nullptr;
    const unsigned long sudo_uid = sudo && *sudo ? std::strtoul(sudo, &end, 10) : 0;
    const bool sudo_owner = sudo && *sudo && end && *end == '\0' && sudo_uid == access.owner;
    if (named != opened) {
        Say("\n Error: " + name + " is a symbolic link; it must be a file of the station folder.\n");
    } else if (access.names > 1) {
        Say("\n Error: " + name + " has more than one name (a hard link); it must have one.\n");
    } else if (access.owner != 0 && access.owner != plat::RunningUser() && !sudo_owner) {
        Say("\n Error: " + name + " belongs to another user; it must belong to root or to this user.\n");
    } else if (access.others_may_write) {
        Say("\n Error: " + name + " may be written by others than its owner; allow it only its owner (chmod go-w).\n");
    } else {
        return true;
    }
    return false;
}

}  // namespace

// A file of the station folder that tells the station who it is (the pool
// file, the key file), read whole and checked: false, said, when it cannot
// be read, may have been rewritten by someone else, or holds a NUL byte
// (which would cut a line short).
bool ReadStationFile(const std::string& name, std::string& bytes) {
    const plat::FileHandle fp = plat::FileOpen(name.c_str(), "rb");
    if (fp == plat::kNoFile) {
        Say("open file " + name + " fail\n");
        return false;
    }
    const bool read = CheckPoolFileAccess(fp, name) && plat::FileReadRest(fp, bytes);
    plat::FileClose(fp);
    if (!read) return false;
    if (bytes.find('\0') != std::string::npos) {
        Say("\n Error: " + name + " holds a NUL byte; it is not a text file.\n");
        return false;
    }
    return true;
}

// Keyword lines as in the configuration file: KEYWORD = value, the keyword
// in any case, blanks around; blank lines and lines that begin with ";" are
// skipped.  The value is taken whole (a connection string may hold ";").
// Read as a text file is (CRs dropped, a Ctrl-Z ends it).
bool ReadPoolFile(PoolFile& file) {
    const std::string name = PoolFileName();
    std::string bytes;
    if (!ReadStationFile(name, bytes)) return false;
    bytes = bytes.substr(0, bytes.find('\x1a'));
    std::erase(bytes, '\r');
    int number = 0;
    bool ok = true, seen_connect = false, seen_range = false;
    for (size_t at = 0; ok && at < bytes.size();) {
        const size_t eol = bytes.find('\n', at);
        const size_t next = eol == std::string::npos ? bytes.size() : eol + 1;
        const std::string_view text(bytes.data() + at, next - at);
        at = next;
        ++number;
        if (text.size() >= static_cast<size_t>(kPoolLineLimit)) {  // its line feed included
            Say("\n Error: line " + std::to_string(number) + " of " + name + " is too long.\n");
            ok = false;
            break;
        }
        const std::string trimmed = Trim(text);
        if (trimmed.empty() || trimmed[0] == ';') continue;
        const size_t eq = trimmed.find('=');
        std::string keyword = Trim(trimmed.substr(0, eq == std::string::npos ? trimmed.size() : eq));
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string value = eq == std::string::npos ? std::string() : Trim(trimmed.substr(eq + 1));
        bool* seen = keyword == "CONNECT" ? &seen_connect : keyword == "RANGE" ? &seen_range : nullptr;
        if (!seen || eq == std::string::npos) {
            Say("\n Error: line " + std::to_string(number) + " of " + name + " is not a CONNECT or RANGE line.\n");
            ok = false;
        } else if (*seen) {
            Say("\n Error: " + name + " holds more than one " + keyword + " line.\n");
            ok = false;
        } else if (value.empty()) {
            Say("\n Error: the " + keyword + " line of " + name + " is empty.\n");
            ok = false;
        } else {
            *seen = true;
            (keyword == "CONNECT" ? file.connect : file.range) = value;
        }
    }
    if (ok && !(seen_connect && seen_range)) {
        Say("\n Error: " + name + " must hold a CONNECT line and a RANGE line.\n");
        ok = false;
    }
    return ok;
}

// A CONNECT value without "=" that is not a URI names a service of the
// service file.
std::string ConnectionString(const std::string& connect) {
    if (IsUri(connect) || connect.find('=') != std::string::npos) return connect;
    std::string quoted = "service='";
    for (char c : connect) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

const char* PoolFileName() { return StationFileNames().pool; }

bool PoolSelected() { return plat::FileExists(PoolFileName()); }
