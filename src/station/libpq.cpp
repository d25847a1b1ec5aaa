#include "station/libpq.h"

#include <dlfcn.h>

namespace pq {

namespace {

// The library's ABI has kept this name since PostgreSQL 8.
constexpr const char* kSoname = "libpq.so.5";

// F is deduced from the table's member, so the cast gives the untyped address the signature
// libpq-fe.h declares.
template <typename F>
bool Find(void* handle, const char* name, F& fn) {
    fn = reinterpret_cast<F>(::dlsym(handle, name));
    return fn != nullptr;
}

bool LoadInto(Library& lib) {
    // Kept open to the end of the process: the connection may outlive a run.
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    return Find(handle, "PQconnectStartParams", lib.connectStartParams) &&
           Find(handle, "PQconnectPoll", lib.connectPoll) && Find(handle, "PQsocket", lib.socket) &&
           Find(handle, "PQconninfo", lib.conninfo) && Find(handle, "PQconninfoParse", lib.conninfoParse) &&
           Find(handle, "PQconninfoFree", lib.conninfoFree) && Find(handle, "PQstatus", lib.status) &&
           Find(handle, "PQerrorMessage", lib.errorMessage) && Find(handle, "PQhost", lib.host) &&
           Find(handle, "PQconnectionNeedsPassword", lib.connectionNeedsPassword) &&
           Find(handle, "PQconnectionUsedPassword", lib.connectionUsedPassword) && Find(handle, "PQreset", lib.reset) &&
           Find(handle, "PQfinish", lib.finish) && Find(handle, "PQfreemem", lib.freemem) &&
           Find(handle, "PQsendQueryParams", lib.sendQueryParams) && Find(handle, "PQflush", lib.flush) &&
           Find(handle, "PQconsumeInput", lib.consumeInput) && Find(handle, "PQisBusy", lib.isBusy) &&
           Find(handle, "PQgetResult", lib.getResult) && Find(handle, "PQresultStatus", lib.resultStatus) &&
           Find(handle, "PQresultErrorField", lib.resultErrorField) && Find(handle, "PQntuples", lib.ntuples) &&
           Find(handle, "PQgetvalue", lib.getvalue) && Find(handle, "PQgetisnull", lib.getisnull) &&
           Find(handle, "PQcmdTuples", lib.cmdTuples) && Find(handle, "PQclear", lib.clear) &&
           Find(handle, "PQsetNoticeReceiver", lib.setNoticeReceiver);
}

}  // namespace

const Library* Load() {
    static Library lib;
    // Initialised once, even with concurrent first callers; a failure also stays until the process
    // ends.
    static const bool loaded = LoadInto(lib);
    return loaded ? &lib : nullptr;
}

}  // namespace pq
