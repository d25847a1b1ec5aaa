// The pool as the report reads it: every range and every board row, in one
// read-only snapshot, as the role vornak_report (which may only read the two
// tables).  The station's own client (station/pool.cpp) is built around a
// station's run (its key, its retries, its console); the report needs a
// connection, a few statements and their rows, each waited for in turn,
// through the same client library the station loads (station/libpq.h): a
// line that never uses a pool needs no PostgreSQL library installed.
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include "report/report.h"
#include "station/libpq.h"

namespace report {

namespace {

// The CONNECT line of a pool file; the RANGE line names one station's range, and the
// report covers them all.
bool ConnectLine(const std::string& pool_file, std::string& connect, std::string& error) {
    std::ifstream in(pool_file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        error = "cannot read " + pool_file;
        return false;
    }
    for (const auto& [keyword, value] : KeywordLines(text.str()))
        if (keyword == "CONNECT") connect = value;
    if (connect.empty()) {
        error = pool_file + " holds no CONNECT line";
        return false;
    }
    // As the station takes it: a value without "=" that is not a URI names a
    // service of the service file.
    const bool uri = connect.rfind("postgresql://", 0) == 0 || connect.rfind("postgres://", 0) == 0;
    if (!uri && connect.find('=') == std::string::npos) connect = "service=" + connect;
    return true;
}

// The first line of a libpq message.
std::string FirstLine(const char* message) {
    std::string text = message ? message : "";
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "no reason given" : text;
}

// How long the connection and each statement are waited for.
constexpr int kWaitMs = 30000;

// The connection's socket ready for `events`, kWaitMs at most.
bool Ready(const pq::Library& pq, PGconn* conn, short events) {
    pollfd p{pq.socket(conn), events, 0};
    return p.fd >= 0 && ::poll(&p, 1, kWaitMs) > 0;
}

PGconn* Connect(const pq::Library& pq, const std::string& connect) {
    const char* keys[] = {"dbname", "application_name", nullptr};
    const char* values[] = {connect.c_str(), "vornak-report", nullptr};
    PGconn* conn = pq.connectStartParams(keys, values, 1);
    if (!conn) return nullptr;
    for (PostgresPollingStatusType s = PGRES_POLLING_WRITING; s != PGRES_POLLING_OK && s != PGRES_POLLING_FAILED;
         s = pq.connectPoll(conn))
        if (!Ready(pq, conn, s == PGRES_POLLING_READING ? POLLIN : POLLOUT)) break;
    return conn;
}

// A statement's last result (its rows), or nullptr with `error` set.
struct Rows {
    const pq::Library* pq;
    PGresult* r;
    ~Rows() {
        if (r) pq->clear(r);
    }
    explicit operator bool() const { return r != nullptr; }
};

Rows Run(const pq::Library& pq, PGconn* conn, const char* sql, std::string& error) {
    Rows rows{&pq, nullptr};
    bool ok = pq.sendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    while (ok && pq.flush(conn) == 1) ok = Ready(pq, conn, POLLOUT);
    while (ok && pq.isBusy(conn)) ok = Ready(pq, conn, POLLIN) && pq.consumeInput(conn) == 1;
    bool failed = !ok;
    for (PGresult* r = ok ? pq.getResult(conn) : nullptr; r != nullptr; r = pq.getResult(conn)) {
        const ExecStatusType status = pq.resultStatus(r);
        failed = failed || (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK);
        if (rows.r) pq.clear(rows.r);
        rows.r = r;
    }
    if (failed || !rows.r) {
        error = ok ? "the pool refused the report: " + FirstLine(pq.errorMessage(conn))
                   : "the pool did not answer within " + std::to_string(kWaitMs / 1000) + " s";
        if (rows.r) pq.clear(rows.r);
        rows.r = nullptr;
    }
    return rows;
}

// A macaddr's last three bytes, the range's counter.
int64_t Counter(const std::string& mac) {
    std::string hex;
    for (char c : mac)
        if (c != ':') hex += c;
    return hex.size() == 12 ? std::stoll(hex.substr(6), nullptr, 16) : 0;
}

}  // namespace

bool ReadPool(const std::string& pool_file, Line& line, std::string& error) {
    std::string connect;
    if (!ConnectLine(pool_file, connect, error)) return false;
    const pq::Library* pq = pq::Load();
    if (!pq) {
        error = "the PostgreSQL client library (libpq.so.5) cannot be loaded: install libpq5";
        return false;
    }
    std::unique_ptr<PGconn, void (*)(PGconn*)> owned(Connect(*pq, connect), pq->finish);
    PGconn* conn = owned.get();
    if (!conn || pq->status(conn) != CONNECTION_OK) {
        error = "cannot connect to the pool: " + FirstLine(conn ? pq->errorMessage(conn) : nullptr);
        return false;
    }
    // The report's rights alone, whatever else the login role may do.
    if (!Run(*pq, conn, "SET ROLE vornak_report", error)) {
        error = "the pool's login role cannot act as vornak_report (is it a member of that role?)";
        return false;
    }
    if (!Run(*pq, conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error)) return false;
    const Rows ranges =
        Run(*pq, conn, "SELECT name, next_id::text, end_id::text FROM vornak_range ORDER BY name", error);
    if (!ranges) return false;
    const Rows boards = Run(*pq, conn,
                            "SELECT extract(epoch FROM coalesce(finished, started))::bigint, coalesce(station, ''),"
                            " coalesce(pci, ''), upper(node_id::text), result, range_name"
                            " FROM vornak_board WHERE started IS NOT NULL ORDER BY started, node_id",
                            error);
    if (!boards || !Run(*pq, conn, "COMMIT", error)) return false;
    for (int i = 0; i < pq->ntuples(ranges.r); ++i) {
        // A take stops at end_id, and at an address whose counter is ff:ff:ff.
        const int64_t next = Counter(pq->getvalue(ranges.r, i, 1));
        const int64_t end = std::min<int64_t>(Counter(pq->getvalue(ranges.r, i, 2)), 0xFFFFFF);
        line.ranges.push_back(Range{pq->getvalue(ranges.r, i, 0), true, std::max<int64_t>(end - next, 0), ""});
    }
    for (int i = 0; i < pq->ntuples(boards.r); ++i) {
        Board b;
        b.time = std::stoll(pq->getvalue(boards.r, i, 0));
        b.station = pq->getvalue(boards.r, i, 1);
        b.pci = pq->getvalue(boards.r, i, 2);
        b.node_id = pq->getvalue(boards.r, i, 3);
        b.result = pq->getvalue(boards.r, i, 4);
        b.range = pq->getvalue(boards.r, i, 5);
        line.boards.push_back(std::move(b));
    }
    return true;
}

}  // namespace report
