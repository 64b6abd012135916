/*
 * Runs the panel service stub as a child process and reads back what it recorded. Each start
 * writes the answer rules to a numbered file, publishes the pipe name in the registry and waits
 * until the pipe can be opened; the request and connection queries then parse the record file of
 * the current run. The pause and log recorders hook into the client side for their lifetime and
 * keep what they see under a mutex, as calls may come from several threads.
 */
#include "panel_stub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/exception.h"
#include "core/registry.h"
#include "core/strings.h"
#include "support/checks.h"

namespace svctest {

namespace {

// The pause hook is a plain function without an object, so what it records lives here, shared by
// every PauseRecorder; a new recorder clears the list.
std::mutex pauseLock;
std::vector<DWORD> recordedPauses;

using testsupport::narrow;

}  // namespace

void setPanelPipe(const std::wstring& name)
{
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"kvzpipe", name.c_str());
}

std::wstring unusedPipeName() { return L"torvel-nostub-" + RunTime::uniqueName(true); }

PanelStub::PanelStub(const std::string& answers) : name_(L"torvel-stub-" + RunTime::uniqueName(true))
{
    start(answers);
}

PanelStub::~PanelStub() { stop(); }

void PanelStub::stop() { testsupport::stopProgram(program_); }

void PanelStub::start(const std::string& answers)
{
    stop();
    // A new number gives each run its own files, so after a restart the counts begin at zero: the
    // second start reads record-2.txt and nothing from record-1.txt.
    ++generation_;
    const std::string answerFile = dir_.path() + "/answers-" + std::to_string(generation_) + ".txt";
    // The temporary stream is closed at the end of this statement, so the rules are on disk before
    // the stub starts. Binary mode keeps the line ends as written.
    std::ofstream(answerFile, std::ios::binary) << answers;
    setPanelPipe(name_);
    program_ = testsupport::startProgram(PANEL_SERVICE_STUB_PATH,
                                         {answerFile, dir_.path() + "/record-" + std::to_string(generation_) + ".txt"});
    if (program_.process == 0) {
        ADD_FAILURE() << "the panel service stub did not start";
        return;
    }
    // Ready once it listens; a Wine process takes a moment to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::wstring pipe = pipeName();
    // WaitNamedPipeW fails at once while the pipe does not exist, whatever its time-out, so the
    // sleep at the end of the loop is what keeps it from spinning.
    while (!WaitNamedPipeW(pipe.c_str(), 100)) {
        // Looking for an early exit lets a stub that rejects its rules fail the test promptly, not
        // after the full minute.
        if (const auto code = testsupport::endedProgram(program_)) {
            ADD_FAILURE() << "the panel service stub ended with exit code " << *code << " before it listened";
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the panel service stub does not listen on " << narrow(pipe);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::wstring PanelStub::pipeName() const { return L"\\\\.\\pipe\\" + name_; }

std::vector<std::string> PanelStub::recordLines() const
{
    // The file is opened afresh on each call, so a caller can poll while the stub is still
    // running. If it does not exist yet, the result is empty and the counts are zero.
    std::ifstream file(dir_.path() + "/record-" + std::to_string(generation_) + ".txt", std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line))
        lines.push_back(line);
    return lines;
}

std::vector<StubRequest> PanelStub::requests() const
{
    std::vector<StubRequest> result;
    for (const std::string& line : recordLines()) {
        std::istringstream fields(line);
        std::string kind;
        StubRequest request;
        // Fields are separated by tabs. A line without a tab, such as "connect", is read whole as
        // the kind and skipped; fields missing at the end of a request stay empty.
        std::getline(fields, kind, '\t');
        if (kind != "request")
            continue;
        std::getline(fields, request.method, '\t');
        std::getline(fields, request.argument, '\t');
        std::getline(fields, request.lengthHex, '\t');
        std::getline(fields, request.payloadHex, '\t');
        result.push_back(request);
    }
    return result;
}

int PanelStub::recordLinesReading(const std::string& text) const
{
    const std::vector<std::string> lines = recordLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

int PanelStub::connections() const { return recordLinesReading("connect"); }

int PanelStub::closedByClients() const { return recordLinesReading("closed by the client"); }

PauseRecorder::PauseRecorder() : previous_(Con::setConnectPause(&record))
{
    std::lock_guard<std::mutex> hold(pauseLock);
    recordedPauses.clear();
}

PauseRecorder::~PauseRecorder() { Con::setConnectPause(previous_); }

// Returns without sleeping, which is why a test can go through twenty attempts at 500 ms and lose
// no time.
void PauseRecorder::record(DWORD milliseconds)
{
    std::lock_guard<std::mutex> hold(pauseLock);
    recordedPauses.push_back(milliseconds);
}

std::vector<DWORD> PauseRecorder::pauses() const
{
    std::lock_guard<std::mutex> hold(pauseLock);
    return recordedPauses;
}

// The listener list is given this object's own address, so the destructor has to take it out again
// before the object is gone.
LogRecorder::LogRecorder() { ExecuteContext::logSettings(ExecuteContext::instance())->listeners.push_back(this); }

LogRecorder::~LogRecorder() { ExecuteContext::logSettings(ExecuteContext::instance())->listeners.remove(this); }

void LogRecorder::onException(int level, const vexception& error)
{
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back({level, error.toString()});
}

void LogRecorder::onMessage(int level, const std::wstring& text)
{
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back({level, text});
}

std::vector<LogRecorder::Line> LogRecorder::lines() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

bool ranInFreshProcess()
{
    // There is a current test only while one is running, so this must be called from a test body.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::string(info->test_suite_name()) + "." + info->name();
    if (testsupport::isChildTest(self))
        return false;
    // A failed child is reported here without stopping the parent, which still gets true and skips
    // the test body.
    EXPECT_EQ(testsupport::runChildTest(self), 0) << self << " failed in its own process";
    return true;
}

}  // namespace svctest
