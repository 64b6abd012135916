// What the open-file holder lookup asks of the system: the handle table of every process, the
// type of a handle, and a copy of another process's handle. On Linux the handles of another
// process are its descriptors: /proc/PID/fd lists them, /proc/PID/fdinfo tells their access, and
// /proc/PID/fd/N reopens one.
#include "files.h"
#include "processes.h"
#include "unique_fd.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi {

namespace {

constexpr int kSystemHandleInformation = 16;
constexpr int kObjectTypeInformation = 2;
constexpr size_t kEntrySize = 24;
constexpr size_t kHeaderSize = 8;

// The access rights Windows would show for the descriptor's open mode.
DWORD grantedAccess(int pid, int fd)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
        if (key == "flags:") {
            info >> std::oct >> flags;
            break;
        }
    }
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return FILE_GENERIC_WRITE;
    case O_RDWR: return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    default: return FILE_GENERIC_READ;
    }
}

bool isNumber(const char* name)
{
    if (!*name)
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

struct Entry {
    uint32_t pid;
    uint16_t handle;
    uint32_t access;
};

// Every descriptor of every process this one may look at; processes of other users are left out.
std::vector<Entry> handleTable()
{
    std::vector<Entry> entries;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return entries;
    while (dirent* process = readdir(proc.get())) {
        if (!isNumber(process->d_name))
            continue;
        const int pid = std::atoi(process->d_name);
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()), closedir);
        if (!fds)
            continue;
        while (dirent* fd = readdir(fds.get())) {
            if (!isNumber(fd->d_name))
                continue;
            const int number = std::atoi(fd->d_name);
            if (number > 0xFFFF)
                continue;
            entries.push_back(Entry{static_cast<uint32_t>(pid), static_cast<uint16_t>(number),
                                    grantedAccess(pid, number)});
        }
    }
    return entries;
}

// The object type a handle stands for, as Windows names it: files, directories, pipes and devices
// are all "File".
std::wstring typeName(HANDLE handle)
{
    auto object = lookupHandle(handle);
    if (!object)
        return std::wstring();
    if (auto stream = std::dynamic_pointer_cast<Stream>(object)) {
        struct stat st;
        const int fd = stream->childDescriptor();
        if (fd < 0 || fstat(fd, &st) != 0)
            return L"File";
        if (S_ISSOCK(st.st_mode))
            return L"Socket";
        // Event, poll and process descriptors have no file type at all.
        const bool file = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) ||
                          S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
        return file ? L"File" : L"Event";
    }
    if (std::dynamic_pointer_cast<Waitable>(object))
        return L"Event";
    return L"Key";
}

}  // namespace

NTSTATUS NTAPI NtQuerySystemInformation(int informationClass, PVOID buffer, ULONG size, PULONG returned)
{
    if (informationClass != kSystemHandleInformation)
        return STATUS_NOT_IMPLEMENTED;
    const std::vector<Entry> entries = handleTable();
    const size_t needed = kHeaderSize + kEntrySize * entries.size();
    if (returned)
        *returned = static_cast<ULONG>(needed);
    if (!buffer || size < needed)
        return STATUS_INFO_LENGTH_MISMATCH;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memset(bytes, 0, needed);
    const uint32_t count = static_cast<uint32_t>(entries.size());
    std::memcpy(bytes, &count, sizeof count);
    for (size_t i = 0; i < entries.size(); ++i) {
        unsigned char* entry = bytes + kHeaderSize + kEntrySize * i;
        std::memcpy(entry, &entries[i].pid, 4);
        std::memcpy(entry + 6, &entries[i].handle, 2);
        std::memcpy(entry + 16, &entries[i].access, 4);
    }
    return 0;
}

NTSTATUS NTAPI NtQueryObject(HANDLE handle, int informationClass, PVOID buffer, ULONG size, PULONG returned)
{
    if (informationClass != kObjectTypeInformation)
        return STATUS_NOT_IMPLEMENTED;
    const std::wstring name = typeName(handle);
    if (name.empty())
        return STATUS_INVALID_HANDLE;
    // A UNICODE_STRING (length in bytes at two per character, as on Windows; maximum length;
    // alignment; address) followed by the characters it points to.
    constexpr size_t kHeader = 16;
    const size_t needed = kHeader + (name.size() + 1) * sizeof(wchar_t);
    if (returned)
        *returned = static_cast<ULONG>(needed);
    if (!buffer || size < needed)
        return STATUS_INFO_LENGTH_MISMATCH;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memset(bytes, 0, needed);
    const uint16_t length = static_cast<uint16_t>(name.size() * 2);
    const uint16_t maximum = static_cast<uint16_t>(length + 2);
    auto* characters = reinterpret_cast<wchar_t*>(bytes + kHeader);
    std::memcpy(characters, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    std::memcpy(bytes, &length, 2);
    std::memcpy(bytes + 2, &maximum, 2);
    std::memcpy(bytes + 8, &characters, sizeof characters);
    return 0;
}

BOOL duplicateForeignHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE* target)
{
    int pid = 0;
    if (!processIdOfHandle(sourceProcess, &pid))
        return FALSE;
    const std::string link =
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(reinterpret_cast<uintptr_t>(sourceHandle));
    // A path-only descriptor: it reads nothing and takes no part in the file's sharing.
    UniqueFd fd(open(link.c_str(), O_PATH | O_CLOEXEC));
    if (!fd)
        return fail(errno == ENOENT ? ERROR_INVALID_HANDLE : errnoToWin32(errno), FALSE);
    if (target)
        *target = insertForeignFile(std::move(fd));
    return TRUE;
}

}  // namespace winapi
