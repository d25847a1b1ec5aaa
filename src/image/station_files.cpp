// The station folder's file names, chosen from /cb.
#include "image/station_files.h"

#include "image/run_options.h"

namespace {

constexpr StationFiles kPci{"5823", "5823.cfg", "5823.bak", "5823.lck", "5823.log", "5823.pool", "5823.key"};
constexpr StationFiles kCardBus{"5823cb",     "5823cb.cfg",  "5823cb.bak", "5823cb.lck",
                                "5823cb.log", "5823cb.pool", "5823cb.key"};

}  // namespace

const StationFiles& StationFileNamesOf(bool cardbus) { return cardbus ? kCardBus : kPci; }

const StationFiles& StationFileNames() { return StationFileNamesOf((g_ulOptions & OptionCardBus) != 0); }

std::string OpenFileFailText(const char* name) { return std::string("open file ") + name + " fail\n"; }
std::string WriteFileFailText(const char* name) { return std::string("write file ") + name + " fail\n"; }
