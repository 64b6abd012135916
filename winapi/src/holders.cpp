// What the open-file holder lookup asks of the system: the handle table of every process, the
// type of a handle, a copy of another process's handle, and another process's command line. On
// Linux the handles of another process are its descriptors: /proc/PID/fd lists them, the mode of
// each link there tells its access, and /proc/PID/fd/N reopens one.
//
// The command line: NtQueryInformationProcess hands out the address of an environment block, and
// ReadProcessMemory answers reads of that block, of its parameter block and of the command-line
// characters, laid out as on 64-bit Windows (the parameters pointer at 0x20 of the block, the
// command line's counted string at 0x70 of the parameters). The memory is made up from
// /proc/PID/cmdline at each read: its addresses mean something to ReadProcessMemory only, and no
// other memory of another process can be read.
#include "files.h"
#include "processes.h"
#include "unique_fd.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include <memoryapi.h>
#include <winternl.h>

namespace winapi {

namespace {

constexpr int kSystemHandleInformation = 16;
constexpr int kObjectTypeInformation = 2;
constexpr size_t kEntrySize = 24;
constexpr size_t kHeaderSize = 8;

// The access rights Windows would show for the descriptor's open mode, which the mode of its link
// in /proc/PID/fd tells without opening anything.
DWORD grantedAccess(int fdDirectory, const char* name)
{
    struct stat st;
    if (fstatat(fdDirectory, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return FILE_GENERIC_READ;
    const bool read = (st.st_mode & S_IRUSR) != 0;
    const bool write = (st.st_mode & S_IWUSR) != 0;
    if (write && read)
        return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    return write ? FILE_GENERIC_WRITE : FILE_GENERIC_READ;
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
                                    grantedAccess(dirfd(fds.get()), fd->d_name)});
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
        const bool file = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) ||
                          S_ISBLK(st.st_mode);
        return file ? L"File" : L"Event";
    }
    if (std::dynamic_pointer_cast<Waitable>(object))
        return L"Event";
    return L"Key";
}

// The made-up memory of another process: its environment block, the parameter block and the
// command-line characters, one after the other from kBlockAddress.
constexpr uint64_t kBlockAddress = 0x7FFD00000000ull;
constexpr size_t kParametersOffset = 0x1000;
constexpr size_t kCharactersOffset = 0x2000;
constexpr size_t kPebProcessParameters = 0x20;
constexpr size_t kParametersCommandLine = 0x70;

// The process's arguments joined into one Windows command line; false when it has none to read
// (a process gone, or one of the kernel's own).
bool commandLineOf(int pid, std::wstring* commandLine)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!file)
        return false;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        return false;
    commandLine->clear();
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        if (!commandLine->empty())
            *commandLine += L' ';
        *commandLine += quoteArgument(fromUtf8(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return true;
}

template <typename T>
void put(std::vector<unsigned char>& memory, size_t offset, T value)
{
    std::memcpy(memory.data() + offset, &value, sizeof value);
}

// The three blocks as the process would hold them.
bool processMemory(int pid, std::vector<unsigned char>* memory)
{
    std::wstring commandLine;
    if (!commandLineOf(pid, &commandLine))
        return false;
    // The counted string counts two bytes a character, as on Windows, whatever the width here.
    const size_t characters = std::min<size_t>(commandLine.size(), 0x7FFE);
    memory->assign(kCharactersOffset + characters * sizeof(wchar_t), 0);
    put<uint64_t>(*memory, kPebProcessParameters, kBlockAddress + kParametersOffset);
    put<uint16_t>(*memory, kParametersOffset + kParametersCommandLine, static_cast<uint16_t>(characters * 2));
    put<uint16_t>(*memory, kParametersOffset + kParametersCommandLine + 2, static_cast<uint16_t>(characters * 2));
    put<uint64_t>(*memory, kParametersOffset + kParametersCommandLine + 8, kBlockAddress + kCharactersOffset);
    std::memcpy(memory->data() + kCharactersOffset, commandLine.data(), characters * sizeof(wchar_t));
    return true;
}

}  // namespace

NTSTATUS NTAPI NtQueryInformationProcess(HANDLE process, int informationClass, PVOID buffer, ULONG size,
                                         PULONG returned)
{
    if (informationClass != ProcessBasicInformation)
        return STATUS_NOT_IMPLEMENTED;
    int pid = 0;
    if (!processIdOfHandle(process, &pid))
        return STATUS_INVALID_HANDLE;
    if (returned)
        *returned = sizeof(PROCESS_BASIC_INFORMATION);
    if (!buffer || size < sizeof(PROCESS_BASIC_INFORMATION))
        return STATUS_INFO_LENGTH_MISMATCH;
    PROCESS_BASIC_INFORMATION information{};
    information.ExitStatus = STILL_ACTIVE;
    information.PebBaseAddress = reinterpret_cast<PVOID>(kBlockAddress);
    information.UniqueProcessId = static_cast<ULONG_PTR>(pid);
    std::memcpy(buffer, &information, sizeof information);
    return 0;
}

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

using namespace winapi;

extern "C" {

BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                              SIZE_T* lpNumberOfBytesRead)
{
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    int pid = 0;
    if (!processIdOfHandle(hProcess, &pid))
        return FALSE;
    std::vector<unsigned char> memory;
    if (!processMemory(pid, &memory))
        return fail(ERROR_PARTIAL_COPY, FALSE);
    const uint64_t address = reinterpret_cast<uintptr_t>(lpBaseAddress);
    if (address < kBlockAddress || address - kBlockAddress > memory.size() ||
        nSize > memory.size() - (address - kBlockAddress))
        return fail(ERROR_PARTIAL_COPY, FALSE);
    if (nSize > 0 && !lpBuffer)
        return fail(ERROR_NOACCESS, FALSE);
    if (nSize > 0)
        std::memcpy(lpBuffer, memory.data() + (address - kBlockAddress), nSize);
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = nSize;
    return TRUE;
}

}  // extern "C"
