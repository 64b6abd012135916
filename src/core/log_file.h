// A log channel: appends lines to a daily UTF-16LE file in the panel's log folder, switched by
// its own registry value and serialised across threads and processes by its own named mutex.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "core/datetime.h"
#include "core/unique_resource.h"

class VFile;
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

    // Reads the switch and the panel root again, as a new channel would, keeping the Config key,
    // the mutex and the open file; while the key's last-write time stands still, what was read
    // stands too. Throws as the constructor does.
    void reload();

    // Appends the text as one line after the time stamp, process id and thread id; nothing when
    // the channel is off. One object is not written by two threads at once. False, with nothing
    // written, when a link stands on the way from below the panel root to the file or the file
    // has a second name; the first such line of a file in the process sends a Warning that names
    // the link to the event log and the console.
    bool append(const std::wstring& text);
    // As append; a refused line goes to the event log and the console instead.
    void write(const std::wstring& text);

    bool enabled() const { return enabled_ != 0; }
    const std::wstring& name() const { return name_; }
    const std::wstring& directory() const { return directory_; }

private:
    // The file at the path, open for appending: the one held since the last line while it is
    // still the file the path names, else a new open, made only through a way without links and
    // kept only as a plain file with one name; null, after the Warning, when refused. size
    // receives the file's size.
    VFile* fileAt(const std::wstring& path, ULONGLONG& size);

    std::wstring name_;
    DWORD enabled_;
    std::wstring directory_;
    std::unique_ptr<VMutex> mutex_;
    Clock clock_;
    bool enabledByDefault_;
    UniqueKey config_;
    // The Config key's last write when the switch and the panel root were read; settled while
    // they were read whole after that time was taken.
    FILETIME configWritten_{};
    bool settled_ = false;
    // The panel root the folder was made from, and the day and path of the last line: made again
    // only when the root or the day changes.
    std::wstring root_;
    unsigned day_ = 0;
    std::wstring path_;
    // The file of the last line, with its identity.
    std::unique_ptr<VFile> file_;
    BY_HANDLE_FILE_INFORMATION fileId_{};
    // The bytes of a line, kept for their capacity.
    std::string bytes_;
};
