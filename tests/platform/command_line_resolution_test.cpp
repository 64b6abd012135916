/*
 * Checks how a program or script name becomes the full command line that is started.
 * Execute::commandLine looks the name up, chooses an interpreter by content or extension, and puts
 * the quoted file and the arguments behind it; one test also starts the result as a real process.
 * The fixture builds a panel root with a stub that answers where the root and the components are,
 * while the search tests use temporary directories and the current directory of the process.
 * Failures are read through the text of the vexception.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <list>
#include <string>
#include <vector>

#include "core/directory.h"
#include "core/exception.h"
#include "core/strings.h"
#include "platform/execute.h"
#include "process_fixture.h"
#include "support/machine_root.h"
#include "svcclient/panel_stub.h"

namespace {

using proctest::narrow;
using RunTime::Execute;

// Adds the quotes without escaping, which is enough for the paths used here: they hold no quote
// and do not end in a backslash.
std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// A call that succeeds yields a fixed text, so a test that expects a message fails on the
// comparison instead of passing unnoticed. Exceptions of other types pass through.
std::string errorText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const vexception& e) {
        return narrow(e.message);
    }
    return "(no error)";
}

// Keeps the current directory for the test and puts it back.
class CurrentDirectory {
public:
    // The initialiser reads the old directory before the body changes it. The current directory
    // belongs to the whole process, so a test that left it changed would affect later ones.
    explicit CurrentDirectory(const std::wstring& path) : previous_(VDirectory::current())
    {
        SetCurrentDirectoryW(path.c_str());
    }
    ~CurrentDirectory() { SetCurrentDirectoryW(previous_.c_str()); }

private:
    std::wstring previous_;
};

// A panel root with its PHP engine (the helper program) and a Perl component, served by the stand-in.
class Interpreters : public ::testing::Test {
protected:
    // Perl is answered with a directory below the root, Python with an empty path, which the
    // lookup takes as not installed. The root directory itself is answered for PRODUCT_ROOT_D, and
    // that is where the PHP engine is looked for.
    Interpreters()
        : stub_("getString PRODUCT_ROOT_D * text:" + narrow(root_.winPath()) + "\n" + "componentInfo perl:2 * text:" +
                narrow(root_.winPath()) + "\\perl\n" + "componentInfo python:2 * text:\n")
    {
        // A real executable must stand at the engine's path, because one test starts it.
        proctest::placeHelper(php());
    }

    std::wstring php() const { return root_.winPath() + L"\\admin\\engine\\php.exe"; }
    std::wstring perl() const { return root_.winPath() + L"\\perl\\bin\\perl.exe"; }
    std::wstring script(const std::wstring& name, const std::string& content)
    {
        const std::wstring path = scripts_.winPath() + L"\\" + name;
        proctest::writeFile(path, content);
        return path;
    }

    // Declared before stub_, since members are built in this order and the stub's answers contain
    // the path of root_.
    testsupport::TempDir root_;
    testsupport::TempDir scripts_;
    svctest::PanelStub stub_;
};

// The expected text is the interpreter, its own switches and the script's full path; the arguments
// follow in the loop. The env line with perl -w selects the panel's Perl, and -w is not carried
// over to the command line.
TEST_F(Interpreters, ScriptsGetTheirInterpreter)
{
    const std::wstring host = RunTime::File::withTrailingBackslash(RunTime::systemDir()) + L"cscript.exe";
    auto at = [&](const wchar_t* name) { return quoted(scripts_.winPath() + L"\\" + name); };
    const struct {
        const wchar_t* name;
        std::string content;
        // Without this permission a PHP script is refused, as the next test shows with the same
        // file.
        bool allowPhp;
        std::wstring expected;
    } cases[] = {
        {L"clone.php", "<?php echo 1;\n", true, quoted(php()) + L" -q " + at(L"clone.php")},
        // An XML declaration looks like PHP content, whatever the extension.
        {L"data.xml", "  <?xml version=\"1.0\"?>\n", true, quoted(php()) + L" -q " + at(L"data.xml")},
        // A byte-order mark hides the content; the extension still tells.
        {L"bom.php", "\xEF\xBB\xBF<?php echo 1;\n", true, quoted(php()) + L" -q " + at(L"bom.php")},
        {L"tool", "#!/usr/bin/env perl -w\nprint 1;\n", false, quoted(perl()) + L" " + at(L"tool")},
        {L"lib.pm", "package X;\n", false, quoted(perl()) + L" " + at(L"lib.pm")},
        {L"job.vbs", "WScript.Echo 1\n", false, quoted(host) + L" /nologo " + at(L"job.vbs")},
        {L"job.cmd", "@echo off\n", false, at(L"job.cmd")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        const std::wstring file = script(c.name, c.content);
        try {
            // The empty third argument is the environment block. The false after it is asIs, so an
            // interpreter is looked for.
            EXPECT_EQ(Execute::commandLine(file, L"--do x", L"", false, c.allowPhp), c.expected + L" --do x");
        } catch (const vexception& e) {
            // The failure is recorded and the loop goes on, so one bad case does not hide the
            // others.
            ADD_FAILURE() << narrow(e.toString());
        }
    }
    // The batch form drops every backslash-quote pair: a\"b reaches the batch file as ab.
    const std::wstring batch = script(L"run.bat", "@echo %1\n");
    EXPECT_EQ(Execute::commandLine(batch, L"a\\\"b", L"", false, false), quoted(batch) + L" ab");
}

// Each message must hold both the reason and the file's name. The first case is the clone.php that
// resolves above, refused here only because PHP is not allowed. The shell case shows that the
// interpreter named in the #! line appears in capitals.
TEST_F(Interpreters, FilesWithoutAKnownInterpreterFail)
{
    const struct {
        const wchar_t* name;
        std::string content;
        bool allowPhp;
        const char* message;
    } cases[] = {
        {L"clone.php", "<?php echo 1;\n", false, "Is not a known application"},
        {L"page.php3", "<html>\n", false, "Is not a known application"},
        {L"shell", "#!/bin/sh\necho\n", true, "Is not a known application (SH)"},
        {L"job.py", "print(1)\n", false, "Python is not installed"},
        {L"notes.txt", "hello\n", true, "Is not a known application"},
        {L"README", "hello\n", true, "Is not a known application"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        const std::wstring file = script(c.name, c.content);
        const std::string message = errorText([&] { Execute::commandLine(file, L"", L"", false, c.allowPhp); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find(narrow(file)), std::string::npos) << message;
    }
}

// The helper stands at the engine's path and prints its arguments, so the output shows what PHP
// would have been given: the -q switch, the script and then the caller's argument.
TEST_F(Interpreters, APhpScriptRunsThroughThePanelEngine)
{
    const std::wstring file = script(L"clone.php", "<?php echo 1;\n");
    Execute child;
    std::wstring line;
    child.start(line, file, L"argv", true);
    std::string out, err;
    // Output is read to its end before the exit code is asked for.
    EXPECT_TRUE(child.readOutput(out, err, nullptr, INFINITE));
    EXPECT_EQ(child.exitCode(), 0u);
    EXPECT_EQ(out, "arg[0]=" + narrow(php()) + "\narg[1]=-q\narg[2]=" + narrow(file) + "\narg[3]=argv\n");
}

TEST(CommandLineSearch, CmdIsTheSystemDirectorysEvenWhenOneIsPlantedHere)
{
    // The full path that must win over the cmd.bat placed in the current directory.
    const std::wstring systemCmd = RunTime::File::withTrailingBackslash(RunTime::systemDir()) + L"cmd.exe";
    // Outside Wine the helper is put there, so that the search has a cmd.exe to find.
    if (!proctest::underWine())
        proctest::placeHelper(systemCmd);
    testsupport::TempDir here;
    proctest::writeFile(here.winPath() + L"\\cmd.bat", "@echo planted\n");
    CurrentDirectory current(here.winPath());
    const std::wstring line = Execute::commandLine(L"cmd", L"/c x", L"", false, false);
    // Windows paths ignore case and the search may return another spelling, so both sides are
    // compared in capitals.
    EXPECT_EQ(narrow(RunTime::toUpper(line)), narrow(RunTime::toUpper(quoted(systemCmd) + L" /c x")));
}

TEST(CommandLineSearch, NamesNotFoundAndCandidatesThatAllFail)
{
    testsupport::TempDir dir;
    proctest::writeFile(dir.winPath() + L"\\tool.abc", "x\n");
    proctest::writeFile(dir.winPath() + L"\\tool.xyz", "x\n");
    // Declared after the TempDir and therefore destroyed before it, so the process has left the
    // directory by the time the TempDir object goes.
    CurrentDirectory current(dir.winPath());

    const std::string missing = errorText([] { Execute::commandLine(L"no-such-tool", L"", L"", false, false); });
    EXPECT_EQ(missing,
              "'no-such-tool' is not recognized as an internal or external command, operable program or "
              "batch file.");
    // Every candidate's own error, each on its own line with the candidate named.
    const std::string both = errorText([] { Execute::commandLine(L"tool", L"", L"", false, false); });
    EXPECT_NE(both.find("tool.abc): Is not a known application"), std::string::npos) << both;
    EXPECT_NE(both.find("tool.xyz): Is not a known application"), std::string::npos) << both;
    EXPECT_NE(both.find("commandLineForFile("), std::string::npos) << both;
    EXPECT_NE(both.find('\n'), std::string::npos);

    // asIs takes an existing name as it is.
    EXPECT_EQ(Execute::commandLine(dir.winPath() + L"\\tool.abc", L"-v", L"", true, false),
              quoted(dir.winPath() + L"\\tool.abc") + L" -v");
    EXPECT_NE(errorText([] { Execute::commandLine(L"", L"", L"", false, false); }).find("Empty input path"),
              std::string::npos);
}

TEST(CommandLineSearch, PathComesOnlyFromTheGivenEnvironment)
{
    using Dirs = std::list<std::wstring>;
    // An environment block: entries end in a zero character and one more zero ends the block. The
    // variable is spelt Path here and PATH further down, and both are recognised.
    const std::wstring block =
        std::wstring(L"A=1") + L'\0' + L"Path=  C:\\x;;C:\\y ;" + L'\0' + L"PATHEXT=.EXE" + L'\0' + L'\0';
    // Leading spaces and empty items are dropped, but the space after C:\y is kept as part of the
    // name.
    EXPECT_EQ(Execute::pathDirectories(block), (Dirs{L"C:\\x", L"C:\\y "}));
    EXPECT_TRUE(Execute::pathDirectories(std::wstring(L"A=1") + L'\0' + L'\0').empty());
    EXPECT_TRUE(Execute::pathDirectories(L"").empty());

    testsupport::TempDir dir;
    proctest::placeHelper(dir.winPath() + L"\\onpath.exe");
    const std::wstring environment = L"PATH=" + dir.winPath() + L'\0' + L'\0';
    // The block has no PATHEXT, yet onpath.exe is found. With no arguments the line still ends in
    // the separating space.
    EXPECT_EQ(Execute::commandLine(L"onpath", L"", environment, false, false),
              quoted(dir.winPath() + L"\\onpath.exe") + L" ");
    // The same name without the block fails, because nothing else leads to that directory.
    EXPECT_THROW(Execute::commandLine(L"onpath", L"", L"", false, false), vexception);
}

}  // namespace
