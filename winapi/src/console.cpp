// The standard handles: until SetStdHandle replaces one, each is a stream over the process's
// file descriptor 0, 1 or 2. The stream never closes the descriptor, which belongs to the process.
#include "internal.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace winapi {
namespace {

class StdStream : public Stream {
public:
    explicit StdStream(int fd) : fd_(fd) {}

    // Returns after one successful read, so fewer bytes than asked for is still success, and TRUE
    // with zero transferred marks the end of input. The OVERLAPPED argument is ignored.
    BOOL read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED*) override
    {
        ssize_t n;
        do {
            n = ::read(fd_, buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return failWithErrno();
        if (transferred)
            *transferred = static_cast<DWORD>(n);
        return TRUE;
    }

    // Unlike read, this goes on until the whole buffer is taken. If a pipe accepts 4 of 10 bytes,
    // the next pass sends 6 from offset 4.
    BOOL write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED*) override
    {
        const char* data = static_cast<const char*>(buffer);
        DWORD done = 0;
        while (done < size) {
            ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // The caller learns how much went out before the failure; a plain assignment
                // leaves errno intact for failWithErrno.
                if (transferred)
                    *transferred = done;
                return failWithErrno();
            }
            done += static_cast<DWORD>(n);
        }
        if (transferred)
            *transferred = done;
        return TRUE;
    }

    int childDescriptor() override { return fd_; }

private:
    int fd_;
};

struct StdHandles {
    std::mutex lock;
    HANDLE handles[3] = {};
    // Kept apart from the handle value because SetStdHandle may store null, which GetStdHandle
    // must then return instead of creating the default stream.
    bool set[3] = {};
};

StdHandles& stdHandles()
{
    static StdHandles table;
    return table;
}

// 0, 1 or 2 for the three STD_* values, -1 for anything else.
int slotOf(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default: return -1;
    }
}

}  // namespace
}  // namespace winapi

using namespace winapi;

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
    int slot = slotOf(nStdHandle);
    if (slot < 0)
        return fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
    StdHandles& table = stdHandles();
    // Held across both the test and the insertion, so threads racing on the first request get the
    // same handle.
    std::lock_guard<std::mutex> guard(table.lock);
    if (!table.set[slot]) {
        // The slot number doubles as the file descriptor number.
        table.handles[slot] = insertHandle(std::make_shared<StdStream>(slot));
        table.set[slot] = true;
    }
    return table.handles[slot];
}

BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle)
{
    int slot = slotOf(nStdHandle);
    if (slot < 0)
        return fail(ERROR_INVALID_HANDLE, FALSE);
    StdHandles& table = stdHandles();
    std::lock_guard<std::mutex> guard(table.lock);
    // The previous handle is overwritten but not closed.
    table.handles[slot] = hHandle;
    table.set[slot] = true;
    return TRUE;
}

}  // extern "C"
