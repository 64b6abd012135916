#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/strings.h"
#include "platform/util_runner.h"
#include "process_fixture.h"
#include "support/log_fixture.h"
#include "support/machine_root.h"
#include "svcclient/panel_config.h"
#include "svcclient/panel_stub.h"

namespace {

using proctest::narrow;

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A panel root whose admin\bin64 and admin\bin hold copies of the stand-in, each doing what its
// configuration file says; the root is the one the panel service names (asked once per process).
class Utilities : public ::testing::Test {
protected:
    Utilities() : stub_("getString PRODUCT_ROOT_D * text:" + narrow(logRoot_.winPath()) + "\n")
    {
        root_ = getProductRootDir();
        logRoot_.config.setDword(L"log_util_exec_enabled", 1);
    }
    ~Utilities() override
    {
        std::error_code ec;
        for (const auto& placed : placed_)
            std::filesystem::remove(placed, ec), std::filesystem::remove(placed.string() + ".cfg", ec);
    }

    // Places the stand-in as admin\<bin>\<name> with the configuration lines.
    std::wstring place(const std::wstring& bin, const std::wstring& name, const std::string& config)
    {
        const std::wstring path = root_ + L"\\admin\\" + bin + L"\\" + name;
        const std::filesystem::path target = proctest::nativePath(path);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(proctest::nativePath(proctest::hostPath(TORVELSTARTUP_PATH)), target,
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(target.string() + ".cfg", std::ios::binary) << config;
        placed_.push_back(target);
        return path;
    }
    std::string recordFile() const { return records_.path() + "/record.txt"; }
    std::vector<std::wstring> utilExecRecords() const
    {
        std::vector<std::wstring> records;
        for (const auto& line : logRoot_.logLines(L"util_exec", VDateTime::now().formatDate()))
            if (line.find(L"execUtil(") != std::wstring::npos)
                records.push_back(line.substr(line.find(L"execUtil(")));
        return records;
    }

    logtest::PanelRoot logRoot_;
    svctest::PanelStub stub_;
    testsupport::TempDir records_;
    std::wstring root_;
    std::vector<std::filesystem::path> placed_;
};

std::wstring errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const vexception& e) {
        return e.message;
    }
    return L"(no error)";
}

TEST_F(Utilities, UtilitiesAreFoundInBin64OrBin)
{
    const std::wstring inBin64 = place(L"bin64", L"hovrek.exe", "");
    const std::wstring inBin = place(L"bin", L"hovrek.exe", "");
    const std::wstring capital = place(L"bin64", L"tool.EXE", "");
    EXPECT_EQ(findUtilPath(L"hovrek", true), inBin64);
    EXPECT_EQ(findUtilPath(L"hovrek", false), inBin);
    EXPECT_EQ(findUtilPath(L"tool.EXE", true), capital);

    EXPECT_EQ(errorOf([] { execTorvelUtilBin64(L"nothere", L"", nullptr, true, nullptr, INFINITE); }),
              L"Unable to find path of 'nothere'");
    // Nothing was started, so nothing was recorded.
    EXPECT_TRUE(utilExecRecords().empty());
}

TEST_F(Utilities, ARunIsRecordedAndItsArgumentsReachTheUtility)
{
    place(L"bin64", L"quillmar_adm.exe", "record " + recordFile() + "\nstdout done\n");
    std::wstring output;
    EXPECT_EQ(
        execTorvelUtilBin64(L"quillmar_adm.exe", L"--inject-root --password=hunter2", &output, true, nullptr, INFINITE),
        0);
    EXPECT_EQ(readAll(recordFile()), "--inject-root\t--password=hunter2\n");
    EXPECT_NE(output.find(L"done"), std::wstring::npos);
    const auto records = utilExecRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].rfind(L"execUtil(Start)", 0), 0u);
    EXPECT_EQ(records[1].rfind(L"execUtil(End)", 0), 0u);
    for (const auto& record : records) {
        EXPECT_NE(record.find(L"\"--password=*\""), std::wstring::npos);
        EXPECT_EQ(record.find(L"hunter2"), std::wstring::npos);
    }
}

TEST_F(Utilities, FailuresNameTheProgramCodeAndOutputButNoPassword)
{
    place(L"bin64", L"fails.exe", "stdout echo of --password=hunter2\nexit 3\n");
    const std::wstring unlimited =
        errorOf([] { execTorvelUtilBin64(L"fails", L"--password=hunter2 -x", nullptr, true, nullptr, INFINITE); });
    EXPECT_NE(unlimited.find(L"Execute fails \"--password=*\" -x failed with error code 3: echo of --password=*"),
              std::wstring::npos)
        << narrow(unlimited);
    EXPECT_EQ(unlimited.find(L"hunter2"), std::wstring::npos);
    // With a limit nothing is captured: the text ends after the colon.
    place(L"bin64", L"quiet.exe", "exit 3\n");
    const std::wstring limited = errorOf([] { execTorvelUtilBin64(L"quiet", L"-x", nullptr, true, nullptr, 60000); });
    EXPECT_EQ(limited, L"Execute quiet -x failed with error code 3: ");
    // Quietly: the exit code comes back.
    EXPECT_EQ(execTorvelUtilBin64(L"fails", L"-x", nullptr, false, nullptr, INFINITE), 3);

    const std::wstring program = place(L"bin", L"wrapper.exe", "stdout wrapped\nexit 5\n");
    const std::wstring checked = errorOf([&] { execExtUtilChecked(program, L"install --password=hunter2", false); });
    EXPECT_NE(checked.find(L"Execute " + program + L" install \"--password=*\" failed[5]: wrapped"), std::wstring::npos)
        << narrow(checked);
    EXPECT_EQ(checked.find(L"hunter2"), std::wstring::npos);
}

// Every form in which a text can show a value: itself, its UTF-8, ANSI, OEM and UTF-16LE bytes
// read in the ANSI code page, and its UTF-16LE bytes read as code units one byte off.
std::vector<std::wstring> formsOf(const std::wstring& value)
{
    const std::string utf16 = toUtf16le(value);
    std::wstring offByOne;
    for (size_t i = 1; i + 1 < utf16.size(); i += 2)
        offByOne += static_cast<wchar_t>(static_cast<unsigned char>(utf16[i]) |
                                         (static_cast<unsigned char>(utf16[i + 1]) << 8));
    return {value,
            wstr(cstr(value, CP_UTF8), CP_ACP),
            wstr(cstr(value, CP_ACP), CP_ACP),
            wstr(cstr(value, CP_OEMCP), CP_ACP),
            wstr(utf16, CP_ACP),
            offByOne};
}

std::string utf8(const std::wstring& text) { return cstr(text, CP_UTF8); }

// Where the texts hold a form of the value, each with some text around it.
std::vector<std::string> leaks(const std::vector<std::wstring>& texts, const std::wstring& value)
{
    std::vector<std::string> found;
    for (const std::wstring& text : texts)
        for (const std::wstring& form : formsOf(value))
            if (const size_t at = text.find(form); at != std::wstring::npos)
                found.push_back(utf8(text.substr(at < 80 ? 0 : at - 80, 160)));
    return found;
}

// Debug on for a scope, so that Info lines reach the log file and the event log; off again after,
// as the Linux machine root outlives the child test that sets it.
class DebugLogging {
public:
    explicit DebugLogging(logtest::ConfigValues& config) : config_(config) { config_.setDword(L"Debug", 1); }
    ~DebugLogging() { config_.setDword(L"Debug", 0); }
    DebugLogging(const DebugLogging&) = delete;
    DebugLogging& operator=(const DebugLogging&) = delete;

private:
    logtest::ConfigValues& config_;
};

// A utility that prints its arguments and fails: whatever the encoding it prints them in and
// however the runner reads its output, no password value reaches a log line, a util_exec record,
// the event log, the console or an error text. The caller still gets the output as printed.
TEST_F(Utilities, EchoedPasswordsAreHiddenInEveryEncoding)
{
    RUN_IN_FRESH_PROCESS();
    const DebugLogging debug(logRoot_.config);
    LogManager::setDefaultOutputs();
    logtest::ConsoleCapture console;

    const struct {
        const wchar_t* argument;
        const wchar_t* value;
    } values[] = {
        {L"--password=hunter2", L"hunter2"},
        {L"--password=Xc15\u00e9", L"Xc15\u00e9"},
        {L"/pwd:X\u20ac", L"X\u20ac"},
        {L"--password X\u00fc\u00e9\u20ac", L"X\u00fc\u00e9\u20ac"},
        {L"--password\tY\u00e9\u20ac\u00fc", L"Y\u00e9\u20ac\u00fc"},
        {L"\"--pwd=T\tb\u00e9\u20ac\"", L"T\tb\u00e9\u20ac"},
    };
    // One command line with them all, as a utility takes several.
    std::wstring arguments;
    for (const auto& item : values)
        arguments += item.argument + std::wstring(L" ");
    arguments += L"-x";
    const struct {
        const wchar_t* name;
        const char* config;
    } echoes[] = {
        {L"utf8", "arguments utf8\n"},
        {L"ansi", "arguments ansi\n"},
        // What console programs write into a pipe; the same as ANSI on Linux.
        {L"oem", "arguments oem\n"},
        {L"utf16", "arguments utf16\n"},
        // After one byte, a reader of UTF-16 code units meets it one byte off.
        {L"utf16odd", "raw :\narguments utf16\n"},
    };
    using Runner =
        std::function<void(const std::wstring& name, const std::wstring& path, const std::wstring& arguments)>;
    const std::pair<const char*, Runner> runners[] = {
        {"execTorvelUtil",
         [](const std::wstring& name, const std::wstring&, const std::wstring& arguments) {
             execTorvelUtilBin64(name, arguments, nullptr, true, nullptr, INFINITE);
         }},
        {"execExtUtilChecked ANSI", [](const std::wstring&, const std::wstring& path,
                                       const std::wstring& arguments) { execExtUtilChecked(path, arguments, false); }},
        {"execExtUtilChecked UTF-16", [](const std::wstring&, const std::wstring& path,
                                         const std::wstring& arguments) { execExtUtilChecked(path, arguments, true); }},
    };

    for (const auto& echo : echoes) {
        const std::wstring path =
            place(L"bin64", echo.name + std::wstring(L".exe"), echo.config + std::string("exit 3\n"));
        for (const auto& [runnerName, run] : runners) {
            SCOPED_TRACE(utf8(echo.name) + " " + runnerName);
            std::wstring error = L"(no error)";
            try {
                run(echo.name, path, arguments);
            } catch (const vexception& e) {
                // What a failing step does with it: the log file, the event log and the console.
                LogManager::instance().write(LogManager::Error, e);
                error = e.toString();
            }
            EXPECT_NE(error.find(L"failed"), std::wstring::npos) << utf8(error);
            for (const auto& item : values)
                EXPECT_EQ(leaks({error}, item.value), std::vector<std::string>()) << utf8(item.argument);
        }
    }

    const std::wstring today = VDateTime::now().formatDate();
    const std::vector<std::wstring> logLines = logRoot_.logLines(L"debug", today);
    const std::vector<std::wstring> records = logRoot_.logLines(L"util_exec", today);
    std::vector<std::wstring> reported;
    for (const auto& record : logtest::eventRecords())
        reported.insert(reported.end(), record.strings.begin(), record.strings.end());
    const std::wstring shown = wstr(console.text(), CP_UTF8);
    // Each sink got the runs: the Info lines with the output, and the failures.
    const auto holds = [](const std::vector<std::wstring>& texts, const std::wstring& part) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::wstring& text) { return text.find(part) != std::wstring::npos; });
    };
    EXPECT_TRUE(holds(logLines, L" result: "));
    EXPECT_TRUE(holds(logLines, L"failed with error code 3: "));
    EXPECT_TRUE(holds(reported, L" result: "));
    EXPECT_TRUE(holds(reported, L"failed[3]: "));
    EXPECT_TRUE(holds(records, L"execUtil(Start)"));
    EXPECT_NE(shown.find(L"failed[3]: "), std::wstring::npos);
    for (const auto& item : values) {
        SCOPED_TRACE(utf8(item.argument));
        EXPECT_EQ(leaks(logLines, item.value), std::vector<std::string>()) << "log file";
        EXPECT_EQ(leaks(records, item.value), std::vector<std::string>()) << "util_exec";
        EXPECT_EQ(leaks(reported, item.value), std::vector<std::string>()) << "event log";
        EXPECT_EQ(leaks({shown}, item.value), std::vector<std::string>()) << "console";
    }

    // Only what is shown is masked: the caller gets the output as the utility printed it.
    place(L"bin64", L"ansiok.exe", "arguments ansi\n");
    const std::wstring utf16 = place(L"bin64", L"utf16ok.exe", "arguments utf16\n");
    std::wstring output;
    EXPECT_EQ(execTorvelUtilBin64(L"ansiok", L"--password=Xc15\u00e9 -x", &output, true, nullptr, INFINITE), 0);
    EXPECT_EQ(output, L"--password=Xc15\u00e9\t-x\n");
    EXPECT_EQ(execExtUtilChecked(utf16, L"/pwd:X\u20ac -x", true), L"/pwd:X\u20ac\t-x\n");
}

TEST_F(Utilities, AStartThatFailsNamesTheFullPathInEachStep)
{
    const std::wstring path = place(L"bin64", L"broken.exe", "");
    proctest::writeFile(path, "plain text, no program");
    std::vector<TracePoint> steps;
    try {
        execTorvelUtilBin64(L"broken", L"--password=hunter2 -x", nullptr, true, nullptr, INFINITE);
        FAIL() << "started";
    } catch (const vexception& e) {
        steps.assign(e.trace.begin(), e.trace.end());
    }
    const std::pair<int, std::wstring> expected[] = {
        {83, L"Unabale to start command: " + path + L" \"--password=*\" -x"},
        {85, L"Unable to call startTorvelUtilInternal(broken, \"--password=*\" -x)"},
        {129, L"Unable to execute command: " + path + L" \"--password=*\" -x"},
        {137, L"Unable to call execTorvelUtil(broken \"--password=*\" -x)"},
    };
    for (const auto& [line, context] : expected) {
        SCOPED_TRACE(line);
        const auto step = std::find_if(steps.begin(), steps.end(), [&](const TracePoint& p) { return p.line == line; });
        ASSERT_NE(step, steps.end());
        EXPECT_EQ(step->context, context);
    }
}

// Logs and error texts show a few KiB of a huge output; the caller still gets all of it.
TEST_F(Utilities, HugeOutputIsClippedInLogsAndErrorsOnly)
{
    const std::string huge(200'000, 'o');
    place(L"bin64", L"loud.exe", "stdout " + huge + "\nexit 3\n");
    const std::wstring program = place(L"bin", L"wrapper.exe", "stdout " + huge + "\n");
    svctest::LogRecorder logs;
    const std::wstring error = errorOf([] { execTorvelUtilBin64(L"loud", L"-x", nullptr, true, nullptr, INFINITE); });
    EXPECT_NE(error.find(L"failed with error code 3: ooo"), std::wstring::npos) << narrow(error.substr(0, 200));
    EXPECT_NE(error.find(L"more characters)"), std::wstring::npos);
    EXPECT_LT(error.size(), 2 * RunTime::kLogValueLimit);
    EXPECT_GE(execExtUtilChecked(program, L"-x", false).size(), huge.size());
    bool resultLogged = false;
    for (const auto& line : logs.lines()) {
        EXPECT_LT(line.text.size(), 2 * RunTime::kLogValueLimit) << narrow(line.text.substr(0, 200));
        resultLogged = resultLogged || line.text.find(L" result: ooo") != std::wstring::npos;
    }
    EXPECT_TRUE(resultLogged);
}

TEST_F(Utilities, ATimeOutThrowsAndLeavesTheUtilityRunning)
{
    place(L"bin64", L"hovrek.exe", "sleep 4000\nrecord " + recordFile() + "\n");
    const auto started = std::chrono::steady_clock::now();
    const std::wstring error =
        errorOf([] { execTorvelUtilBin64(L"hovrek", L"\"C:\\repo path\"", nullptr, true, nullptr, 300); });
    EXPECT_NE(error.find(L"failed due to wait timeout: 300"), std::wstring::npos) << narrow(error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Still running: it records its arguments once its sleep is over.
    EXPECT_EQ(readAll(recordFile()), "");
    for (int i = 0; i < 100 && readAll(recordFile()).empty(); ++i)
        Sleep(100);
    EXPECT_EQ(readAll(recordFile()), "C:\\repo path\n");
}

TEST_F(Utilities, ServiceWrapperCallsAreRecordedWithTheirOutput)
{
    const std::wstring wrapper =
        place(L"bin", L"torvelstartup.exe", "record " + recordFile() + "\nstdout installed\nstderr warned\n");
    const std::wstring output = execExtUtilChecked(wrapper, L"install --startup=auto", false);
    EXPECT_NE(output.find(L"installed"), std::wstring::npos);
    EXPECT_NE(output.find(L"warned"), std::wstring::npos);
    EXPECT_EQ(readAll(recordFile()), "install\t--startup=auto\n");

    testsupport::TempDir out;
    DWORD code = 1;
    EXPECT_EQ(execExtUtil(wrapper, L"set", true, &code, L"", out.winPath() + L"\\out.txt", false), L"");
    EXPECT_EQ(code, 0u);
    EXPECT_NE(readAll(out.path() + "/out.txt").find("installed"), std::string::npos);
}

}  // namespace
