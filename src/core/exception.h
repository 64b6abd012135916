// The exception family every failure of the library travels in, with its throw-site trail.
#pragma once

#include <list>
#include <string>

#include <windows.h>

class _com_error;

// One throw or catch site: the step that was attempted, the operation's log name and the source line.
struct TracePoint {
    TracePoint(std::wstring context, std::string function, int line)
        : context(std::move(context)), function(std::move(function)), line(line)
    {
    }

    std::wstring context;
    std::string function;
    int line;
};

// The record of a plain throw site: empty context, the operation's name and the line that people and
// tools reading the logs know for this site. Every site names its line: THROW_SITE("Class::method", 518).
#define THROW_SITE(function, line) ::TracePoint(std::wstring(), (function), (line))

class vexception {
public:
    explicit vexception(std::wstring message);
    vexception(std::wstring message, const TracePoint& point);
    // Message from a COM error; the context becomes the step named after the error text.
    vexception(const _com_error& error, const std::wstring& context, const std::string& function, int line);
    vexception(const vexception&) = default;
    vexception& operator=(const vexception&) = default;
    virtual ~vexception() = default;

    vexception& addTracePoint(const TracePoint& point);
    std::wstring toString() const;

    std::wstring message;
    std::list<TracePoint> trace;
};

class ArgumentException : public vexception {
public:
    ArgumentException(std::wstring message, const TracePoint& point) : vexception(std::move(message), point) {}
    ArgumentException(const ArgumentException&) = default;
};

// A processor exception turned into a C++ one; deliberately outside the vexception family.
class cwrpexception {
public:
    explicit cwrpexception(DWORD code) : code(code) {}
    std::wstring toString() const;

    DWORD code;
};

[[noreturn]] void throwOutOfMemory();
