// The start-up handler: its three commands, the switches it reads from the panel database and the
// paths of the files it keeps beside itself.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include "app/console_app.h"

// The handler's log names carry the prefix by which the compiler names the anonymous namespace
// that holds the class in the panel's own tools, so that log readers find the names they know.
#define HANDLER_LOG_NAME(method) "`anonymous-namespace'::torvelstartuphandler::" method

class torvelstartuphandler : public vconsoleapp {
public:
    torvelstartuphandler();
    ~torvelstartuphandler() override;

    int go(int argc, wchar_t** argv) override;
    // The program's run(argc, argv) beside the -run command's run().
    using vconsoleapp::run;

    int install();
    int uninstall();
    // The -run command: the start-up sequence, with the cloning report around it.
    int run();
    // The start-up sequence: 0 when it ran to its end, 10, 11 or 12 when the panel was not ready,
    // 20 when a failure escaped its steps.
    int runHandler();

    // Runs the service wrapper beside the program once: the verb, the service name and the arguments.
    void runServiceWrapper(const std::wstring& verb, const std::wstring& arguments);
    void removePartialRegistration();

    // True when the panel service hands out the panel database password and the MySQL root password.
    bool checkAdminAndRootPasswords();
    // Waits until the panel database answers and raises the switches it holds; false when it never did.
    bool checkKVZConnection();
    // Run the panel's cloning-actions script for one action, and the administrator's scripts
    // beside the program; each waits for its child, logs its own failure and never throws.
    void executeCloningAction(const std::wstring& action);
    void executeCloningScripts();
    void executeRestartScripts();
    // Publishes a cloning step in the status file while the panel is in maintenance; at 100 removes
    // it and closes the maintenance state. Never throws.
    void updateMaintenanceStatus(uint32_t progress, const char* message);

    // Raised only by checkKVZConnection, never lowered.
    bool cloningMode = false;
    bool maintenanceMode = false;
    bool ipAutoRemap = false;

    // Fixed at construction.
    std::wstring moduleDirectory;
    std::wstring serviceWrapperPath;
    std::wstring modulePath;
    std::wstring cloningScriptPath;
    std::wstring restartScriptPath;
};

// A command's failure text goes to standard error, and to the log file and the event log; returns
// the exit code.
int commandFailed(const std::wstring& text, int exitCode);

// The start flag of the cloning report: in the installer's home directory, created when missing,
// or in the temporary directory when there is none.
std::wstring reportFlagPath();

// The entry point's work: one application object for the process, and the exit code of its command.
int runStartupHandler(int argc, wchar_t** argv);

// The status file's document for one step: a JSON object in the panel's styled layout.
std::string maintenanceStatusDocument(uint32_t progress, const char* message);

// The pause before each attempt of the database check; tests replace it to count the attempts
// without waiting. Returns the pause it replaced.
using DatabaseCheckPause = void (*)(DWORD milliseconds);
DatabaseCheckPause setDatabaseCheckPause(DatabaseCheckPause pause);
