// examples/line.sh while another station holds the lock: the program's
// waiting line shows while it waits, not only once the run is over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// The NODEID here is the address that the PASS line and the log must show at the end, and the
// whole text is compared with the file again while the lock is held.
const std::string kConfig = "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 FF FF\nVID = 1D 4F\n";
const std::string kWaiting = "\n Waiting for another run to finish with 5823.cfg ...\n";

// The line script in `work`, one board then "q", its output to `out`.
pid_t StartLine(const fs::path& work, const fs::path& out) {
    WriteFile(work / "keys", "\nq\n");
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(127);
        const int in = open("keys", O_RDONLY);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || fd < 0 || dup2(in, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
        const std::string vornak = std::string("VORNAK=") + VORNAK_SIM_PATH + " --no-save --machine board.json";
        const std::string script = std::string(VORNAK_EXAMPLES) + "/line.sh";
        execl("/usr/bin/env", "env", vornak.c_str(), "STATION=bench-7", "sh", script.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool AppearsIn(const fs::path& file, const std::string& text) {
    // At least 10 seconds in all (2000 tries, 5 ms apart), after which the test fails instead of
    // hanging.
    for (int i = 0; i < 2000; ++i) {
        if (ReadFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(LineScript, ShowsTheWaitForAnotherStationsLockWhileItWaits) {
    const testsupport::TempDir work("vornak-linewait-");
    WriteFile(work / "5823.cfg", kConfig);
    WriteFile(work / "board.json", R"({"adapters": [{"bus": 3, "device": 5}]})");
    // Taken before the script starts, so the script cannot get the lock first.
    testsupport::LockHolder other(work / "5823.lck");

    const fs::path out = work / "out.txt";
    const pid_t pid = StartLine(work, out);
    ASSERT_TRUE(AppearsIn(out, kWaiting)) << ReadFile(out);
    // Still waiting: nothing programmed, nothing logged yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadFile(work / "5823.cfg"), kConfig);
    EXPECT_EQ(ReadFile(out).find("Boards of this run"), std::string::npos) << ReadFile(out);
    other.Release();

    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << ReadFile(out);
    const std::string text = ReadFile(out);
    // The position comes from board.json: bus 3, device 5 prints as 03:05.0.
    EXPECT_NE(text.find("\n  03:05.0  02:A0:B1:C2:D3:E4  PASS\n"), std::string::npos) << text;
    const std::string log = ReadFile(work / "line-log.csv");
    EXPECT_NE(log.find(",bench-7,03:05.0,02:A0:B1:C2:D3:E4,PASS,0\n"), std::string::npos) << log;
}

}  // namespace
