// Files: the helpers the file calls share: access rights, missing-path errors, attributes, times
// and the owner-only permissions of a protected descriptor.
#include "file_stream.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace winapi {

namespace {

constexpr int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100-ns units since 1601

}  // namespace

// Tries the whole path first and climbs only on ENOENT, so an existing tree costs one mkdir call.
// With only /a present, /a/b/c fails, the recursion makes /a/b, and the second mkdir then makes c.
// A path with no parent left to make ends the recursion with false.
bool makeDirectories(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    // EEXIST counts as success here too, since another process may create the same directory
    // between the two attempts.
    return makeDirectories(path.substr(0, slash)) && (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST);
}

bool readOnly(const struct stat& st) { return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR); }

// Turning the attribute on and off does not restore the old mode: 0666 becomes 0444, then 0644,
// because only the owner gets the write bit back. The mask drops the file type bits and keeps
// setuid, setgid and sticky.
mode_t readOnlyMode(const struct stat& st, bool on)
{
    mode_t mode = st.st_mode & 07777;
    return on ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
}

// Each generic right adds its specific rights before the generic bits are cleared, so later checks
// need to test only file rights. The bit of MAXIMUM_ALLOWED itself stays in the result.
DWORD mapFileAccess(DWORD access)
{
    if (access & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= FILE_GENERIC_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= FILE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool isDriveRoot(const std::string& linuxPath)
{
    std::string path = linuxPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::wstring windows = toWindowsPath(path);
    return windows.size() == 3 && windows[1] == L':' && windows[2] == L'\\';
}

// The drive root is tested first because its Linux parent may well exist, and a missing drive
// would then pass for a missing file. For /a/b/c the parent looked at is /a/b; for /a, or a name
// without a slash, it is the root.
DWORD missingPathError(const std::string& linuxPath)
{
    if (isDriveRoot(linuxPath))
        return ERROR_PATH_NOT_FOUND;
    std::string path = linuxPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

DWORD attributesOf(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    // Files carry the archive attribute from their creation on, as Windows gives them.
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (readOnly(st))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

// Digits below 100 ns are dropped, and times before 1601 become 0 because a FILETIME is unsigned.
// One second and 500 ns after the Unix epoch gives 116444736000000000 + 10000000 + 5.
FILETIME toFileTime(const struct timespec& time)
{
    int64_t value = kFileTimeOfUnixEpoch + static_cast<int64_t>(time.tv_sec) * 10000000LL + time.tv_nsec / 100;
    uint64_t bits = value < 0 ? 0 : static_cast<uint64_t>(value);
    return FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

struct timespec toTimespec(const FILETIME& time)
{
    int64_t value = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) -
                    kFileTimeOfUnixEpoch;
    struct timespec result {};
    result.tv_sec = static_cast<time_t>(value / 10000000LL);
    int64_t rest = value % 10000000LL;
    // Division rounds toward zero, so a time before 1970 can leave a negative remainder, which
    // tv_nsec may not hold. One tick before the epoch gives second 0 and rest -1, corrected to
    // second -1 and 999999900 ns.
    if (rest < 0) {
        rest += 10000000LL;
        --result.tv_sec;
    }
    result.tv_nsec = static_cast<long>(rest * 100);
    return result;
}

// The flags must be those that st was read with, so that both describe the same entry, either a
// link or its target. statx can succeed without a birth time, hence the test of the returned mask.
FILETIME creationTimeOf(int dirFd, const char* path, int flags, const struct stat& st)
{
    struct statx sx;
    if (statx(dirFd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec birth {};
        birth.tv_sec = sx.stx_btime.tv_sec;
        birth.tv_nsec = sx.stx_btime.tv_nsec;
        return toFileTime(birth);
    }
    return toFileTime(st.st_mtim);
}

namespace {

// SYSTEM (S-1-5-18) or BUILTIN\Administrators (S-1-5-32-544), read from the bytes of an entry.
bool isAdministratorSid(const BYTE* sid, size_t size)
{
    static constexpr DWORD kSystem[] = {SECURITY_LOCAL_SYSTEM_RID};
    static constexpr DWORD kAdministrators[] = {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
    const BYTE ntAuthority[6] = SECURITY_NT_AUTHORITY;
    // The fixed part of a SID takes 8 bytes: revision, sub-authority count and six authority
    // bytes. Its size is checked before any of them is read.
    if (size < 8 || sid[0] != SID_REVISION || std::memcmp(sid + 2, ntAuthority, sizeof ntAuthority) != 0)
        return false;
    const BYTE count = sid[1];
    // The count comes from the entry itself, so the sub-authorities it promises must fit in the
    // bytes given: a count of 2 needs 16.
    if (size < 8 + 4u * count)
        return false;
    auto is = [&](const DWORD* rids, size_t ridCount) {
        // The counts must be equal, or a longer SID that merely begins with the same numbers would
        // match.
        if (count != ridCount)
            return false;
        for (size_t i = 0; i < ridCount; ++i) {
            DWORD rid;
            std::memcpy(&rid, sid + 8 + 4 * i, sizeof rid);
            if (rid != rids[i])
                return false;
        }
        return true;
    };
    return is(kSystem, 1) || is(kAdministrators, 2);
}

}  // namespace

// Answers true only if every allowing entry names one of the two administrator SIDs; the first
// other one, or a malformed entry, ends the walk with false. A protected list without entries
// grants nobody and so gives true.
bool grantsOnlyAdministrators(const SECURITY_ATTRIBUTES* attributes)
{
    if (!attributes || !attributes->lpSecurityDescriptor)
        return false;
    const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    // A list open to inherited entries, a null list (everyone) and the self-relative form, which
    // nothing here builds, keep the usual permissions.
    constexpr WORD kProtectedList = SE_DACL_PRESENT | SE_DACL_PROTECTED;
    // The self-relative bit is in the mask but not in the expected value, so one comparison
    // demands both list bits and the absence of that form.
    if ((descriptor->Control & (kProtectedList | SE_SELF_RELATIVE)) != kProtectedList || !descriptor->Dacl)
        return false;
    const BYTE* acl = reinterpret_cast<const BYTE*>(descriptor->Dacl);
    const size_t aclSize = descriptor->Dacl->AclSize;
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < descriptor->Dacl->AceCount; ++i) {
        ACE_HEADER header;
        if (aclSize < offset + sizeof header)
            return false;
        std::memcpy(&header, acl + offset, sizeof header);
        // Keeps the whole entry inside AclSize and makes sure that the offset moves forward.
        if (header.AceSize < sizeof header || aclSize < offset + header.AceSize)
            return false;
        // Denying entries only take access away.
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            // The SID starts inside the entry, at SidStart, and may use what is left of it. An
            // entry of 20 bytes leaves 12 after the 8 before the SID, just enough for one
            // sub-authority.
            constexpr size_t kSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (header.AceSize < kSidOffset ||
                !isAdministratorSid(acl + offset + kSidOffset, header.AceSize - kSidOffset))
                return false;
        }
        offset += header.AceSize;
    }
    return true;
}

}  // namespace winapi
