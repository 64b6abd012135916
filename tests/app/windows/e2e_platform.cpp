// The end-to-end fixture's Windows side: the program runs under the test's Wine prefix as that
// machine's own, with the Windows stand-ins: tools/php_stand_in as the PHP engine and the shell
// stand-in as the system directory's cmd.exe (the app scenarios have a prefix of their own).
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include "core/registry.h"
#include "core/unique_resource.h"
#include "support/checks.h"
#include "../e2e_fixture.h"

namespace e2e {

namespace {

using Handle = UniqueHandle;

// A handle the child inherits, to a file the test reads afterwards; the input is the NUL device.
HANDLE inheritable(const std::wstring& path, bool write)
{
    // The handle must be marked inheritable here as well as passing TRUE for inheritance to
    // CreateProcessW; with either missing, the child has no usable standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Quotes one argument so that the usual Windows command line parsing yields it unchanged.
// Backslashes are special there only in front of a double quote, so the loop counts the current
// run of them.
std::wstring quotedArgument(const std::wstring& argument)
{
    // An empty argument must become "" or it would vanish from the command line and shift those
    // after it.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            // The run's backslashes are already in the text; as many again plus one escape the
            // quote. For a\"b the count is 1, two more are added, and three backslashes precede
            // the quote: the parser reads one backslash and a literal quote.
            quoted.append(backslashes + 1, L'\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        quoted.push_back(c);
    }
    quoted.append(backslashes, L'\\');
    return quoted + L"\"";
}

// Ignores case because Windows does so for the names of environment variables.
bool startsWith(const std::wstring& text, const wchar_t* start)
{
    return _wcsnicmp(text.c_str(), start, wcslen(start)) == 0;
}

}  // namespace

std::vector<int> processesOf(const fs::path& executable)
{
    std::vector<int> found;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return found;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        // A process that has ended since the snapshot, or that may not be opened, is skipped.
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process)
            continue;
        wchar_t image[MAX_PATH * 2];
        // Counts characters, not bytes, and is set anew for each process because the call
        // overwrites it with the length of the path.
        DWORD size = MAX_PATH * 2;
        // Compares the full path without regard to case, so a program of the same name in another
        // directory does not count.
        if (QueryFullProcessImageNameW(process.get(), 0, image, &size) &&
            _wcsicmp(image, executable.wstring().c_str()) == 0)
            found.push_back(static_cast<int>(entry.th32ProcessID));
    }
    return found;
}

void endProcess(int processId)
{
    // A process that is already gone leaves nothing to open and is ignored. Termination is only
    // requested: the process may still be listed for a moment after the return.
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId)));
    if (process)
        TerminateProcess(process.get(), 1);
}

// Works on the text alone, without touching the disk: C:/a/../b becomes C:\b.
std::string windowsPath(const fs::path& path) { return path.lexically_normal().make_preferred().string(); }

std::string handlerFileName() { return "torvelstartuphandler.exe"; }

fs::path phpEngine() { return PHP_STAND_IN_PATH; }

void installShell(const testsupport::MachineRoot&, const fs::path& standIn)
{
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    fs::copy_file(standIn, fs::path(std::wstring(directory, length)) / "cmd.exe", fs::copy_options::overwrite_existing);
    // Wine runs its own programs of the system directory before a file put there, unless the
    // prefix's overrides say otherwise.
    if (testsupport::underWine())
        registry(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", KEY_ALL_ACCESS, false).set(L"cmd.exe", L"native");
}

bool makeFileLink(const fs::path& link, const fs::path& target)
{
    // Wine answers success without making the link.
    return CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           GetFileAttributesW(link.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Starts the program, waits for its end and returns its exit code with both outputs. If it cannot
// be started, the test is marked failed and the run comes back without outputs.
apptest::ProgramRun runAsService(const fs::path& program, const std::vector<std::string>& arguments,
                                 const std::string& reportUrl)
{
    // The environment block: this process's variables without the tests' own, then the program's.
    std::wstring block;
    // The block is a row of NUL-terminated strings closed by an empty one, so each step goes past
    // one string and its NUL.
    const UniqueEnvironmentBlock strings(GetEnvironmentStringsW());
    for (const wchar_t* entry = strings.get(); entry && *entry; entry += wcslen(entry) + 1) {
        const std::wstring variable = entry;
        // The first pattern drops a whole family of names, the second, with its equals sign,
        // exactly one variable. That one is added again below and would otherwise be there twice.
        if (startsWith(variable, L"TORVEL_DB_") || startsWith(variable, L"TORVEL_REPORT_UPDATE_URL="))
            continue;
        block += variable;
        block.push_back(L'\0');
    }
    block += L"TORVEL_REPORT_UPDATE_URL=" + fs::path(reportUrl).wstring();
    block.push_back(L'\0');
    // The second NUL is the empty string that ends the block.
    block.push_back(L'\0');

    // The program's own path comes first, as the child expects in argv[0].
    std::wstring commandLine = quotedArgument(program.wstring());
    for (const auto& argument : arguments)
        commandLine += L" " + quotedArgument(fs::path(argument).wstring());

    testsupport::TempDir outputs;
    const fs::path outPath = fs::path(outputs.path()) / "out";
    const fs::path errPath = fs::path(outputs.path()) / "err";
    apptest::ProgramRun run;
    {
        Handle in(inheritable(L"NUL", false));
        Handle out(inheritable(outPath.wstring(), true));
        Handle err(inheritable(errPath.wstring(), true));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.get();
        startup.hStdOutput = out.get();
        startup.hStdError = err.get();
        PROCESS_INFORMATION started{};
        // The block is wide text, which CreateProcessW assumes only with
        // CREATE_UNICODE_ENVIRONMENT. The command line is passed through data() because the call
        // may write to it.
        if (!CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr, &startup, &started)) {
            ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
            return run;
        }
        Handle process(started.hProcess);
        Handle thread(started.hThread);
        // There is no time limit: a program that hangs holds up the test.
        WaitForSingleObject(process.get(), INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.get(), &code))
            run.exitCode = static_cast<int>(code);
    }
    // Read only after the program has ended and this process's handles are closed, while the
    // temporary directory still exists.
    run.out = apptest::readFile(outPath.string());
    run.err = apptest::readFile(errPath.string());
    return run;
}

}  // namespace e2e
