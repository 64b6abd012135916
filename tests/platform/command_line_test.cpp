#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/log_fixture.h"
#include "core/strings.h"
#include "platform/command_line.h"
#include "support/checks.h"

namespace {

using testsupport::narrow;

TEST(CommandLine, QuotingTable)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"-v", L"-v"},
        {L"C:\\Program Files\\x", L"\"C:\\Program Files\\x\""},
        {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"", L"\"\""},
        {L"a&b", L"\"a&b\""},
        {L"a^b", L"\"a^b\""},
        {L"a\\b\\c", L"a\\b\\c"},
        {L"x\\\\\"y", L"\"x\\\\\\\\\\\"y\""},
    };
    for (const auto& [argument, quoted] : cases)
        EXPECT_EQ(quoteCommandLineArgument(argument), quoted) << narrow(argument);
}

// Whatever an argument holds, its quoted token reads back as exactly that argument, also when it
// stands first, where the program-name rules apply.
TEST(CommandLine, QuotedArgumentsRoundTripThroughTheSplitter)
{
    const std::vector<std::wstring> hostile = {
        L"plain", L"two words", L"", L" ", L"\t", L"\"", L"\"\"", L"\\", L"\\\\", L"a\\", L"a\\\\",
        L"\\\"", L"a\\\"b", L"trailing space ", L"C:\\Program Files\\", L"&|<>^%!", L"=;,'+`~",
        L"x\"y\\\"z\\\\\"", L"\\\\server\\share\\", L"--opt=\"quoted value\"", L"\u00e9t\u00e9 \u4e2d",
    };
    std::wstring line = L"C:\\prog.exe";
    for (const auto& argument : hostile)
        line += L" " + quoteCommandLineArgument(argument);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, static_cast<int>(hostile.size()) + 1);
    EXPECT_EQ(std::wstring(argv[0]), L"C:\\prog.exe");
    for (size_t i = 0; i < hostile.size(); ++i)
        EXPECT_EQ(std::wstring(argv[i + 1]), hostile[i]) << "argument " << i << " of " << narrow(line);
    LocalFree(argv);

    const std::list<std::wstring> split = splitCommandLine(L"\"C:\\a b\\p.exe\" x \"y z\"");
    EXPECT_EQ(std::vector<std::wstring>(split.begin(), split.end()),
              (std::vector<std::wstring>{L"C:\\a b\\p.exe", L"x", L"y z"}));
    EXPECT_TRUE(splitCommandLine(L"").empty());
}

TEST(CommandLine, MaskingTable)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L""},
        {L"-v --user=admin", L"-v \"--user=admin\""},
        {L"tool --password=secret -v", L"tool \"--password=*\" -v"},
        {L"tool PASSWORD=Secret", L"tool \"PASSWORD=*\""},
        {L"tool --DbPwd=x", L"tool \"--DbPwd=*\""},
        {L"tool --password=", L"tool --password"},
        {L"tool --password=a=b", L"tool \"--password=*=*\""},
        {L"tool \"-pwd=with space\"", L"tool \"-pwd=*\""},
        // A bare option hides the value that follows it.
        {L"tool --password secret -v", L"tool --password * -v"},
        {L"tool -PWD \"two words\" next", L"tool -PWD * next"},
        {L"--password secret", L"--password *"},
        {L"tool   a  ", L"tool a"},
    };
    for (const auto& [line, masked] : cases)
        EXPECT_EQ(maskCommandLinePasswords(line), masked) << narrow(line);
    EXPECT_EQ(uintToString(0), L"0");
    EXPECT_EQ(uintToString(4294967295u), L"4294967295");
}

TEST(UtilExecLog, OffByDefaultAndSilent)
{
    logtest::PanelRoot root;
    EXPECT_NO_THROW(writeToUtilExecLog(true, L"C:\\u.exe", L"--password=x", 0));
    EXPECT_NO_THROW(writeToUtilExecLog(false, L"C:\\u.exe", L"--password=x", 12));
    EXPECT_FALSE(std::filesystem::exists(root.logFile(L"util_exec", VDateTime::now().formatDate())));
}

TEST(UtilExecLog, RecordsStartAndEndWithMaskedArguments)
{
    logtest::PanelRoot root;
    root.config.setDword(L"log_util_exec_enabled", 1);
    writeToUtilExecLog(true, L"C:\\bin\\u.exe", L"-v --password=secret", 0);
    writeToUtilExecLog(false, L"C:\\bin\\u.exe", L"-v --password=secret", 1500);
    const auto lines = root.logLines(L"util_exec", VDateTime::now().formatDate());
    std::vector<std::wstring> records;
    for (const auto& line : lines)
        if (line.find(L"execUtil(") != std::wstring::npos)
            records.push_back(line.substr(line.find(L"execUtil(")));
    ASSERT_EQ(records.size(), 2u) << lines.size();
    const std::wstring self = moduleName(nullptr);
    EXPECT_EQ(records[0], L"execUtil(Start)\t" + self + L"\tC:\\bin\\u.exe\t-v \"--password=*\"\t\n");
    EXPECT_EQ(records[1], L"execUtil(End)\t" + self + L"\tC:\\bin\\u.exe\t-v \"--password=*\"\t1500\n");
    for (const auto& line : lines)
        EXPECT_EQ(line.find(L"secret"), std::wstring::npos);
}

}  // namespace
