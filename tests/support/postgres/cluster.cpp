#include "support/postgres/cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

constexpr const char* kTemplate = "pool_template";

// The user the server runs as when the tests run as root.
struct ServerUser {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

ServerUser FindServerUser() {
    ServerUser u;
    if (::geteuid() != 0) return u;
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) throw std::runtime_error("the tests run as root and there is no user nobody to run the server as");
    u.drop = true;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    return u;
}

// `argv` started in `dir` as the server's user, its output appended to
// `log`.  `bound` makes the child end (SIGQUIT: the server's immediate stop)
// when the thread that started it goes, so that no server outlives a test
// executable that was killed.  All that the child needs is prepared before
// the fork: other threads may be running.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& dir, const fs::path& log, bool bound) {
    const ServerUser user = FindServerUser();
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string where = dir.string();
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open the server's log " + log.string());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) ::_exit(126);
        if (::chdir(where.c_str()) != 0) ::_exit(126);
        if (user.drop && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0))
            ::_exit(126);
        // After the change of user, which clears it.
        if (bound && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    if (pid < 0) throw std::runtime_error("cannot fork for " + args[0]);
    return pid;
}

int WaitFor(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
}

std::string QuoteLiteral(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += '\'';
        q += c;
    }
    return q + "'";
}

}  // namespace

fs::path PostgresBinDir() {
    fs::path best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const int version = std::stoi(name);
        if (version > best_version && fs::exists(entry.path() / "bin" / "postgres") &&
            fs::exists(entry.path() / "bin" / "initdb")) {
            best_version = version;
            best = entry.path() / "bin";
        }
    }
    return best;
}

PgCluster& PgCluster::Shared() {
    static std::unique_ptr<PgCluster> cluster(new PgCluster("", ""));
    return *cluster;
}

std::unique_ptr<PgCluster> PgCluster::StartDurable() { return std::unique_ptr<PgCluster>(new PgCluster("", "")); }

std::unique_ptr<PgCluster> PgCluster::StartWith(const std::string& settings, const std::string& hba) {
    return std::unique_ptr<PgCluster>(new PgCluster(settings, hba));
}

PgCluster::PgCluster() { MakeFolder(); }

void PgCluster::MakeFolder() {
    bin_ = PostgresBinDir();
    if (bin_.empty())
        throw std::runtime_error(
            "no PostgreSQL server is installed (/usr/lib/postgresql/N/bin/postgres); tools/deps.sh installs it");
    std::string pattern = (fs::temp_directory_path() / "vornak-pg-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
    dir_ = pattern;
    const ServerUser user = FindServerUser();
    if (user.drop && ::chown(dir_.c_str(), user.uid, user.gid) != 0) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw std::runtime_error("cannot give " + dir_.string() + " to the server's user");
    }
    // The server's user must reach its folder from the root down.
    ::chmod(dir_.c_str(), 0700);
}

std::unique_ptr<PgCluster> PgCluster::StartStandbyOf(const PgCluster& primary) {
    std::unique_ptr<PgCluster> standby(new PgCluster());
    const fs::path& dir = standby->dir_;
    const pid_t pid = Spawn({(standby->bin_ / "pg_basebackup").string(), "-D", (dir / "data").string(), "-h",
                             primary.dir_.string(), "-U", kAdminRole, "-R", "-X", "stream", "-c", "fast", "--no-sync"},
                            dir, dir / "basebackup.log", false);
    if (WaitFor(pid) != 0) throw std::runtime_error("pg_basebackup failed: " + ReadFile(dir / "basebackup.log"));
    // The primary's configuration, but its own socket.
    std::ofstream conf(dir / "data" / "postgresql.conf", std::ios::app);
    conf << "unix_socket_directories = '" << dir.string() << "'\n";
    if (!conf) throw std::runtime_error("cannot write the standby's configuration");
    conf.close();
    standby->Start();
    return standby;
}

PgCluster::PgCluster(const std::string& settings, const std::string& hba) {
    MakeFolder();
    try {
        InitDb(settings, hba);
        Start();
        Query("postgres", "CREATE DATABASE " + std::string(kTemplate));
        const ProcessResult psql = RunProcess(dir_, (bin_ / "psql").string(),
                                              {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_.string(), "-U",
                                               kAdminRole, "-d", kTemplate, "-f", VORNAK_POOL_SQL});
        if (psql.status != 0)
            throw std::runtime_error("psql could not apply " + std::string(VORNAK_POOL_SQL) + ": " + psql.out +
                                     psql.err);
        Query("postgres", std::string("CREATE ROLE ") + kStationRole + " LOGIN IN ROLE vornak_station");
        Query("postgres", std::string("CREATE ROLE ") + kPasswordRole + " LOGIN PASSWORD " + QuoteLiteral(kPassword) +
                              " IN ROLE vornak_station");
        Query("postgres", std::string("CREATE ROLE ") + kReaderRole + " LOGIN IN ROLE vornak_report");
    } catch (...) {
        if (server_ > 0) Stop("immediate");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

PgCluster::~PgCluster() {
    if (server_ > 0) Stop("immediate");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void PgCluster::InitDb(const std::string& settings, const std::string& hba_lines) {
    const pid_t pid = Spawn({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U", kAdminRole, "-A",
                             "trust", "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"},
                            dir_, dir_ / "initdb.log", false);
    if (WaitFor(pid) != 0) throw std::runtime_error("initdb failed: " + ReadFile(dir_ / "initdb.log"));
    // Only the socket in the cluster's folder, and a production server's
    // durability.
    std::ofstream conf(dir_ / "data" / "postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << dir_.string() << "'\n"
         << "fsync = on\nfull_page_writes = on\nsynchronous_commit = on\n"
         << "shared_buffers = 16MB\nmax_connections = 60\nmax_wal_size = 64MB\n"
         << "log_min_messages = warning\nlog_min_error_statement = panic\n"
         << settings;
    // The password role by password; everyone else trusted.
    std::ofstream hba(dir_ / "data" / "pg_hba.conf", std::ios::trunc);
    hba << hba_lines << "local replication " << kAdminRole << " trust\n"
        << "local all " << kPasswordRole << " scram-sha-256\n"
        << "local all all trust\n";
    if (!conf || !hba) throw std::runtime_error("cannot write the cluster's configuration");
}

std::string PgCluster::LogTail() const {
    const std::string log = ReadFile(dir_ / "server.log");
    return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

void PgCluster::Start() {
    server_ = Spawn({(bin_ / "postgres").string(), "-D", (dir_ / "data").string()}, dir_, dir_ / "server.log", true);
    const std::string info = Conninfo("postgres", kAdminRole);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (PQping(info.c_str()) != PQPING_OK) {
        int wstatus = 0;
        if (::waitpid(server_, &wstatus, WNOHANG) == server_) {
            server_ = -1;
            throw std::runtime_error("the PostgreSQL server stopped at its start: " + LogTail());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the PostgreSQL server did not answer within 30 s: " + LogTail());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PgCluster::Stop(const std::string& mode) {
    if (server_ <= 0) return;
    ::kill(server_, mode == "immediate" ? SIGQUIT : mode == "smart" ? SIGTERM : SIGINT);
    WaitFor(server_);
    server_ = -1;
}

void PgCluster::Restart(const std::string& mode) {
    Stop(mode);
    Start();
}

std::string PgCluster::Conninfo(const std::string& db, const std::string& role) const {
    return "host=" + QuoteLiteral(dir_.string()) + " dbname=" + db + " user=" + role;
}

std::string PgCluster::NewPoolDatabase() {
    const std::string name = "pool_" + std::to_string(++next_db_);
    Query("postgres", "CREATE DATABASE " + name + " TEMPLATE " + kTemplate + " STRATEGY FILE_COPY");
    return name;
}

std::string PgCluster::NewEmptyDatabase() {
    const std::string name = "empty_" + std::to_string(++next_db_);
    Query("postgres", "CREATE DATABASE " + name + " STRATEGY FILE_COPY");
    return name;
}

// The administrator's sessions, one per thread and database, kept open: a
// session costs the server a process of its own.
struct Sessions {
    std::map<std::string, PGconn*> open;
    ~Sessions() {
        for (auto& [db, conn] : open) PQfinish(conn);
    }
};
thread_local Sessions t_sessions;

Rows PgCluster::Query(const std::string& db, const std::string& sql, const std::vector<std::string>& params,
                      const std::string& role) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    const std::string info = Conninfo(db, role);
    PGconn*& conn = t_sessions.open[info];
    PGresult* res = nullptr;
    // Once more on a new session when the server ended the old one (a
    // restart).  Every statement here stands alone, so running it again after
    // a lost session is safe only where it did not commit: the tests restart
    // the server from the thread that runs these, never during one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!conn || PQstatus(conn) != CONNECTION_OK) {
            if (conn) PQfinish(conn);
            conn = PQconnectdb(info.c_str());
            if (PQstatus(conn) != CONNECTION_OK) {
                const std::string why = PQerrorMessage(conn);
                PQfinish(conn);
                conn = nullptr;
                throw std::runtime_error("cannot connect to the test server: " + why);
            }
            // The server's warnings (a session that ended before it could be
            // terminated, say) are no news to a test.
            PQsetNoticeProcessor(
                conn, [](void*, const char*) {}, nullptr);
        }
        res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0);
        const ExecStatusType st = PQresultStatus(res);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) break;
        const std::string why = PQresultErrorMessage(res);
        // No SQLSTATE: libpq's own error, the session is gone.
        const bool lost = PQstatus(conn) != CONNECTION_OK || !PQresultErrorField(res, PG_DIAG_SQLSTATE);
        PQclear(res);
        res = nullptr;
        if (!lost || attempt == 1) throw std::runtime_error(sql + ": " + why);
        PQfinish(conn);
        conn = nullptr;
    }
    Rows rows;
    for (int r = 0; r < PQntuples(res); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(res); ++c) row.push_back(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
        rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
}

int PgCluster::TerminateSessions(const std::string& db) {
    const Rows r = Query("postgres",
                         "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                         "WHERE datname = $1 AND application_name = 'vornak'",
                         {db});
    return std::stoi(r.at(0).at(0));
}

}  // namespace testsupport
