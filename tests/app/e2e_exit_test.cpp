// The end of a run and the program's own writers: what the program does at exit once its logger
// is gone, and where its log lines and dumps go when someone planted a link on their way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/format.h"
#include "e2e_fixture.h"
#include "support/checks.h"

namespace {

using e2e::ServerStart;
using e2e::windowsPath;
namespace fs = std::filesystem;

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

class ProgramExit : public ServerStart {
protected:
    fs::path dumpFolder() const { return root() / "etc" / "crashdumps"; }
    fs::path outside() const { return fs::path(place.path()) / "outside"; }
    // A dump as the program names its own, with that stamp.
    fs::path dump(const std::string& stamp) const
    {
        return dumpFolder() / (fs::path(e2e::handlerFileName()).stem().string() + stamp + ".dmp");
    }
    // Files the run left in a folder outside the panel.
    static std::vector<fs::path> filesIn(const fs::path& folder)
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// The surplus dumps are pruned at exit, after the logger has ended; the one with a second name
// used to be reported through the ended logger.
TEST_F(ProgramExit, PruningADumpWithASecondNameAtExitLogsNothingAndKeepsTheRunsCode)
{
    apptest::setConfig(L"CrashDumpsMaxCount", DWORD{1});
    fs::create_directories(dumpFolder());
    fs::create_directories(outside());
    const fs::path kept = outside() / "kept.dmp";
    apptest::writeFile(kept.string(), "someone else's file\n");
    const fs::path oldest = dump("20240101_000000");
    fs::create_hard_link(kept, oldest);
    apptest::writeFile(dump("20240102_000000").string(), "older\n");
    apptest::writeFile(dump("20240103_000000").string(), "newest\n");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(oldest, now - std::chrono::hours(72));
    fs::last_write_time(dump("20240102_000000"), now - std::chrono::hours(48));
    fs::last_write_time(dump("20240103_000000"), now - std::chrono::hours(24));

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(apptest::readFile(kept.string()), "someone else's file\n");
    EXPECT_FALSE(fs::exists(dump("20240102_000000")));
    EXPECT_TRUE(fs::exists(dump("20240103_000000")));
    // Where a line written through the ended logger does not crash (Windows, as under Wine), it
    // would show here.
    EXPECT_TRUE(logLinesWith(L"has another name").empty()) << narrow(log());
}

// Today's and tomorrow's names of the debug log (a run may pass midnight).
std::vector<std::string> debugLogNames()
{
    const auto day = [](std::chrono::system_clock::time_point when) {
        const std::time_t time = std::chrono::system_clock::to_time_t(when);
        char text[16];
        std::strftime(text, sizeof text, "%Y%m%d", std::localtime(&time));
        return std::string(text);
    };
    const auto now = std::chrono::system_clock::now();
    return {"torvellog_debug" + day(now) + ".log", "torvellog_debug" + day(now + std::chrono::hours(24)) + ".log"};
}

// What someone who can write below the panel planted on the way to the log file.
enum class Planted { FolderLink, FileLink, SecondName };

struct LogPlant {
    const char* name;
    Planted planted;
};

std::ostream& operator<<(std::ostream& out, const LogPlant& plant) { return out << plant.name; }

class PlantedLog : public ProgramExit, public ::testing::WithParamInterface<LogPlant> {};

// Nothing outside changes, the lines reach the other sinks (the console shows them), and one
// Warning there names the link.
TEST_P(PlantedLog, LinesAreNeverWrittenThroughItAndOneWarningNamesIt)
{
    const fs::path logs = root() / "admin" / "logs";
    fs::create_directories(outside() / "logs");
    const fs::path kept = outside() / "kept.log";
    apptest::writeFile(kept.string(), "someone else's file\n");
    fs::path named;
    std::string said;
    bool made = true;
    switch (GetParam().planted) {
    case Planted::FolderLink:
        fs::remove(logs);
        made = e2e::makeFileLink(logs, outside() / "logs");
        named = logs;
        said = "' is a link or junction";
        break;
    case Planted::FileLink:
        for (const std::string& name : debugLogNames())
            made = made && e2e::makeFileLink(logs / name, kept);
        named = logs / debugLogNames()[0];
        said = "' is a link or junction";
        break;
    case Planted::SecondName:
        for (const std::string& name : debugLogNames())
            fs::create_hard_link(kept, logs / name);
        named = logs / debugLogNames()[0];
        said = "' has another name";
        break;
    }
    if (!made)
        GTEST_SKIP() << "no symbolic link can be made here: Wine 8 answers CreateSymbolicLinkW without making one";

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(apptest::readFile(kept.string()), "someone else's file\n");
    EXPECT_EQ(filesIn(outside() / "logs"), std::vector<fs::path>());
    EXPECT_NE(run.out.find("End command '"), std::string::npos) << run.out;
    EXPECT_EQ(count(run.out, "'" + windowsPath(named) + said), 1u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedLog,
                         ::testing::Values(LogPlant{"FolderLink", Planted::FolderLink},
                                           LogPlant{"FileLink", Planted::FileLink},
                                           LogPlant{"SecondName", Planted::SecondName}),
                         [](const ::testing::TestParamInfo<LogPlant>& info) { return std::string(info.param.name); });

// The dump folder reached through a link below the panel: no dump is ever written there, and the
// run's first log line says so, once.
TEST_F(ProgramExit, ADumpFolderReachedThroughALinkTakesNoDumpAndTheFirstLineSaysSo)
{
    const fs::path etc = root() / "etc";
    const fs::path target = outside() / "etc";
    fs::create_directories(target);
    if (!e2e::makeFileLink(etc, target))
        GTEST_SKIP() << "no symbolic link can be made here: Wine 8 answers CreateSymbolicLinkW without making one";

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(filesIn(target).empty()) << filesIn(target).front();
    const std::wstring text = log();
    const std::wstring said = L"'" + wstr(windowsPath(etc), CP_UTF8) + L"' is a link or junction";
    EXPECT_EQ(logLinesWith(said).size(), 1u) << narrow(text);
    const size_t firstLineEnd = text.find(L"\r\n");
    EXPECT_NE(text.substr(0, firstLineEnd).find(said), std::wstring::npos) << narrow(text);
}

}  // namespace
