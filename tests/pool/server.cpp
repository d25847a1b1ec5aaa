// The pool's server as the station finds it: the settings a role, a database
// or the connection's options may turn against durability, a server that
// does not flush its commits, a row lock another session holds, a session
// that stops answering, and a warning in the reply to a take.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "station/pool.h"
#include "pool_open.h"
#include "support/console.h"
#include "support/files.h"
#include "support/postgres/cluster.h"
#include "support/process.h"
#include "support/temp_dir.h"

using testsupport::CapturedConsole;
using testsupport::PgCluster;
using testsupport::Rows;
using testsupport::WriteFile;

namespace {

constexpr const char* kRange = "line-1";
const PoolBoard kBoard{"01:00.0", "93C46"};

using poolopen::Text;

// Runs `release` on a thread of its own once `Done` is called, or after
// 8 s: a test of a wait the station must give up by itself ends either way
// (on a station that waits for good, the wait ends at the release and the
// test sees that it had to come).
class Watchdog {
public:
    template <typename F>
    explicit Watchdog(F release)
        : thread_([this, release] {
              std::unique_lock<std::mutex> lock(mutex_);
              fired_ = !done_cv_.wait_for(lock, std::chrono::seconds(8), [this] { return done_; });
              lock.unlock();
              release();
          }) {}
    ~Watchdog() { Done(); }
    // Stops the clock; true when the release had to come first.
    bool Done() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// An administrator's session of its own, beside the cluster's.
struct Session {
    explicit Session(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
    ~Session() { PQfinish(conn); }
    void Run(const std::string& sql) {
        PGresult* res = PQexec(conn, sql.c_str());
        const ExecStatusType st = PQresultStatus(res);
        PQclear(res);
        ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
    }
    PGconn* conn;
};

class PoolServer : public ::testing::Test {
protected:
    void SetUp() override {
        InitOptions();
        InitPool();
        unsetenv("PGOPTIONS");
        setenv("VORNAK_STATION", "pc-07", 1);
    }
    void TearDown() override {
        ClosePool();
        unsetenv("PGOPTIONS");
        unsetenv("PGPORT");
        unsetenv("VORNAK_STATION");
    }
    void UsePool(PgCluster& cluster, const std::string& options = "") {
        cluster_ = &cluster;
        db_ = cluster.NewPoolDatabase();
        cluster.Query(db_, "INSERT INTO vornak_range VALUES ($1, '02:a0:b1:00:00:01', '02:a0:b1:00:01:00')", {kRange});
        WriteFile(dir_ / "5823.pool", "CONNECT = " + cluster.Conninfo(db_) + options + "\nRANGE = " + kRange + "\n");
    }
    bool Open(std::string& said) { return poolopen::Open(said); }
    void OpenOrFail() {
        std::string said;
        ASSERT_TRUE(Open(said)) << said;
    }
    std::string Result(const NodeId& id) {
        return cluster_->Query(db_, "SELECT result FROM vornak_board WHERE node_id = $1", {Text(id)})[0][0];
    }

    PgCluster* cluster_ = nullptr;
    std::string db_;
    testsupport::WorkingDir dir_{"vornak-pool-"};
};

// Notes in the table seen the synchronous_commit of every transaction that
// makes or changes a board's row, as the administrator's trigger sees it.
void NoteCommitSetting(PgCluster& cluster, const std::string& db) {
    cluster.Query(db, "CREATE TABLE seen (op text, setting text)");
    cluster.Query(db,
                  "CREATE FUNCTION note_setting() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS "
                  "$$BEGIN INSERT INTO seen VALUES (TG_OP, current_setting('synchronous_commit')); RETURN NEW; END$$");
    cluster.Query(db,
                  "CREATE TRIGGER note BEFORE INSERT OR UPDATE ON vornak_board FOR EACH ROW EXECUTE FUNCTION "
                  "note_setting()");
}

// The server's own configuration (postgresql.auto.conf, read after
// postgresql.conf) set to `value`, or back to its default ("").
void SetServerCommit(PgCluster& cluster, const std::string& value) {
    cluster.Query("postgres", value.empty() ? "ALTER SYSTEM RESET synchronous_commit"
                                            : "ALTER SYSTEM SET synchronous_commit = " + value);
    cluster.Query("postgres", "SELECT pg_reload_conf()");
    // The reload is the server's to do in its time: a session sees it once
    // the server has read the file again.
    const std::string want = value.empty() ? "on" : value;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cluster.Query("postgres", "SELECT current_setting('synchronous_commit')") != Rows{{want}}) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not reload its configuration";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// What synchronous_commit the station's transactions ran with, whatever the
// role, the database, the server's configuration or the connection's
// options asked for, on its first connection and on the one it makes after
// the server ended the first: with the functions as pool.sql makes them, and
// with the take's own setting taken out, which leaves the session's alone.
TEST_F(PoolServer, EveryCommitWaitsForTheDiskWhateverTheSessionWasGiven) {
    struct Case {
        const char* name;
        const char* pgoptions;     // the environment
        const char* options;       // the CONNECT line's
        const char* role_setting;  // ALTER ROLE ... IN DATABASE
        const char* db_setting;    // ALTER DATABASE
        const char* server;        // ALTER SYSTEM
    };
    const std::vector<Case> cases = {
        {"PGOPTIONS", "-c synchronous_commit=off", "", "", "", ""},
        {"options= in CONNECT", "", " options='-c synchronous_commit=off'", "", "", ""},
        {"the role", "", "", "off", "", ""},
        {"the database", "", "", "", "local", ""},
        {"the server's configuration", "", "", "", "", "off"},
    };
    for (const bool session_alone : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (session_alone ? ", the session's setting alone" : ""));
            InitPool();
            UsePool(PgCluster::Shared(), c.options);
            if (c.pgoptions[0]) setenv("PGOPTIONS", c.pgoptions, 1);
            if (c.role_setting[0])
                cluster_->Query(db_, std::string("ALTER ROLE ") + testsupport::kStationRole + " IN DATABASE " + db_ +
                                         " SET synchronous_commit = " + c.role_setting);
            if (c.db_setting[0])
                cluster_->Query(db_, "ALTER DATABASE " + db_ + " SET synchronous_commit = " + c.db_setting);
            if (c.server[0]) SetServerCommit(*cluster_, c.server);
            if (session_alone) {
                cluster_->Query(db_,
                                "DO $$BEGIN EXECUTE replace(pg_get_functiondef('vornak_take(text, text, text, text, "
                                "text)'::regprocedure), 'PERFORM set_config(''synchronous_commit'', ''on'', true);', "
                                "''); END$$");
                ASSERT_EQ(cluster_->Query(db_,
                                          "SELECT prosrc LIKE '%synchronous_commit%' FROM pg_proc WHERE "
                                          "proname = 'vornak_take'"),
                          (Rows{{"f"}}));
            }
            // The take's own transaction tells its setting.
            NoteCommitSetting(*cluster_, db_);
            OpenOrFail();
            NodeId id{};
            ASSERT_TRUE(PoolTakeId(kBoard, id));
            EXPECT_EQ(cluster_->TerminateSessions(db_), 1);
            CapturedConsole console;
            ASSERT_TRUE(PoolTakeId(kBoard, id));
            EXPECT_EQ(console.Output(), "");
            EXPECT_EQ(cluster_->Query(db_, "SELECT setting FROM seen"), (Rows{{"on"}, {"on"}}));
            ClosePool();
            unsetenv("PGOPTIONS");
            if (c.server[0]) SetServerCommit(*cluster_, "");
        }
    }
}

// Each writing function sets synchronous_commit for its own transaction:
// a station PC that turns it off in its session and calls them itself
// still commits to disk.
TEST_F(PoolServer, EachWritingFunctionCommitsToDiskWhateverTheCallersSession) {
    UsePool(PgCluster::Shared());
    NoteCommitSetting(*cluster_, db_);
    Session station(cluster_->Conninfo(db_));
    station.Run("SET synchronous_commit = off");
    for (const char* call : {
             "SELECT vornak_take('line-1', 'pc-07', 'k', '01:00.0', '93C46')",
             "SELECT vornak_result('02:a0:b1:00:00:01', 'pc-07', 'k', 'PASS', 'ab', '1')",
             "SELECT vornak_take('line-1', 'pc-07', 'k', '01:00.0', '93C46')",
             "SELECT vornak_interrupted('02:a0:b1:00:00:02', 'pc-07', 'k')",
             "SELECT vornak_take('line-1', 'pc-07', 'k', '01:00.0', '93C46')",
             "SELECT vornak_unused('k')",
         })
        station.Run(call);
    EXPECT_EQ(cluster_->Query(db_, "SELECT op, setting FROM seen"), (Rows{{"INSERT", "on"},
                                                                          {"UPDATE", "on"},
                                                                          {"INSERT", "on"},
                                                                          {"UPDATE", "on"},
                                                                          {"INSERT", "on"},
                                                                          {"UPDATE", "on"}}));
    EXPECT_EQ(cluster_->Query(db_, "SELECT result FROM vornak_board ORDER BY node_id"),
              (Rows{{"PASS"}, {"INTERRUPTED"}, {"UNUSED"}}));
}

// A server that does not flush its commits, or writes pages a power cut can
// tear, is refused before any take; the setting named.
TEST_F(PoolServer, AServerWithFsyncOrFullPageWritesOffIsRefused) {
    const std::unique_ptr<PgCluster> cluster = PgCluster::StartWith("fsync = off\n");
    UsePool(*cluster);
    std::string said;
    EXPECT_FALSE(Open(said));
    EXPECT_EQ(said,
              "\n Error: The pool's server runs with fsync off; a power cut there could give an address twice.\n");

    cluster->Query("postgres", "ALTER SYSTEM SET fsync = on");
    cluster->Query("postgres", "ALTER SYSTEM SET full_page_writes = off");
    cluster->Restart("fast");
    ASSERT_EQ(cluster->Query("postgres", "SELECT current_setting('fsync') || current_setting('full_page_writes')"),
              (Rows{{"onoff"}}));
    InitPool();
    EXPECT_FALSE(Open(said));
    EXPECT_EQ(said,
              "\n Error: The pool's server runs with full_page_writes off; a power cut there could give an address "
              "twice.\n");
    EXPECT_EQ(cluster->Query(db_, "SELECT count(*) FROM vornak_board"), (Rows{{"0"}}));
    ClosePool();
}

// The range's row locked by another session: the take gives up, the board
// is not programmed; the board's row locked: its result is not written.
TEST_F(PoolServer, ARowLockedByAnotherSessionEndsTheTakeOrTheWrite) {
    UsePool(PgCluster::Shared());
    g_lPoolAnswerMs = 2000;
    OpenOrFail();
    NodeId id{};
    ASSERT_TRUE(PoolTakeId(kBoard, id));
    {
        Session holder(cluster_->Conninfo(db_, testsupport::kAdminRole));
        holder.Run("BEGIN");
        holder.Run("SELECT 1 FROM vornak_range FOR UPDATE");
        Watchdog watchdog([&] { PQclear(PQexec(holder.conn, "COMMIT")); });
        CapturedConsole console;
        NodeId next{};
        EXPECT_FALSE(PoolTakeId(kBoard, next));
        EXPECT_FALSE(watchdog.Done());
        EXPECT_EQ(console.Output(),
                  "\n Error: The range line-1 stayed locked by another session for 2 s; this board is not "
                  "programmed.\n");
    }
    {
        Session holder(cluster_->Conninfo(db_, testsupport::kAdminRole));
        holder.Run("BEGIN");
        holder.Run("SELECT 1 FROM vornak_board FOR UPDATE");
        Watchdog watchdog([&] { PQclear(PQexec(holder.conn, "COMMIT")); });
        CapturedConsole console;
        const uint8_t image[1] = {7};
        EXPECT_EQ(PoolSettle(id, true, image, 1), PoolWrite::kFailed);
        EXPECT_FALSE(watchdog.Done());
        EXPECT_EQ(console.Output(),
                  "\n Error: the pool's row of NodeID = 02 A0 B1 00 00 01 stayed locked by another session for 2 s; "
                  "its result PASS is not written.\n");
    }
    EXPECT_EQ(Result(id), "IN FLIGHT");
    EXPECT_EQ(cluster_->Query(db_, "SELECT count(*), max(next_id::text) FROM vornak_board, vornak_range"),
              (Rows{{"1", "02:a0:b1:00:00:02"}}));
}

// A session that stops answering (its server process stopped) is closed,
// never cancelled, and the take runs on a new connection.
TEST_F(PoolServer, ASessionThatStopsAnsweringIsClosedAndTheTakeRunsAgain) {
    UsePool(PgCluster::Shared());
    g_lPoolAnswerMs = 1000;
    OpenOrFail();
    const Rows pid = cluster_->Query(
        "postgres", "SELECT pid FROM pg_stat_activity WHERE datname = $1 AND application_name = 'vornak'", {db_});
    ASSERT_EQ(pid.size(), 1u);
    const pid_t backend = std::stoi(pid[0][0]);
    ASSERT_EQ(::kill(backend, SIGSTOP), 0);
    Watchdog watchdog([backend] { ::kill(backend, SIGCONT); });
    CapturedConsole console;
    NodeId id{};
    const bool took = PoolTakeId(kBoard, id);
    EXPECT_FALSE(watchdog.Done());
    ASSERT_TRUE(took);
    EXPECT_EQ(console.Output(), "");
    EXPECT_EQ(Result(id), "IN FLIGHT");
    const uint8_t image[1] = {7};
    EXPECT_EQ(PoolSettle(id, true, image, 1), PoolWrite::kWritten);
}

// A take whose commit waits for a synchronous standby that never confirms
// it: after its answer's time the station closes the connection (a cancel
// would have the server report, with a warning, a commit that only the
// primary holds) and takes again on a new one, which finds the range's row
// still locked by the first, waiting on the server; no board is programmed.
// Once the standby is no longer waited for, the first take commits: its
// address stays IN FLIGHT, held by no board, and is never given again.
TEST_F(PoolServer, ATakeWaitingForAStandbyThatNeverConfirmsProgramsNoBoard) {
    const std::unique_ptr<PgCluster> cluster = PgCluster::StartWith("");
    UsePool(*cluster);
    // From here every commit waits; the pool is made.
    auto standby_names = [&](const std::string& names) {
        cluster->Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = '" + names + "'");
        cluster->Query("postgres", "SELECT pg_reload_conf()");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (cluster->Query("postgres", "SELECT current_setting('synchronous_standby_names')") != Rows{{names}}) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not reload its configuration";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    standby_names("absent");
    g_lPoolAnswerMs = 1000;
    g_lPoolRetryMs = 5000;
    OpenOrFail();
    {
        // A station that waits for good is let go, and the test fails.
        Watchdog watchdog([&] {
            cluster->Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = ''");
            cluster->Query("postgres", "SELECT pg_reload_conf()");
        });
        CapturedConsole console;
        NodeId id{};
        EXPECT_FALSE(PoolTakeId(kBoard, id));
        // The first take still waits for the standby: its row is not seen.
        EXPECT_EQ(cluster->Query(db_, "SELECT count(*) FROM vornak_board"), (Rows{{"0"}}));
        // Done lets the standby go: it is no longer waited for.
        EXPECT_FALSE(watchdog.Done());
        EXPECT_EQ(
            console.Output(),
            "\n Error: The range line-1 stayed locked by another session for 1 s; this board is not programmed.\n");
    }
    standby_names("");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cluster->Query(db_, "SELECT count(*) FROM vornak_board") == Rows{{"0"}}) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiting take never committed";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(cluster->Query(db_, "SELECT node_id::text, result FROM vornak_board"),
              (Rows{{"02:a0:b1:00:00:01", "IN FLIGHT"}}));
    NodeId id{};
    ASSERT_TRUE(PoolTakeId(kBoard, id));
    EXPECT_EQ(Text(id), "02:a0:b1:00:00:02");
    ClosePool();
}

// A take whose reply carries a warning (here a trigger's; in production a
// wait for a standby given up) gives its node ID to no board.
TEST_F(PoolServer, AWarningInTheTakesReplyLeavesTheBoardUnprogrammed) {
    UsePool(PgCluster::Shared());
    cluster_->Query(db_,
                    "CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$BEGIN RAISE WARNING 'the standby did not confirm'; RETURN NEW; END$$");
    cluster_->Query(db_, "CREATE TRIGGER warn BEFORE INSERT ON vornak_board FOR EACH ROW EXECUTE FUNCTION warn()");
    OpenOrFail();
    CapturedConsole console;
    NodeId id{};
    EXPECT_FALSE(PoolTakeId(kBoard, id));
    EXPECT_EQ(console.Output(),
              "\n Error: the pool's server warned as it gave out a node ID (the standby did not confirm); this board "
              "is not programmed.\n");
}

// The program `name` as the shell would find it on PATH ("" when none).
std::string OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t b = 0; b <= dirs.size();) {
        size_t e = dirs.find(':', b);
        if (e == std::string::npos) e = dirs.size();
        const std::string candidate = dirs.substr(b, e - b) + "/" + name;
        if (e > b && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        b = e + 1;
    }
    return "";
}

// A free TCP port of the loopback interface.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Over the network, a server whose certificate does not verify (no
// certificate authority, another one, another host's name) answered: it may
// be an impostor, and the line says so, naming sslrootcert and the host.
TEST_F(PoolServer, AServerThatDoesNotVerifyIsNamedWithSslrootcert) {
    const testsupport::TempDir tls("vornak-pool-tls-");
    const std::string program = OnPath("openssl");
    ASSERT_NE(program, "") << "openssl is not installed (tools/deps.sh test installs it)";
    const auto openssl = [&](const std::vector<std::string>& args) {
        const testsupport::ProcessResult r = testsupport::RunProcess(tls.path(), program, args);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    for (const char* ca : {"line-ca", "other-ca"}) {
        std::vector<std::string> args = {"req", "-x509", "-days", "2", "-subj", std::string("/CN=") + ca};
        args.insert(args.end(), ec.begin(), ec.end());
        for (const std::string& a :
             {std::string("-keyout"), std::string(ca) + ".key", std::string("-out"), std::string(ca) + ".crt"})
            args.push_back(a);
        openssl(args);
    }
    std::vector<std::string> req = {"req", "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr"};
    req.insert(req.end(), ec.begin(), ec.end());
    openssl(req);
    WriteFile(tls / "names", "subjectAltName = DNS:localhost\n");
    openssl({"x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "line-ca.crt", "-CAkey", "line-ca.key",
             "-CAcreateserial", "-extfile", "names", "-out", "server.crt"});
    // The server's key is its user's alone.
    ::chmod(tls.path().c_str(), 0755);
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown((tls / "server.key").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ::chmod((tls / "server.key").c_str(), 0600);

    const std::string port = std::to_string(FreePort());
    setenv("PGPORT", port.c_str(), 1);
    const std::unique_ptr<PgCluster> cluster = PgCluster::StartWith(
        "listen_addresses = '127.0.0.1'\nssl = on\nssl_cert_file = '" + (tls / "server.crt").string() +
            "'\nssl_key_file = '" + (tls / "server.key").string() + "'\n",
        "hostssl all all 127.0.0.1/32 trust\n");
    cluster_ = cluster.get();
    db_ = cluster->NewPoolDatabase();
    cluster->Query(db_, "INSERT INTO vornak_range VALUES ($1, '02:a0:b1:00:00:01', '02:a0:b1:00:01:00')", {kRange});
    struct Case {
        const char* name;
        std::string host;
        std::string ca;
        std::string expected;  // empty: opened
    };
    const std::string refused = " does not verify against sslrootcert, or does not name that host.\n";
    const std::vector<Case> cases = {
        {"verified", "localhost", (tls / "line-ca.crt").string(), ""},
        {"no certificate authority", "localhost", (tls / "missing.crt").string(),
         "\n Error: the certificate of the pool's server localhost" + refused},
        {"another certificate authority", "localhost", (tls / "other-ca.crt").string(),
         "\n Error: the certificate of the pool's server localhost" + refused},
        {"another host's name", "127.0.0.1", (tls / "line-ca.crt").string(),
         "\n Error: the certificate of the pool's server 127.0.0.1" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "5823.pool", "CONNECT = host=" + c.host + " port=" + port + " dbname=" + db_ +
                                          " user=" + testsupport::kStationRole +
                                          " sslmode=verify-full sslrootcert=" + c.ca + "\nRANGE = " + kRange + "\n");
        InitPool();
        std::string said;
        EXPECT_EQ(Open(said), c.expected.empty());
        EXPECT_EQ(said, c.expected);
        ClosePool();
    }
    unsetenv("PGPORT");
}

}  // namespace
