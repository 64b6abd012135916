// Crash dumps and the structured-exception translator: a processor fault inside a guarded
// operation leaves a dump in the panel's crash-dump folder and continues as a C++ exception.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <windows.h>
#include <dbghelp.h>

#include "core/unique_resource.h"

// ---- the structured-exception translator ----

// A translator receives a processor fault of its thread and throws it as a C++ exception.
using SeTranslatorFunction = void (*)(unsigned int code, EXCEPTION_POINTERS* pointers);

// Installs the calling thread's translator (null: none) and answers the previous one. A fault
// on a thread with a translator unwinds from the faulting instruction with whatever the
// translator throws, running the destructors of every frame it leaves.
SeTranslatorFunction setSeTranslator(SeTranslatorFunction translator);

// Installs a translator for its scope and puts the previous one back.
class SETranslatorGuard {
public:
    explicit SETranslatorGuard(SeTranslatorFunction translator);
    ~SETranslatorGuard();
    SETranslatorGuard(const SETranslatorGuard&) = delete;
    SETranslatorGuard& operator=(const SETranslatorGuard&) = delete;

private:
    SeTranslatorFunction previous_;
};

// ---- crash dump settings and writing ----

// One registration in the process's vectored exception handler chain, removed when destroyed.
class VectoredExceptionHandler {
public:
    virtual ~VectoredExceptionHandler() = default;
    PVOID registration() const { return handle_.get(); }

protected:
    VectoredExceptionHandler() = default;
    UniqueVectoredHandler handle_;
};

// Writes a dump on heap corruption; registered first in the chain.
class HeapCorruptionHandler : public VectoredExceptionHandler {
public:
    HeapCorruptionHandler();
};

// The crash-dump values of the Config key; a missing value keeps its default. Reading stops at a
// switched-off CrashDumpsEnabled or an empty PRODUCT_ROOT_D.
struct CrashDumpSettings {
    DWORD enabled = 1;                     // CrashDumpsEnabled
    std::wstring productRoot;              // PRODUCT_ROOT_D
    std::optional<std::wstring> location;  // CrashDumpsLocation
    std::optional<DWORD> maxCount;         // CrashDumpsMaxCount
};

// Reads the settings from the Config key; throws when the key cannot be opened or a value has the
// wrong type.
CrashDumpSettings readCrashDumpSettings();

class CrashDumpInfo {
public:
    // Reads the Config key, makes the dump folder and registers the heap-corruption handler.
    // Never throws: any failure leaves dumps disabled, and so does a link or junction on the way
    // from below the panel root to the dump folder, after a Warning that names it.
    CrashDumpInfo();
    ~CrashDumpInfo();
    CrashDumpInfo(const CrashDumpInfo&) = delete;
    CrashDumpInfo& operator=(const CrashDumpInfo&) = delete;

    // The dump name for the current local time: location\<prefix>YYYYMMDD_HHMMSS.dmp. Built in
    // reserved storage, so paths up to MAX_PATH need no allocation at crash time.
    const std::wstring& getFileName();

    bool enabled = true;
    DWORD maxCount = 10;
    std::wstring location;
    std::wstring productRoot;  // PRODUCT_ROOT_D, which the default location hangs from
    std::wstring prefix;       // the executable's file name without its extension
    wchar_t stamp[20] = {};
    std::wstring fileName;
    std::unique_ptr<VectoredExceptionHandler> handler;

private:
    void configure(const CrashDumpSettings& settings);
};

// Removes one surplus dump when the folder is pruned at exit; throws when the file stays, save a
// dump with another name (a hard link), which is logged and left.
using CrashDumpRemover = void (*)(const std::wstring& path);
// The platform layer installs its forced removal here (ownership taken, read-only cleared, never
// for a file with another name); until then a plain delete that clears the read-only attribute of
// a file with one name serves.
void setCrashDumpRemover(CrashDumpRemover remover);

// Prunes the dump folder to info.maxCount files: only files named as dumps ("<program>YYYYMMDD_HHMMSS.dmp",
// or with a "_N" number) are counted and removed, oldest last-write time first. Any failure ends the
// pruning silently, leaving the newer surplus files for a later exit. A folder below the panel root
// that is reached through a link or junction is not pruned. The destructor runs it when dumps are
// enabled.
void pruneCrashDumps(const CrashDumpInfo& info) noexcept;

// The process's settings, read during static initialisation, before main runs.
extern CrashDumpInfo g_crashDumpInfo;

// Writes a dump of the process when dumps are enabled. A dump never replaces an earlier one:
// a second dump within the same second gets a numbered name.
void writeCrashDump(EXCEPTION_POINTERS* pointers, CrashDumpInfo& info);
// Writes one dump; every failure goes to the log at Error and the call returns normally.
void internalDumpMiniDump(const std::wstring& fileName, EXCEPTION_POINTERS* pointers, MINIDUMP_TYPE type);

LONG WINAPI heapCorruptionHandler(EXCEPTION_POINTERS* pointers);

// The translator of every traced operation: writes a dump, then throws cwrpexception(code).
[[noreturn]] void seTranslator(unsigned int code, EXCEPTION_POINTERS* pointers);
