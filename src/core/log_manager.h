// Temporary stand-in until the log manager lands; it drops every message.
#pragma once

#include <string>

#include <windows.h>

#include "core/exception.h"
#include "core/format.h"

using LogLevel = int;

class LogManager {
public:
    static constexpr LogLevel Info = 0;
    static constexpr LogLevel Warning = 1;
    static constexpr LogLevel Result = 2;
    static constexpr LogLevel Error = 3;
    static constexpr LogLevel Unexpected = 4;
    static constexpr LogLevel Crash = 5;

    static LogManager& instance()
    {
        static LogManager manager;
        return manager;
    }

    template <typename... Args>
    void write(LogLevel, const wchar_t* format, const Args&... args) noexcept
    {
        try {
            (void)formatString(format, args...);
        } catch (...) {
        }
    }
    void write(LogLevel, const vexception&) noexcept {}
};
