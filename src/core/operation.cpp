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

// Tags the span. The value is made here, so that neither making it nor the provider can fail the ladder.
template <typename MakeValue>
void tag(OpenTracingDriver::ISpanContextProvider& span, const char* key, MakeValue makeValue) noexcept
{
    try {
        span.setTag(key, makeValue());
    } catch (...) {
    }
}

}  // namespace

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
    const TracePoint record(step, site_.name, site_.ladderLine);
    try {
        throw;
    } catch (const std::exception& error) {
        tag(*span_, "std::exception", [&] { return std::string(error.what()); });
        vexception converted(wstr(error.what(), CP_ACP), record);
        ending(context, converted, false);
    } catch (vexception& error) {
        tag(*span_, "vexception", [&] { return narrow(error.toString()); });
        error.addTracePoint(record);
        ending(context, error, true);
    } catch (const _com_error& error) {
        const wchar_t* text = error.ErrorMessage();
        tag(*span_, "_com_error", [&] { return narrow(text ? text : L""); });
        std::optional<vexception> converted;
        try {
            converted.emplace(error, step, site_.name, site_.ladderLine);
        } catch (...) {
            // Reading the error's details failed: its system text is all that is left.
            converted.emplace(std::wstring(text ? text : L""), record);
        }
        ending(context, *converted, false);
    } catch (const cwrpexception& error) {
        tag(*span_, "cwrpexception", [&] { return narrow(error.toString()); });
        vexception converted(error.toString(), record);
        ending(context, converted, false);
    } catch (...) {
        tag(*span_, "unknown", [] { return std::string("..."); });
        vexception converted(L"Unexpected error", record);
        ending(context, converted, false);
    }
}

}  // namespace operation::detail
