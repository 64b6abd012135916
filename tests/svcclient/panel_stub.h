// The panel-service stand-in (tools/panel_service_stub) run as a separate process for a test, and
// the recorder of connection pauses that lets tests count attempts without waiting.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/execute_context.h"
#include "support/child_process.h"
#include "support/machine_root.h"
#include "svcclient/pipe.h"

namespace svctest {

// One request as the stub received it.
struct StubRequest {
    std::string method;
    std::string argument;
    std::string lengthHex;   // message 1
    std::string payloadHex;  // message 2
};

// Serves the answer rules (the stub's answer-file lines) on a pipe of its own, whose name it puts
// into the Config key's "kvzpipe" value so that every client in the test finds it.
class PanelStub {
public:
    explicit PanelStub(const std::string& answers);
    ~PanelStub();
    PanelStub(const PanelStub&) = delete;
    PanelStub& operator=(const PanelStub&) = delete;

    // Ends the stub's process; start runs a new one on the same pipe, with a fresh record.
    void stop();
    void start(const std::string& answers);

    std::vector<StubRequest> requests() const;
    int connections() const;
    // Connections that the stub saw its client close.
    int closedByClients() const;
    // The stub's exit code once it has ended by itself; nothing while it runs.
    std::optional<int> ended() { return testsupport::endedProgram(program_); }
    // "\\.\pipe\" and the name.
    std::wstring pipeName() const;
    unsigned long processId() const { return program_.processId; }

private:
    std::vector<std::string> recordLines() const;
    int recordLinesReading(const std::string& text) const;

    testsupport::TempDir dir_;
    std::wstring name_;
    testsupport::RunningProgram program_;
    int generation_ = 0;
};

// Puts a pipe name into the Config key's "kvzpipe" value.
void setPanelPipe(const std::wstring& name);
// A pipe name no server uses.
std::wstring unusedPipeName();

// Replaces the pause between connection attempts for its lifetime and records the pauses asked for.
class PauseRecorder {
public:
    PauseRecorder();
    ~PauseRecorder();
    PauseRecorder(const PauseRecorder&) = delete;
    PauseRecorder& operator=(const PauseRecorder&) = delete;

    std::vector<DWORD> pauses() const;

private:
    static void record(DWORD milliseconds);

    Con::ConnectPause previous_;
};

// Collects the log lines of the process for its lifetime.
class LogRecorder : public ILogListener {
public:
    struct Line {
        int level;
        std::wstring text;
    };

    LogRecorder();
    ~LogRecorder() override;

    void onException(int level, const vexception& error) override;
    void onMessage(int level, const std::wstring& text) override;
    std::vector<Line> lines() const;

private:
    mutable std::mutex lock_;
    std::vector<Line> lines_;
};

// False in the child process; in the parent, runs the current test again in a fresh process (where
// the client singleton, its cached root and the attempt count's state are not built yet), checks
// that it passed, and returns true.
bool ranInFreshProcess();

}  // namespace svctest
