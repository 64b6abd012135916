// A log channel: appends lines to a daily UTF-16LE file in the panel's log folder, switched by
// its own registry value and serialised across threads and processes by its own named mutex.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "core/datetime.h"

class VMutex;

class LogFile {
public:
    // The local time of the machine; tests pass a fixed one.
    using Clock = VDateTime (*)();

    // An empty name stands for the executable's file name. Throws when the switch has the wrong
    // type, or (enabled) when the panel root is missing or the mutex cannot be had.
    LogFile(const std::wstring& name, bool enabledByDefault, Clock clock = &VDateTime::now);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the text as one line after the time stamp, process id and thread id; nothing when
    // the channel is off.
    void write(const std::wstring& text);

    bool enabled() const { return enabled_ != 0; }
    const std::wstring& name() const { return name_; }
    const std::wstring& directory() const { return directory_; }

private:
    std::wstring name_;
    DWORD enabled_;
    std::wstring directory_;
    std::unique_ptr<VMutex> mutex_;
    Clock clock_;
};
