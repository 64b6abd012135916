#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/format.h"
#include "core/log_file.h"
#include "core/path.h"
#include "core/file.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "datetime_fixture.h"
#include "support/links.h"
#include "support/log_fixture.h"

using namespace std::string_literals;

namespace {

using timetest::makeTime;

VDateTime fixedClock() { return makeTime(2024, 1, 31, 9, 5, 7, 42); }

// Each call one step on: the day is asked before the open, the time stamp after it.
VDateTime aroundMidnight()
{
    static int calls = 0;
    return calls++ % 2 == 0 ? makeTime(2024, 1, 31, 23, 59, 59, 999) : makeTime(2024, 2, 1, 0, 0, 0, 0);
}

// ASCII text as UTF-16LE bytes.
std::string ascii16(const std::string& text)
{
    std::string bytes;
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

std::string ids()
{
    return " " + std::to_string(GetCurrentProcessId()) + " " + std::to_string(GetCurrentThreadId()) + " ";
}

class LogFileTest : public testing::Test {
protected:
    logtest::PanelRoot root;
};

TEST_F(LogFileTest, LineIsByteExactFromFixedClock)
{
    LogFile(L"test", true, fixedClock).write(L"h\u00e9 \U0001F600");
    const std::string expected = "\xFF\xFE" + ascii16("2024/01/31 09:05:07.042" + ids() + "h") + "\xE9\0 \0"s +
                                 "\x3D\xD8\x00\xDE"s + ascii16("\r\n");
    EXPECT_EQ(logtest::readBytes(root.logFile(L"test", L"20240131")), expected);
}

TEST_F(LogFileTest, ByteOrderMarkIsWrittenOnceAndLinesAppend)
{
    for (bool fileExistsEmpty : {false, true}) {
        SCOPED_TRACE(fileExistsEmpty ? "empty file" : "no file");
        const std::wstring channel = fileExistsEmpty ? L"empty" : L"new";
        if (fileExistsEmpty)
            std::ofstream(root.logFile(channel, L"20240131"));
        LogFile file(channel, true, fixedClock);
        file.write(L"first");
        file.write(L"second\nwith a break");
        const std::string bytes = logtest::readBytes(root.logFile(channel, L"20240131"));
        EXPECT_EQ(bytes.compare(0, 2, "\xFF\xFE"), 0);
        EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos);
        const std::wstring prefix = L"2024/01/31 09:05:07.042" + wstr(ids(), CP_ACP);
        EXPECT_EQ(root.logLines(channel, L"20240131"),
                  (std::vector<std::wstring>{prefix + L"first", prefix + L"second\nwith a break"}));
    }
}

TEST_F(LogFileTest, RegistrySwitchDecidesWhetherTheChannelWrites)
{
    struct Case {
        const wchar_t* channel;
        bool byDefault;
        int value;  // -1: no value
        bool writes;
    };
    const Case cases[] = {
        {L"debug", true, -1, true},
        {L"debug", true, 0, false},
        {L"util_exec", false, -1, false},
        {L"util_exec", false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << logtest::narrow(c.channel) << " value " << c.value);
        logtest::PanelRoot fresh;
        if (c.value >= 0)
            fresh.config.setDword(std::wstring(L"log_") + c.channel + L"_enabled", static_cast<DWORD>(c.value));
        LogFile file(c.channel, c.byDefault, fixedClock);
        EXPECT_EQ(file.enabled(), c.writes);
        file.write(L"line");
        EXPECT_EQ(std::filesystem::exists(fresh.logFile(c.channel, L"20240131")), c.writes);
    }
}

TEST_F(LogFileTest, SwitchOfAnotherTypeThrowsAndDisabledChannelNeedsNoPanelRoot)
{
    root.config.setWrongType(L"log_text_enabled");
    EXPECT_THROW(LogFile(L"text", true), vexception);
    // A panel root of the wrong type cannot be read: only an enabled channel asks for it.
    root.config.setDword(L"PRODUCT_ROOT_D", 1);
    root.config.setDword(L"log_off_enabled", 0);
    EXPECT_NO_THROW(LogFile(L"off", true).write(L"ignored"));
    EXPECT_THROW(LogFile(L"on", true), vexception);
}

// The channel reads through a Config key it keeps: the values and faults are those of the
// lookups that open the key each time, a text longer than a path included.
TEST_F(LogFileTest, HeldKeyReadsAsTheOneShotLookups)
{
    UniqueKey held;
    for (const std::wstring& text : {std::wstring(L"C:\\short"), L"C:\\" + std::wstring(400, L'l')}) {
        root.config.setString(L"PRODUCT_ROOT_D", text);
        EXPECT_EQ(registry::getConfigString(held, L"PRODUCT_ROOT_D"), text);
    }
    root.config.setWrongType(L"log_held_enabled");
    DWORD value = 7;
    std::wstring heldFault, oneShotFault;
    try {
        registry::lookupConfig(held, L"log_held_enabled", value);
    } catch (const vexception& e) {
        heldFault = e.toString();
    }
    try {
        registry::lookupConfig(L"log_held_enabled", value);
    } catch (const vexception& e) {
        oneShotFault = e.toString();
    }
    EXPECT_FALSE(heldFault.empty());
    EXPECT_EQ(heldFault, oneShotFault);
    EXPECT_EQ(value, 7u);
}

TEST_F(LogFileTest, EmptyNameStandsForTheExecutable)
{
    const std::wstring executable = VFileName::fileName(moduleName(nullptr));
    LogFile file(L"", true, fixedClock);
    EXPECT_EQ(file.name(), executable);
    file.write(L"line");
    EXPECT_EQ(root.logLines(executable, L"20240131").size(), 1u);
    const UniqueHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, (L"torvellog_" + executable + L"_mutex").c_str()));
    EXPECT_NE(mutex.get(), nullptr);
}

TEST_F(LogFileTest, MissingLogFolderFailsTheOpenAndCreatesNothing)
{
    logtest::PanelRoot bare(false);
    LogFile file(L"debug", true, fixedClock);
    try {
        file.write(L"line");
        FAIL() << "no failure";
    } catch (const vexception& e) {
        EXPECT_NE(e.toString().find(L"Open file '"), std::wstring::npos) << logtest::narrow(e.toString());
    }
    EXPECT_FALSE(std::filesystem::exists(bare.logFolder()));
}

// The log file's way, and a folder and a file outside the panel.
struct LogWay {
    std::wstring logs, file, outsideLogs, kept;
};

// Someone who can write below the panel planted a link on the way to the log file, or gave the
// file a second name: no line goes into it, nothing outside changes, and the file's first refused
// line sends one Warning that names the link to the console (and the event log); write() sends
// each refused line there too.
TEST(LogFileLinks, ALinkOnTheWayOrASecondNameRefusesTheLinesAndOneWarningNamesIt)
{
    namespace fs = std::filesystem;
    using testsupport::nativePath;
    const struct {
        const char* what;
        bool (*plant)(const LogWay& way);
        std::wstring LogWay::*named;
        bool secondName;
    } cases[] = {
        {"the log folder a link",
         [](const LogWay& way) {
             fs::remove(nativePath(way.logs));
             return testsupport::makeDirectoryLink(way.logs, way.outsideLogs);
         },
         &LogWay::logs, false},
        {"the file a link", [](const LogWay& way) { return testsupport::makeFileLink(way.file, way.kept); },
         &LogWay::file, false},
        {"the file with a second name", [](const LogWay& way) { return testsupport::makeHardLink(way.file, way.kept); },
         &LogWay::file, true},
    };
    testsupport::LeftOut leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logtest::PanelRoot root;
        root.config.setDword(L"log_debug_enabled", 1);
        testsupport::TempDir outside;
        const LogWay way{root.winPath() + L"\\admin\\logs",
                         root.winPath() + L"\\admin\\logs\\torvellog_debug20240131.log", outside.winPath() + L"\\logs",
                         outside.winPath() + L"\\kept.log"};
        std::ofstream(nativePath(way.kept), std::ios::binary) << "someone else's file\n";
        fs::create_directories(nativePath(way.outsideLogs));
        if (!c.plant(way)) {
            ASSERT_FALSE(testsupport::whyNoLinks().empty()) << "could not plant the link";
            leftOut.add(c.what, testsupport::whyNoLinks());
            continue;
        }
        logtest::ConsoleCapture console;
        LogFile channel(L"debug", true, fixedClock);
        EXPECT_FALSE(channel.append(L"one"));
        channel.write(L"two");
        const std::wstring warning =
            c.secondName
                ? formatString(L"'%s' has another name (a hard link); log lines are not written into it", way.file)
                : formatString(L"'%s' is a link or junction; '%s' is not written through it", way.*c.named, way.file);
        // Messages are separated by line feeds: one may come before, if anything wrote to the console.
        const std::string text = console.text();
        EXPECT_EQ(text.substr(text.find_first_not_of('\n')), logtest::narrow(warning) + "\ntwo");
        EXPECT_EQ(logtest::readBytes(nativePath(way.kept)), "someone else's file\n");
        EXPECT_TRUE(fs::is_empty(nativePath(way.outsideLogs)));
    }
    SKIP_LEFT_OUT(leftOut);
}

TEST_F(LogFileTest, DayIsTakenBeforeTheOpenAndTheStampAfterIt)
{
    LogFile(L"midnight", true, aroundMidnight).write(L"late");
    const auto lines = root.logLines(L"midnight", L"20240131");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 23), L"2024/02/01 00:00:00.000");
}

uint64_t ticks(const FILETIME& time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// Returns once the Config key's last write lies a second in the past, the age at which a kept
// channel trusts it. The write time cannot be dated back instead: Wine's NtSetInformationKey
// answers success and changes nothing, and the substitute's follows the writes it sees.
void waitUntilConfigSettled()
{
    UniqueKey config;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, registry::configKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, config.put()),
        ERROR_SUCCESS);
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(config.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &written),
              ERROR_SUCCESS);
    constexpr uint64_t kSecond = 10000000;
    for (;;) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        if (ticks(now) >= ticks(written) + kSecond)
            return;
        Sleep(static_cast<DWORD>((ticks(written) + kSecond - ticks(now)) / 10000 + 1));
    }
}

// A channel kept between lines trusts a Config key that has not been written for a second without
// reading its values again: a write since, by this process (a new panel root) or by another (the switch
// turned off), still reaches the next line.
TEST(LogFileSettings, KeptChannelFollowsTheKeyWrittenSince)
{
    const std::string name = logtest::currentTestName();
    if (testsupport::isChildTest(name)) {
        DWORD off = 0;
        registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
            .set(L"log_kept_enabled", off);
        return;
    }
    logtest::PanelRoot first;
    logtest::PanelRoot second;
    first.config.setString(L"PRODUCT_ROOT_D", first.winPath());
    first.config.setDword(L"log_kept_enabled", 1);
    LogFile file(L"kept", true, fixedClock);
    // As the log manager writes: the settings again, then the line.
    const auto writeWhenOld = [&](const wchar_t* text) {
        waitUntilConfigSettled();
        file.reload();
        file.write(text);
    };
    writeWhenOld(L"one");
    file.reload();
    file.write(L"two");
    second.config.setString(L"PRODUCT_ROOT_D", second.winPath());
    writeWhenOld(L"three");
    first.config.setString(L"PRODUCT_ROOT_D", first.winPath());
    writeWhenOld(L"four");
    EXPECT_EQ(testsupport::runChildTest(name), 0);
    writeWhenOld(L"five");
    EXPECT_FALSE(file.enabled());

    const auto texts = [](const std::vector<std::wstring>& lines) {
        std::vector<std::wstring> result;
        for (const auto& line : lines)
            result.push_back(line.substr(line.rfind(L' ') + 1));
        return result;
    };
    EXPECT_EQ(texts(first.logLines(L"kept", L"20240131")), (std::vector<std::wstring>{L"one", L"two", L"four"}));
    EXPECT_EQ(texts(second.logLines(L"kept", L"20240131")), std::vector<std::wstring>{L"three"});
}

void writeLines(int count, const std::wstring& text)
{
    LogFile file(L"shared", true, fixedClock);
    for (int i = 0; i < count; ++i)
        file.write(text);
}

void setChildVariable(const char* value)
{
#ifdef _WIN32
    SetEnvironmentVariableA("TORVEL_TEST_CHILD", value);
#else
    value ? setenv("TORVEL_TEST_CHILD", value, 1) : unsetenv("TORVEL_TEST_CHILD");
#endif
}

// No fixture: the child processes write into the parent's panel root.
TEST(LogFileSharing, ConcurrentWritersKeepLinesWhole)
{
    constexpr int kLines = 200;
    const std::wstring text(300, L'x');
    const std::string name = logtest::currentTestName();
    if (testsupport::isChildTest(name)) {
        writeLines(kLines, text);
        return;
    }
    logtest::PanelRoot root;
    setChildVariable(name.c_str());
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&] { EXPECT_EQ(testsupport::runSelf({"--gtest_filter=" + name}), 0); });
    writers.emplace_back([&] { writeLines(kLines, text); });
    for (auto& writer : writers)
        writer.join();
    setChildVariable(nullptr);
    const auto lines = root.logLines(L"shared", L"20240131");
    EXPECT_EQ(lines.size(), 3u * kLines);
    for (const auto& line : lines)
        ASSERT_TRUE(line.size() > text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0 &&
                    line.compare(0, 24, L"2024/01/31 09:05:07.042 ") == 0)
            << logtest::narrow(line);
}

// The file a channel keeps open between lines is changed under it, by a second process that then
// writes its own line (rotation by another program) or by this one through the C++ library (a
// person): the next line goes to the file the path names now, and a file moved away gets nothing.
enum class Change { remove, moveAway, replace };

const wchar_t* const kChangeNames[] = {L"remove", L"moveAway", L"replace"};

std::wstring turnPath()
{
    return VFileName::combine(registry::getConfigString(L"PRODUCT_ROOT_D"), L"admin\\logs\\torvellog_turn20240131.log");
}

// Where a rotation moves the day's file: "torvellog_turn20240131-old.log".
std::wstring movedPath(const std::wstring& path) { return path.substr(0, path.size() - 4) + L"-old.log"; }

// A UTF-16LE file with one line, ready to be moved over the log.
const std::string kReplacement = "\xFF\xFE" + ascii16("replacement\r\n");

void writeReplacement(const std::wstring& path) { ASSERT_TRUE(VFile::writeAll(path, kReplacement, true)); }

// Through the Win32 calls, as another program rotating the log would.
void changeThroughWin32(Change change)
{
    const std::wstring path = turnPath();
    if (change == Change::remove) {
        ASSERT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
    } else if (change == Change::moveAway) {
        ASSERT_TRUE(MoveFileExW(path.c_str(), movedPath(path).c_str(), 0)) << GetLastError();
    } else {
        writeReplacement(path + L".new");
        ASSERT_TRUE(MoveFileExW((path + L".new").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
    }
}

void changeThroughLibrary(Change change, const std::filesystem::path& path)
{
    auto replacement = path;
    if (change == Change::remove) {
        std::filesystem::remove(path);
    } else if (change == Change::moveAway) {
        std::filesystem::rename(path, movedPath(path.wstring()));
    } else {
        std::ofstream(replacement += ".new", std::ios::binary) << kReplacement;
        std::filesystem::rename(replacement, path);
    }
}

TEST(LogFileRotation, NextLineGoesToTheFileThePathNamesNow)
{
    const std::string name = logtest::currentTestName();
    if (testsupport::isChildTest(name)) {
        const int change = std::atoi(std::getenv("TORVEL_LOG_CHANGE"));
        changeThroughWin32(static_cast<Change>(change));
        // A file deleted while another process holds it open may keep its name until that
        // handle goes: only the holder can write the next line then.
        if (static_cast<Change>(change) != Change::remove)
            LogFile(L"turn", true, fixedClock).write(L"child");
        return;
    }
    testsupport::LeftOut leftOut;
    for (bool byChild : {true, false}) {
        for (Change change : {Change::remove, Change::moveAway, Change::replace}) {
            const std::string what = logtest::narrow(kChangeNames[static_cast<int>(change)]) +
                                     (byChild ? " by another process" : " by this process");
            SCOPED_TRACE(what);
            // Wine refuses to rename over a file another handle holds open, even with deletion
            // shared, and keeps a deleted file's name until its last handle goes without telling
            // the other handles the deletion is pending: only the move away is seen there.
            if (change != Change::moveAway && logtest::underWine()) {
                leftOut.add(what, change == Change::remove
                                      ? "Wine keeps a deleted file's name while a handle holds it"
                                      : "Wine refuses to rename over a file that a handle holds open");
                continue;
            }
            logtest::PanelRoot root;
            const auto path = root.logFile(L"turn", L"20240131");
            LogFile file(L"turn", true, fixedClock);
            file.write(L"before");
            if (byChild)
                EXPECT_EQ(
                    testsupport::runChildTest(name, {{"TORVEL_LOG_CHANGE", std::to_string(static_cast<int>(change))}}),
                    0);
            else
                changeThroughLibrary(change, path);
            file.write(L"after");

            std::vector<std::wstring> expected;
            if (change == Change::replace)
                expected.push_back(L"replacement");
            if (byChild && change != Change::remove)
                expected.push_back(L"child");
            expected.push_back(L"after");
            std::vector<std::wstring> texts;
            for (const auto& line : root.logLines(L"turn", L"20240131"))
                texts.push_back(line.size() > 24 && line.compare(0, 24, L"2024/01/31 09:05:07.042 ") == 0
                                    ? line.substr(line.rfind(L' ') + 1)
                                    : line);
            EXPECT_EQ(texts, expected);
            if (change == Change::moveAway) {
                const auto moved = root.logLines(L"turn", L"20240131-old");
                ASSERT_EQ(moved.size(), 1u);
                EXPECT_TRUE(testsupport::endsWith(moved[0], L" before"));
            }
        }
    }
    SKIP_LEFT_OUT(leftOut);
}

}  // namespace
