// Tracing spans for the library's operations, made by the optional provider library
// "opentracingprovider.dll" beside the executable. When tracing is off, or anything on the way
// to a span fails, operations get a span that does nothing.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "core/unique_resource.h"

namespace RunTime {

// Owns one loaded library and frees it when it goes.
class LibraryPtr {
public:
    // Loads the library at path; a failure is thrown.
    explicit LibraryPtr(const std::wstring& path);
    LibraryPtr(const LibraryPtr&) = delete;
    LibraryPtr& operator=(const LibraryPtr&) = delete;

    HMODULE get() const { return module_.get(); }

private:
    UniqueLibrary module_;
};

}  // namespace RunTime

class VModule {
public:
    // The address of an export; a missing one is thrown.
    static FARPROC getProcAddress(HMODULE module, const char* name);
};

// One per process, owned by the execute context and shared by every module through it:
// the order and widths of the fields are a contract between modules.
class OpenTracingDriver {
public:
    // A span as the provider makes it; whoever asked for it owns it.
    class ISpanContextProvider {
    public:
        virtual ~ISpanContextProvider() = default;
        virtual bool isActive() = 0;
        virtual void setError(const std::string& text) = 0;
        virtual void setTag(const std::string& key, const std::string& value) = 0;
    };

    // The provider's tracer: opaque here, destroyed through its own destructor.
    class ITracer {
    public:
        virtual ~ITracer() = default;
    };

    // The provider's C entry points.
    using GetTracerFn = ITracer* (*)();
    using GetSpanContextFn = ISpanContextProvider* (*)(ITracer** tracer, const std::string& name, int line,
                                                       const std::string& label);
    using InjectCurrentSpanFn = void (*)(ITracer** tracer);

    // Decides whether tracing is on; never throws for that decision.
    OpenTracingDriver();
    ~OpenTracingDriver();
    OpenTracingDriver(const OpenTracingDriver&) = delete;
    OpenTracingDriver& operator=(const OpenTracingDriver&) = delete;

    // A span for one operation (label empty) or one of its steps; the no-op span when tracing is off
    // or fails, which also switches tracing off for the process. Never throws for tracing failures.
    static std::unique_ptr<ISpanContextProvider> StartSpan(const std::string& name, int line, const std::string& label);
    // The provider's span, loading the provider first when needed; throws on any failure.
    std::unique_ptr<ISpanContextProvider> createSpan(const std::string& name, int line, const std::string& label);
    // Switches tracing off for the rest of the process.
    static void disable();
    // Lets the provider hand the current span to a child process about to be started. Never throws.
    static void InjectCurrentSpan();

    bool enabled;
    ITracer* tracer;
    RunTime::LibraryPtr* library;
    CRITICAL_SECTION* lock;
    GetTracerFn getTracer;
    GetSpanContextFn getSpanContext;
    InjectCurrentSpanFn injectCurrentSpan;
};

// The span of an operation while tracing is off.
class OpenTracingSpanContextNone : public OpenTracingDriver::ISpanContextProvider {
public:
    bool isActive() override { return false; }
    void setError(const std::string&) override {}
    void setTag(const std::string&, const std::string&) override {}
};

// Whether this process traces: the Config switch "opentracing_enabled", except in the programs that
// never trace. Any failure answers false.
bool isTracingEnabled();
