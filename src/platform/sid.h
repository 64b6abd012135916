// Owned security identifiers with the account names the system reports for them.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "core/unique_resource.h"

namespace RunTime {

class Sid;

// A place that may remember account names of SIDs. Nothing in this system installs one.
class SidNameCache {
public:
    virtual ~SidNameCache() = default;
    virtual void reserved() {}
    // True when the cache supplied both names.
    virtual bool lookup(const Sid& sid, bool afterFailure, std::wstring& domain, std::wstring& name) = 0;
    virtual void store(const Sid& sid, const std::wstring& domain, const std::wstring& name) = 0;
};

class Sid {
public:
    Sid() = default;
    // authority-sub1-...-subN; more than eight sub-authorities cannot be built.
    template <typename... SubAuthorities>
    Sid(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, SubAuthorities... subAuthorities)
    {
        const DWORD values[] = {static_cast<DWORD>(subAuthorities)..., 0};
        build(authority, count, values, sizeof...(subAuthorities));
    }
    Sid(const Sid& other);
    Sid& operator=(const Sid& other);
    Sid(Sid&& other) noexcept = default;
    Sid& operator=(Sid&& other) noexcept = default;
    ~Sid() = default;

    static Sid admins();
    static Sid system();
    static Sid everyone();

    // Replaces the held SID by a copy of the given one; null leaves the Sid empty.
    void loadFromPSid(PSID sid);
    // The user, or the default owner, of the token that stands for the process: for the
    // current-process pseudo handle the calling thread's impersonation token comes first.
    void loadFromProcess(HANDLE process);
    void loadFromProcessOwner(HANDLE process);

    void lookupByAccountNameAndDomain(const wchar_t* systemName);
    std::wstring accountName();
    std::wstring domainName();
    SID_NAME_USE nameUse() const { return nameUse_; }
    // False only when the system says no account maps to the SID.
    bool isMapped() const;
    std::wstring toSidString() const;
    // DOMAIN\name, or the string form for a SID no account maps to.
    std::wstring toDisplayString();

    PSID get() const { return sid_.get(); }
    bool empty() const { return !sid_; }

    static void* allocateBuffer(DWORD bytes);

private:
    void build(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, const DWORD* values, size_t given);
    void loadFromToken(HANDLE process, bool owner, const char* function);
    void release();

    UniqueHeap sid_;
    std::wstring accountName_;
    std::wstring domainName_;
    SID_NAME_USE nameUse_ = SidTypeUnknown;
};

// The token that stands for a process, opened with TOKEN_READ: for the current-process pseudo
// handle the thread's impersonation token, else the process token. Failures name `function`.
UniqueHandle openReadToken(HANDLE process, const char* function, int line);

}  // namespace RunTime
