// Critical sections: a recursive in-process lock on a futex kept inside the CRITICAL_SECTION
// itself, so the structure stays a plain block of the Windows size.
#include "sync_internal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// Entry compares the owner field with the calling thread's id, so re-entry only raises
// RecursionCount; otherwise it must first take LockCount, which serves as the futex word. Enter
// and leave change the owner and the count while that word is held. The word is released once the
// count is back at zero.
constexpr LONG kFree = 0;
constexpr LONG kHeld = 1;
constexpr LONG kContended = 2;

std::atomic_ref<LONG> word(LPCRITICAL_SECTION section) { return std::atomic_ref<LONG>(section->LockCount); }
std::atomic_ref<HANDLE> owner(LPCRITICAL_SECTION section) { return std::atomic_ref<HANDLE>(section->OwningThread); }

HANDLE self() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())); }

void futex(LPCRITICAL_SECTION section, int operation, LONG value)
{
    static_assert(sizeof(LONG) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&section->LockCount), operation, value, nullptr, nullptr, 0);
}

// Mutex with three states: free, held, held with sleepers (so that release knows to wake one).
void lock(LPCRITICAL_SECTION section)
{
    LONG state = kFree;
    if (word(section).compare_exchange_strong(state, kHeld))
        return;
    // The failed exchange loaded the current value into state. If the swap to contended returns
    // free, the lock was released meanwhile and now belongs to this thread.
    if (state != kContended)
        state = word(section).exchange(kContended);
    while (state != kFree) {
        futex(section, FUTEX_WAIT_PRIVATE, kContended);
        // A woken thread takes the lock as contended, since others may still sleep; the cost is at
        // most a spare wake.
        state = word(section).exchange(kContended);
    }
}

void unlock(LPCRITICAL_SECTION section)
{
    // From held, 1 becomes 0 without a system call; from contended, 2 becomes 1, so the word must
    // still be set free before the wake.
    if (word(section).fetch_sub(1) != kHeld) {
        word(section).store(kFree);
        futex(section, FUTEX_WAKE_PRIVATE, 1);
    }
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Relaxed order suffices because only this thread stores its own id here.
    if (owner(lpCriticalSection).load(std::memory_order_relaxed) == self()) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    lock(lpCriticalSection);
    owner(lpCriticalSection).store(self(), std::memory_order_relaxed);
    lpCriticalSection->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (owner(lpCriticalSection).load(std::memory_order_relaxed) == self()) {
        ++lpCriticalSection->RecursionCount;
        return TRUE;
    }
    LONG state = kFree;
    if (!word(lpCriticalSection).compare_exchange_strong(state, kHeld))
        return FALSE;
    owner(lpCriticalSection).store(self(), std::memory_order_relaxed);
    lpCriticalSection->RecursionCount = 1;
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (--lpCriticalSection->RecursionCount > 0)
        return;
    // Cleared before the release, as a later store could erase the next holder's id.
    owner(lpCriticalSection).store(nullptr, std::memory_order_relaxed);
    unlock(lpCriticalSection);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}

}  // extern "C"
