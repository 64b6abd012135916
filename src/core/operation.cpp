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

}  // namespace

Frame::Frame(const Site& site)
    : site_(site), span_(OpenTracingDriver::StartSpan(site.name, site.spanLine, site.label)), translator_(seTranslator)
{
}

Frame::~Frame() = default;

void Frame::tag(const char* key, const std::string& value) noexcept
{
    try {
        span_->setTag(key, value);
    } catch (...) {
    }
}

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
        tag("std::exception", error.what());
        vexception converted(wstr(error.what(), CP_ACP), record);
        ending(context, converted, false);
    } catch (vexception& error) {
        tag("vexception", narrow(error.toString()));
        error.addTracePoint(record);
        ending(context, error, true);
    } catch (const _com_error& error) {
        const wchar_t* text = error.ErrorMessage();
        tag("_com_error", narrow(text ? text : L""));
        std::optional<vexception> converted;
        try {
            converted.emplace(error, step, site_.name, site_.ladderLine);
        } catch (...) {
            // Reading the error's details failed: its system text is all that is left.
            converted.emplace(std::wstring(text ? text : L""), record);
        }
        ending(context, *converted, false);
    } catch (const cwrpexception& error) {
        tag("cwrpexception", narrow(error.toString()));
        vexception converted(error.toString(), record);
        ending(context, converted, false);
    } catch (...) {
        tag("unknown", "...");
        vexception converted(L"Unexpected error", record);
        ending(context, converted, false);
    }
}

}  // namespace operation::detail
