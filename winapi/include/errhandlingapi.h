// Structured exceptions: records, the x86-64 thread context, exception codes and the vectored
// handler chain. On Linux processor faults arrive as signals and are dispatched to the chain.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// Exception codes (status values) of the processor faults and of heap corruption.
#define STATUS_GUARD_PAGE_VIOLATION (static_cast<DWORD>(0x80000001L))
#define STATUS_DATATYPE_MISALIGNMENT (static_cast<DWORD>(0x80000002L))
#define STATUS_BREAKPOINT (static_cast<DWORD>(0x80000003L))
#define STATUS_SINGLE_STEP (static_cast<DWORD>(0x80000004L))
#define STATUS_ACCESS_VIOLATION (static_cast<DWORD>(0xC0000005L))
#define STATUS_IN_PAGE_ERROR (static_cast<DWORD>(0xC0000006L))
#define STATUS_ILLEGAL_INSTRUCTION (static_cast<DWORD>(0xC000001DL))
#define STATUS_NONCONTINUABLE_EXCEPTION (static_cast<DWORD>(0xC0000025L))
#define STATUS_INVALID_DISPOSITION (static_cast<DWORD>(0xC0000026L))
#define STATUS_ARRAY_BOUNDS_EXCEEDED (static_cast<DWORD>(0xC000008CL))
#define STATUS_FLOAT_DENORMAL_OPERAND (static_cast<DWORD>(0xC000008DL))
#define STATUS_FLOAT_DIVIDE_BY_ZERO (static_cast<DWORD>(0xC000008EL))
#define STATUS_FLOAT_INEXACT_RESULT (static_cast<DWORD>(0xC000008FL))
#define STATUS_FLOAT_INVALID_OPERATION (static_cast<DWORD>(0xC0000090L))
#define STATUS_FLOAT_OVERFLOW (static_cast<DWORD>(0xC0000091L))
#define STATUS_FLOAT_STACK_CHECK (static_cast<DWORD>(0xC0000092L))
#define STATUS_FLOAT_UNDERFLOW (static_cast<DWORD>(0xC0000093L))
#define STATUS_INTEGER_DIVIDE_BY_ZERO (static_cast<DWORD>(0xC0000094L))
#define STATUS_INTEGER_OVERFLOW (static_cast<DWORD>(0xC0000095L))
#define STATUS_PRIVILEGED_INSTRUCTION (static_cast<DWORD>(0xC0000096L))
#define STATUS_STACK_OVERFLOW (static_cast<DWORD>(0xC00000FDL))
#define STATUS_HEAP_CORRUPTION (static_cast<DWORD>(0xC0000374L))

#define EXCEPTION_ACCESS_VIOLATION STATUS_ACCESS_VIOLATION
#define EXCEPTION_DATATYPE_MISALIGNMENT STATUS_DATATYPE_MISALIGNMENT
#define EXCEPTION_BREAKPOINT STATUS_BREAKPOINT
#define EXCEPTION_SINGLE_STEP STATUS_SINGLE_STEP
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED STATUS_ARRAY_BOUNDS_EXCEEDED
#define EXCEPTION_FLT_DENORMAL_OPERAND STATUS_FLOAT_DENORMAL_OPERAND
#define EXCEPTION_FLT_DIVIDE_BY_ZERO STATUS_FLOAT_DIVIDE_BY_ZERO
#define EXCEPTION_FLT_INEXACT_RESULT STATUS_FLOAT_INEXACT_RESULT
#define EXCEPTION_FLT_INVALID_OPERATION STATUS_FLOAT_INVALID_OPERATION
#define EXCEPTION_FLT_OVERFLOW STATUS_FLOAT_OVERFLOW
#define EXCEPTION_FLT_STACK_CHECK STATUS_FLOAT_STACK_CHECK
#define EXCEPTION_FLT_UNDERFLOW STATUS_FLOAT_UNDERFLOW
#define EXCEPTION_INT_DIVIDE_BY_ZERO STATUS_INTEGER_DIVIDE_BY_ZERO
#define EXCEPTION_INT_OVERFLOW STATUS_INTEGER_OVERFLOW
#define EXCEPTION_PRIV_INSTRUCTION STATUS_PRIVILEGED_INSTRUCTION
#define EXCEPTION_IN_PAGE_ERROR STATUS_IN_PAGE_ERROR
#define EXCEPTION_ILLEGAL_INSTRUCTION STATUS_ILLEGAL_INSTRUCTION
#define EXCEPTION_NONCONTINUABLE_EXCEPTION STATUS_NONCONTINUABLE_EXCEPTION
#define EXCEPTION_STACK_OVERFLOW STATUS_STACK_OVERFLOW
#define EXCEPTION_INVALID_DISPOSITION STATUS_INVALID_DISPOSITION
#define EXCEPTION_GUARD_PAGE STATUS_GUARD_PAGE_VIOLATION

// Answers of an exception handler or filter.
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_MAXIMUM_PARAMETERS 15

typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

typedef struct alignas(16) _M128A {
    ULONGLONG Low;
    LONGLONG High;
} M128A, *PM128A;

#define CONTEXT_AMD64 0x00100000L
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x00000001L)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x00000002L)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x00000004L)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x00000008L)
#define CONTEXT_DEBUG_REGISTERS (CONTEXT_AMD64 | 0x00000010L)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)

// The x86-64 thread context with the Windows field layout; the floating-point save area is kept
// opaque (only MxCsr is filled in).
typedef struct alignas(16) _CONTEXT {
    DWORD64 P1Home;
    DWORD64 P2Home;
    DWORD64 P3Home;
    DWORD64 P4Home;
    DWORD64 P5Home;
    DWORD64 P6Home;
    DWORD ContextFlags;
    DWORD MxCsr;
    WORD SegCs;
    WORD SegDs;
    WORD SegEs;
    WORD SegFs;
    WORD SegGs;
    WORD SegSs;
    DWORD EFlags;
    DWORD64 Dr0;
    DWORD64 Dr1;
    DWORD64 Dr2;
    DWORD64 Dr3;
    DWORD64 Dr6;
    DWORD64 Dr7;
    DWORD64 Rax;
    DWORD64 Rcx;
    DWORD64 Rdx;
    DWORD64 Rbx;
    DWORD64 Rsp;
    DWORD64 Rbp;
    DWORD64 Rsi;
    DWORD64 Rdi;
    DWORD64 R8;
    DWORD64 R9;
    DWORD64 R10;
    DWORD64 R11;
    DWORD64 R12;
    DWORD64 R13;
    DWORD64 R14;
    DWORD64 R15;
    DWORD64 Rip;
    BYTE FltSave[512];
    M128A VectorRegister[26];
    DWORD64 VectorControl;
    DWORD64 DebugControl;
    DWORD64 LastBranchToRip;
    DWORD64 LastBranchFromRip;
    DWORD64 LastExceptionToRip;
    DWORD64 LastExceptionFromRip;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS, *LPEXCEPTION_POINTERS;

typedef LONG(NTAPI* PVECTORED_EXCEPTION_HANDLER)(struct _EXCEPTION_POINTERS* ExceptionInfo);

// Handlers run on the faulting thread, first-registered-first unless First is zero. On Linux a
// fault runs them inside the signal handler (on the thread's alternate signal stack when it
// has one): they must not allocate or take locks. When none continues execution, the fault
// goes on to the signal handler that was installed before, or kills the process as it would.
PVOID WINAPI AddVectoredExceptionHandler(ULONG First, PVECTORED_EXCEPTION_HANDLER Handler);
ULONG WINAPI RemoveVectoredExceptionHandler(PVOID Handle);

// Runs the vectored handlers for a software exception; an exception nobody continues ends the
// process. On Linux a handler's changes to the context are not applied: execution resumes after
// the call.
void WINAPI RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                           const ULONG_PTR* lpArguments);

#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004
#define SEM_NOOPENFILEERRORBOX 0x8000

// The process's error mode; Linux shows no error dialogs, so it is only kept.
UINT WINAPI SetErrorMode(UINT uMode);
UINT WINAPI GetErrorMode();

}  // extern "C"

static_assert(sizeof(CONTEXT) == 1232, "CONTEXT must keep the Windows x86-64 layout");
static_assert(offsetof(CONTEXT, Rax) == 0x78 && offsetof(CONTEXT, Rip) == 0xF8, "CONTEXT register offsets");
