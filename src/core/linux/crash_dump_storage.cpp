// Linux: the folder and the files get owner-only permissions, which a Windows access list for
// SYSTEM and Administrators comes down to on a machine whose services run as root. The file
// layer of the Win32 substitute does not map access lists yet, so this reaches into it for the
// path mapping and to hand out a file handle.
#include "core/crash_dump_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "../../../winapi/src/internal.h"
#include "core/win32_error.h"

namespace {

constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kPrivateFile = 0600;

class PrivateFile : public winapi::Stream {
public:
    explicit PrivateFile(int fd) : fd_(fd) {}
    ~PrivateFile() override { close(fd_); }

    BOOL read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED*) override
    {
        ssize_t n = ::read(fd_, buffer, size);
        if (n < 0)
            return winapi::failWithErrno();
        if (transferred)
            *transferred = static_cast<DWORD>(n);
        return TRUE;
    }

    BOOL write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED*) override
    {
        ssize_t n = ::write(fd_, buffer, size);
        if (n < 0)
            return winapi::failWithErrno();
        if (transferred)
            *transferred = static_cast<DWORD>(n);
        return TRUE;
    }

    BOOL flush() override { return fsync(fd_) == 0 ? TRUE : winapi::failWithErrno(); }

private:
    int fd_;
};

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the directory, first its missing parents (with the default permissions).
int createTree(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) == 0)
        return 0;
    if (errno == EEXIST)
        return isDirectory(path) ? 0 : ENOTDIR;
    const size_t slash = path.find_last_of('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0)
        return errno;
    if (int error = createTree(path.substr(0, slash), 0777))
        return error;
    return mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

void createPrivateDirectory(const std::wstring& path)
{
    int error = path.empty() ? ENOENT : createTree(winapi::toLinuxPath(path), kPrivateDirectory);
    if (error)
        throwWin32Error(L"Create directory '" + path + L"'", winapi::errnoToWin32(error),
                        THROW_SITE("createPrivateDirectory"));
}

HANDLE createPrivateFile(const std::wstring& path)
{
    const std::string name = winapi::toLinuxPath(path);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
    if (fd < 0)
        return winapi::fail(errno == EEXIST ? ERROR_FILE_EXISTS : winapi::errnoToWin32(errno), INVALID_HANDLE_VALUE);
    return winapi::insertHandle(std::make_shared<PrivateFile>(fd));
}

SYSTEMTIME localTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(local.tm_year + 1900);
    time.wMonth = static_cast<WORD>(local.tm_mon + 1);
    time.wDayOfWeek = static_cast<WORD>(local.tm_wday);
    time.wDay = static_cast<WORD>(local.tm_mday);
    time.wHour = static_cast<WORD>(local.tm_hour);
    time.wMinute = static_cast<WORD>(local.tm_min);
    time.wSecond = static_cast<WORD>(local.tm_sec);
    time.wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
    return time;
}
