// The pool as the report reads it: every range and every board row, in one
// read-only snapshot, as the role vornak_report (which may only read the two
// tables).  The station's own client (station/pool.cpp) is built around a
// station's run (its key, its retries, its console); the report needs a
// connection, two statements and their rows, so it uses the client
// library's plain calls.
#include <libpq-fe.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include "report/report.h"

namespace report {

namespace {

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") + 1 - a);
}

// The CONNECT line of a pool file (KEYWORD = value lines, ";" comments, as
// the station reads it); the RANGE line names one station's range, and the
// report covers them all.
bool ConnectLine(const std::string& pool_file, std::string& connect, std::string& error) {
    std::ifstream in(pool_file, std::ios::binary);
    if (!in) {
        error = "cannot read " + pool_file;
        return false;
    }
    std::string raw;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string l = Trim(raw);
        const size_t eq = l.find('=');
        if (l.empty() || l[0] == ';' || eq == std::string::npos) continue;
        std::string keyword = Trim(l.substr(0, eq));
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (keyword == "CONNECT") connect = Trim(l.substr(eq + 1));
    }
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

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A statement's rows, or nullptr with `error` set.
Result Run(PGconn* conn, const char* sql, std::string& error) {
    Result r(PQexec(conn, sql), PQclear);
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        error = "the pool refused the report: " + FirstLine(PQerrorMessage(conn));
        return Result(nullptr, PQclear);
    }
    return r;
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
    const char* keys[] = {"dbname", "application_name", "connect_timeout", nullptr};
    const char* values[] = {connect.c_str(), "vornak-report", "10", nullptr};
    Connection conn(PQconnectdbParams(keys, values, 1), PQfinish);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = "cannot connect to the pool: " + FirstLine(conn ? PQerrorMessage(conn.get()) : nullptr);
        return false;
    }
    // The report's rights alone, whatever else the login role may do.
    if (!Run(conn.get(), "SET ROLE vornak_report", error)) {
        error = "the pool's login role cannot act as vornak_report (is it a member of that role?)";
        return false;
    }
    if (!Run(conn.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error)) return false;
    Result ranges = Run(conn.get(),
                        "SELECT name, next_id::text, end_id::text FROM vornak_range ORDER BY name", error);
    if (!ranges) return false;
    Result boards = Run(conn.get(),
                        "SELECT extract(epoch FROM coalesce(finished, started))::bigint, coalesce(station, ''),"
                        " coalesce(pci, ''), upper(node_id::text), result, range_name"
                        " FROM vornak_board WHERE started IS NOT NULL ORDER BY started, node_id",
                        error);
    if (!boards || !Run(conn.get(), "COMMIT", error)) return false;
    for (int i = 0; i < PQntuples(ranges.get()); ++i) {
        // A take stops at end_id, and at an address whose counter is ff:ff:ff.
        const int64_t next = Counter(PQgetvalue(ranges.get(), i, 1));
        const int64_t end = std::min<int64_t>(Counter(PQgetvalue(ranges.get(), i, 2)), 0xFFFFFF);
        line.ranges.push_back(Range{PQgetvalue(ranges.get(), i, 0), true, std::max<int64_t>(end - next, 0), ""});
    }
    for (int i = 0; i < PQntuples(boards.get()); ++i) {
        Board b;
        b.time = std::stoll(PQgetvalue(boards.get(), i, 0));
        b.station = PQgetvalue(boards.get(), i, 1);
        b.pci = PQgetvalue(boards.get(), i, 2);
        b.node_id = PQgetvalue(boards.get(), i, 3);
        b.result = PQgetvalue(boards.get(), i, 4);
        b.range = PQgetvalue(boards.get(), i, 5);
        line.boards.push_back(std::move(b));
    }
    return true;
}

}  // namespace report
