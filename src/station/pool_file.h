// What the pool's station files say (pool_file.cpp), for the pool's client
// (pool.cpp).
#pragma once

#include <string>

#include "station/shown.h"

struct PoolFile {
    std::string connect;
    std::string range;
};

// A file of the station folder that tells the station who it is (the pool
// file, the key file), read whole into `bytes` and checked; false, said, when
// it cannot be used.
bool ReadStationFile(const std::string& name, std::string& bytes);
// The pool file's CONNECT and RANGE lines; false, said, when it cannot be
// read or says something else.
bool ReadPoolFile(PoolFile& file);
// A CONNECT value as a connection string: a service name becomes one.
std::string ConnectionString(const std::string& connect);
