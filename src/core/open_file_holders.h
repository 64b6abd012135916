// Which processes hold a file open: the system-wide handle table is walked and the file handles of
// every other process resolved to a path, each on a worker thread with a time limit; handles whose
// access marks a synchronous pipe are skipped, as their name query can block.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <windows.h>

#include "core/exception.h"
#include "core/format.h"

namespace RunTime {

namespace NTDLL {
struct _SYSTEM_HANDLE_INFORMATION;
struct _OBJECT_TYPE_INFORMATION;
}  // namespace NTDLL

// The name a buffer instance gives its allocation failures.
template <typename T, typename P>
struct BufferName;
template <>
struct BufferName<unsigned char, NTDLL::_SYSTEM_HANDLE_INFORMATION*> {
    static constexpr const char* value =
        "RunTime::Buffer<unsigned char,struct RunTime::NTDLL::_SYSTEM_HANDLE_INFORMATION *>::allocate";
};
template <>
struct BufferName<unsigned char, NTDLL::_OBJECT_TYPE_INFORMATION*> {
    static constexpr const char* value =
        "RunTime::Buffer<unsigned char,struct RunTime::NTDLL::_OBJECT_TYPE_INFORMATION *>::allocate";
};
template <>
struct BufferName<wchar_t, wchar_t*> {
    static constexpr const char* value = "RunTime::Buffer<wchar_t,wchar_t *>::allocate";
};
template <>
struct BufferName<unsigned char, unsigned char*> {
    static constexpr const char* value = "RunTime::Buffer<unsigned char,unsigned char *>::allocate";
};

// A raw C-heap block for the answers of system queries; P names what its contents are read as.
template <typename T, typename P>
class Buffer {
public:
    explicit Buffer(uint64_t count = 0) { allocate(count); }
    ~Buffer() { release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void allocate(uint64_t count)
    {
        release();
        if (count == 0)
            return;
        data_ = static_cast<T*>(std::malloc(count * sizeof(T)));
        if (!data_) {
            const char* site = BufferName<T, P>::value;
            throw vexception(formatString(L"Unable to allocate (%d) bytes", static_cast<int64_t>(count * sizeof(T))),
                             THROW_SITE(site, 748));
        }
        count_ = count;
    }
    void release()
    {
        std::free(data_);
        data_ = nullptr;
        count_ = 0;
    }

    T* data() const { return data_; }
    uint64_t count() const { return count_; }

private:
    T* data_ = nullptr;
    uint64_t count_ = 0;
};

// One "PID(%d) '%s'" text for each other process that holds one of the paths or something
// beneath one of them; empty when nobody does or the handle table cannot be read.
std::set<std::wstring> getProccessesByOpenedFiles(const std::set<std::wstring>& paths);
std::set<std::wstring> getProccessesByOpenedFile(const std::wstring& path);
// The full Win32 image path of a process opened with query access.
std::wstring processCommandLine(HANDLE process);

// The path of an open file or directory without a long-path prefix; empty when it cannot be
// resolved within the worker's time. Never throws.
std::wstring GetFilePathByHandle(HANDLE handle);

}  // namespace RunTime
