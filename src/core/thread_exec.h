// A worker thread that runs one virtual operation under the traced frame, so that a blocking call
// can be run aside; its owner waits for the thread handle with a limit and may terminate it.
//
// The owner never waits for a thread to end before letting go of it: a thread stuck in a system
// call may not end when terminated (and on Linux termination only fixes the exit code), and
// waiting for it would hold the owner for good. Instead each thread holds its object until its
// routine returns, so objects are made with std::make_shared and begin() refuses any other.
#pragma once

#include <memory>

#include <windows.h>

#include "core/sync.h"
#include "core/unique_resource.h"

class VThread : public std::enable_shared_from_this<VThread> {
public:
    VThread() = default;
    virtual ~VThread() = default;
    VThread(const VThread&) = delete;
    VThread& operator=(const VThread&) = delete;

    // Starts the thread, which keeps this object alive until its routine returns; a thread started
    // before keeps running, only its handle is given up. Throws std::bad_weak_ptr for an object
    // that no std::shared_ptr owns.
    void begin();
    DWORD exitCode();
    // Has the system end the thread with the code; completes asynchronously.
    void terminate(DWORD code);

    HANDLE handle() const { return handle_.get(); }
    DWORD threadId() const { return threadId_; }

protected:
    virtual unsigned startAddress() = 0;

private:
    static unsigned __stdcall entry(void* start);

    UniqueHandle handle_;
    DWORD threadId_ = 0;
};

class vthreadexec : public VThread {
public:
    // The work must live as long as the object: a subclass whose work the owner would free first
    // owns it (or a share of it) as a member.
    explicit vthreadexec(void* work);

    virtual DWORD execute() = 0;
    static unsigned _start_address(vthreadexec* object);

protected:
    void* work() const { return work_; }

private:
    unsigned startAddress() override { return _start_address(this); }

    void* work_;
    VEvent event_;
};
