#include <exception>
#include <list>

#include "app/startup_handler.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/planted_links.h"
#include "core/strings.h"
#include "core/win32_error.h"
#include "platform/command_line.h"
#include "platform/execute.h"
#include "platform/file_ops.h"
#include "platform/file_remove.h"
#include "platform/process_modules.h"
#include "platform/util_runner.h"
#include "svcclient/panel_config.h"
#include "svcclient/srv_client.h"

namespace {

constexpr const char* kRunHandler = HANDLER_LOG_NAME("runHandler");
constexpr DWORD kHelperMilliseconds = 120000;

struct CloningAction {
    uint32_t progress;
    const char* message;
    const wchar_t* action;
};

const CloningAction cloningActions[] = {
    {5, "Preparing Torvel master key...", L"update-master-key"},
    {7, "Executing start event...", L"start-event"},
    {10, "Creating Torvel certificates...", L"create-panel-certificate"},
    {13, "Creating backup signature...", L"create-backup-sign"},
    {18, "Cleaning certificates...", L"delete-certificates"},
    {20, "Remapping IP adresses...", L"remap-ips"},
    {23, "Resetting all passwords...", L"reset-passwords"},
    {25, "Preparing Torvel configuration...", L"schedule-init-conf-screens"},
    {28, "Preparing Torvel sessions...", L"cleanup-sessions"},
    {30, "Resetting Torvel identificators...", L"reset-guids"},
    {34, "Cleaning Torvel administrator data...", L"cleanup-admin-aliases"},
    {36, "Preparing Torvel update...", L"set-skip-update"},
    {40, "Resetting Torvel upgrade history...", L"reset-upgrade-history"},
    {42, "Resetting Torvel statistics...", L"reset-stats"},
    {44, "Resetting one-time logins...", L"reset-one-time-logins"},
    {46, "Executing complete event...", L"complete-event"},
};

// One sub-step of the sequence: its failure is logged at the level and the sequence goes on.
template <typename Body, typename... Args>
void step(int line, LogLevel level, Body&& body, const wchar_t* message, const Args&... args)
{
    operation::log(OPERATION_SITE(kRunHandler, line), level, body, message, args...);
}

std::wstring repositoryDir() { return VFileName::combine(getAdminDir(), L"repository"); }

// A link or junction in the folders below the panel root, named in a Warning: a forced removal
// through it would reach what it points at, which is not the panel's, with every right. At the name
// itself the removal acts on the name: a link goes as a link, a file with another name loses only
// this name (the forced removal never takes such a file over).
bool refusedBelowRoot(const std::wstring& path, const wchar_t* done, LinkCheck check)
{
    return refusedForPlantedLink(getProductRootDir(), path, done, check);
}

// The plain files of the key folder, forced. A key folder replaced by a link or junction points
// at something that is not the repository's: only the link goes, and what it points at stays
// untouched. Entries that are links go as links, to a file or to a folder (the forced removal
// never follows one); plain subfolders stay.
void removeKeyFiles(const std::wstring& keyDirectory)
{
    if (refusedBelowRoot(repositoryDir(), L"cleaned up", LinkCheck::WholeWay))
        return;
    if (RunTime::isLink(keyDirectory)) {
        log(LogManager::Warning, L"The key folder '%s' is a link; only the link is removed", keyDirectory);
        RunTime::removeDir(keyDirectory, false, std::wstring());
        return;
    }
    std::list<RunTime::DirectoryEntry> entries;
    RunTime::listDirectory(keyDirectory, entries, 2, false);
    for (const auto& entry : entries) {
        const bool directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (directory && !entry.isNameSurrogate)
            continue;
        const std::wstring path = VFileName::combine(keyDirectory, entry.name);
        log(LogManager::Info, L"Remove key file: %s", path);
        if (directory)
            RunTime::removeDir(path, false, std::wstring());
        else
            VFile::remove(path, true, false, 0, 0);
    }
}

void removeHelper(const std::wstring& helper)
{
    if (!refusedBelowRoot(helper, L"removed", LinkCheck::FoldersOnTheWay))
        VFile::remove(helper, true, false, 0, 0);
}

// What a failed helper may have left half done: its processes, the repository's keys (the panel
// makes new ones) and the helper itself, so that the next start does not run it again.
void recoverFromHelper(const std::wstring& helper, const std::wstring& keyDirectory)
{
    step(
        89, LogManager::Error,
        [&] {
            log(LogManager::Info, L"Try to kill: %s", helper);
            VProcess::KillProcess(helper, true);
        },
        L"Kill '%s' failed", helper);
    step(
        96, LogManager::Error, [&] { removeKeyFiles(keyDirectory); }, L"Remove key files in folder '%s' failed",
        keyDirectory);
    step(
        108, LogManager::Warning, [&] { removeHelper(helper); }, L"Remove '%s' failed", helper);
}

// The panel's process-preparation helper runs once: after a success it is removed, after a
// failure the recovery above runs and the failure is logged.
void runHelper(torvelstartuphandler& handler)
{
    step(
        117, LogManager::Error,
        [&] {
            const std::wstring helper = VFileName::combine(getAdminBin64Dir(), L"hovrek.exe");
            if (!VFile::exist(helper))
                return;
            handler.updateMaintenanceStatus(48, "Preparing Torvel repository...");
            const std::wstring repository = repositoryDir();
            try {
                execTorvelUtilBin64(L"hovrek", quoteCommandLineArgument(repository), nullptr, true, nullptr,
                                    kHelperMilliseconds);
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                recoverFromHelper(helper, VFileName::combine(repository, L"keys"));
                std::rethrow_exception(failure);
            }
            log(LogManager::Info, L"Hovrek was executed successfully.");
            step(
                134, LogManager::Warning, [&] { removeHelper(helper); }, L"Remove '%s' failed", helper);
        },
        L"Execute hovrek");
}

// Both output streams in one text; the script's exit code is the error's code and its output the
// error's text.
void checkForUpdates()
{
    const std::wstring script = VFileName::combine(getProductRootDir(), L"admin\\qorm\\DailyMaintainance\\script.php");
    const std::wstring arguments = L"-f CheckForUpdates,InstallUpdates";
    RunTime::Execute process;
    std::wstring commandLine;
    process.start(commandLine, script, arguments, true);
    std::string output;
    if (!process.readOutput(output, output, nullptr, INFINITE))
        THROW_WIN32(ERROR_TIMEOUT, formatString(L"Unable to execute %s %s", script, arguments), kRunHandler, 153);
    const DWORD code = process.exitCode();
    if (code != 0)
        THROW_WIN32(code, RunTime::clipForLog(wstr(output, CP_UTF8)), kRunHandler, 156);
    log(LogManager::Info, L"Check for updates was executed successfully.");
}

// Everything up to the cloning actions; false when the panel database was lost on the way.
bool prepareClonedServer(torvelstartuphandler& handler)
{
    log(LogManager::Info, L"Cloning started.");
    handler.updateMaintenanceStatus(0, "Preparing Torvel lock manager...");
    step(
        166, LogManager::Error, [] { TorvelSrvClient::getInstance().recreateLockManagerMutex(); },
        L"Recreate Lock Manager mutex");
    handler.updateMaintenanceStatus(2, "Preparing Torvel SQL server...");
    step(
        170, LogManager::Error,
        [] { execTorvelUtilBin(L"quillmar_adm.exe", L"--inject-root", nullptr, true, nullptr, INFINITE); },
        L"Reset kvz_root password");
    if (!handler.checkKVZConnection())
        return false;
    handler.updateMaintenanceStatus(3, "Cleaning up the repository...");
    step(
        177, LogManager::Error,
        [] {
            const std::wstring id = VFileName::combine(repositoryDir(), L"id");
            if (!refusedBelowRoot(id, L"removed", LinkCheck::FoldersOnTheWay))
                VFile::remove(id, true, false, 0, 0);
        },
        L"Cleanup repository");
    for (const CloningAction& action : cloningActions) {
        handler.updateMaintenanceStatus(action.progress, action.message);
        handler.executeCloningAction(action.action);
    }
    return true;
}

int runSteps(torvelstartuphandler& handler)
{
    if (!handler.checkAdminAndRootPasswords())
        return 10;
    if (!handler.checkKVZConnection())
        return 11;
    if (handler.ipAutoRemap && !handler.cloningMode) {
        log(LogManager::Info, L"System restart actions started.");
        handler.executeCloningAction(L"remap-ips");
        log(LogManager::Info, L"System restart actions finished.");
    }
    if (handler.cloningMode && !prepareClonedServer(handler))
        return 12;
    runHelper(handler);
    if (!handler.cloningMode) {
        handler.executeRestartScripts();
        return 0;
    }
    handler.updateMaintenanceStatus(50, "Installing Torvel updates...");
    step(206, LogManager::Error, checkForUpdates, L"Check for updates");
    handler.updateMaintenanceStatus(75, "Executing additional scripts...");
    handler.executeCloningScripts();
    handler.updateMaintenanceStatus(100, "Completion...");
    log(LogManager::Info, L"Cloning finished.");
    return 0;
}

}  // namespace

int torvelstartuphandler::runHandler()
{
    int result = 20;
    std::wstring failure;
    const bool done = operation::keep(
        OPERATION_SITE(kRunHandler, 227), failure,
        [&] {
            result = runSteps(*this);
            return result;
        },
        L"Failed to launch torvelstartuphandler -run.");
    return done ? result : commandFailed(failure, 20);
}
