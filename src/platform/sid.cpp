/*
 * Keeps a private copy of a Windows SID together with the account and domain names found for it.
 * Well-known constants, copies of other objects, raw pointers and process tokens all end in
 * loadFromPSid, which drops the old SID and names before it copies the new one. Names are fetched
 * on first request: lookupByAccountNameAndDomain asks the process-wide hook, then the system, then
 * the hook once more if the system fails. The hook's lock guards its cache only; a Sid has no lock
 * of its own.
 */
#include "platform/sid.h"

#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/exception.h"
#include "core/format.h"
#include "core/sync.h"
#include "core/win32_error.h"
#include "platform/token.h"

namespace RunTime {

namespace {

// Counted in characters with the terminator, so names of up to 31 characters fit the stack
// buffers.
constexpr DWORD kNameBuffer = 32;

// The process-wide hook every name lookup asks first. It is built before main and holds no
// cache: no part of this system installs one, so lookups go to the system.
class SidNameCacheHook {
public:
    // Gives false without a cache, which sends the caller on to the system. The lookup passes
    // afterFailure as true only when the system has already failed to supply the names.
    bool lookup(const Sid& sid, bool afterFailure, std::wstring& domain, std::wstring& name)
    {
        std::lock_guard<VCriticalSection> guard(lock_);
        return cache_ && cache_->lookup(sid, afterFailure, domain, name);
    }
    void store(const Sid& sid, const std::wstring& domain, const std::wstring& name)
    {
        std::lock_guard<VCriticalSection> guard(lock_);
        if (cache_)
            cache_->store(sid, domain, name);
    }
    ~SidNameCacheHook()
    {
        std::lock_guard<VCriticalSection> guard(lock_);
        cache_.reset();
    }

private:
    VCriticalSection lock_;
    std::unique_ptr<SidNameCache> cache_;
};

SidNameCacheHook sidNameCacheHook;

}  // namespace

void* Sid::allocateBuffer(DWORD bytes)
{
    void* block = std::malloc(bytes);
    if (!block)
        throw vexception(formatString(L"Unable to allocate (%d) bytes", bytes),
                         THROW_SITE("RunTime::Sid::allocateBuffer", 96));
    return block;
}

void Sid::build(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, const DWORD* values, size_t given)
{
    SID_IDENTIFIER_AUTHORITY copy = authority;
    UniqueSid temporary;
    // All eight sub-authority slots start as 0 and the wanted ones are written below. A count
    // above eight makes the call fail, which throws.
    THROW_IF_WIN32_BOOL_FALSE(AllocateAndInitializeSid(&copy, count, 0, 0, 0, 0, 0, 0, 0, 0, temporary.put()),
                              L"Unable to allocate and initialize sid", "RunTime::Sid::Sid", 41);
    // Stops at the smaller of the two counts: missing values stay 0 and surplus ones are ignored.
    // For admins() the count is 2 and the values are 32 and 544, which gives S-1-5-32-544.
    for (BYTE i = 0; i < count && i < given; ++i)
        *GetSidSubAuthority(temporary.get(), i) = values[i];
    loadFromPSid(temporary.get());
}

Sid::Sid(const Sid& other)
{
    // Must come before the names are copied, because loadFromPSid clears them.
    loadFromPSid(other.get());
    accountName_ = other.accountName_;
    domainName_ = other.domainName_;
    nameUse_ = other.nameUse_;
}

Sid& Sid::operator=(const Sid& other)
{
    // On self-assignment loadFromPSid would release the very block it is about to copy from.
    if (this != &other) {
        loadFromPSid(other.get());
        accountName_ = other.accountName_;
        domainName_ = other.domainName_;
        nameUse_ = other.nameUse_;
    }
    return *this;
}

Sid Sid::admins() { return Sid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS); }

Sid Sid::system() { return Sid(SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID); }

Sid Sid::everyone() { return Sid(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID); }

void Sid::release()
{
    sid_.reset();
    nameUse_ = SidTypeUnknown;
    domainName_.clear();
    accountName_.clear();
}

void Sid::loadFromPSid(PSID sid)
{
    release();
    if (!sid)
        return;
    // Checked first because GetLengthSid has no defined result for an invalid SID.
    THROW_IF_WIN32_BOOL_FALSE(IsValidSid(sid), L"Invalid sid", "RunTime::Sid::loadFromPSid", 57);
    DWORD length = GetLengthSid(sid);
    UniqueHeap block(allocateBuffer(length));
    THROW_IF_WIN32_BOOL_FALSE(CopySid(length, block.get(), sid), L"Unable to copy sid", "RunTime::Sid::loadFromPSid",
                              62);
    // Taken over only once the copy is complete; if a step above throws, the Sid is left empty,
    // not holding its former value.
    sid_ = std::move(block);
}

UniqueHandle openReadToken(HANDLE process, const char* function, int line)
{
    // GetCurrentProcess returns a constant pseudo handle, so this compares handle values, not
    // processes. A real handle to this same process takes the branch below and yields the process
    // token, even while the thread impersonates.
    if (process != GetCurrentProcess()) {
        UniqueHandle token;
        THROW_IF_WIN32_BOOL_FALSE(OpenProcessToken(process, TOKEN_READ, token.put()), L"Unable to open process token",
                                  function, line);
        return token;
    }
    // The identity asked for is the impersonated caller's, checked with its own rights.
    return openThreadOrProcessToken(
        TOKEN_READ, false, {function, L"Unable to open a thread token", line, L"Unable to open a process token", line});
}

void Sid::loadFromToken(HANDLE process, bool owner, const char* function)
{
    UniqueHandle token = openReadToken(process, function, 118);
    const TOKEN_INFORMATION_CLASS which = owner ? TokenOwner : TokenUser;
    DWORD length = 0;
    // The call without a buffer only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the
    // expected outcome and anything else is a real failure.
    if (!GetTokenInformation(token.get(), which, nullptr, 0, &length) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        THROW_LAST_ERROR(L"Unable to get token information", function, 124);
    // At least one byte is requested, since malloc(0) may return null and allocateBuffer would
    // report that as a failed allocation.
    UniqueHeap buffer(allocateBuffer(std::max<DWORD>(length, 1)));
    THROW_IF_WIN32_BOOL_FALSE(GetTokenInformation(token.get(), which, buffer.get(), length, &length),
                              L"Unable to get token information", function, 128);
    // The SID pointer leads into the buffer, so the SID has to be copied before the buffer is
    // freed on return.
    loadFromPSid(owner ? static_cast<TOKEN_OWNER*>(buffer.get())->Owner
                       : static_cast<TOKEN_USER*>(buffer.get())->User.Sid);
}

void Sid::loadFromProcess(HANDLE process) { loadFromToken(process, false, "RunTime::Sid::loadFromProcess"); }

void Sid::loadFromProcessOwner(HANDLE process) { loadFromToken(process, true, "RunTime::Sid::loadFromProcessOwner"); }

void Sid::lookupByAccountNameAndDomain(const wchar_t* systemName)
{
    // Names supplied by the hook leave nameUse_ as it was; only the system call below sets it.
    if (sidNameCacheHook.lookup(*this, false, domainName_, accountName_))
        return;
    wchar_t name[kNameBuffer];
    wchar_t domain[kNameBuffer];
    DWORD nameLength = kNameBuffer;
    DWORD domainLength = kNameBuffer;
    bool found = LookupAccountSidW(systemName, get(), name, &nameLength, domain, &domainLength, &nameUse_) != FALSE;
    if (found) {
        accountName_ = name;
        domainName_ = domain;
    } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // The reported lengths count the terminator; a report of 0 must not wrap around.
        accountName_.assign(std::max<DWORD>(nameLength, 1) - 1, L'\0');
        domainName_.assign(std::max<DWORD>(domainLength, 1) - 1, L'\0');
        // The size passed back includes the terminator again: a reported 40 becomes a string of 39
        // characters, and 39 + 1 = 40 is handed to the second call.
        nameLength = static_cast<DWORD>(accountName_.size() + 1);
        domainLength = static_cast<DWORD>(domainName_.size() + 1);
        found = LookupAccountSidW(systemName, get(), accountName_.data(), &nameLength, domainName_.data(),
                                  &domainLength, &nameUse_) != FALSE;
        if (found) {
            // On success the lengths come back without the terminator, so they are the final
            // string sizes.
            accountName_.resize(nameLength);
            domainName_.resize(domainLength);
        }
    }
    // The hook gets a second chance before the failure is raised, always as ERROR_NONE_MAPPED,
    // whatever the system reported.
    if (!found && !sidNameCacheHook.lookup(*this, true, domainName_, accountName_))
        THROW_WIN32(ERROR_NONE_MAPPED, L"Unable to lookup name for SID", "RunTime::Sid::lookupByAccountNameAndDomain",
                    190);
    sidNameCacheHook.store(*this, domainName_, accountName_);
}

std::wstring Sid::accountName()
{
    // An empty name stands for "not looked up yet"; the lookup fills both names, so domainName()
    // can usually reuse its result.
    if (accountName_.empty())
        lookupByAccountNameAndDomain(nullptr);
    return accountName_;
}

std::wstring Sid::domainName()
{
    // A SID whose domain is really empty is looked up again on each call.
    if (domainName_.empty())
        lookupByAccountNameAndDomain(nullptr);
    return domainName_;
}

bool Sid::isMapped() const
{
    wchar_t name[kNameBuffer];
    wchar_t domain[kNameBuffer];
    DWORD nameLength = kNameBuffer;
    DWORD domainLength = kNameBuffer;
    SID_NAME_USE use;
    // The names themselves are not needed. One of 40 characters fails with
    // ERROR_INSUFFICIENT_BUFFER, which still proves that an account exists, so the answer is true.
    return LookupAccountSidW(nullptr, get(), name, &nameLength, domain, &domainLength, &use) ||
           GetLastError() != ERROR_NONE_MAPPED;
}

std::wstring Sid::toSidString() const
{
    LPWSTR text = nullptr;
    THROW_IF_WIN32_BOOL_FALSE(ConvertSidToStringSidW(get(), &text), L"Unable to convert a SID to it's string form",
                              "RunTime::Sid::toSidString", 239);
    // The system allocates the text with LocalAlloc; the returned wstring is built from it before
    // this owner frees it.
    UniqueLocal owned(text);
    return text;
}

std::wstring Sid::toDisplayString()
{
    // Asked first because accountName() throws for a SID that has no account.
    if (!isMapped())
        return toSidString();
    std::wstring name = accountName();
    std::wstring domain = domainName();
    return domain + L"\\" + name;
}

}  // namespace RunTime
