// What a line of the station journal tells about the run: the environment,
// the machine's name, the process and the local time.
#include <limits.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/host_services.h"

namespace plat {

const char* EnvironmentValue(const char* name) { return name ? std::getenv(name) : nullptr; }

std::string HostName() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return "";
    return name.data();
}

int32_t RunId() { return static_cast<int32_t>(::getpid()); }

uint32_t RunningUser() { return static_cast<uint32_t>(::getuid()); }

bool RandomBytes(uint8_t* bytes, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t r = ::getrandom(bytes + got, size - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

LocalTime LocalTimeNow() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    LocalTime t;
    if (::localtime_r(&now, &local) == nullptr) {
        // No time zone to be had: the time in UTC, said as such.
        ::gmtime_r(&now, &local);
        local.tm_gmtoff = 0;
    }
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.utc_offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
    return t;
}

}  // namespace plat
