// A worker thread that runs one virtual operation under the traced frame, so that a blocking call
// can be run aside; its owner waits for the thread handle with a limit and may terminate it.
#pragma once

#include <vector>

#include <windows.h>

#include "core/sync.h"
#include "core/unique_resource.h"

class VThread {
public:
    VThread() = default;
    virtual ~VThread() = default;
    VThread(const VThread&) = delete;
    VThread& operator=(const VThread&) = delete;

    // Starts the thread; a thread started before keeps running, only its handle is given up.
    void begin();
    DWORD exitCode();
    // Has the system end the thread with the code; completes asynchronously.
    void terminate(DWORD code);

    HANDLE handle() const { return handle_.get(); }
    DWORD threadId() const { return threadId_; }

protected:
    virtual unsigned startAddress() = 0;
    // Waits until every thread this object started has really ended. A thread that was terminated
    // may still be running its last call; it reads this object until then.
    void waitForThreads();

private:
    static unsigned __stdcall entry(void* object);

    UniqueHandle handle_;
    DWORD threadId_ = 0;
    // Threads begun before the current one, kept so that destruction can wait for them too.
    std::vector<UniqueHandle> earlier_;
};

class vthreadexec : public VThread {
public:
    explicit vthreadexec(void* work);
    // Closes the event and the thread handle, after the thread has really left this object.
    ~vthreadexec() override;

    virtual DWORD execute() = 0;
    static unsigned _start_address(vthreadexec* object);

protected:
    void* work() const { return work_; }

private:
    unsigned startAddress() override { return _start_address(this); }

    void* work_;
    VEvent event_;
};
