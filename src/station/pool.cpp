// The pool's client: the connection and its checks, the station's key, and
// the four statements a station runs (take, result, recovery, and the
// range's end), each with the same retry over a lost connection.  One piece:
// the statements share the connection, its error classes and its retry.
// (What the pool file says is read in pool_file.cpp.)
#include "station/pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <vector>

#include "image/image.h"
#include "image/station_files.h"
#include "platform/host_services.h"
#include "station/identity.h"
#include "station/libpq.h"
#include "station/pool_file.h"

#ifndef VORNAK_VERSION
#define VORNAK_VERSION "unknown"
#endif

int32_t g_lPoolRetryMs = 30000;
int32_t g_lPoolAnswerMs = 10000;

namespace {

const pq::Library* g_pq = nullptr;
PGconn* g_conn = nullptr;
std::string g_range;

void Say(const std::string& text) { plat::ConsoleWrite(text); }

// ---------------------------------------------------------------------------
// The station's key.  A station is a folder and its lock: the stations of one
// PC share its host name, so the pool tells its rows apart by a key drawn at
// random at the folder's first pool run, kept in 5823.key (5823cb.key) with
// the folder's device and inode.  A folder copied or restored elsewhere is
// another folder: its key would let it take the first one's rows for its own.

std::string g_key;                            // this station's key, "" while it has none
plat::FileHandle (*g_lock_file)() = nullptr;  // see PoolKeyFileLike
bool g_bKeyRead = false;                      // the key file has been looked at

const char* KeyFileName() { return StationFileNames().key; }

void SayNewStation(const std::string& what) {
    Say("\n Error: " + std::string(KeyFileName()) + " " + what + "; remove it to make this folder a new station.\n");
}

// The key file read and checked as the pool file is: false, said, when it
// cannot be used.
bool ReadKeyFile() {
    std::string bytes;
    if (!ReadStationFile(KeyFileName(), bytes)) return false;
    char key[33] = {};
    unsigned long long device = 0, inode = 0;
    int end = 0;
    if (std::sscanf(bytes.c_str(), "KEY = %32[0-9a-f]\nFOLDER = %llu %llu\n%n", key, &device, &inode, &end) != 3 ||
        std::strlen(key) != 32 || static_cast<size_t>(end) != bytes.size()) {
        SayNewStation("is not a station's key");
        return false;
    }
    plat::FileIdentity folder;
    if (!plat::NamedFileIdentity(".", folder) || folder != plat::FileIdentity{device, inode}) {
        SayNewStation("belongs to another folder (this one is a copy of it, or was restored)");
        return false;
    }
    g_key = key;
    return true;
}

// A new key, put in place whole with its folder flushed, under the station
// lock (whose owner and permission bits it takes).
bool MakeKeyFile() {
    uint8_t random[16];
    plat::FileIdentity folder;
    if (!plat::RandomBytes(random, sizeof random) || !plat::NamedFileIdentity(".", folder)) {
        Say(WriteFileFailText(KeyFileName()));
        return false;
    }
    std::string key;
    for (uint8_t b : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        key += hex;
    }
    const plat::FileHandle fp =
        plat::FileOpenReplacement(KeyFileName(), "wb", g_lock_file ? g_lock_file() : plat::kNoFile);
    const bool ok = fp != plat::kNoFile &&
                    plat::FilePrintf(fp, "KEY = %s\nFOLDER = %llu %llu\n", key.c_str(),
                                     static_cast<unsigned long long>(folder.device),
                                     static_cast<unsigned long long>(folder.inode)) &&
                    plat::FileCommitReplacement(fp);
    if (!ok) {
        if (fp != plat::kNoFile) plat::FileAbandonReplacement(fp);
        Say(WriteFileFailText(KeyFileName()));
        return false;
    }
    g_key = key;
    return true;
}

// The station's key into g_key: read, or (`make`) made when the folder has
// none yet; without `make` a folder without one keeps "" (no row is its).
bool StationKey(bool make) {
    if (!g_bKeyRead) {
        if (plat::FileExists(KeyFileName()) && !ReadKeyFile()) return false;
        g_bKeyRead = true;
    }
    if (g_key.empty() && make) return MakeKeyFile();
    return true;
}

enum class Password { kNone, kCarried, kUnreadable };

// A password in the pool file would be readable by everyone who may read the
// station folder: it belongs in a service file or .pgpass.
Password CarriedPassword(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = g_pq->conninfoParse(conninfo.c_str(), &error);
    if (error) g_pq->freemem(error);  // it may quote the string: never shown
    if (!options) return Password::kUnreadable;
    Password found = Password::kNone;
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && o->val[0]) found = Password::kCarried;
    g_pq->conninfoFree(options);
    return found;
}

// ---------------------------------------------------------------------------
// Statements.

enum class Outcome { kOk, kLost, kError };

struct Reply {
    PGresult* res = nullptr;
    Outcome outcome = Outcome::kError;
    std::string sqlstate;
    std::string message;  // the server's primary message

    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply(Reply&& o) noexcept
        : res(o.res), outcome(o.outcome), sqlstate(std::move(o.sqlstate)), message(std::move(o.message)) {
        o.res = nullptr;
    }
    Reply& operator=(Reply&& o) noexcept {
        if (this != &o) {
            if (res) g_pq->clear(res);
            res = o.res;
            o.res = nullptr;
            outcome = o.outcome;
            sqlstate = std::move(o.sqlstate);
            message = std::move(o.message);
        }
        return *this;
    }
    ~Reply() {
        if (res) g_pq->clear(res);
    }
    int Rows() const { return res ? g_pq->ntuples(res) : 0; }
    std::string Value(int row, int col) const {
        return g_pq->getisnull(res, row, col) ? std::string() : std::string(g_pq->getvalue(res, row, col));
    }
};

// The connection went, or the server is going away or not yet back, or the
// transaction lost a race it can simply run again: worth another attempt.
bool Transient(const std::string& sqlstate) {
    return sqlstate.rfind("08", 0) == 0 || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03" ||
           sqlstate == "40001" || sqlstate == "40P01";
}

// The server's warnings during the statement being run: a take that was
// warned about (a commit the server could not make durable as it should, a
// wait for a standby that was given up) is not trusted.
std::string g_warning;

void NoteWarning(void*, const PGresult* notice) {
    const char* severity = g_pq->resultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = g_pq->resultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    if (severity && std::strcmp(severity, "WARNING") == 0 && g_warning.empty())
        g_warning = primary && primary[0] ? primary : "no reason given";
}

// Ends the connection from this side, never by a cancel request: a cancelled
// wait for a synchronous standby reports a commit only the primary holds.
// libpq sees the connection closed at its next read and marks it bad.
void Abandon() {
    ::shutdown(g_pq->socket(g_conn), SHUT_RDWR);
    g_pq->consumeInput(g_conn);
    while (PGresult* res = g_pq->getResult(g_conn)) g_pq->clear(res);
}

// Waits for the socket until `deadline`; false when it passed first.
bool WaitSocket(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{g_pq->socket(g_conn), events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

// Sends the statement and waits for its whole reply, g_lPoolAnswerMs at
// most; past that the connection is closed and the statement counts as lost
// (it committed or it did not).  false when it is lost.
bool SendAndWait(const char* sql, const std::vector<const char*>& values) {
    if (!g_pq->sendQueryParams(g_conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                               0))
        return true;  // libpq's own error: getResult tells it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lPoolAnswerMs);
    for (int left = g_pq->flush(g_conn); left == 1; left = g_pq->flush(g_conn)) {
        if (!WaitSocket(POLLOUT | POLLIN, deadline)) return false;
        if (!g_pq->consumeInput(g_conn)) return true;
    }
    while (g_pq->isBusy(g_conn)) {
        if (!WaitSocket(POLLIN, deadline)) return false;
        if (!g_pq->consumeInput(g_conn)) return true;
    }
    return true;
}

Reply Exec(const char* sql, std::initializer_list<const char*> params) {
    Reply r;
    g_warning.clear();
    if (!SendAndWait(sql, std::vector<const char*>(params))) {
        Abandon();
        r.outcome = Outcome::kLost;
        return r;
    }
    // The reply's first error, else its last result.
    while (PGresult* res = g_pq->getResult(g_conn)) {
        const bool failed =
            r.res && g_pq->resultStatus(r.res) != PGRES_COMMAND_OK && g_pq->resultStatus(r.res) != PGRES_TUPLES_OK;
        if (failed) {
            g_pq->clear(res);
        } else {
            if (r.res) g_pq->clear(r.res);
            r.res = res;
        }
    }
    const ExecStatusType st = r.res ? g_pq->resultStatus(r.res) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        r.outcome = Outcome::kOk;
        return r;
    }
    if (r.res) {
        const char* state = g_pq->resultErrorField(r.res, PG_DIAG_SQLSTATE);
        const char* primary = g_pq->resultErrorField(r.res, PG_DIAG_MESSAGE_PRIMARY);
        if (state) r.sqlstate = state;
        if (primary) r.message = primary;
    }
    // An error the server did not send (no SQLSTATE) is libpq's own: the
    // connection broke, whether or not libpq has marked it bad yet.
    r.outcome = (g_pq->status(g_conn) == CONNECTION_BAD || r.sqlstate.empty() || Transient(r.sqlstate))
                    ? Outcome::kLost
                    : Outcome::kError;
    return r;
}

// The session's settings, whatever the role, the database, the server's
// configuration or the connection's options say: every commit waits until
// it is on disk (and on a synchronous standby, where there is one); a lock
// is waited for a quarter of a second less than a statement's answer, so
// that the server's own time-out answers before the station gives up; and a
// statement whose station has gone is ended by the server.  Run on every
// new connection.
constexpr const char* kSessionSettings =
    "SELECT set_config('synchronous_commit', 'on', false), set_config('lock_timeout', $1, false), "
    "set_config('statement_timeout', '0', false), set_config('client_connection_check_interval', '1s', false)";

std::string LockWait() {
    return std::to_string(g_lPoolAnswerMs > 500 ? g_lPoolAnswerMs - 250 : g_lPoolAnswerMs / 2) + "ms";
}

Reply SetUpSession() {
    const std::string lock_ms = LockWait();
    return Exec(kSessionSettings, {lock_ms.c_str()});
}

Reply ExecRetrying(const char* sql, std::initializer_list<const char*> params);

// The first connection's settings: a connection lost right away (a server
// going down) is made again as any statement's is, and set up again.
Reply SetUpFirstSession() {
    const std::string lock_ms = LockWait();
    return ExecRetrying(kSessionSettings, {lock_ms.c_str()});
}

// As Exec, and when the connection is lost, connects again and runs the
// statement again until g_lPoolRetryMs have passed.  Each statement is one
// transaction of its own, so a statement that was lost either committed or
// did nothing; the callers' statements are written to be run twice.
Reply ExecRetrying(const char* sql, std::initializer_list<const char*> params) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lPoolRetryMs);
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        Reply r = Exec(sql, params);
        if (r.outcome != Outcome::kLost) return r;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) return r;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(500));
            if (g_pq->status(g_conn) == CONNECTION_OK && r.sqlstate.rfind("40", 0) == 0) break;
            g_pq->reset(g_conn);
            if (g_pq->status(g_conn) == CONNECTION_OK && SetUpSession().outcome == Outcome::kOk) break;
        }
    }
}

std::string AnswerSeconds() { return std::to_string((g_lPoolAnswerMs + 999) / 1000); }

void SayLost() {
    Say("\n Error: the connection to the pool's database was lost and could not be restored within " +
        std::to_string((g_lPoolRetryMs + 999) / 1000) + " s.\n");
}

void SayServerError(const Reply& r) {
    if (r.sqlstate == "42501" || r.sqlstate == "25006") {
        Say("\n Error: the pool's role may not take node IDs (it needs the rights pool.sql gives vornak_station).\n");
        return;
    }
    Say("\n Error: the pool's database refused: " +
        (r.message.empty() ? std::string("no reason given") : Shown(r.message)) + "\n");
}

// A query that did not get its answer: the connection lost, or the server's error.
void SayFailure(const Reply& r) {
    if (r.outcome == Outcome::kLost)
        SayLost();
    else
        SayServerError(r);
}

std::string IdText(const NodeId& id) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", id[0], id[1], id[2], id[3], id[4], id[5]);
    return text;
}

std::string IdShown(const NodeId& id) {
    char text[19];
    std::snprintf(text, sizeof text, " %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X", id[0], id[1], id[2], id[3], id[4], id[5]);
    return text;
}

bool ParseId(const std::string& text, NodeId& id) {
    unsigned b[6];
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int k = 0; k < 6; ++k) id.bytes[k] = static_cast<uint8_t>(b[k]);
    return true;
}

// The range ends at its end ID, and at an ID whose last three bytes are
// FF FF FF (the 24-bit counter would wrap): neither is ever given out.
bool AtEnd(const NodeId& next, const NodeId& end) {
    return next == end || (next[3] == 0xFF && next[4] == 0xFF && next[5] == 0xFF);
}

// A dry run's view of the range: read once, at its first board, then moved
// on in memory only.
bool g_bLookRead = false;
NodeId g_LookNext{};
NodeId g_LookEnd{};

void SayRangeAtEnd() {
    Say("\n Error: range " + Shown(g_range) + " of the pool has reached its end ID; it gives out no more node IDs.\n");
}

void SayNoSchema() {
    Say("\n Error: the pool's database lacks the tables vornak_range and vornak_board; apply pool.sql to it.\n");
}

// A server that does not flush its commits, or writes pages that a power
// cut can tear, may lose a take that it reported committed: the next take
// gives that address again.
bool CheckDurability() {
    Reply r = ExecRetrying("SELECT current_setting('fsync'), current_setting('full_page_writes')", {});
    if (r.outcome != Outcome::kOk || r.Rows() != 1) {
        SayFailure(r);
        return false;
    }
    const char* names[] = {"fsync", "full_page_writes"};
    for (int k = 0; k < 2; ++k) {
        if (r.Value(0, k) != "on") {
            Say(std::string("\n Error: The pool's server runs with ") + names[k] +
                " off; a power cut there could give an address twice.\n");
            return false;
        }
    }
    return true;
}

void SayEarlierPool() {
    Say("\n Error: the pool's database holds the tables of an earlier pool.sql; apply pool.sql to it.\n");
}

// A server whose standbys all stream asynchronously: a failover to one of
// them may lose takes it reported committed.  Said once a run, on standard
// error; the run goes on (a line may fail over by hand, knowing it).
bool WarnOfAsynchronousStandbys() {
    Reply r = ExecRetrying("SELECT streaming > 0 AND synchronous = 0 FROM vornak_standbys()", {});
    if (r.outcome != Outcome::kOk || r.Rows() != 1) {
        SayFailure(r);
        return false;
    }
    if (r.Value(0, 0) == "t")
        plat::ConsoleError(
            "vornak: the pool's server has only asynchronous standbys; a failover could give an "
            "address twice\n");
    return true;
}

bool CheckSchemaAndRights() {
    Reply r = ExecRetrying(
        "SELECT (SELECT count(*) FROM (SELECT name, next_id, end_id FROM vornak_range LIMIT 0) AS r), "
        "(SELECT count(*) FROM (SELECT node_id, range_name, station, pci, part, image, version, started, finished, "
        "result FROM vornak_board LIMIT 0) AS b)",
        {});
    if (r.outcome == Outcome::kLost) {
        SayLost();
        return false;
    }
    if (r.outcome == Outcome::kError) {
        if (r.sqlstate == "42P01" || r.sqlstate == "42703" || r.sqlstate == "3F000")
            SayNoSchema();
        else
            SayServerError(r);
        return false;
    }
    // A station writes only through the functions of pool.sql; a pool made
    // before them lets any station rewrite it, and is not used.
    r = ExecRetrying(
        "SELECT to_regprocedure('vornak_take(text, text, text, text, text)') IS NOT NULL "
        "AND to_regprocedure('vornak_result(macaddr, text, text, text, text, text)') IS NOT NULL "
        "AND to_regprocedure('vornak_interrupted(macaddr, text, text)') IS NOT NULL "
        "AND to_regprocedure('vornak_unused(text)') IS NOT NULL "
        "AND to_regprocedure('vornak_standbys()') IS NOT NULL "
        "AND EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'vornak_range'::regclass AND attname = 'first_id' "
        "AND NOT attisdropped)",
        {});
    if (r.outcome != Outcome::kOk) {
        SayFailure(r);
        return false;
    }
    if (r.Rows() != 1 || r.Value(0, 0) != "t") {
        SayEarlierPool();
        return false;
    }
    // Every right a board needs, asked before the first board: a role that
    // could take an ID but not write the board's result would program
    // boards the pool cannot account for.
    r = ExecRetrying(
        "SELECT has_table_privilege('vornak_range', 'SELECT') AND has_table_privilege('vornak_board', 'SELECT') "
        "AND has_function_privilege('vornak_take(text, text, text, text, text)', 'EXECUTE') "
        "AND has_function_privilege('vornak_result(macaddr, text, text, text, text, text)', 'EXECUTE') "
        "AND has_function_privilege('vornak_interrupted(macaddr, text, text)', 'EXECUTE') "
        "AND has_function_privilege('vornak_unused(text)', 'EXECUTE') "
        "AND has_function_privilege('vornak_standbys()', 'EXECUTE') "
        "AND NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off'",
        {});
    if (r.outcome != Outcome::kOk) {
        SayFailure(r);
        return false;
    }
    if (r.Rows() != 1 || r.Value(0, 0) != "t") {
        Reply denied;
        denied.sqlstate = "42501";
        SayServerError(denied);
        return false;
    }
    return true;
}

// The range's row (next ID, end ID, as text) into `r`; false, said, when the
// query fails or the pool holds no range of that name.
bool ReadRangeRow(Reply& r) {
    r = ExecRetrying("SELECT next_id::text, end_id::text FROM vornak_range WHERE name = $1", {g_range.c_str()});
    if (r.outcome != Outcome::kOk) {
        SayFailure(r);
        return false;
    }
    if (r.Rows() == 0) {
        Say("\n Error: the pool holds no range named " + Shown(g_range) + ".\n");
        return false;
    }
    return true;
}

bool CheckRange() {
    Reply r;
    if (!ReadRangeRow(r)) return false;
    NodeId next{}, end{};
    if (!ParseId(r.Value(0, 0), next) || !ParseId(r.Value(0, 1), end)) return false;
    if (AtEnd(next, end)) {
        SayRangeAtEnd();
        return false;
    }
    return true;
}

// The connection's settings as libpq resolved them (the service file and
// the environment included).
std::string Setting(const char* keyword) {
    std::string value;
    if (PQconninfoOption* options = g_pq->conninfo(g_conn)) {
        for (const PQconninfoOption* o = options; o->keyword; ++o)
            if (std::strcmp(o->keyword, keyword) == 0 && o->val) value = o->val;
        g_pq->conninfoFree(options);
    }
    return value;
}

// Over the network a station talks to the pool only once the server's
// certificate and name are checked (sslmode=verify-full): a station that
// reached an impostor would program whatever addresses it hands out, and
// give it the role's password.  A local socket (a path) needs no TLS.
bool VerifiesServer() {
    if (Setting("sslmode") == "verify-full") return true;
    if (!Setting("hostaddr").empty()) return false;
    const std::string hosts = Setting("host");
    for (size_t b = 0; b <= hosts.size();) {
        size_t e = hosts.find(',', b);
        if (e == std::string::npos) e = hosts.size();
        if (e > b && hosts[b] != '/' && hosts[b] != '@') return false;
        b = e + 1;
    }
    return true;
}

// Drives the connection's start until it is made or has failed, within the
// connection's connect_timeout.  Nothing reaches the server before the
// settings are checked: the start only opens the socket.
void Handshake() {
    const long limit_s = std::strtol(Setting("connect_timeout").c_str(), nullptr, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s > 0 ? limit_s : 3600);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;  // still not made: CONNECTION_BAD or a start that never ends
        pollfd p{g_pq->socket(g_conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) st = g_pq->connectPoll(g_conn);
    }
}

// libpq's reasons for a server it could not verify (sslmode=verify-full):
// no certificate authority to check with, a certificate it did not sign, or
// one that names another host.  Not a server that cannot be reached: one
// answered, and it may be an impostor.
bool NotVerified(const std::string& error) {
    for (const char* reason : {"certificate verify failed", "does not match host name", "root certificate file",
                               "to locate root certificate", "server certificate for"})
        if (error.find(reason) != std::string::npos) return true;
    return false;
}

bool Connect(const std::string& conninfo) {
    // The string's own settings win over these (they come after them).  A
    // server or network that goes silent in the middle of a statement is
    // noticed within seconds (TCP only), and the statement is run again on a
    // new connection.
    const char* keywords[] = {"connect_timeout",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "fallback_application_name",
                              "dbname",
                              nullptr};
    const char* values[] = {"10", "5", "2", "3", "10000", "vornak", conninfo.c_str(), nullptr};
    g_conn = g_pq->connectStartParams(keywords, values, 1);
    if (!g_conn) {
        Say("\n Error: the pool's database cannot be reached.\n");
        return false;
    }
    if (g_pq->status(g_conn) != CONNECTION_BAD) {
        if (!VerifiesServer()) {
            Say(std::string("\n Error: ") + PoolFileName() +
                " reaches the pool's server over the network without sslmode=verify-full; set it, and the server's "
                "certificate authority (sslrootcert), in the service file.\n");
            return false;
        }
        Handshake();
    }
    if (g_pq->status(g_conn) == CONNECTION_OK) {
        g_pq->setNoticeReceiver(g_conn, NoteWarning, nullptr);
        const Reply r = SetUpFirstSession();
        if (r.outcome == Outcome::kOk) return true;
        SayFailure(r);
        return false;
    }
    // libpq's message names the server and the socket or host: only the
    // server's own reason is shown.
    const std::string error = g_pq->errorMessage(g_conn);
    if (g_pq->connectionNeedsPassword(g_conn)) {
        Say("\n Error: the pool's database asks for a password; give it in a service file or in .pgpass.\n");
    } else if (g_pq->connectionUsedPassword(g_conn)) {
        Say("\n Error: the pool's database refused the password.\n");
    } else if (error.rfind("definition of service", 0) == 0 || error.rfind("service file", 0) == 0) {
        Say(std::string("\n Error: the service that ") + PoolFileName() + " names is not in a service file.\n");
    } else if (NotVerified(error)) {
        const char* host = g_pq->host(g_conn);
        Say("\n Error: the certificate of the pool's server " + Shown(host ? host : "") +
            " does not verify against sslrootcert, or does not name that host.\n");
    } else if (const size_t fatal = error.find("FATAL:"); fatal != std::string::npos) {
        size_t b = fatal + 6;
        while (b < error.size() && error[b] == ' ') ++b;
        const size_t e = error.find('\n', b);
        Say("\n Error: the pool's database refused the connection: " + Shown(error.substr(b, e - b)) + ".\n");
    } else {
        Say("\n Error: the pool's database cannot be reached.\n");
    }
    return false;
}

}  // namespace

void InitPool() {
    ClosePool();
    g_range.clear();
    g_lPoolRetryMs = 30000;
    g_lPoolAnswerMs = 10000;
    g_bLookRead = false;
    g_key.clear();
    g_bKeyRead = false;
}

void PoolKeyFileLike(plat::FileHandle (*lock_file)()) { g_lock_file = lock_file; }

bool OpenPool() {
    PoolFile file;
    if (!ReadPoolFile(file)) return false;
    g_pq = pq::Load();
    if (!g_pq) {
        Say("\n Error: the PostgreSQL client library (libpq.so.5) cannot be loaded; install libpq5.\n");
        return false;
    }
    const std::string conninfo = ConnectionString(file.connect);
    switch (CarriedPassword(conninfo)) {
        case Password::kCarried:
            Say(std::string("\n Error: the CONNECT line of ") + PoolFileName() +
                " carries a password; keep it in a service file or in .pgpass.\n");
            return false;
        case Password::kUnreadable:
            Say(std::string("\n Error: the CONNECT line of ") + PoolFileName() +
                " is not a connection string, URI or service name.\n");
            return false;
        case Password::kNone: break;
    }
    g_range = file.range;
    if (!Connect(conninfo) || !CheckDurability() || !CheckSchemaAndRights() || !WarnOfAsynchronousStandbys() ||
        !CheckRange()) {
        ClosePool();
        return false;
    }
    return true;
}

bool PoolTakeId(const PoolBoard& board, NodeId& id) {
    const std::string station = JournalStation();
    // vornak_take locks the range's row, so that the ID a station takes is
    // the one it advances from, whichever station committed last; the
    // board's row and the advance commit together or not at all.
    if (!StationKey(true)) return false;
    Reply r = ExecRetrying("SELECT vornak_take($1, $2, $3, $4, $5)::text",
                           {g_range.c_str(), station.c_str(), g_key.c_str(), board.pci.c_str(), board.part.c_str()});
    if (r.outcome == Outcome::kLost) {
        SayLost();
        return false;
    }
    if (r.outcome == Outcome::kError) {
        if (r.sqlstate == "55P03")
            Say("\n Error: The range " + Shown(g_range) + " stayed locked by another session for " + AnswerSeconds() +
                " s; this board is not programmed.\n");
        else if (r.sqlstate == "23505")
            Say("\n Error: the next node ID of range " + Shown(g_range) +
                " already has a board's row: the pool's ranges overlap; mend the range.\n");
        else
            SayServerError(r);
        return false;
    }
    if (!g_warning.empty()) {
        Say("\n Error: the pool's server warned as it gave out a node ID (" + Shown(g_warning) +
            "); this board is not programmed.\n");
        return false;
    }
    if (r.Rows() == 1 && !r.Value(0, 0).empty() && ParseId(r.Value(0, 0), id)) return true;
    // Nothing taken: the range ended (another station may have taken its
    // last ID) or went away.
    Reply range = ExecRetrying("SELECT 1 FROM vornak_range WHERE name = $1", {g_range.c_str()});
    if (range.outcome == Outcome::kOk && range.Rows() == 0)
        Say("\n Error: the pool holds no range named " + Shown(g_range) + ".\n");
    else
        SayRangeAtEnd();
    return false;
}

PoolWrite PoolSettle(const NodeId& id, bool pass, const uint8_t* image, size_t size) {
    const std::string node = IdText(id);
    const std::string station = JournalStation();
    const std::string digest = Sha256Hex(image, size);
    const char* result = pass ? "PASS" : "FAIL";
    // The row as it is afterwards: a run again after a lost reply finds the
    // result it wrote.
    Reply r = ExecRetrying("SELECT result, image FROM vornak_result($1::macaddr, $2, $3, $4, $5, $6)",
                           {node.c_str(), station.c_str(), g_key.c_str(), result, digest.c_str(), VORNAK_VERSION});
    if (r.outcome == Outcome::kError && r.sqlstate == "55P03") {
        Say("\n Error: the pool's row of NodeID =" + IdShown(id) + " stayed locked by another session for " +
            AnswerSeconds() + " s; its result " + result + " is not written.\n");
        return PoolWrite::kFailed;
    }
    if (r.outcome != Outcome::kOk) {
        SayFailure(r);
        return PoolWrite::kFailed;
    }
    if (r.Rows() == 1 && r.Value(0, 0) == result && r.Value(0, 1) == digest) return PoolWrite::kWritten;
    Say("\n Error: the pool's row of NodeID =" + IdShown(id) + " is no longer IN FLIGHT; its result " + result +
        " is not written.\n");
    return PoolWrite::kNotInFlight;
}

bool PoolLookNextId(NodeId& id) {
    if (!g_bLookRead) {
        Reply r;
        if (!ReadRangeRow(r)) return false;
        if (!ParseId(r.Value(0, 0), g_LookNext) || !ParseId(r.Value(0, 1), g_LookEnd)) {
            SayServerError(r);
            return false;
        }
        g_bLookRead = true;
    }
    if (AtEnd(g_LookNext, g_LookEnd)) {
        SayRangeAtEnd();
        return false;
    }
    id = g_LookNext;
    return true;
}

void PoolLookPast(const NodeId& id) { g_LookNext = NextNodeId(id); }

const char* LockName() { return StationFileNames().lck; }

// The pool never gave this ID out: the record is not the pool's (the folder
// drew from 5823.cfg before).  The board may carry it, and the pool may hand
// it out: the line stops here.
void SayNeverGivenOut(const NodeId& id) {
    Say("\n Error: the record of the last run names NodeID =" + IdShown(id) +
        ", which the pool never gave out; it may be on a board: settle it by hand, then empty " + LockName() + ".\n");
}

// A record naming another station's row: that station's board may be in
// flight right now.
void SayAnotherStation() {
    Say(std::string("\n Error: The record in ") + LockName() +
        " names a board of another station; it is left as it is.\n");
}

// What the row of `id` held, as vornak_interrupted tells it, to the outcome.
PoolRecovery RecoveryOf(const Reply& row, const NodeId& id) {
    if (row.outcome != Outcome::kOk || row.Rows() != 1) {
        SayFailure(row);
        return PoolRecovery::kFailed;
    }
    const std::string held = row.Value(0, 0);
    if (held.empty()) {
        SayNeverGivenOut(id);
        return PoolRecovery::kFailed;
    }
    if (held == "ANOTHER STATION") {
        SayAnotherStation();
        return PoolRecovery::kFailed;
    }
    // INTERRUPTED as well: a run that stopped after turning it and before
    // its record was emptied.
    return held == "IN FLIGHT" ? PoolRecovery::kInterrupted : PoolRecovery::kAlreadyWritten;
}

PoolRecovery PoolLookAtRecord(const NodeId& id) {
    const std::string node = IdText(id);
    const std::string station = JournalStation();
    if (!StationKey(false)) return PoolRecovery::kFailed;
    Reply row = ExecRetrying(
        "SELECT (SELECT CASE WHEN vornak_ours(b, $2, $3) THEN result ELSE 'ANOTHER STATION' END "
        "FROM vornak_board AS b WHERE node_id = $1::macaddr)",
        {node.c_str(), station.c_str(), g_key.c_str()});
    return RecoveryOf(row, id);
}

PoolRecovery PoolRecover(const NodeId& id) {
    const std::string node = IdText(id);
    const std::string station = JournalStation();
    if (!StationKey(true)) return PoolRecovery::kFailed;
    Reply row =
        ExecRetrying("SELECT vornak_interrupted($1::macaddr, $2, $3)", {node.c_str(), station.c_str(), g_key.c_str()});
    return RecoveryOf(row, id);
}

bool PoolNewestInFlight(NodeId& id) {
    if (!StationKey(false)) return false;
    Reply r = ExecRetrying(
        "SELECT node_id::text FROM vornak_board WHERE result = 'IN FLIGHT' AND station_key = $1 "
        "AND login_role = session_user ORDER BY started DESC LIMIT 1",
        {g_key.c_str()});
    if (r.outcome != Outcome::kOk) {
        SayFailure(r);
        return false;
    }
    if (r.Rows() == 1 && ParseId(r.Value(0, 0), id)) return true;
    const char* lock = LockName();
    Say(std::string("\n Error: the record in ") + lock + " cannot be read, and the pool holds no board of " +
        "this station in flight; empty " + lock + " once the board of the last run is settled.\n");
    return false;
}

bool PoolSettleUnused(bool look) {
    if (!StationKey(!look)) return false;
    if (g_key.empty()) return true;  // a dry run in a folder that never took a node ID
    Reply r = look ? ExecRetrying(
                         "SELECT count(*) FROM vornak_board WHERE station_key = $1 AND "
                         "login_role = session_user AND result = 'IN FLIGHT'",
                         {g_key.c_str()})
                   : ExecRetrying("SELECT vornak_unused($1)", {g_key.c_str()});
    if (r.outcome != Outcome::kOk || r.Rows() != 1) {
        SayFailure(r);
        return false;
    }
    const std::string count = r.Value(0, 0);
    if (count == "0") return true;
    const std::string rows = count == "1" ? "1 node ID" : count + " node IDs";
    if (look)
        Say("\n Dry run: " + rows + " this station took and never wrote to a board would be marked UNUSED.\n");
    else
        Say("\n " + rows + " this station took and never wrote to a board " + (count == "1" ? "is" : "are") +
            " marked UNUSED.\n");
    return true;
}

void ClosePool() {
    if (g_conn && g_pq) g_pq->finish(g_conn);
    g_conn = nullptr;
}
