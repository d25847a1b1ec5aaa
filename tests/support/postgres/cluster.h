// A throwaway PostgreSQL server for the tests of the pool of node IDs: a
// cluster of its own in a temporary folder, run as an unprivileged user (the
// server refuses to run as root), reached only through a Unix socket in that
// folder (no TCP), stopped and removed at the end of the test executable.
//
// Every cluster flushes its commits and writes whole pages as a production
// server must (fsync and full_page_writes on): the stations refuse a server
// that does not.
//
// One cluster per test executable, started at the first use; each test takes
// a fresh database of its own from a template that holds pool.sql.  A test
// that cannot start the server fails with the reason (the exception's text,
// with the end of the server's log): it never skips.
//
// Not postgresql-common's pg_virtualenv: it wraps a whole command in one
// cluster made before the command starts, while these tests start clusters
// of their own from within (a cluster with its own settings and pg_hba.conf
// lines, a streaming standby of another), and stop or restart a server
// ("fast" or "immediate") at the instant a test chooses.  Each cluster is an
// initdb and a server the test starts, which pg_virtualenv would not make
// simpler.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The roles every cluster holds.
inline constexpr const char* kAdminRole = "vornak_admin";    // superuser, trusted
inline constexpr const char* kStationRole = "line_station";  // trusted, in vornak_station
inline constexpr const char* kPasswordRole = "line_secret";  // password kPassword, in vornak_station
inline constexpr const char* kPassword = "Tr0ub4dor-and-3";
inline constexpr const char* kReaderRole = "line_reader";  // trusted, only in vornak_report

using Rows = std::vector<std::vector<std::string>>;

class PgCluster {
public:
    // The executable's cluster, started (initdb and the server) at the first
    // call.  Throws std::runtime_error saying why it cannot be started.
    static PgCluster& Shared();
    // A cluster of its own, for benchmarks.
    static std::unique_ptr<PgCluster> StartDurable();
    // A cluster of its own whose postgresql.conf ends with `settings` (lines
    // "name = value"), which win over the cluster's own, and whose
    // pg_hba.conf begins with `hba` (a TCP listener's lines, say).
    static std::unique_ptr<PgCluster> StartWith(const std::string& settings, const std::string& hba = "");
    // A streaming standby of `primary` (a base backup of it, reached by its
    // socket), in a folder of its own, started: its databases and roles are
    // the primary's.  Call from the thread that started the primary.
    static std::unique_ptr<PgCluster> StartStandbyOf(const PgCluster& primary);

    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // The folder that holds the server's socket.
    const std::filesystem::path& SocketDir() const { return dir_; }

    // A new database that holds pool.sql (and no range), or nothing at all.
    std::string NewPoolDatabase();
    std::string NewEmptyDatabase();

    // A libpq connection string for `role` on `db` (no password in it).
    std::string Conninfo(const std::string& db, const std::string& role = kStationRole) const;

    // `sql` with parameters $1.. run on `db` as `role` (the administrator
    // unless given); the rows it returns as text (NULL as "NULL").  Throws
    // std::runtime_error on an error, with the server's message.
    Rows Query(const std::string& db, const std::string& sql, const std::vector<std::string>& params = {},
               const std::string& role = kAdminRole);

    // The server stopped ("fast" or "immediate") and started again; Start and
    // Stop alone for tests that need the server away for a while.  Call them
    // from the thread that first called Shared(): the server is bound to it.
    void Restart(const std::string& mode);
    void Stop(const std::string& mode);
    void Start();

    // Ends every station's session on `db` (application name "vornak") from
    // the server's side, as an administrator's pg_terminate_backend does; how
    // many there were.
    int TerminateSessions(const std::string& db);

private:
    PgCluster(const std::string& settings, const std::string& hba);
    PgCluster();  // the folder only
    void MakeFolder();
    void InitDb(const std::string& settings, const std::string& hba);
    std::string LogTail() const;

    std::filesystem::path dir_;  // the cluster's folder: data/, the socket, the log
    std::filesystem::path bin_;  // the server's programs
    pid_t server_ = -1;
    int next_db_ = 0;
};

// The folder of the server's programs (/usr/lib/postgresql/N/bin, the highest
// N), or empty when none is installed.
std::filesystem::path PostgresBinDir();

}  // namespace testsupport
