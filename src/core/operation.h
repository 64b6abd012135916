// The frame every traced operation runs in: a tracing span, the structured-exception translator,
// a cancellation point, and the one catch ladder that turns whatever fails into a vexception with
// one more throw-site record. The ending then rethrows it, logs it, or keeps its text:
//
//   return operation::rethrow(OPERATION_SITE("Class::method", 232, 238), [&] { ...; return value; },
//                             L"Unable to call method(%s)", name);
//   operation::log(OPERATION_SITE("Class::step", 30, 38), LogManager::Error, [&] { ... }, L"Unable to ...");
//
// A successful span is tagged "if_error" with the step message when the body ran to its end. A
// body that returns a value hands it back from inside the frame, which leaves before the tag, so
// by default only bodies that return nothing are tagged. Where a path differs, the body says so
// by what it returns: operation::tagged(value) for a result computed to the end of the body,
// operation::untagged() for a way out that leaves before the tag.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/crash_dump.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/sync.h"
#include "core/tracing.h"

namespace operation {

// The values that tell one operation's frame from another's.
struct Site {
    const char* name;   // span name, and the function of every ladder record
    int spanLine;       // handed to the tracing provider
    int ladderLine;     // line of every ladder record
    const char* label;  // names the step of a nested frame; empty otherwise
};

// Each site names the lines that its span and its ladder records print, which can differ:
// OPERATION_SITE("Class::method", 232, 238); with one line both print it.
#define TORVEL_OPERATION_SITE_3(name, spanLine, ladderLine) \
    ::operation::Site { (name), (spanLine), (ladderLine), "" }
#define TORVEL_OPERATION_SITE_2(name, line) \
    ::operation::Site { (name), (line), (line), "" }
#define TORVEL_PICK_3(_1, _2, _3, NAME, ...) NAME
// A site without its line does not compile: it names OPERATION_SITE_NEEDS_ITS_LINE.
#define OPERATION_SITE(...)                                                                                       \
    TORVEL_PICK_3(__VA_ARGS__, TORVEL_OPERATION_SITE_3, TORVEL_OPERATION_SITE_2, OPERATION_SITE_NEEDS_ITS_LINE, ) \
    (__VA_ARGS__)
// A nested frame named by its step label: OPERATION_STEP_SITE("Class::method", "Check process", 514, 585).
#define OPERATION_STEP_SITE(name, label, spanLine, ladderLine) \
    ::operation::Site { (name), (spanLine), (ladderLine), (label) }

// The lines of the records that the five rungs of a ladder add, in the order of the rungs:
// std::exception, vexception, _com_error, cwrpexception, anything else. An operation frame
// gives all five its ladder line.
struct RungLines {
    int standard;
    int library;
    int com;
    int structured;
    int other;
};

// What a body hands back when the default tag does not fit the path it took: its value, if any,
// and whether the span is tagged "if_error".
template <typename T = void>
struct Exit {
    T value;
    bool tag;
};

template <>
struct Exit<void> {
    bool tag;
};

// The body ran to its end: the span is tagged.
template <typename T>
Exit<std::decay_t<T>> tagged(T&& value)
{
    return {std::forward<T>(value), true};
}
inline Exit<> tagged() { return {true}; }

// The body leaves from inside, before the tag.
template <typename T>
Exit<std::decay_t<T>> untagged(T&& value)
{
    return {std::forward<T>(value), false};
}
inline Exit<> untagged() { return {false}; }

namespace detail {

// What an ending does with the converted error; `caught` tells that it is the caught object itself,
// which a bare rethrow passes on with its class.
using Ending = void (*)(void* context, vexception& error, bool caught);

// The ladder itself, called from inside a catch handler: turns what was caught into a vexception
// with one more record (step, function, the rung's line), tags the span when there is one, and
// hands the result to the ending.
void climbLadder(const std::wstring& step, const char* function, const RungLines& lines,
                 OpenTracingDriver::ISpanContextProvider* span, Ending ending, void* context);

// Span and translator, released in reverse order on every way out.
class Frame {
public:
    explicit Frame(const Site& site);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    void bodyFailed(const std::wstring& step) noexcept;
    void bodyEnded(const std::wstring& step) noexcept;
    // Called from inside a catch handler: the rungs of the ladder, then the ending.
    void ladder(const std::wstring& step, Ending ending, void* context);

private:
    const Site& site_;
    std::unique_ptr<OpenTracingDriver::ISpanContextProvider> span_;
    SETranslatorGuard translator_;
};

template <typename R>
struct Unwrap {
    using Value = R;
};
template <typename T>
struct Unwrap<Exit<T>> {
    using Value = T;
};

// What the operation returns: the body's result, taken out of its Exit when it has one.
template <typename Body>
using Result = typename Unwrap<std::invoke_result_t<Body&>>::Value;
template <typename Body>
using Slot = std::conditional_t<std::is_void_v<Result<Body>>, bool, Result<Body>>;

// Runs the body; a plain result is tagged when it is void (the body ran to its end) and not when
// it is a value (handed back from inside).
template <typename Body>
Exit<Result<Body>> exitOf(Body& body)
{
    using Returned = std::invoke_result_t<Body&>;
    if constexpr (!std::is_same_v<Returned, Result<Body>>)
        return body();
    else if constexpr (std::is_void_v<Returned>) {
        body();
        return tagged();
    } else
        return untagged(body());
}

// Runs the body in the frame; empty when it failed and the ending did not throw.
template <typename Body, typename OnError, typename... Args>
std::optional<Slot<Body>> run(const Site& site, Body& body, OnError& onError, const wchar_t* format,
                              const Args&... args)
{
    Frame frame(site);
    try {
        ThreadCancelation::CancelationPoint cancelation(true);
        Exit<Result<Body>> exit = [&] {
            try {
                return exitOf(body);
            } catch (...) {
                frame.bodyFailed(formatString(format, args...));
                throw;
            }
        }();
        if (exit.tag)
            frame.bodyEnded(formatString(format, args...));
        if constexpr (std::is_void_v<Result<Body>>)
            return true;
        else
            return std::move(exit.value);
    } catch (...) {
        frame.ladder(
            formatString(format, args...),
            [](void* context, vexception& error, bool caught) { (*static_cast<OnError*>(context))(error, caught); },
            &onError);
        return std::nullopt;
    }
}

}  // namespace detail

// For a step that runs outside any frame: called from inside a catch handler, it logs what was
// caught at the level, converted by the ladder, and returns.
void logCaught(const std::wstring& step, const char* function, const RungLines& lines, LogLevel level);

// Ending "rethrow": the error leaves as a vexception, keeping its class when it was one.
template <typename Body, typename... Args>
detail::Result<Body> rethrow(const Site& site, Body&& body, const wchar_t* format, const Args&... args)
{
    auto onError = [](vexception& error, bool caught) {
        if (caught)
            throw;
        throw error;
    };
    auto result = detail::run(site, body, onError, format, args...);
    if constexpr (!std::is_void_v<detail::Result<Body>>)
        return std::move(*result);
}

// Ending "log" for a body that returns nothing: the error is logged at the level; true when the body succeeded.
template <typename Body, typename... Args>
bool log(const Site& site, LogLevel level, Body&& body, const wchar_t* format, const Args&... args)
{
    auto onError = [level](vexception& error, bool) { LogManager::instance().write(level, error); };
    return detail::run(site, body, onError, format, args...).has_value();
}

// Ending "log" for a body with a result: the error is logged and `failure` returned instead.
template <typename Body, typename T, typename... Args>
detail::Result<Body> logOr(const Site& site, LogLevel level, T&& failure, Body&& body, const wchar_t* format,
                           const Args&... args)
{
    auto onError = [level](vexception& error, bool) { LogManager::instance().write(level, error); };
    auto result = detail::run(site, body, onError, format, args...);
    if (result)
        return std::move(*result);
    return detail::Result<Body>(std::forward<T>(failure));
}

// Ending "keep": the error's full text goes to `kept`, for callbacks that must not throw;
// true when the body succeeded.
template <typename Body, typename... Args>
bool keep(const Site& site, std::wstring& kept, Body&& body, const wchar_t* format, const Args&... args)
{
    auto onError = [&kept](vexception& error, bool) { kept = error.toString(); };
    return detail::run(site, body, onError, format, args...).has_value();
}

}  // namespace operation
