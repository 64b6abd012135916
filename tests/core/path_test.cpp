/*
 * Pins down how VFileName rewrites, joins, splits and compares Windows path strings, mostly with
 * tables of inputs and exact results. The one-argument functions share expectTable; combine,
 * compare and isPrefix take two paths and loop over tables of their own. Two more tests pass
 * oversized paths and check the error's message and its single trace record. Edge cases such as
 * the empty string, a bare drive and the prefixed forms recur because the functions treat them
 * differently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "core/path.h"
#include "support/checks.h"

namespace {

struct Case {
    std::wstring input;
    std::wstring expected;
};

struct PairCase {
    std::wstring first;
    std::wstring second;
    std::wstring expected;
};

using testsupport::narrow;

// Takes any callable that accepts a wide string, so static members go in directly and others
// through a lambda. A mismatch does not stop the table; the trace names the input.
template <typename Function>
void expectTable(const std::vector<Case>& cases, Function function)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.input));
        EXPECT_EQ(function(c.input), c.expected);
    }
}

TEST(VFileNameNormalize, FoldsDotsSeparatorsAndKeepsPrefixes)
{
    // In the first row slashes turn into backslashes, "." drops out and ".." takes b with it,
    // while the trailing separator stays. In the second the first ".." removes a and the next has
    // nothing left to remove, so it stays in the result.
    expectTable(
        {
            {L"C:/a/./b/../c/", L"C:\\a\\c\\"},
            {L"a\\..\\..\\b", L"..\\b"},
            {L"..\\..\\x", L"..\\..\\x"},
            {L"\\\\?\\C:\\x\\..\\y", L"\\\\?\\C:\\y"},
            {L"//./pipe/p", L"\\\\.\\pipe\\p"},
            {L"\\a\\\\b", L"\\a\\b"},
            {L"C:", L"C:"},
            {L"C:\\", L"C:\\"},
            {L"\\", L"\\"},
            {L"", L""},
            {L"\\\\?\\", L"\\\\?\\"},
            {L"a\\b\\", L"a\\b\\"},
            {L"a\\b//", L"a\\b\\"},
            // "\??\" is not set aside: it is an ordinary component.
            {L"\\??\\C:\\a\\..\\b", L"\\??\\C:\\b"},
            // ".." never climbs above a drive or a UNC share, and a UNC name keeps both separators.
            {L"C:\\..\\x", L"C:\\x"},
            {L"\\\\server\\share\\..\\x", L"\\\\server\\share\\x"},
            {L"\\\\?\\UNC\\server\\share\\..\\x", L"\\\\?\\UNC\\server\\share\\x"},
            {L"//server/share/dir/", L"\\\\server\\share\\dir\\"},
        },
        VFileName::normalize);
}

TEST(VFileNameToLongPath, OnlyDrivePathsGainThePrefix)
{
    // A drive path is normalized before it gets the prefix, because Windows takes a prefixed path
    // literally and would not resolve ".." in it. Other paths come back as they are, ".."
    // included, and so does one that already has the prefix. A bare "C:" gains its root separator
    // here, which normalize does not add.
    expectTable(
        {
            {L"C:", L"\\\\?\\C:\\"},
            {L"C:\\a\\..\\b", L"\\\\?\\C:\\b"},
            {L"d:/x/y", L"\\\\?\\d:\\x\\y"},
            {L"relative\\..\\x", L"relative\\..\\x"},
            {L"\\rooted\\x", L"\\rooted\\x"},
            {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
            {L"\\\\server\\share", L"\\\\server\\share"},
            {L"\\\\?\\C:\\a\\..", L"\\\\?\\C:\\a\\.."},
            {L"", L""},
        },
        VFileName::toLongPath);
}

TEST(VFileNameCombine, PartIsAlwaysBelowBase)
{
    // Leading separators of the part are dropped, so it cannot replace the base as a rooted path
    // would. ".." is still resolved across the join, up to the root: "C:/dir/" with "..\x" gives
    // "C:\x". A long prefix on the base is missing from the result.
    std::vector<PairCase> cases = {
        {L"C:\\dir", L"\\sub\\f.txt", L"C:\\dir\\sub\\f.txt"},
        {L"C:\\dir", L"/sub", L"C:\\dir\\sub"},
        {L"C:\\dir", L"\\\\sub", L"C:\\dir\\sub"},
        {L"C:\\dir\\", L"sub", L"C:\\dir\\sub"},
        {L"C:", L"x", L"C:\\x"},
        {L"\\\\?\\C:\\dir", L"x", L"C:\\dir\\x"},
        {L"C:/dir/", L"..\\x", L"C:\\x"},
        {L"C:\\dir", L"a\\.\\b\\..\\c", L"C:\\dir\\a\\c"},
        {L"C:\\dir", L"..\\..\\..\\x", L"C:\\x"},
        {L"C:\\dir", L"", L"C:\\dir"},
        {L"C:\\Program Files", L"admin\\logs", L"C:\\Program Files\\admin\\logs"},
        {L"\\\\server\\share", L"x", L"\\\\server\\share\\x"},
        {L"\\\\?\\UNC\\server\\share", L"x", L"\\\\server\\share\\x"},
        {L"relative", L"x", L"relative\\x"},
        {L"", L"x", L"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.first + L" + " + c.second));
        EXPECT_EQ(VFileName::combine(c.first, c.second), c.expected);
    }
}

TEST(VFileNameCombine, LongResultComesBackWithoutPrefix)
{
    std::wstring part;
    // 40 components of 10 characters plus the file name and the base give 416 characters, well
    // over the classic limit of 260.
    for (int i = 0; i < 40; ++i)
        part += L"component\\";
    part += L"file.txt";
    EXPECT_EQ(VFileName::combine(L"C:\\base", part), L"C:\\base\\" + part);
}

TEST(VFileNameCombine, FailureNamesBothArgumentsAsGiven)
{
    // 40001 characters exceed even the limit for long paths, about 32767. The leading slash shows
    // that the message quotes the part before any of it is stripped.
    std::wstring part = L"/" + std::wstring(40000, L'a');
    try {
        VFileName::combine(L"C:\\d", part);
        FAIL() << "no exception";
    } catch (const vexception& e) {
        EXPECT_EQ(e.message, L"PathAllocCombine(C:\\d, " + part + L") failed: error code 0x800700ce");
        // Asserted first, because front() needs a record to exist.
        ASSERT_EQ(e.trace.size(), 1u);
        EXPECT_EQ(e.trace.front().function, "VFileName::combine");
        EXPECT_EQ(e.trace.front().context, L"");
    }
}

TEST(VFileNameRemoveFileSpec, GivesTheParentAndKeepsRoots)
{
    // Works on the normalized path and drops the long prefix. A drive or share root is its own
    // parent, while a single relative name leaves nothing.
    expectTable(
        {
            {L"C:\\a\\b", L"C:\\a"},
            {L"C:/a/./b", L"C:\\a"},
            {L"C:\\a", L"C:\\"},
            {L"C:\\", L"C:\\"},
            {L"C:", L"C:\\"},
            // A trailing separator is the element removed.
            {L"C:\\a\\b\\", L"C:\\a\\b"},
            {L"\\\\?\\C:\\a\\b", L"C:\\a"},
            {L"\\\\server\\share\\x", L"\\\\server\\share"},
            {L"\\\\server\\share", L"\\\\server\\share"},
            {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share"},
            {L"a\\b", L"a"},
            {L"a", L""},
            {L"", L""},
        },
        VFileName::removeFileSpec);
}

TEST(VFileNameRemoveFileSpec, FailureNamesThePathAsGiven)
{
    // The forward slash has to reappear in the message, which shows that it quotes the argument
    // and not its normalized form.
    std::wstring path = L"C:/" + std::wstring(40000, L'a');
    try {
        VFileName::removeFileSpec(path);
        FAIL() << "no exception";
    } catch (const vexception& e) {
        EXPECT_EQ(e.message, L"PathCchRemoveFileSpec(" + path + L") failed: error code 0x80070057");
        ASSERT_EQ(e.trace.size(), 1u);
        EXPECT_EQ(e.trace.front().function, "VFileName::removeFileSpec");
    }
}

TEST(VFileNameCompare, ComponentsDecideLengthFirst)
{
    struct CompareCase {
        const wchar_t* first;
        const wchar_t* second;
        int expected;
    };
    // At the first component that differs, the longer one is greater: "ab" beats "b" although it
    // sorts first alphabetically. Only components of equal length compare by letters. Case, long
    // prefixes and repeated or trailing separators do not count.
    const CompareCase cases[] = {
        {L"C:\\A\\b", L"c:\\a\\B\\", VFileName::kEqual},
        {L"\\\\?\\C:\\a", L"C:/a", VFileName::kEqual},
        {L"\\??\\C:\\a", L"C:\\\\a//", VFileName::kEqual},
        {L"C:\\a\\b", L"C:\\a", VFileName::kSecondIsAncestor},
        {L"C:\\a", L"C:\\a\\b", VFileName::kFirstIsAncestor},
        {L"C:\\ab", L"C:\\b", VFileName::kFirstGreater},
        {L"C:\\b", L"C:\\ab", VFileName::kFirstLess},
        {L"C:\\a\\x", L"C:\\B\\x", VFileName::kFirstLess},
        // Letters fold to lower case, so "_" sorts before "a".
        {L"C:\\_", L"C:\\A", VFileName::kFirstLess},
        {L"", L"", VFileName::kEqual},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(std::wstring(c.first) + L" vs " + c.second));
        EXPECT_EQ(VFileName::compare(c.first, c.second), c.expected);
    }
}

TEST(VFileNameBackslash, AddAndRemove)
{
    // Only a final backslash counts as already there: a path ending in "/" gets one more, and an
    // empty path becomes a single backslash.
    expectTable({{L"C:\\dir", L"C:\\dir\\"}, {L"C:\\dir\\", L"C:\\dir\\"}, {L"C:\\dir/", L"C:\\dir/\\"}, {L"", L"\\"}},
                VFileName::addBackslash);
    // Strips the whole run of trailing separators of both kinds, so a path made of nothing else
    // ends up empty.
    expectTable({{L"C:\\dir\\/\\", L"C:\\dir"}, {L"C:\\dir", L"C:\\dir"}, {L"\\/\\", L""}, {L"", L""}},
                VFileName::removeBackslash);
}

TEST(VFileNameParts, NameExtensionAndDirectory)
{
    // A trailing separator stays with the name, a bare root comes back whole, and a drive colon
    // ends the directory part just as a separator does.
    expectTable({{L"C:\\a\\b.txt", L"b.txt"},
                 {L"C:\\a\\", L"a\\"},
                 {L"C:\\", L"C:\\"},
                 {L"a/b", L"b"},
                 {L"C:x", L"x"},
                 {L"name", L"name"}},
                VFileName::fileName);
    // Counts from the last dot of the last component. A blank after that dot means there is no
    // extension, and a lone final dot is one by itself.
    expectTable({{L"archive.tar.gz", L".gz"},
                 {L"name", L""},
                 {L"dir.d\\name", L""},
                 {L"a.b c", L""},
                 {L".hidden", L".hidden"},
                 {L"a.", L"."}},
                VFileName::extension);
    expectTable({{L"C:\\dir\\archive.tar.gz", L"C:\\dir\\archive.tar"},
                 {L"dir.d\\name", L"dir.d\\name"},
                 {L"startup.exe", L"startup"}},
                VFileName::removeExtension);
    // All separators before the name go, even doubled ones. A file in the root therefore gives
    // "C:" without a separator, unlike removeFileSpec.
    expectTable({{L"C:\\a\\b.txt", L"C:\\a"}, {L"C:\\b.txt", L"C:"}, {L"C:\\a//b.txt", L"C:\\a"}, {L"b.txt", L""}},
                VFileName::directory);
}

TEST(VFileNameIsPrefix, WholeComponentsOnly)
{
    struct PrefixCase {
        const wchar_t* prefix;
        const wchar_t* path;
        bool expected;
    };
    // Case is ignored and a path is a prefix of itself. A match that ends inside a component
    // fails, as "C:\a" does for "C:\ab". The root may end in a separator, but "C:\a\" does not
    // match "C:\a\b".
    const PrefixCase cases[] = {
        {L"C:\\a", L"C:\\a\\b", true},     {L"c:\\A", L"C:\\a\\b", true},
        {L"C:\\a", L"C:\\a", true},        {L"C:\\", L"C:\\a", true},
        {L"C:\\a", L"C:\\ab", false},      {L"C:\\a\\b", L"C:\\a", false},
        {L"C:\\a\\", L"C:\\a\\b", false},  {L"\\\\srv\\sh", L"\\\\srv\\sh\\x", true},
        {L"\\\\srv\\sh", L"C:\\x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(std::wstring(c.prefix) + L" of " + c.path));
        EXPECT_EQ(VFileName::isPrefix(c.prefix, c.path), c.expected);
    }
}

TEST(VFileNameQuoteSpaces, QuotesOnlyWhenABlankIsThereAndItFits)
{
    expectTable(
        {{L"C:\\Program Files\\x.ps1", L"\"C:\\Program Files\\x.ps1\""}, {L"C:\\dir\\x.ps1", L"C:\\dir\\x.ps1"}},
        VFileName::quoteSpaces);

    // The start is 7 characters long, so this path has 256 and grows to 258 with its quotes. One
    // character more and it comes back unquoted.
    std::wstring fits = L"C:\\a b\\" + std::wstring(256 - 7, L'x');
    EXPECT_EQ(VFileName::quoteSpaces(fits), L"\"" + fits + L"\"");
    std::wstring tooLong = fits + L"x";
    EXPECT_EQ(VFileName::quoteSpaces(tooLong), tooLong);
    // Beyond the shell's buffer the path comes back whole, not cut.
    std::wstring beyond = L"C:\\a b\\" + std::wstring(400, L'x');
    EXPECT_EQ(VFileName::quoteSpaces(beyond), beyond);
}

TEST(VFileNameSkipLongPathPrefix, SkipsOnlyTheTwoLongForms)
{
    // The device prefix stays, and an input shorter than a prefix comes back as it is. The lambda
    // is there because the function takes a C string; it copies the result into a string the table
    // can compare.
    expectTable({{L"\\\\?\\C:\\a", L"C:\\a"},
                 {L"\\??\\C:\\a", L"C:\\a"},
                 {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
                 {L"C:\\a", L"C:\\a"},
                 {L"\\\\", L"\\\\"},
                 {L"", L""}},
                [](const std::wstring& path) { return std::wstring(VFileName::skipLongPathPrefix(path.c_str())); });
}

}  // namespace
