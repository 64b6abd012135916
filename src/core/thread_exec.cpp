#include "core/thread_exec.h"

#include <process.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/win32_error.h"

void VThread::begin()
{
    if (handle_)
        earlier_.push_back(std::move(handle_));
    unsigned id = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, &VThread::entry, this, 0, &id);
    if (thread == 0)
        throw vexception(wstr(std::strerror(errno), CP_ACP), THROW_SITE("VThread::begin", 187));
    handle_.reset(reinterpret_cast<HANDLE>(thread));
    threadId_ = id;
}

DWORD VThread::exitCode()
{
    DWORD code = 0;
    THROW_IF_WIN32_BOOL_FALSE(GetExitCodeThread(handle_.get(), &code), L"Retrieve thread termination status",
                              "VThread::exitCode", 148);
    return code;
}

void VThread::terminate(DWORD code)
{
    THROW_IF_WIN32_BOOL_FALSE(TerminateThread(handle_.get(), code), L"Terminate thread", "VThread::terminate", 141);
}

void VThread::waitForThreads()
{
    for (const auto& earlier : earlier_)
        WaitForSingleObject(earlier.get(), INFINITE);
    if (handle_)
        WaitForSingleObject(handle_.get(), INFINITE);
}

unsigned __stdcall VThread::entry(void* object) { return static_cast<VThread*>(object)->startAddress(); }

vthreadexec::vthreadexec(void* work) : work_(work), event_(true, false, nullptr) {}

vthreadexec::~vthreadexec()
{
    // Terminating a thread does not stop it at once (and on Linux not at all before its call
    // returns): its memory must outlive it.
    waitForThreads();
}

unsigned vthreadexec::_start_address(vthreadexec* object)
{
    // The frame holds one cancellation point; the worker holds a second around its call.
    ThreadCancelation::CancelationPoint cancelation(true);
    return operation::logOr(
        OPERATION_SITE("vthreadexec::_start_address", 12, 17), LogManager::Error, 0u,
        [object]() -> unsigned { return object->execute(); }, L"Unable to call _start_address()");
}
