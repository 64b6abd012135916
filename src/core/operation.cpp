/*
 * Does the part of an operation's frame that does not depend on the body's type: marking the span
 * and sorting a caught error. The ladder throws the current exception again to find its class,
 * turns it into a vexception with one more trace point and hands that to the ending. It must be
 * called inside a catch handler, as a bare throw with no current exception terminates the process.
 * Failures while tagging are swallowed, so the error being handled is the one that goes on.
 */
#include "core/operation.h"

#include <comdef.h>

#include <exception>

namespace operation::detail {

namespace {

std::string narrow(const std::wstring& text) noexcept
{
    try {
        return cstr(text, CP_ACP);
    } catch (...) {
        return std::string();
    }
}

// Tags the span, when there is one. The value is made here, so that neither making it nor the
// provider can fail the ladder.
template <typename MakeValue>
void tag(OpenTracingDriver::ISpanContextProvider* span, const char* key, MakeValue makeValue) noexcept
{
    if (!span)
        return;
    try {
        span->setTag(key, makeValue());
    } catch (...) {
    }
}

}  // namespace

// Only a reference to the site is kept, so the site must outlive the frame; ladder() still reads
// it after the body has failed.
Frame::Frame(const Site& site)
    : site_(site), span_(OpenTracingDriver::StartSpan(site.name, site.spanLine, site.label)), translator_(seTranslator)
{
}

Frame::~Frame() = default;

void Frame::bodyFailed(const std::wstring& step) noexcept
{
    try {
        span_->setError(narrow(step));
    } catch (...) {
    }
}

void Frame::bodyEnded(const std::wstring& step) noexcept
{
    try {
        if (span_->isActive())
            span_->setTag("if_error", narrow(step));
    } catch (...) {
    }
}

void Frame::ladder(const std::wstring& step, Ending ending, void* context)
{
    const int line = site_.ladderLine;
    climbLadder(step, site_.name, RungLines{line, line, line, line, line}, span_.get(), ending, context);
}

void climbLadder(const std::wstring& step, const char* function, const RungLines& lines,
                 OpenTracingDriver::ISpanContextProvider* span, Ending ending, void* context)
{
    const auto record = [&](int line) { return TracePoint(step, function, line); };
    // An ending may throw from within a rung: handlers of one try block do not catch each other's
    // exceptions, so the error leaves this function.
    try {
        throw;
    } catch (const std::exception& error) {
        tag(span, "std::exception", [&] { return std::string(error.what()); });
        vexception converted(wstr(error.what(), CP_ACP), record(lines.standard));
        ending(context, converted, false);
    } catch (vexception& error) {
        // Caught by non-const reference, so the trace point lands in the exception object itself
        // and a bare rethrow carries it on.
        tag(span, "vexception", [&] { return narrow(error.toString()); });
        error.addTracePoint(record(lines.library));
        ending(context, error, true);
    } catch (const _com_error& error) {
        const wchar_t* text = error.ErrorMessage();
        tag(span, "_com_error", [&] { return narrow(text ? text : L""); });
        // Filled by one of two constructors, yet alive after the inner try, where the ending needs
        // it.
        std::optional<vexception> converted;
        try {
            converted.emplace(error, step, function, lines.com);
        } catch (...) {
            // Reading the error's details failed: its system text is all that is left.
            converted.emplace(std::wstring(text ? text : L""), record(lines.com));
        }
        ending(context, *converted, false);
    } catch (const cwrpexception& error) {
        tag(span, "cwrpexception", [&] { return narrow(error.toString()); });
        vexception converted(error.toString(), record(lines.structured));
        ending(context, converted, false);
    } catch (...) {
        tag(span, "unknown", [] { return std::string("..."); });
        vexception converted(L"Unexpected error", record(lines.other));
        ending(context, converted, false);
    }
}

}  // namespace operation::detail

namespace operation {

// The ending is a plain function pointer and cannot capture, so the level travels as the context.
// Its address stays valid because the ending runs before climbLadder() returns.
void logCaught(const std::wstring& step, const char* function, const RungLines& lines, LogLevel level)
{
    detail::climbLadder(
        step, function, lines, nullptr,
        [](void* context, vexception& error, bool) {
            LogManager::instance().write(*static_cast<const LogLevel*>(context), error);
        },
        &level);
}

}  // namespace operation
