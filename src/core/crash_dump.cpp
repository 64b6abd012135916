#include "core/crash_dump.h"

#include <exception>
#include <list>
#include <mutex>

#include "core/datetime.h"
#include "core/directory.h"
#include "core/exception.h"
#include "core/file.h"
#include "core/fault_trampoline.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/planted_links.h"
#include "core/registry.h"
#include "core/security_descriptor.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

// ---- translation of processor faults ----

// What the fault handler hands to the trampoline. Plain data: on Linux it is written inside a
// signal handler.
struct FaultRecord {
    EXCEPTION_RECORD record;
    CONTEXT context;
    SeTranslatorFunction translator;
};

thread_local SeTranslatorFunction t_translator = nullptr;
thread_local FaultRecord t_fault;

// Processor faults a translator receives. Stack overflow is left out: the translator could not
// run on the exhausted stack. Software exceptions (C++ throws, debugger notifications) pass.
constexpr DWORD kProcessorFaults[] = {
    EXCEPTION_ACCESS_VIOLATION,      EXCEPTION_DATATYPE_MISALIGNMENT, EXCEPTION_ARRAY_BOUNDS_EXCEEDED,
    EXCEPTION_FLT_DENORMAL_OPERAND,  EXCEPTION_FLT_DIVIDE_BY_ZERO,    EXCEPTION_FLT_INEXACT_RESULT,
    EXCEPTION_FLT_INVALID_OPERATION, EXCEPTION_FLT_OVERFLOW,          EXCEPTION_FLT_STACK_CHECK,
    EXCEPTION_FLT_UNDERFLOW,         EXCEPTION_INT_DIVIDE_BY_ZERO,    EXCEPTION_INT_OVERFLOW,
    EXCEPTION_PRIV_INSTRUCTION,      EXCEPTION_IN_PAGE_ERROR,         EXCEPTION_ILLEGAL_INSTRUCTION,
};

bool isProcessorFault(DWORD code)
{
    for (DWORD fault : kProcessorFaults)
        if (fault == code)
            return true;
    return false;
}

[[noreturn]] void endOnStackOverflow(EXCEPTION_POINTERS* pointers);
void guaranteeOverflowStack();

// Runs on the faulting thread before any frame sees the fault (inside the signal handler on
// Linux): it only records the fault and redirects the thread. Being first, it also takes a
// fault that a system library would have caught itself, which a translator reached through
// the frames would not see.
LONG WINAPI translateFault(EXCEPTION_POINTERS* pointers)
{
    const SeTranslatorFunction translator = t_translator;
    if (translator && pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW)
        endOnStackOverflow(pointers);
    if (!translator || !isProcessorFault(pointers->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    t_fault.record = *pointers->ExceptionRecord;
    t_fault.record.ExceptionRecord = nullptr;
    t_fault.context = *pointers->ContextRecord;
    t_fault.translator = translator;
    redirectToFaultTrampoline(*pointers->ContextRecord);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// ---- stack overflow ----

// What the overflow handler needs of the thread's stack: enough to move to a stack of its own.
constexpr ULONG kOverflowStackGuarantee = 64 * 1024;

// Once per thread that installs a translator, before any overflow.
void guaranteeOverflowStack()
{
    thread_local bool guaranteed = false;
    if (guaranteed)
        return;
    guaranteed = true;
    ULONG size = kOverflowStackGuarantee;
    SetThreadStackGuarantee(&size);
}

void reportStackOverflow(EXCEPTION_POINTERS* pointers)
{
    try {
        writeCrashDump(pointers, g_crashDumpInfo);
    } catch (...) {
    }
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    LogManager::instance().write(LogManager::Crash,
                                 L"C structured exception: 0x%x (stack overflow) at %p; the process ends",
                                 record.ExceptionCode, record.ExceptionAddress);
}

// An overflow cannot be unwound: the translator would run on the exhausted stack. As Windows
// does with an overflow nobody recovers, the dump is written, the fault logged and the process
// ended with the overflow's code.
void endOnStackOverflow(EXCEPTION_POINTERS* pointers)
{
    reportAndEndProcess(reportStackOverflow, pointers, EXCEPTION_STACK_OVERFLOW);
}

// ---- dump writing ----

constexpr const char* kDumpFunction = "internalDumpMiniDump";
constexpr auto kDumpType =
    static_cast<MINIDUMP_TYPE>(MiniDumpWithDataSegs | MiniDumpWithFullMemory | MiniDumpWithHandleData);
// Numbered names tried for dumps written within the same second.
constexpr unsigned kMaxDumpsPerSecond = 100;

// The name buffers of the one settings object are shared by all threads.
std::recursive_mutex& dumpMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Each rung of the dump writer's ladder has a line of its own.
constexpr operation::RungLines kDumpRungLines{745, 749, 753, 757, 761};

// Dumps hold the process's memory, passwords included: their folder and files are for SYSTEM and
// the administrators only, with nothing inherited from the folders above.
class PrivateSecurity {
public:
    PrivateSecurity()
        : descriptor_(SecurityEntryList(VSID::system(), FILE_ALL_ACCESS, false) +
                          SecurityEntryList(VSID::admins(), FILE_ALL_ACCESS, true),
                      false)
    {
        THROW_IF_WIN32_BOOL_FALSE(
            SetSecurityDescriptorControl(descriptor_.descriptor(), SE_DACL_PROTECTED, SE_DACL_PROTECTED),
            L"SetSecurityDescriptorControl", "PrivateSecurity::PrivateSecurity", 137);
    }
    SECURITY_ATTRIBUTES* attributes() { return descriptor_.attributes(); }

private:
    SecurityDescriptor descriptor_;
};

// Missing parents are made as ordinary folders of the panel; only the dump folder is private.
void createDumpFolder(const std::wstring& location)
{
    PrivateSecurity security;
    const std::wstring parent = location.empty() ? std::wstring() : VFileName::removeFileSpec(location);
    if (!parent.empty() && VFileName::compare(parent, location) != VFileName::kEqual)
        VDirectory::createDirectory(parent);
    VDirectory::createDirectory(location, security.attributes());
}

// "name.dmp" becomes "name_<n>.dmp".
std::wstring numberedName(const std::wstring& fileName, unsigned number)
{
    const std::wstring extension = L".dmp";
    std::wstring base = fileName;
    if (base.size() >= extension.size() &&
        base.compare(base.size() - extension.size(), extension.size(), extension) == 0)
        base.resize(base.size() - extension.size());
    return base + L"_" + std::to_wstring(number) + extension;
}

// A new private file; an earlier dump of the same second keeps its name and the new one is numbered.
UniqueHandle createDumpFile(const std::wstring& fileName)
{
    PrivateSecurity security;
    for (unsigned number = 0; number < kMaxDumpsPerSecond; ++number) {
        const std::wstring name = number == 0 ? fileName : numberedName(fileName, number);
        UniqueHandle file(
            CreateFileW(name.c_str(), FILE_ALL_ACCESS, FILE_SHARE_READ, security.attributes(), CREATE_NEW, 0, nullptr));
        if (file)
            return file;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS)
            THROW_WIN32(error, L"Open file '" + name + L"'", "VFile::open", 104);
    }
    THROW_WIN32(ERROR_FILE_EXISTS, L"Open file '" + fileName + L"'", "VFile::open", 104);
}

// A link or junction in the folders from below the panel root down to the dump folder would put
// the dumps into a folder that whoever planted it chose, and aim the pruning at files there. A
// location outside the root is the administrator's own choice.
std::optional<PlantedLink> linkToDumpFolder(const CrashDumpInfo& info)
{
    if (info.productRoot.empty() || VFileName::compare(info.productRoot, info.location) != VFileName::kFirstIsAncestor)
        return std::nullopt;
    return plantedLinkOnTheWay(info.productRoot, info.location);
}

// Writes "YYYYMMDD_HHMMSS.dmp" without allocating.
void formatStamp(wchar_t (&stamp)[20], const SYSTEMTIME& time)
{
    wchar_t* out = stamp;
    auto digits = [&out](unsigned value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            out[i] = static_cast<wchar_t>(L'0' + value % 10);
        out += width;
    };
    digits(time.wYear, 4);
    digits(time.wMonth, 2);
    digits(time.wDay, 2);
    *out++ = L'_';
    digits(time.wHour, 2);
    digits(time.wMinute, 2);
    digits(time.wSecond, 2);
    for (const wchar_t* extension = L".dmp"; *extension;)
        *out++ = *extension++;
    *out = L'\0';
}

}  // namespace

// ---- the structured-exception translator ----

SeTranslatorFunction setSeTranslator(SeTranslatorFunction translator)
{
    // Last in the chain: the heap-corruption handler and any other first-chance handler run before.
    static const PVOID registration = AddVectoredExceptionHandler(0, translateFault);
    (void)registration;
    if (translator)
        guaranteeOverflowStack();
    const SeTranslatorFunction previous = t_translator;
    t_translator = translator;
    return previous;
}

extern "C" void torvelDispatchFault()
{
    // A copy: a fault inside the translator records itself in the same slot.
    FaultRecord fault = t_fault;
    EXCEPTION_POINTERS pointers{&fault.record, &fault.context};
    fault.translator(fault.record.ExceptionCode, &pointers);
    // A translator that returns leaves the fault unhandled.
    std::terminate();
}

SETranslatorGuard::SETranslatorGuard(SeTranslatorFunction translator) : previous_(setSeTranslator(translator)) {}

SETranslatorGuard::~SETranslatorGuard() { setSeTranslator(previous_); }

// ---- settings ----

HeapCorruptionHandler::HeapCorruptionHandler() { handle_.reset(AddVectoredExceptionHandler(1, heapCorruptionHandler)); }

CrashDumpSettings readCrashDumpSettings()
{
    CrashDumpSettings settings;
    registry config(HKEY_LOCAL_MACHINE, registry::configKey, READ_CONTROL | KEY_QUERY_VALUE | KEY_WOW64_32KEY, true);
    config.lookup(L"CrashDumpsEnabled", settings.enabled);
    if (settings.enabled == 0)
        return settings;
    config.lookup(L"PRODUCT_ROOT_D", settings.productRoot);
    if (settings.productRoot.empty())
        return settings;
    std::wstring location;
    if (config.lookup(L"CrashDumpsLocation", location) == ERROR_SUCCESS)
        settings.location = location;
    DWORD maxCount = 0;
    if (config.lookup(L"CrashDumpsMaxCount", maxCount) == ERROR_SUCCESS)
        settings.maxCount = maxCount;
    return settings;
}

CrashDumpInfo::CrashDumpInfo()
{
    try {
        configure(readCrashDumpSettings());
    } catch (...) {
        enabled = false;
    }
}

CrashDumpInfo::~CrashDumpInfo()
{
    if (enabled)
        pruneCrashDumps(*this);
}

void CrashDumpInfo::configure(const CrashDumpSettings& settings)
{
    if (settings.enabled == 0 || settings.productRoot.empty()) {
        enabled = false;
        return;
    }
    location = settings.location ? *settings.location : VFileName::combine(settings.productRoot, L"etc\\crashdumps");
    productRoot = settings.productRoot;
    // Looked at again once the folder is made: a link planted meanwhile counts as well. Made at
    // static initialisation, this is the run's first log line.
    std::optional<PlantedLink> link = linkToDumpFolder(*this);
    if (!link) {
        createDumpFolder(location);
        link = linkToDumpFolder(*this);
    }
    if (link) {
        enabled = false;
        log(LogManager::Warning, L"'%s' is a link or junction; no crash dump is written into '%s'", link->path,
            location);
        return;
    }
    if (settings.maxCount)
        maxCount = *settings.maxCount;
    prefix = VFileName::removeExtension(VFileName::fileName(moduleName(nullptr)));
    fileName.reserve(MAX_PATH);
    handler = std::make_unique<HeapCorruptionHandler>();
}

const std::wstring& CrashDumpInfo::getFileName()
{
    if (!enabled)
        throw vexception(L"Crash dumping does not enabled", THROW_SITE("CrashDumpInfo::getFileName", 688));
    stamp[0] = L'\0';
    try {
        formatStamp(stamp, VDateTime::now());
    } catch (...) {
        stamp[0] = L'\0';
    }
    fileName.assign(location);
    fileName += L'\\';
    fileName += prefix;
    fileName += stamp;
    return fileName;
}

CrashDumpInfo g_crashDumpInfo;

// ---- pruning at exit ----

namespace {

// Without the platform layer's removal: a plain delete, once more after clearing the read-only
// attribute. The attribute is the file's, not this name's: a link would carry the change to its
// target, and a dump with another name (a hard link) is someone else's file too. Neither is ever
// cleared; a dump with another name that a plain delete cannot remove is logged, not thrown.
void deleteDump(const std::wstring& path)
{
    const std::wstring target = VFileName::toLongPath(path);
    // Counted first: once the name is gone, its count cannot be read.
    const DWORD names = entryNameCount(path);
    if (DeleteFileW(target.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (names > 1)
            log(LogManager::Warning,
                L"'%s' has another name (a hard link): only this name was removed, the file was not changed", path);
        return;
    }
    const DWORD error = GetLastError();
    if (names > 1) {
        log(LogManager::Warning,
            L"'%s' has another name (a hard link): it is left, as a plain delete failed and its read-only attribute is "
            L"not cleared: error %u",
            path, error);
        return;
    }
    // Looked at again just before: the name may have been replaced meanwhile.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || isNameSurrogate(path) || entryNameCount(path) != 1)
        THROW_WIN32(error, L"DeleteFile '" + target + L"'", "removeFile", 654);
    SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!DeleteFileW(target.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        THROW_LAST_ERROR(L"DeleteFile '" + target + L"'", "removeFile", 654);
}

CrashDumpRemover g_dumpRemover = deleteDump;

// Whether text[from, from + count) is all digits.
bool digitsAt(const std::wstring& text, size_t from, size_t count)
{
    if (from + count > text.size())
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < L'0' || text[i] > L'9')
            return false;
    return true;
}

// Only what a dump writer names so is pruned ("...YYYYMMDD_HHMMSS.dmp", or with "_N" before the
// extension): the folder may hold other files ending in ".dmp".
bool isDumpName(const std::wstring& name)
{
    const std::wstring extension = L".dmp";
    if (name.size() < extension.size() || !RunTime::striequal(name.substr(name.size() - extension.size()), extension))
        return false;
    std::wstring stem = name.substr(0, name.size() - extension.size());
    auto stamped = [](const std::wstring& text) {
        constexpr size_t kStamp = 15;  // YYYYMMDD_HHMMSS
        if (text.size() < kStamp)
            return false;
        const size_t at = text.size() - kStamp;
        return digitsAt(text, at, 8) && text[at + 8] == L'_' && digitsAt(text, at + 9, 6);
    };
    if (stamped(stem))
        return true;
    const size_t underscore = stem.find_last_of(L'_');
    if (underscore == std::wstring::npos || underscore + 1 == stem.size() ||
        !digitsAt(stem, underscore + 1, stem.size() - underscore - 1))
        return false;
    return stamped(stem.substr(0, underscore));
}

struct DumpFile {
    std::wstring path;
    ULONGLONG written;
};

}  // namespace

void setCrashDumpRemover(CrashDumpRemover remover) { g_dumpRemover = remover ? remover : deleteDump; }

void pruneCrashDumps(const CrashDumpInfo& info) noexcept
{
    try {
        if (linkToDumpFolder(info))
            return;
        std::list<DumpFile> dumps;
        VFileFinder finder;
        for (bool found = finder.first(info.location + L"\\*.dmp"); found; found = finder.next()) {
            if (finder.isDots() || finder.isDirectory() || !isDumpName(finder.name()))
                continue;
            const FILETIME time = finder.lastWriteTime();
            dumps.push_back({VFileName::combine(info.location, finder.name()),
                             (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime});
        }
        // Stable: dumps of the same moment keep their listing order.
        dumps.sort([](const DumpFile& a, const DumpFile& b) { return a.written < b.written; });
        while (dumps.size() > info.maxCount) {
            g_dumpRemover(dumps.front().path);
            dumps.pop_front();
        }
    } catch (...) {
        // Pruning is housekeeping at exit: a file that stays ends it, and a later exit tries again.
    }
}

// ---- dump writing ----

void writeCrashDump(EXCEPTION_POINTERS* pointers, CrashDumpInfo& info)
{
    if (!info.enabled)
        return;
    std::lock_guard<std::recursive_mutex> lock(dumpMutex());
    const std::wstring& fileName = info.getFileName();
    if (pointers)
        internalDumpMiniDump(fileName, pointers, kDumpType);
}

void internalDumpMiniDump(const std::wstring& fileName, EXCEPTION_POINTERS* pointers, MINIDUMP_TYPE type)
{
    const std::wstring context = L"Unable to call internalDumpMiniDump(" + fileName + L")";
    try {
        MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), pointers, TRUE};
        UniqueHandle file = createDumpFile(fileName);
        THROW_IF_WIN32_BOOL_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), type,
                                                    &exception, nullptr, nullptr),
                                  L"Unable to generate dump file", kDumpFunction, 740);
    } catch (...) {
        // A failure to write a dump is reported, never thrown: the crash handling goes on.
        operation::logCaught(context, kDumpFunction, kDumpRungLines, LogManager::Error);
    }
}

LONG WINAPI heapCorruptionHandler(EXCEPTION_POINTERS* pointers)
{
    if (pointers && pointers->ExceptionRecord && pointers->ExceptionRecord->ExceptionCode == STATUS_HEAP_CORRUPTION) {
        try {
            writeCrashDump(pointers, g_crashDumpInfo);
        } catch (...) {
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void seTranslator(unsigned int code, EXCEPTION_POINTERS* pointers)
{
    // A fault while writing the dump must not come back here.
    SETranslatorGuard none(nullptr);
    try {
        writeCrashDump(pointers, g_crashDumpInfo);
    } catch (...) {
    }
    throw cwrpexception(code);
}
