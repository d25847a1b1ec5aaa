// The PostgreSQL client library, loaded when a station first uses the pool.
//
// A production write without a pool file never needs it, and a process that
// links it pays for loading it and the libraries under it (TLS, Kerberos,
// LDAP) at every start: about 4 ms, more than the simulated PC needs for a
// whole board.  So it is opened at run time, and its functions are reached
// through this table, typed by the library's own header.
#pragma once

#include <libpq-fe.h>

namespace pq {

struct Library {
    decltype(&::PQconnectStartParams) connectStartParams;
    decltype(&::PQconnectPoll) connectPoll;
    decltype(&::PQsocket) socket;
    decltype(&::PQconninfo) conninfo;
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQconninfoFree) conninfoFree;
    decltype(&::PQstatus) status;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQhost) host;
    decltype(&::PQconnectionNeedsPassword) connectionNeedsPassword;
    decltype(&::PQconnectionUsedPassword) connectionUsedPassword;
    decltype(&::PQreset) reset;
    decltype(&::PQfinish) finish;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQsendQueryParams) sendQueryParams;
    decltype(&::PQflush) flush;
    decltype(&::PQconsumeInput) consumeInput;
    decltype(&::PQisBusy) isBusy;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQresultErrorField) resultErrorField;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQgetisnull) getisnull;
    decltype(&::PQcmdTuples) cmdTuples;
    decltype(&::PQclear) clear;
    decltype(&::PQsetNoticeReceiver) setNoticeReceiver;
};

// The library, loaded at the first call; nullptr when it cannot be loaded
// (not installed, or a function missing).
const Library* Load();

}  // namespace pq
