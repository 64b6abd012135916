#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/exception.h"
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
