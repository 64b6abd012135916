// A tracing provider for the tests. It writes what it is asked to do, one event a line, into
// "provider-journal.txt" beside the running program, where the test reads it after the process ended.
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/tracing.h"

#ifdef _WIN32
// C linkage keeps the exported names unmangled, so they can be looked up by plain name at run
// time.
#define PROVIDER_EXPORT extern "C" __declspec(dllexport)
#else
#include <unistd.h>
#define PROVIDER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::string journalPath()
{
    char buffer[4096];
#ifdef _WIN32
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    std::string program(buffer, length);
#else
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and returns -1 on failure, so the length decides what is used. A
    // failure gives an empty program path and hence a journal in the current directory.
    std::string program(buffer, length > 0 ? static_cast<size_t>(length) : 0);
#endif
    // Keeps the last separator: "/opt/t/tests" gives "/opt/t/provider-journal.txt". With no
    // separator, npos + 1 wraps to 0 and the directory part is empty.
    return program.substr(0, program.find_last_of("\\/") + 1) + "provider-journal.txt";
}

// Opens, appends and closes for each event, so earlier lines are already in the file if the
// process ends abruptly.
void journal(const std::string& event) { std::ofstream(journalPath(), std::ios::app) << event << '\n'; }

class Tracer : public OpenTracingDriver::ITracer {
public:
    ~Tracer() override { journal("tracer destroyed"); }
};

// Remembers the latest tracer handed out, so that later calls can tell whether they were given the
// same one.
Tracer* madeTracer = nullptr;

class Span : public OpenTracingDriver::ISpanContextProvider {
public:
    explicit Span(std::string name) : name_(std::move(name)) {}
    ~Span() override { journal("end " + name_); }
    bool isActive() override { return true; }
    void setError(const std::string& text) override { journal("error " + text); }
    void setTag(const std::string& key, const std::string& value) override { journal("tag " + key + "=" + value); }

private:
    std::string name_;
};

// Span names that make the provider fail.
const std::string kThrowingSpan = "Provider::throw";
const std::string kNullSpan = "Provider::null";

}  // namespace

PROVIDER_EXPORT OpenTracingDriver::ITracer* OpenTracingProviderGetTracer()
{
    journal("tracer");
    madeTracer = new Tracer;
    return madeTracer;
}

PROVIDER_EXPORT OpenTracingDriver::ISpanContextProvider* OpenTracingProviderGetSpanContext(
    OpenTracingDriver::ITracer** tracer, const std::string& name, int line, const std::string& label)
{
    // Both failing names are dealt with before the journal is written, so they leave no span line.
    if (name == kThrowingSpan)
        throw std::runtime_error("provider failure");
    if (name == kNullSpan)
        return nullptr;
    journal("span " + name + " " + std::to_string(line) + " [" + label + "]" +
            (*tracer == madeTracer ? "" : " with a foreign tracer"));
    return new Span(name);
}

#ifndef TORVEL_PROVIDER_WITHOUT_INJECT
// Left out when the macro is defined, which yields a provider without this export.
PROVIDER_EXPORT void OpenTracingProviderInjectCurrentSpan(OpenTracingDriver::ITracer** tracer)
{
    journal(*tracer == madeTracer ? "inject" : "inject with a foreign tracer");
}
#endif
