// What the handler's tests share: a panel installation in a sandbox, its log file and event log,
// and the program run as a child process with its output kept.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "app/startup_handler.h"
#include "support/machine_root.h"
#include "support/ports.h"

namespace apptest {

void setConfig(const wchar_t* name, const std::wstring& text);
void setConfig(const wchar_t* name, DWORD value);
// The registry value that tells the database connector the panel is installed.
void setInstallDir();

// A panel root in a temporary directory, named by PRODUCT_ROOT_D, with its log directory and the
// Debug switch on so that Info lines reach the log file too.
class PanelRoot {
public:
    PanelRoot();
    const testsupport::TempDir& dir() const { return dir_; }
    // Every line of the "debug" log files so far.
    std::wstring logText() const;

private:
    testsupport::TempDir dir_;
};

// The machine's event log so far (one event a line, backslash escapes).
std::string eventLogText();

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the program with the arguments (never through a shell) in the current machine root.
ProgramRun runProgramCaptured(const std::string& path, const std::vector<std::string>& arguments);
inline ProgramRun runHandler(const std::vector<std::string>& arguments)
{
    return runProgramCaptured(HANDLER_PROGRAM_PATH, arguments);
}

// Debian's PHP as the panel's admin\engine\php.exe under the panel root.
void installPhpEngine(const std::string& panelRoot);
// An executable file (a script with its interpreter line, or a program).
void writeProgram(const std::string& path, const std::string& content);

// Records the pauses of the database check instead of sleeping, for its lifetime; a hook may act
// at a given pause (its count since the recorder was made).
class DatabasePauses {
public:
    DatabasePauses() : previous_(setDatabaseCheckPause(&record)) { pauses_.clear(); }
    ~DatabasePauses()
    {
        setDatabaseCheckPause(previous_);
        hook = nullptr;
    }
    DatabasePauses(const DatabasePauses&) = delete;
    DatabasePauses& operator=(const DatabasePauses&) = delete;

    static std::vector<DWORD>& pauses() { return pauses_; }
    static inline void (*hook)(size_t count) = nullptr;

private:
    static void record(DWORD milliseconds)
    {
        pauses_.push_back(milliseconds);
        if (hook)
            hook(pauses_.size());
    }
    static inline std::vector<DWORD> pauses_;
    DatabaseCheckPause previous_;
};

using testsupport::refusedPort;

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace apptest
