#include "app/startup_handler.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/win32_error.h"
#include "platform/execute.h"
#include "svcclient/srv_client.h"

namespace {

// The root as the panel service gives it. Built on the first call that gets an answer: a failed
// build leaves the static unbuilt, so the next call asks again.
const std::wstring& cloningActionsScriptPath()
{
    static const std::wstring path = VFileName::combine(TorvelSrvClient::getInstance().getString(L"PRODUCT_ROOT_D"),
                                                        L"admin\\qorm\\scripts\\cloning_actions.php");
    return path;
}

// Waits for the child's end with both of its streams in one text; a read that does not complete
// or a non-zero exit code fails, the exit code as the error's code and the output as its text.
void finishChild(RunTime::Execute& process, const std::wstring& unreadable, const char* function, int line)
{
    std::string output;
    if (!process.readOutput(output, output, nullptr, INFINITE))
        THROW_WIN32(ERROR_TIMEOUT, unreadable, function, line);
    const DWORD code = process.exitCode();
    if (code != 0)
        THROW_WIN32(code, RunTime::clipForLog(wstr(output, CP_UTF8)), function, line);
}

struct UserScript {
    const char* logName;
    const wchar_t* notFound;
    const wchar_t* succeeded;
    const wchar_t* step;
    bool keepBackup;
};

const UserScript cloningScript = {HANDLER_LOG_NAME("executeCloningScripts"), L"Cloning script is not found: '%s'",
                                  L"Cloning script was executed successfully: '%s'", L"Execute cloning script", true};
const UserScript restartScript = {HANDLER_LOG_NAME("executeRestartScripts"), L"Restart script is not found: '%s'",
                                  L"Restart script was executed successfully: '%s'", L"Execute restart script", false};

// The script runs once: a plain file rename moves it to its backup name, replacing an older
// backup. The directory move is never used, which could leave a directory of that name. Both names
// lie in the program's own folder, so no folder of theirs is guarded; a rename acts on the names
// alone, a link at either moved or replaced as a link and a file with another name keeping its
// content. Any failure fails the step.
void moveToBackup(const std::wstring& path, const char* function)
{
    const std::wstring backup = path + L".bak";
    THROW_IF_WIN32_BOOL_FALSE(MoveFileExW(path.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING),
                              (L"Rename file '" + path + L"' to '" + backup + L"'").c_str(), function, 55);
}

void runUserScript(const UserScript& script, const std::wstring& path, const std::wstring& workingDirectory)
{
    operation::log(
        OPERATION_SITE(script.logName, 62), LogManager::Error,
        [&] {
            // A missing script is no failure, and no run either: the span stays untagged.
            if (!VFile::exist(path)) {
                log(LogManager::Info, script.notFound, path);
                return operation::untagged();
            }
            RunTime::Execute process;
            std::wstring commandLine;
            process.start(commandLine, L"cmd", L"/c powershell -File " + VFileName::quoteSpaces(path), true, 0,
                          std::wstring(), workingDirectory, false, false, false);
            finishChild(process, formatString(L"Unable to execute: powershell '%s'", path), script.logName, 72);
            if (script.keepBackup)
                moveToBackup(path, script.logName);
            log(LogManager::Info, script.succeeded, path);
            return operation::tagged();
        },
        script.step);
}

}  // namespace

void torvelstartuphandler::executeCloningAction(const std::wstring& action)
{
    operation::log(
        OPERATION_SITE(HANDLER_LOG_NAME("executeCloningAction"), 85), LogManager::Error,
        [&] {
            const std::wstring& script = cloningActionsScriptPath();
            RunTime::Execute process;
            std::wstring commandLine;
            process.start(commandLine, script, L"--do " + action, true);
            finishChild(process, formatString(L"Unable to execute: '%s %s'", script, action),
                        HANDLER_LOG_NAME("executeCloningAction"), 91);
            log(LogManager::Info, L"Cloning action was executed successfully: %s", action);
        },
        L"Execute cloning action");
}

void torvelstartuphandler::executeCloningScripts() { runUserScript(cloningScript, cloningScriptPath, moduleDirectory); }

void torvelstartuphandler::executeRestartScripts() { runUserScript(restartScript, restartScriptPath, moduleDirectory); }
