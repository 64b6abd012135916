// Temporary stand-in until the operation frame lands: only the trace point of the step is added.
#pragma once

#include <utility>

#include "core/exception.h"
#include "core/format.h"
#include "core/log_manager.h"

namespace operation {

struct Site {
    const char* function;
    int line;
};

template <typename Body, typename... Args>
auto rethrow(const Site& site, Body&& body, const wchar_t* format, const Args&... args)
{
    try {
        return body();
    } catch (vexception& error) {
        error.addTracePoint(TracePoint(formatString(format, args...), site.function, site.line));
        throw;
    }
}

template <typename Body, typename... Args>
bool log(const Site& site, LogLevel level, Body&& body, const wchar_t* format, const Args&... args)
{
    try {
        body();
        return true;
    } catch (vexception& error) {
        error.addTracePoint(TracePoint(formatString(format, args...), site.function, site.line));
        LogManager::instance().write(level, error);
        return false;
    }
}

}  // namespace operation

#define OPERATION_SITE(function) ::operation::Site{(function), __LINE__}
