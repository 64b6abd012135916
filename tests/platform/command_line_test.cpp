/*
 * Checks the text side of command lines: quoting one argument, splitting a line back into
 * arguments, hiding passwords and writing the masked result to the utility log. Quoting and
 * splitting must be exact opposites, because masking splits the text, replaces values and quotes
 * the tokens again. Whole command lines and argument-only text go through different functions, as
 * the first token of a line follows the program-name rule. The log tests use a temporary panel
 * root and read the file back.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/strings.h"
#include "platform/command_line.h"
#include "support/checks.h"
#include "support/log_fixture.h"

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
        L"plain",
        L"two words",
        L"",
        L" ",
        L"\t",
        L"\"",
        L"\"\"",
        L"\\",
        L"\\\\",
        L"a\\",
        L"a\\\\",
        L"\\\"",
        L"a\\\"b",
        L"trailing space ",
        L"C:\\Program Files\\",
        L"&|<>^%!",
        L"=;,'+`~",
        L"x\"y\\\"z\\\\\"",
        L"\\\\server\\share\\",
        L"--opt=\"quoted value\"",
        L"\u00e9t\u00e9 \u4e2d",
    };
    // All arguments share one line, so a token that is split or joined wrongly also moves those
    // after it and changes the count.
    std::wstring line = L"C:\\prog.exe";
    for (const auto& argument : hostile)
        line += L" " + quoteCommandLineArgument(argument);
    int count = 0;
    // The system's own splitter is the judge here, not the splitter that belongs to the tested
    // code.
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, static_cast<int>(hostile.size()) + 1);
    EXPECT_EQ(std::wstring(argv[0]), L"C:\\prog.exe");
    // argv[0] is the program, so argument i is found at i + 1.
    for (size_t i = 0; i < hostile.size(); ++i)
        EXPECT_EQ(std::wstring(argv[i + 1]), hostile[i]) << "argument " << i << " of " << narrow(line);
    // The array and its strings are one allocation, released by a single call.
    LocalFree(argv);

    const std::list<std::wstring> split = splitCommandLine(L"\"C:\\a b\\p.exe\" x \"y z\"");
    EXPECT_EQ(std::vector<std::wstring>(split.begin(), split.end()),
              (std::vector<std::wstring>{L"C:\\a b\\p.exe", L"x", L"y z"}));
    // CommandLineToArgvW answers an empty string with the path of the running program, so the
    // empty line must not simply be passed on to it.
    EXPECT_TRUE(splitCommandLine(L"").empty());
}

// Argument-only text, as the process layer and the utility runner pass it: the first token is
// read by the argument rule too, so a quoted value there stays whole.
TEST(CommandLine, ArgumentsSplitByTheArgumentRule)
{
    // Under the program-name rule the third text would break at the space inside the quotes,
    // leaving --password="s3 as the first token. In the last one \" is a literal quote, while
    // backslashes that precede no quote stay as they are.
    const std::pair<const wchar_t*, std::vector<std::wstring>> cases[] = {
        {L"", {}},
        {L"   ", {}},
        {L"--password=\"s3 cret\" next", {L"--password=s3 cret", L"next"}},
        {L"\"a b\" c", {L"a b", L"c"}},
        {L"a\\\"b \\\\server\\", {L"a\"b", L"\\\\server\\"}},
    };
    for (const auto& [arguments, expected] : cases) {
        const std::list<std::wstring> split = splitCommandLineArguments(arguments);
        EXPECT_EQ(std::vector<std::wstring>(split.begin(), split.end()), expected) << narrow(arguments);
    }
}

TEST(CommandLine, MaskingTable)
{
    // The output is built anew from the tokens: outer spaces vanish and --user=admin gains quotes
    // because of its equals sign. In a URL the password runs to the last @ before the path, so
    // p@ss is hidden whole, while an @ in the query does not count. A user name without a password
    // is left alone.
    const std::pair<const wchar_t*, const wchar_t*> arguments[] = {
        {L"", L""},
        {L"  a  ", L"a"},
        {L"-v --user=admin", L"-v \"--user=admin\""},
        {L"--password=secret -v", L"\"--password=*\" -v"},
        {L"PASSWORD=Secret", L"\"PASSWORD=*\""},
        {L"--DbPwd=x --db-password=y", L"\"--DbPwd=*\" \"--db-password=*\""},
        {L"--password=", L"--password"},
        {L"--password=a=b", L"\"--password=*=*\""},
        {L"\"-pwd=with space\"", L"\"-pwd=*\""},
        {L"--password=\"s3 cret\" next", L"\"--password=*\" next"},
        {L"--passwd=S --pass=S --PASS=S", L"\"--passwd=*\" \"--pass=*\" \"--PASS=*\""},
        {L"/password:S /Pwd:\"a b\" x", L"/password:* /Pwd:* x"},
        {L"--Pwd:S next", L"--Pwd:* next"},
        // The value as the next argument, whatever it holds.
        {L"--password= S next", L"--password * next"},
        {L"/password: S next", L"/password: * next"},
        {L"--password secret -v", L"--password * -v"},
        {L"-PWD \"two words\" next", L"-PWD * next"},
        {L"-pass S next", L"-pass * next"},
        {L"/passwd S next", L"/passwd * next"},
        {L"--password -x next", L"--password * next"},
        {L"-v --password", L"-v --password"},
        // Credentials in a URL, also inside another option's value.
        {L"mysql://root:S@h/db", L"mysql://root:*@h/db"},
        {L"--dsn=mysql://root:S@h", L"\"--dsn=mysql://root:*@h\""},
        {L"https://u:p@ss@host:8443/x?mail=a@b", L"\"https://u:*@host:8443/x?mail=a@b\""},
        {L"http://u@host https://host:8443/x?u=a:b@c", L"http://u@host \"https://host:8443/x?u=a:b@c\""},
        // A name that holds a password word anywhere hides its value, whatever stands around it.
        {L"--password2=x --new_password_confirm=x pwd_hash=x",
         L"\"--password2=*\" \"--new_password_confirm=*\" \"pwd_hash=*\""},
        {L"DB_PASSWORD_ENC=x --password-file=x -PassPhrase=x",
         L"\"DB_PASSWORD_ENC=*\" \"--password-file=*\" \"-PassPhrase=*\""},
        {L"--db:password=x \"C:\\my pwd\\f=x\" ==pwd==x=", L"\"--db:password=*\" \"C:\\my pwd\\f=*\" \"==pwd=*\""},
        {L"/pwd-hash:x Passwd_Old:x --pwd:x=y", L"/pwd-hash:* Passwd_Old:* --pwd:*"},
        // Only a name ending in the word takes the next argument as its value.
        {L"--password-file= next --pwd2: next PASSWORD= x", L"--password-file next --pwd2: next PASSWORD *"},
        // Words that merely contain a password name are ordinary arguments, as is what follows them.
        {L"C:\\tools\\pwdgen.exe --length 8", L"C:\\tools\\pwdgen.exe --length 8"},
        {L"--pwdgen 8 --password-stdin -u bob", L"--pwdgen 8 --password-stdin -u bob"},
        {L"C:\\pwd\\a:b \\\\host\\pass\\f:s", L"C:\\pwd\\a:b \\\\host\\pass\\f:s"},
        {L"password next /usr/bin/pwd next", L"password next /usr/bin/pwd next"},
        {L"\"C:\\my password.txt\" next", L"\"C:\\my password.txt\" next"},
    };
    for (const auto& [text, masked] : arguments)
        EXPECT_EQ(maskArgumentPasswords(text), masked) << narrow(text);

    // A whole command line: its first token is the program, read by the program-name rule.
    const std::pair<const wchar_t*, const wchar_t*> lines[] = {
        {L"", L""},
        {L"tool --password=secret -v", L"tool \"--password=*\" -v"},
        {L"C:\\tools\\pwdgen.exe --length 8", L"C:\\tools\\pwdgen.exe --length 8"},
        {L"\"C:\\a b\\pwd.exe\" --pwd x y", L"\"C:\\a b\\pwd.exe\" --pwd * y"},
        {L"\"C:\\a\\\" -pass x y", L"C:\\a\\ -pass * y"},
    };
    for (const auto& [text, masked] : lines)
        EXPECT_EQ(maskCommandLinePasswords(text), masked) << narrow(text);
    // The two ends of the 32-bit unsigned range.
    EXPECT_EQ(uintToString(0), L"0");
    EXPECT_EQ(uintToString(4294967295u), L"4294967295");
}

// Values come back in the order they appear and without their quotes. The empty value after -pass
// gives no entry, while x=y stays whole. From the URL only the password w is taken, not the user
// name.
TEST(CommandLine, HiddenValuesAreExactlyWhatTheMaskingHid)
{
    EXPECT_EQ(argumentPasswords(L"-v --password=\"s3 cret\" /pwd:x=y -pass \"\" -PWD z --dsn=mysql://u:w@h --user=u"),
              (std::vector<std::wstring>{L"s3 cret", L"x=y", L"z", L"w"}));
    // Neither a program whose name merely contains pwd nor an option with nothing after its equals
    // sign yields a value.
    EXPECT_TRUE(argumentPasswords(L"C:\\tools\\pwdgen.exe --length 8 --password=").empty());
    // The f after --password-file= is not returned: that name does not end in a password word, so
    // it does not claim the next argument.
    EXPECT_EQ(argumentPasswords(L"--password2=a pwd_hash=b=c --pwd:d=e --password-file= f"),
              (std::vector<std::wstring>{L"a", L"b=c", L"d=e"}));
}

// With no setting made, the call must neither throw nor create the day's file.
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
    // The setting has to be in place before the first write, since logging is off without it.
    root.config.setDword(L"log_util_exec_enabled", 1);
    writeToUtilExecLog(true, L"C:\\bin\\u.exe", L"-v --password=secret", 0);
    writeToUtilExecLog(false, L"C:\\bin\\u.exe", L"-v --password=secret", 1500);
    const auto lines = root.logLines(L"util_exec", VDateTime::now().formatDate());
    // Keeps the lines written by the utility log and cuts off what stands before execUtil(, so the
    // comparison does not depend on that prefix.
    std::vector<std::wstring> records;
    for (const auto& line : lines)
        if (line.find(L"execUtil(") != std::wstring::npos)
            records.push_back(line.substr(line.find(L"execUtil(")));
    // Stops here on a wrong count, because the checks below index both records.
    ASSERT_EQ(records.size(), 2u) << lines.size();
    const std::wstring self = moduleName(nullptr);
    // The fields are separated by tabs: the kind of record, the calling program, the utility, its
    // masked arguments and the duration. The start record leaves the last field empty even though
    // 0 was passed; the end record holds 1500.
    EXPECT_EQ(records[0], L"execUtil(Start)\t" + self + L"\tC:\\bin\\u.exe\t-v \"--password=*\"\t\n");
    EXPECT_EQ(records[1], L"execUtil(End)\t" + self + L"\tC:\\bin\\u.exe\t-v \"--password=*\"\t1500\n");
    // Goes through all lines of the file, not just the two records, so the password may not appear
    // in the other lines either.
    for (const auto& line : lines)
        EXPECT_EQ(line.find(L"secret"), std::wstring::npos);
}

}  // namespace
