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
    // Taken before the thread exists, so that the object cannot go before the thread holds it.
    auto self = std::make_unique<std::shared_ptr<VThread>>(shared_from_this());
    handle_.reset();
    threadId_ = 0;
    unsigned id = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, &VThread::entry, self.get(), 0, &id);
    if (thread == 0)
        throw vexception(wstr(std::strerror(errno), CP_ACP), THROW_SITE("VThread::begin", 187));
    self.release();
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

unsigned __stdcall VThread::entry(void* start)
{
    // The thread's share of its object, dropped when the routine returns: the last share ends the
    // object here. A thread the system ends keeps its share, and the object is never freed.
    const std::unique_ptr<std::shared_ptr<VThread>> self(static_cast<std::shared_ptr<VThread>*>(start));
    return (*self)->startAddress();
}

vthreadexec::vthreadexec(void* work) : work_(work), event_(true, false, nullptr) {}

unsigned vthreadexec::_start_address(vthreadexec* object)
{
    // The frame holds one cancellation point; the worker holds a second around its call.
    ThreadCancelation::CancelationPoint cancelation(true);
    return operation::logOr(
        OPERATION_SITE("vthreadexec::_start_address", 12, 17), LogManager::Error, 0u,
        [object]() -> unsigned { return object->execute(); }, L"Unable to call _start_address()");
}
