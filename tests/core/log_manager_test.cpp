/*
 * Checks where log messages end up by sending them through the process-wide manager and reading
 * the results back from the log files, the console capture, the event records and the registered
 * listeners. A panel root supplies the registry switches and log folder for each test, and the
 * helpers at the top turn files and console text into lists that can be compared. The switches and
 * listeners live in settings shared by the whole process, and the Debug switch is held between
 * calls, so most tests start with RUN_IN_FRESH_PROCESS. Order matters in several tests: whether
 * the settings exist before the manager's first instance, and what is destroyed after it, decides
 * the outcome.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/execute_context.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "support/checks.h"
#include "support/log_fixture.h"

namespace {

// Every line of the "debug" channel, whatever day's file it went to.
std::vector<std::wstring> debugLines(const logtest::PanelRoot& root)
{
    std::vector<std::wstring> lines;
    // A panel root made without its log folder counts as having no lines; directory_iterator would
    // throw on the missing path.
    if (!std::filesystem::exists(root.logFolder()))
        return lines;
    for (const auto& entry : std::filesystem::directory_iterator(root.logFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("torvellog_debug", 0) != 0)
            continue;
        // The prefix "torvellog_debug" is 15 characters and ".log" is 4, so
        // "torvellog_debug20240131.log" leaves the day "20240131".
        auto day = root.logLines(L"debug", std::wstring(name.begin() + 15, name.end() - 4));
        lines.insert(lines.end(), day.begin(), day.end());
    }
    return lines;
}

using testsupport::endsWith;

bool anyLineEndsWith(const std::vector<std::wstring>& lines, const std::wstring& end)
{
    for (const auto& line : lines) {
        if (endsWith(line, end))
            return true;
    }
    return false;
}

// Splits at each line feed, so "a\nb" gives two entries and empty text gives none. A message that
// itself holds line breaks comes back as several entries.
std::vector<std::string> consoleMessages(const std::string& text)
{
    std::vector<std::string> messages;
    std::stringstream split(text);
    for (std::string message; std::getline(split, message, '\n');)
        messages.push_back(message);
    return messages;
}

// Matches a whole entry, not a part of one: text glued to a neighbouring message without a line
// feed is not found.
bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Returns a reference into the context's shared settings, so a flag or listener changed through it
// affects the manager itself and not a copy.
LogSettings& switches() { return *ExecuteContext::logSettings(ExecuteContext::instance()); }

// Keeps the two callbacks in separate lists, so a test can tell whether an error arrived as an
// exception or merely as text.
class RecordingListener : public ILogListener {
public:
    void onException(int level, const vexception& error) override { exceptions.push_back({level, error.toString()}); }
    void onMessage(int level, const std::wstring& text) override { messages.push_back({level, text}); }

    std::vector<std::pair<int, std::wstring>> messages;
    std::vector<std::pair<int, std::wstring>> exceptions;
};

// The callbacks throw different types, one a standard exception and one a vexception, so the
// manager has to contain both.
class ThrowingListener : public ILogListener {
public:
    void onException(int, const vexception&) override { throw std::runtime_error("listener failed"); }
    void onMessage(int, const std::wstring&) override { throw vexception(L"listener failed"); }
};

// Registers listeners for a scope; the list belongs to the whole process.
class Listening {
public:
    explicit Listening(std::initializer_list<ILogListener*> listeners) : count_(listeners.size())
    {
        for (ILogListener* listener : listeners)
            switches().listeners.push_back(listener);
    }
    // Removes as many entries from the end as the constructor added. This is right only if scopes
    // nest and nothing else is left on the list meanwhile. Tests declare the listeners before this
    // object, so the pointers leave the list before the listeners are destroyed.
    ~Listening()
    {
        for (size_t i = 0; i < count_; ++i)
            switches().listeners.pop_back();
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

private:
    size_t count_;
};

class LogManagerTest : public testing::Test {
protected:
    logtest::PanelRoot root;
};

// Where each level goes: file, event log, console.
struct Route {
    bool file;
    bool eventLog;
    bool console;
};
struct Routing {
    DWORD debug;
    Route routes[6];
};

// Rows are indexed by level, 0 to 5. With Debug 0, levels 0 and 1 go nowhere and level 2 reaches
// the console alone; with Debug 1 every level reaches the file and event log, while the console
// still starts at level 2.
const Routing kRoutings[] = {
    {0,
     {{false, false, false},
      {false, false, false},
      {false, false, true},
      {true, true, true},
      {true, true, true},
      {true, true, true}}},
    {1,
     {{true, true, false},
      {true, true, false},
      {true, true, true},
      {true, true, true},
      {true, true, true},
      {true, true, true}}},
};

// GoogleTest finds this overload by argument type and uses it to print the parameter in failure
// messages.
void PrintTo(const Routing& routing, std::ostream* out) { *out << "Debug " << routing.debug; }

class LogRoutingTest : public LogManagerTest, public testing::WithParamInterface<Routing> {};

TEST_P(LogRoutingTest, LevelAndDebugSwitchChooseTheSinks)
{
    RUN_IN_FRESH_PROCESS();
    const Routing& routing = GetParam();
    root.config.setDword(L"Debug", routing.debug);
    logtest::ConsoleCapture console;
    LogManager::instance();
    LogManager::setDefaultOutputs();
    for (LogLevel level = 0; level < 6; ++level)
        log(level, L"message %d", level);

    const auto lines = debugLines(root);
    const auto shown = consoleMessages(console.text());
    for (LogLevel level = 0; level < 6; ++level) {
        SCOPED_TRACE(logLevelName(level));
        const std::wstring text = L"message " + std::to_wstring(level);
        // Only the end of the line is compared, because the time stamp and the process and thread
        // ids come before the level name.
        EXPECT_EQ(anyLineEndsWith(lines, wstr(logLevelName(level), CP_ACP) + L": " + text), routing.routes[level].file);
        EXPECT_EQ(contains(shown, logtest::narrow(text)), routing.routes[level].console);
    }
    // The total catches duplicates and stray lines that the searches above would miss: three lines
    // are expected with Debug 0 and six with Debug 1.
    EXPECT_EQ(lines.size(), static_cast<size_t>(std::count_if(std::begin(routing.routes), std::end(routing.routes),
                                                              [](const Route& r) { return r.file; })));

    std::vector<std::string> reported;
    for (const auto& record : logtest::eventRecords())
        reported.push_back(logtest::narrow(record.strings.at(0)));
    for (LogLevel level = 0; level < 6; ++level)
        EXPECT_EQ(contains(reported, "message " + std::to_string(level)), routing.routes[level].eventLog)
            << logLevelName(level);
}

INSTANTIATE_TEST_SUITE_P(DebugSwitch, LogRoutingTest, testing::ValuesIn(kRoutings),
                         [](const testing::TestParamInfo<Routing>& info) {
                             return info.param.debug ? std::string("On") : std::string("Off");
                         });

// Readings fall on calls 1, 17 and 33, so the test depends on no earlier call having been counted
// in this process.
TEST_F(LogManagerTest, DebugSwitchIsReadEverySixteenCallsAndHeldBetween)
{
    RUN_IN_FRESH_PROCESS();
    root.config.setDword(L"Debug", 0);
    EXPECT_FALSE(isDebugLogging());  // call 1 reads
    root.config.setDword(L"Debug", 1);
    for (int call = 2; call <= 16; ++call)
        EXPECT_FALSE(isDebugLogging()) << "call " << call;
    EXPECT_TRUE(isDebugLogging());  // call 17 reads
    // A value of another type fails the reading call only; the last value read is kept.
    root.config.setWrongType(L"Debug");
    for (int call = 18; call <= 32; ++call)
        EXPECT_TRUE(isDebugLogging()) << "call " << call;
    EXPECT_FALSE(isDebugLogging());  // call 33 reads and fails
    // Call 34 does not read the registry. It answers with the value kept from call 17, which shows
    // that the failed reading did not overwrite it.
    EXPECT_TRUE(isDebugLogging());
}

TEST_F(LogManagerTest, ConsoleMessagesAreSeparatedByLineFeedsInUtf8)
{
    RUN_IN_FRESH_PROCESS();
    logtest::ConsoleCapture console;
    LogManager::setDefaultOutputs();
    log(LogManager::Result, L"first \u00e9");
    log(LogManager::Error, L"second");
    // The separator stands between messages, with none after the last, and U+00E9 becomes the two
    // bytes C3 A9.
    EXPECT_EQ(console.text(), "first \xC3\xA9\nsecond");
}

TEST_F(LogManagerTest, ExceptionReachesTheSinksWholeAndTheListenersAsItself)
{
    RUN_IN_FRESH_PROCESS();
    vexception error(L"failed", THROW_SITE("LogTest::inner", 7));
    error.addTracePoint(TracePoint(L"Unable to call outer()", "LogTest::outer", 12));
    // Makes sure the text really spans several lines; otherwise the checks below would not show
    // that sinks keep a multi-line error whole.
    ASSERT_NE(error.toString().find(L"\n   at "), std::wstring::npos);
    RecordingListener listener;
    Listening listening{&listener};
    logtest::ConsoleCapture console;
    LogManager::setDefaultOutputs();

    LogManager::instance().write(LogManager::Error, error);
    // The console text expected below holds just the error, yet the listener receives this
    // warning: listeners are not bound by the console switches.
    log(LogManager::Warning, L"%s and %d", L"text", 2);

    EXPECT_TRUE(anyLineEndsWith(debugLines(root), L"Error: " + error.toString()));
    EXPECT_EQ(console.text(), cstr(error.toString(), CP_UTF8));
    EXPECT_EQ(listener.exceptions, (std::vector<std::pair<int, std::wstring>>{{LogManager::Error, error.toString()}}));
    // Listeners get the formatted text without the level name that the file line carries.
    EXPECT_EQ(listener.messages, (std::vector<std::pair<int, std::wstring>>{{LogManager::Warning, L"text and 2"}}));
}

TEST_F(LogManagerTest, ThrowingListenerNeverFailsTheCall)
{
    RUN_IN_FRESH_PROCESS();
    ThrowingListener thrower;
    RecordingListener later;
    // The throwing listener is registered first, so the empty lists at the end show that
    // notification stops at the failure.
    Listening listening{&thrower, &later};
    logtest::ConsoleCapture console;
    LogManager::setDefaultOutputs();

    EXPECT_NO_THROW(log(LogManager::Error, L"formatted"));
    EXPECT_NO_THROW(LogManager::instance().write(LogManager::Error, vexception(L"exception")));
    // The sinks came first; the listeners after the failing one miss the message.
    EXPECT_EQ(console.text(), "formatted\nexception");
    EXPECT_EQ(debugLines(root).size(), 2u);
    EXPECT_TRUE(later.messages.empty());
    EXPECT_TRUE(later.exceptions.empty());
}

TEST_F(LogManagerTest, LevelOutsideTheTableAndBadFormatsWriteNothing)
{
    RUN_IN_FRESH_PROCESS();
    // With Debug on, every valid level would reach the file, so the empty results below come from
    // the rejected level or format and not from a switch.
    root.config.setDword(L"Debug", 1);
    RecordingListener listener;
    Listening listening{&listener};
    logtest::ConsoleCapture console;
    LogManager::setDefaultOutputs();

    // Valid levels run from 0 to 5; -1 and 6 are the nearest values outside, and 1000 lies far
    // beyond the table.
    for (LogLevel level : {-1, 6, 1000})
        EXPECT_NO_THROW(log(level, L"level %d", level));
    EXPECT_NO_THROW(LogManager::instance().write(6, vexception(L"level 6")));
    // A wide string is passed where %d needs an integer, and the next call gives %s no argument at
    // all. Both messages are dropped without an exception.
    EXPECT_NO_THROW(log(LogManager::Error, L"%d", L"not a number"));
    EXPECT_NO_THROW(LogManager::instance().write(LogManager::Error, L"%s"));

    EXPECT_TRUE(debugLines(root).empty());
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(listener.messages.empty());
    EXPECT_TRUE(listener.exceptions.empty());
    EXPECT_STREQ(logLevelName(6), "Unknown level");
    EXPECT_STREQ(logLevelName(-1), "Unknown level");
    EXPECT_TRUE(logtest::eventRecords().empty());
}

// Calling log() with a text and no arguments takes the text literally, unlike write() with a wide
// string, which treats a lone "%s" as a format lacking its argument.
TEST_F(LogManagerTest, TextFormIsNotReadAsAFormat)
{
    RUN_IN_FRESH_PROCESS();
    logtest::ConsoleCapture console;
    LogManager::setDefaultOutputs();
    log(LogManager::Error, L"100% %s %d");
    EXPECT_EQ(console.text(), "100% %s %d");
}

TEST(LogManagerFolder, MissingLogFolderLosesOnlyTheFileLine)
{
    RUN_IN_FRESH_PROCESS();
    logtest::PanelRoot root(false);
    logtest::ConsoleCapture console;
    LogManager::setDefaultOutputs();
    log(LogManager::Error, L"still reported");
    EXPECT_EQ(console.text(), "still reported");
    EXPECT_FALSE(std::filesystem::exists(root.logFolder()));
    // Exactly one record: the failed opening of the file adds no event of its own beside the
    // message.
    ASSERT_EQ(logtest::eventRecords().size(), 1u);
    EXPECT_EQ(logtest::eventRecords()[0].strings.at(0), L"still reported");
}

// Made before any manager in the process, so destroyed after the manager ends: a message from its
// destructor, as the crash-dump pruning at exit may write one, comes after the end.
struct LogsAtExit {
    // The object exists in every process running these tests, so it stays silent unless the child
    // below arms it.
    bool armed = false;
    ~LogsAtExit()
    {
        if (armed)
            log(LogManager::Error, L"after the end");
    }
} g_logsAtExit;

TEST(LogManagerEnd, AMessageFromAStaticsDestructorAfterTheEndWritesNothing)
{
    if (testsupport::isChildTest(logtest::currentTestName())) {
        g_logsAtExit.armed = true;
        log(LogManager::Error, L"before the end");
        return;
    }
    logtest::PanelRoot root;
    // The line from the destructor could appear only while the child is exiting, so the parent
    // owns the panel root and reads the files once the child has ended. Exit code 0 also shows
    // that the late call did not bring the process down.
    const auto child = testsupport::runChildTestOutcome(logtest::currentTestName());
    EXPECT_EQ(child.exitCode, 0);
    std::vector<std::wstring> texts;
    for (const auto& line : debugLines(root))
        texts.push_back(line.substr(line.find(L"Error: ")));
    EXPECT_EQ(texts, std::vector<std::wstring>{L"Error: before the end"});
}

TEST(LogManagerContext, FirstInstanceKeepsSwitchesAlreadyInTheContext)
{
    RUN_IN_FRESH_PROCESS();
    // Another module created the settings first: every switch off.
    LogSettings& shared = switches();
    LogManager::instance();
    for (int level = 0; level < 6; ++level)
        EXPECT_FALSE(shared.console[level] || shared.eventLog[level]) << level;
}

TEST(LogManagerContext, FirstInstanceInAProcessSetsTheDefaults)
{
    RUN_IN_FRESH_PROCESS();
    LogManager::instance();
    // The console starts at level 2 and the event log at level 3, matching the Debug 0 rows of the
    // routing table.
    const bool console[] = {false, false, true, true, true, true};
    const bool eventLog[] = {false, false, false, true, true, true};
    for (int level = 0; level < 6; ++level) {
        EXPECT_EQ(switches().console[level], console[level]) << level;
        EXPECT_EQ(switches().eventLog[level], eventLog[level]) << level;
    }
}

// The "debug" channel outlives a message, yet every message reads its switch and folder again,
// and the Config key is found again after it was deleted and created anew.
TEST(LogManagerChannel, EachMessageReadsTheSwitchAndFolderAgain)
{
    RUN_IN_FRESH_PROCESS();
    LogManager::instance();
    switches().console[LogManager::Error] = false;
    switches().eventLog[LogManager::Error] = false;
    // Created after the manager, so the folder cannot have been fixed when the instance was made.
    logtest::PanelRoot first;
    log(LogManager::Error, L"one");
    first.config.setDword(L"log_debug_enabled", 0);
    log(LogManager::Error, L"off");
    first.config.setDword(L"log_debug_enabled", 1);
#ifndef _WIN32
    // The whole registry goes, as when a machine root is restored: the key is deleted under the
    // handle the channel holds, and the next line finds no panel root.
    const std::string registryFile = std::string(std::getenv("WINAPI_ROOT")) + "/registry.reg";
    ASSERT_EQ(unlink(registryFile.c_str()), 0);
    ASSERT_EQ(unlink((registryFile + ".lock").c_str()), 0);
    log(LogManager::Error, L"no key");
#endif
    logtest::PanelRoot second;
    log(LogManager::Error, L"two");
    auto texts = [](const logtest::PanelRoot& root) {
        std::vector<std::wstring> lines;
        // Keeps the last word of each line. Had the refused messages been written, they would show
        // up here as "off" and "key".
        for (const auto& line : debugLines(root))
            lines.push_back(line.substr(line.rfind(L' ') + 1));
        return lines;
    };
    EXPECT_EQ(texts(first), std::vector<std::wstring>{L"one"});
    EXPECT_EQ(texts(second), std::vector<std::wstring>{L"two"});
}

}  // namespace
