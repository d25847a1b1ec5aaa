// The page as a browser shows it: Debian's Chromium, headless, renders the
// report of a shift without a message on its console, from the page alone
// (no script in it, nothing it would fetch), and its screenshot holds a page
// with content (far more than a blank page's).  The same checks are made to
// find the faults they look for on a page that has them.  No Chromium is a
// failure that says so: the test is never skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kWidth = 1000, kHeight = 1400;

struct Rendered {
    std::vector<std::string> console;  // the page's console messages
    int width = 0, height = 0;         // the screenshot's, from its PNG header
    size_t png_bytes = 0;
    std::string failure;  // why it could not be rendered
};

uint32_t BigEndian(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// `page` rendered by Chromium in `dir`, with a profile of its own there.
Rendered Render(const fs::path& dir, const fs::path& page) {
    Rendered r;
    if (!fs::exists(kChromium)) {
        r.failure = std::string(kChromium) + " is missing: install Debian's chromium (tools/deps.sh test)";
        return r;
    }
    const fs::path shot = dir / (page.stem().string() + ".png");
    const auto run = testsupport::RunProcess(
        dir, kChromium,
        {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
         "--user-data-dir=" + (dir / "profile").string(), "--enable-logging=stderr", "--v=0",
         "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight), "--screenshot=" + shot.string(),
         "file://" + page.string()});
    const std::string png = ReadFile(shot);
    if (run.status != 0 || png.size() < 24 || png.compare(1, 3, "PNG") != 0) {
        r.failure = "chromium did not write a screenshot (status " + std::to_string(run.status) + "): " + run.err;
        return r;
    }
    r.png_bytes = png.size();
    r.width = static_cast<int>(BigEndian(png, 16));
    r.height = static_cast<int>(BigEndian(png, 20));
    static const std::regex console(R"(:CONSOLE(?:\(\d+\))?:?\d*\] (.*))");
    std::smatch m;
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), console); it != std::sregex_iterator(); ++it)
        r.console.push_back((*it)[1]);
    return r;
}

// What the page may not hold: a script, or anything a browser would fetch.
std::vector<std::string> Fetches(const std::string& page) {
    std::vector<std::string> found;
    for (const char* word : {"<script", "://", "src=", "href=", "url(", "@import", "<link", "<iframe", "<object"})
        if (page.find(word) != std::string::npos) found.push_back(word);
    return found;
}

class PageRender : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "st");
        WriteFile(dir_ / "st" / "5823.cfg", "NODEID = 02 A0 B1 C2 D3 E4\nENDID = 02 A0 B1 C2 D4 00\n");
        std::string journal = "time,station,run,pci,part,node_id,result,image,version\r\n";
        const char* results[] = {"PASS", "PASS", "FAIL", "PASS", "INTERRUPTED"};
        for (int i = 0; i < 40; ++i)
            journal += "2027-01-03T" + std::string(i / 4 < 10 ? "0" : "") + std::to_string(i / 4) + ":1" +
                       std::to_string(i % 4) + ":00+00:00,<st>&1,1,0" + std::to_string(1 + i % 3) +
                       ":00.0,93C46,02:A0:B1:C2:D3:" + std::to_string(10 + i) + "," + results[i % 5] + ",aa,1.17\r\n";
        WriteFile(dir_ / "st" / "5823.log", journal);
        WriteFile(dir_ / "blank.html", "<!DOCTYPE html><html><body></body></html>\n");
        ::setenv("TZ", "UTC", 1);
        const auto r = testsupport::RunProcess(dir_, VORNAK_REPORT_PATH,
                                               {"--output=report.html", "--now=2027-01-03T12:00:00", "st"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    testsupport::TempDir dir_{"vornak-report-render-"};
};

TEST_F(PageRender, ChromiumShowsTheReportWithoutAConsoleMessage) {
    const std::string page = ReadFile(dir_ / "report.html");
    EXPECT_EQ(Fetches(page), std::vector<std::string>{});
    const Rendered report = Render(dir_, dir_ / "report.html");
    ASSERT_EQ(report.failure, "");
    EXPECT_EQ(report.console, std::vector<std::string>{});
    EXPECT_EQ(report.width, kWidth);
    EXPECT_EQ(report.height, kHeight);
    // Text, charts and tables compress far worse than an empty page.
    const Rendered blank = Render(dir_, dir_ / "blank.html");
    ASSERT_EQ(blank.failure, "");
    EXPECT_GT(report.png_bytes, 4 * blank.png_bytes) << report.png_bytes << " against " << blank.png_bytes;
}

// The checks above on pages that have the faults they look for: a script
// that fails, a picture fetched from the network, a page with nothing on it.
TEST_F(PageRender, TheChecksFindAFaultyPage) {
    WriteFile(dir_ / "faulty.html",
              "<!DOCTYPE html><html><body><img src=\"http://192.0.2.1/chart.png\">"
              "<script>console.error(\"chart missing\"); drawChart();</script></body></html>\n");
    EXPECT_EQ(Fetches(ReadFile(dir_ / "faulty.html")), (std::vector<std::string>{"<script", "://", "src="}));
    const Rendered faulty = Render(dir_, dir_ / "faulty.html");
    ASSERT_EQ(faulty.failure, "");
    ASSERT_EQ(faulty.console.size(), 2u);
    EXPECT_NE(faulty.console[0].find("chart missing"), std::string::npos) << faulty.console[0];
    EXPECT_NE(faulty.console[1].find("drawChart is not defined"), std::string::npos) << faulty.console[1];
    const Rendered report = Render(dir_, dir_ / "report.html");
    ASSERT_EQ(report.failure, "");
    EXPECT_LT(faulty.png_bytes * 4, report.png_bytes);
}

}  // namespace
