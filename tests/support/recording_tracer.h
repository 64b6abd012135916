// Records what the operations of this process do with their spans: while a recorder lives, the
// process's tracing driver hands out its spans, as if a provider had been loaded.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/execute_context.h"
#include "core/tracing.h"
#include "support/machine_root.h"

namespace testsupport {

// Each event is one line: "span NAME LINE [LABEL]", "error TEXT", "tag KEY=VALUE" or "end NAME".
class RecordingTracer {
public:
    // The driver takes a provider for loaded when it holds a library: any module will do. Without
    // a module path, the blank module built beside the test program is used.
    explicit RecordingTracer(bool active = true, const std::filesystem::path& anyModule = {})
        : active(active),
          driver_(*ExecuteContext::instance()->tracing),
          saved_{driver_.enabled, driver_.tracer, driver_.library, driver_.getSpanContext, driver_.injectCurrentSpan}
    {
        current_ = this;
        const std::filesystem::path module =
            anyModule.empty() ? std::filesystem::path(selfPath()).parent_path() / "blank_module.dll" : anyModule;
        std::filesystem::copy_file(module, std::filesystem::path(dir_.path()) / "provider.dll");
        library_ = std::make_unique<RunTime::LibraryPtr>(dir_.winPath() + L"\\provider.dll");
        driver_.enabled = true;
        driver_.tracer = &tracer_;
        driver_.library = library_.get();
        driver_.getSpanContext = startSpan;
        driver_.injectCurrentSpan = [](OpenTracingDriver::ITracer**) {};
    }

    ~RecordingTracer()
    {
        driver_.enabled = saved_.enabled;
        driver_.tracer = saved_.tracer;
        driver_.library = saved_.library;
        driver_.getSpanContext = saved_.getSpanContext;
        driver_.injectCurrentSpan = saved_.injectCurrentSpan;
        current_ = nullptr;
    }

    RecordingTracer(const RecordingTracer&) = delete;
    RecordingTracer& operator=(const RecordingTracer&) = delete;

    bool active;
    std::vector<std::string> events;

private:
    class Span : public OpenTracingDriver::ISpanContextProvider {
    public:
        Span(RecordingTracer& recorder, std::string name) : recorder_(recorder), name_(std::move(name)) {}
        ~Span() override { recorder_.events.push_back("end " + name_); }
        bool isActive() override { return recorder_.active; }
        void setError(const std::string& text) override { recorder_.events.push_back("error " + text); }
        void setTag(const std::string& key, const std::string& value) override
        {
            recorder_.events.push_back("tag " + key + "=" + value);
        }

    private:
        RecordingTracer& recorder_;
        std::string name_;
    };

    struct Saved {
        bool enabled;
        OpenTracingDriver::ITracer* tracer;
        RunTime::LibraryPtr* library;
        OpenTracingDriver::GetSpanContextFn getSpanContext;
        OpenTracingDriver::InjectCurrentSpanFn injectCurrentSpan;
    };

    static OpenTracingDriver::ISpanContextProvider* startSpan(OpenTracingDriver::ITracer**, const std::string& name,
                                                              int line, const std::string& label)
    {
        current_->events.push_back("span " + name + " " + std::to_string(line) + " [" + label + "]");
        return new Span(*current_, name);
    }

    static inline RecordingTracer* current_ = nullptr;
    OpenTracingDriver& driver_;
    Saved saved_;
    TempDir dir_;
    OpenTracingDriver::ITracer tracer_;
    std::unique_ptr<RunTime::LibraryPtr> library_;
};

}  // namespace testsupport
