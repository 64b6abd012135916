/*
 * Checks how processor faults become C++ exceptions and dump files, and how the Config values
 * decide whether, where and under which name a dump is written. Cases that fault or die come in
 * pairs: a parent test sets the values if it wants dumps, runs a CrashDumpChild test as a process
 * of its own, then judges it by its exit code and the files it left in a temporary folder. The
 * remaining tests call the code directly in this process. Either way the values must be set first,
 * because a child reads them before its main function and CrashDumpInfo reads them when it is
 * built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/crash_dump.h"
#include "core/exception.h"
#include "core/log_manager.h"
#include "core/security_descriptor.h"
#include "core/unique_resource.h"
#include "crash_fixture.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/machine_root.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// ---- helpers ----

using crashtest::DumpConfig;

using testsupport::narrow;

// A child's settings object was built from the Config values its parent set.
void expectDumpsConfigured()
{
    // A failed ASSERT leaves only this helper, not the test that called it. The null check comes
    // before the line that dereferences the handler.
    ASSERT_TRUE(g_crashDumpInfo.enabled);
    ASSERT_NE(nullptr, g_crashDumpInfo.handler);
    EXPECT_NE(nullptr, g_crashDumpInfo.handler->registration());
}

// Directory iteration has no defined order, so the sort is what lets callers check files by index.
// A folder that does not exist throws here, so an empty result means the folder is there and holds
// nothing.
std::vector<fs::path> filesIn(const fs::path& directory)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The exception code a dump records.
void expectDumpOf(const fs::path& file, DWORD code)
{
    SCOPED_TRACE(file.string());
    EXPECT_EQ(code, crashtest::dumpedCode(file));
}

// ---- faulting bodies ----

// Built by an out-of-line call right before the fault: the fault is the first instruction
// after that call, where an unwinder that looked one byte back would miss the destructor.
struct Sentinel {
    // The empty asm counts as a side effect, which keeps the compiler from dropping the call;
    // noinline alone would not. Only a reference is stored, so the counter must outlive the
    // object.
    __attribute__((noinline)) explicit Sentinel(int& destroyed) : destroyed(destroyed) { asm volatile(""); }
    // Counts instead of setting a flag, so a destructor that ran twice during unwinding would show
    // as 2.
    ~Sentinel() { ++destroyed; }
    int& destroyed;
};

// Lies in the lowest page of the address space, which is normally left unmapped.
constexpr uintptr_t kUnmappedAddress = 0x10;

// The sanitizers would report these faults before the processor does.
__attribute__((noinline, no_sanitize("address", "undefined"))) int readUnmapped(int& destroyed)
{
    Sentinel sentinel(destroyed);
    // The volatile access forces the read to happen although its value is of no interest.
    return *reinterpret_cast<volatile int*>(kUnmappedAddress);
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int divideByZero(int& destroyed)
{
    // Volatile hides the zero from the compiler, which could otherwise treat the constant division
    // as undefined and remove it. The division has to be an integer one: a floating-point division
    // by zero gives infinity by default, not a fault.
    volatile int divisor = 0;
    Sentinel sentinel(destroyed);
    return 100 / divisor;
}

struct Fault {
    const char* name;
    int (*body)(int& destroyed);
    DWORD code;
    const wchar_t* text;
};

// The order of the rows is the order in which the child writes its dumps.
// FaultsBecomeDumpsAndExceptions expects exactly these two in this order, so a new row needs a
// matching check there.
const Fault kFaults[] = {
    {"invalid memory access", readUnmapped, EXCEPTION_ACCESS_VIOLATION, L"C structured exception: 0xc0000005"},
    {"division by zero", divideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO, L"C structured exception: 0xc0000094"},
};

// Only its address matters: a translator different from seTranslator, by which a test can tell
// that the earlier one was put back.
void otherTranslator(unsigned int, EXCEPTION_POINTERS*) {}

// ---- processor faults inside a guarded body (child processes) ----

TEST(CrashDumpChild, FaultsInGuardedBodies)
{
    // An ordinary run of the whole suite returns here and passes; only a process started for this
    // test goes on to the faults.
    if (!testsupport::isChildTest("CrashDumpChild.FaultsInGuardedBodies"))
        return;
    expectDumpsConfigured();
    SETranslatorGuard outer(otherTranslator);
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        int destroyed = 0;
        bool caught = false;
        try {
            // The guard lives inside the try block, so unwinding destroys it before the catch body
            // runs and the outer translator should be back by the check at the end of the loop.
            SETranslatorGuard guard(seTranslator);
            fault.body(destroyed);
        } catch (const cwrpexception& error) {
            caught = true;
            EXPECT_EQ(fault.code, error.code);
            EXPECT_EQ(fault.text, error.toString());
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(1, destroyed);
        // setSeTranslator returns the translator it replaces. Setting the expected one again
        // therefore reads the current state without changing it.
        EXPECT_EQ(otherTranslator, setSeTranslator(otherTranslator));
    }
}

TEST(CrashDumpTranslator, FaultsBecomeDumpsAndExceptions)
{
    TempDir dumps;
    DumpConfig config(dumps.winPath());
    // Failed checks in the child make its exit code nonzero, so they surface here before the dumps
    // are looked at.
    ASSERT_EQ(0, crashtest::runFaultChild("CrashDumpChild.FaultsInGuardedBodies"));
    // Names sort in the order written; two dumps within one second get a numbered second name
    // instead of replacing the first.
    const auto files = filesIn(dumps.path());
    ASSERT_EQ(2u, files.size());
    expectDumpOf(files[0], EXCEPTION_ACCESS_VIOLATION);
    expectDumpOf(files[1], EXCEPTION_INT_DIVIDE_BY_ZERO);
}

TEST(CrashDumpChild, FaultOnWorkerThread)
{
    if (!testsupport::isChildTest("CrashDumpChild.FaultOnWorkerThread"))
        return;
    // Dumps stay off here (a full dump takes Wine many seconds): only the thread's own
    // translation is looked at.
    DWORD code = 0;
    // The thread writes both variables and the checks read them only after join(), so they need no
    // lock.
    int destroyed = 0;
    std::thread([&] {
        // Translators belong to a thread, so the guard has to be built inside the thread function.
        // An exception that the catch below does not match would end the child through
        // std::terminate.
        SETranslatorGuard guard(seTranslator);
        try {
            divideByZero(destroyed);
        } catch (const cwrpexception& error) {
            code = error.code;
        }
    }).join();
    EXPECT_EQ(EXCEPTION_INT_DIVIDE_BY_ZERO, code);
    EXPECT_EQ(1, destroyed);
}

TEST(CrashDumpTranslator, FaultOnWorkerThreadStaysOnThatThread)
{
    EXPECT_EQ(0, crashtest::runFaultChild("CrashDumpChild.FaultOnWorkerThread"));
}

// How a child ends that dies of an unhandled exception or fault.
int deathBy(DWORD code, int signal)
{
#ifdef _WIN32
    (void)signal;
    // Windows uses the code of the unhandled exception as the exit code. As an int, 0xC0000005
    // becomes -1073741819.
    return static_cast<int>(code);
#else
    (void)code;
    // Follows the shell convention for a process killed by a signal: SIGSEGV (11) gives 139,
    // SIGABRT (6) gives 134.
    return 128 + signal;
#endif
}

TEST(CrashDumpChild, FaultWithoutTranslator)
{
    if (!testsupport::isChildTest("CrashDumpChild.FaultWithoutTranslator"))
        return;
    crashtest::dieQuietly();
    // Dumps are switched on here, so the empty folder the parent expects comes from the missing
    // translator and not from the settings.
    expectDumpsConfigured();
    {
        // Puts the fault handler in place, then "none" back.
        SETranslatorGuard guard(seTranslator);
    }
    int destroyed = 0;
    readUnmapped(destroyed);
}

TEST(CrashDumpTranslator, FaultWithoutTranslatorEndsTheProcess)
{
    TempDir dumps;
    DumpConfig config(dumps.winPath());
    EXPECT_EQ(deathBy(EXCEPTION_ACCESS_VIOLATION, SIGSEGV),
              crashtest::runFaultChild("CrashDumpChild.FaultWithoutTranslator"));
    EXPECT_TRUE(filesIn(dumps.path()).empty());
}

TEST(CrashDumpChild, HeapCorruption)
{
    if (!testsupport::isChildTest("CrashDumpChild.HeapCorruption"))
        return;
    crashtest::dieQuietly();
    expectDumpsConfigured();
    // Raises the code without damaging the heap. No SETranslatorGuard is in place, yet the parent
    // expects a dump, so the dump for this code must not depend on a translator.
    RaiseException(STATUS_HEAP_CORRUPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

TEST(CrashDumpHeap, HeapCorruptionWritesDumpAndStaysFatal)
{
    TempDir dumps;
    DumpConfig config(dumps.winPath());
    EXPECT_EQ(deathBy(STATUS_HEAP_CORRUPTION, SIGABRT), crashtest::runFaultChild("CrashDumpChild.HeapCorruption"));
    const auto files = filesIn(dumps.path());
    ASSERT_EQ(1u, files.size());
    expectDumpOf(files[0], STATUS_HEAP_CORRUPTION);
}

// ---- settings, names and files (in process) ----

struct SettingsCase {
    const char* name;
    // Sets the Config values; dir is the test's temporary folder.
    void (*set)(logtest::ConfigValues& values, const std::wstring& dir);
    bool expectEnabled;
    // Null in the rows that expect dumps to be off; the test reads it only when expectEnabled is
    // set.
    const wchar_t* expectLocation;  // relative to the temporary folder
    DWORD expectMaxCount;
};

// Text whose data, terminator included, fills the four bytes of a DWORD: read as one, it is of
// the wrong type. Longer text is only reported as too long, which leaves the default.
std::wstring dwordSizedText() { return std::wstring(4 / sizeof(wchar_t) - 1, L'1'); }

// Has the signature of SettingsCase::set, so it can stand in the table itself. Rows with a lambda
// call it first to start from a valid root.
void productRootIn(logtest::ConfigValues& values, const std::wstring& dir)
{
    values.setString(L"PRODUCT_ROOT_D", dir + L"\\panel");
}

// The rows fix these rules: a missing location or count falls back to its default, while an empty
// location, a value of the wrong type, or a missing or empty product root turns dumps off.
const SettingsCase kSettingsCases[] = {
    {"defaults under the product root", productRootIn, true, L"panel\\etc\\crashdumps", 10},
    {"own location and count",
     [](logtest::ConfigValues& values, const std::wstring& dir) {
         productRootIn(values, dir);
         values.setString(L"CrashDumpsLocation", dir + L"\\dumps\\here");
         values.setDword(L"CrashDumpsMaxCount", 3);
     },
     true, L"dumps\\here", 3},
    {"count of zero kept",
     [](logtest::ConfigValues& values, const std::wstring& dir) {
         productRootIn(values, dir);
         // Zero is a setting of its own and must not be taken for "not set", which would give 10.
         values.setDword(L"CrashDumpsMaxCount", 0);
     },
     true, L"panel\\etc\\crashdumps", 0},
    {"switched off",
     [](logtest::ConfigValues& values, const std::wstring& dir) {
         productRootIn(values, dir);
         values.setDword(L"CrashDumpsEnabled", 0);
     },
     false, nullptr, 10},
    {"switch stored as text",
     [](logtest::ConfigValues& values, const std::wstring& dir) {
         productRootIn(values, dir);
         // With a two-byte wchar_t the text is one character and its terminator, with a four-byte
         // one the terminator alone: four bytes either way.
         values.setString(L"CrashDumpsEnabled", dwordSizedText());
     },
     false, nullptr, 10},
    {"no product root", [](logtest::ConfigValues&, const std::wstring&) {}, false, nullptr, 10},
    {"empty product root",
     [](logtest::ConfigValues& values, const std::wstring&) { values.setString(L"PRODUCT_ROOT_D", L""); }, false,
     nullptr, 10},
    {"empty location",
     [](logtest::ConfigValues& values, const std::wstring& dir) {
         productRootIn(values, dir);
         values.setString(L"CrashDumpsLocation", L"");
     },
     false, nullptr, 10},
    {"count of the wrong type",
     [](logtest::ConfigValues& values, const std::wstring& dir) {
         productRootIn(values, dir);
         values.setWrongType(L"CrashDumpsMaxCount");
     },
     false, nullptr, 10},
};

TEST(CrashDumpSettingsTable, ConfigValuesDecideWhereDumpsGo)
{
    for (const SettingsCase& c : kSettingsCases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so no value set by one row reaches the next.
        DumpConfig config;
        TempDir dir;
        c.set(config.values(), dir.winPath());

        // Has to follow c.set, because the constructor is what reads the values.
        CrashDumpInfo info;
        EXPECT_EQ(c.expectEnabled, info.enabled);
        EXPECT_EQ(c.expectEnabled, info.handler != nullptr && info.handler->registration() != nullptr);
        if (c.expectEnabled) {
            EXPECT_EQ(dir.winPath() + L"\\" + c.expectLocation, info.location);
            EXPECT_EQ(c.expectMaxCount, info.maxCount);
            EXPECT_EQ(L"core_tests", info.prefix);
            std::wstring relative = c.expectLocation;
            // The expected location uses Windows separators, while std::filesystem on Linux splits
            // only at slashes: panel\etc\crashdumps becomes panel/etc/crashdumps.
            std::replace(relative.begin(), relative.end(), L'\\', L'/');
            EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / narrow(relative)));
        } else {
            // Looks at the topmost folder, so even a parent created on the way to a disabled dump
            // folder would fail the row.
            EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "panel"));
        }
    }
}

TEST(CrashDumpSettingsRead, WronglyTypedValueThrows)
{
    using Set = void (*)(logtest::ConfigValues&);
    const Set wrongValues[] = {
        [](logtest::ConfigValues& values) { values.setString(L"CrashDumpsEnabled", dwordSizedText()); },
        [](logtest::ConfigValues& values) { values.setDword(L"CrashDumpsLocation", 1); },
        [](logtest::ConfigValues& values) { values.setWrongType(L"CrashDumpsMaxCount"); },
    };
    for (Set setWrong : wrongValues) {
        DumpConfig config;
        // A valid root rules out a missing one as the cause. The same wrong values that make this
        // function throw leave a CrashDumpInfo merely disabled in the table above.
        config.values().setString(L"PRODUCT_ROOT_D", L"C:\\panel");
        setWrong(config.values());
        EXPECT_THROW(readCrashDumpSettings(), vexception);
    }
}

// Dumps on, into the "dumps" folder of dir.
void dumpsIn(DumpConfig& config, const TempDir& dir)
{
    // CrashDumpsEnabled stays unset, since dumps are on by default once there is a product root.
    config.values().setString(L"PRODUCT_ROOT_D", dir.winPath());
    config.values().setString(L"CrashDumpsLocation", dir.winPath() + L"\\dumps");
}

// Gives 15 characters, such as 20240101_120000, in the local time zone that the dump names use
// too.
std::string localStamp(std::time_t time)
{
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", std::localtime(&time));
    return text;
}

TEST(CrashDumpName, ProgramNameThenLocalTime)
{
    DumpConfig config;
    TempDir dir;
    dumpsIn(config, dir);
    CrashDumpInfo info;
    // The clock is read on both sides of the call, and the loop below accepts any second in
    // between, so a second that ends during the call does not fail the test.
    const std::time_t before = std::time(nullptr);
    const std::wstring name = info.getFileName();
    const std::time_t after = std::time(nullptr);

    const std::wstring start = dir.winPath() + L"\\dumps\\core_tests";
    ASSERT_EQ(start, name.substr(0, start.size()));
    const std::string stamp = narrow(name.substr(start.size()));
    // 15 characters of time stamp plus 4 for ".dmp". The ASSERT also protects the substr(15)
    // below, which throws on a text that is too short.
    ASSERT_EQ(19u, stamp.size()) << stamp;
    EXPECT_EQ(".dmp", stamp.substr(15));
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t)
        matched = matched || stamp.substr(0, 15) == localStamp(t);
    EXPECT_TRUE(matched) << stamp;
}

TEST(CrashDumpName, DisabledDumpsHaveNoName)
{
    DumpConfig config;
    config.values().setDword(L"CrashDumpsEnabled", 0);
    CrashDumpInfo info;
    if (const auto error = testsupport::thrown<vexception>([&] { info.getFileName(); })) {
        EXPECT_EQ(L"Crash dumping does not enabled", error->message);
        ASSERT_EQ(1u, error->trace.size());
        EXPECT_EQ("CrashDumpInfo::getFileName", error->trace.front().function);
        EXPECT_EQ(688, error->trace.front().line);
    }
}

// A stand-in for the pointers a fault hands over.
struct FakeFault {
    // The pointers member holds the addresses of this object's own record and context, so a copy
    // would still point into the original.
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    FakeFault() { record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION; }
};

TEST(CrashDumpWrite, WithoutPointersOnlyTheNameIsBuilt)
{
    DumpConfig config;
    TempDir dir;
    dumpsIn(config, dir);
    CrashDumpInfo info;
    writeCrashDump(nullptr, info);
    EXPECT_FALSE(info.fileName.empty());
    // The folder exists already, because an enabled CrashDumpInfo creates it; filesIn would throw
    // otherwise.
    EXPECT_TRUE(filesIn(fs::path(dir.path()) / "dumps").empty());
}

TEST(CrashDumpWrite, SameNameNeverReplacesADump)
{
    DumpConfig config;
    TempDir dir;
    dumpsIn(config, dir);
    CrashDumpInfo info;
    FakeFault fault;
    // A fixed name makes the collision certain, where names built from the time would collide only
    // within one second.
    const std::wstring name = info.location + L"\\same.dmp";
    internalDumpMiniDump(name, &fault.pointers, MiniDumpNormal);
    const std::string first = logtest::readBytes(fs::path(dir.path()) / "dumps" / "same.dmp");
    internalDumpMiniDump(name, &fault.pointers, MiniDumpNormal);
    const auto files = filesIn(fs::path(dir.path()) / "dumps");
    ASSERT_EQ(2u, files.size());
    // '.' sorts before '_', so the first dump comes first in the list.
    EXPECT_EQ("same.dmp", files[0].filename().string());
    EXPECT_EQ("same_1.dmp", files[1].filename().string());
    EXPECT_EQ(first, logtest::readBytes(files[0]));
}

TEST(CrashDumpWrite, FailureIsLoggedAtErrorNotThrown)
{
    TempDir dir;
    FakeFault fault;
    // The parent folder does not exist, so opening the dump file has to fail.
    const std::wstring name = dir.winPath() + L"\\missing\\x.dmp";
    crashtest::LogRecorder log;
    EXPECT_NO_THROW(internalDumpMiniDump(name, &fault.pointers, MiniDumpNormal));
    ASSERT_EQ(1u, log.entries().size());
    EXPECT_EQ(LogManager::Error, log.entries()[0].first);
    // The throw site's record, then the dump writer's.
    const std::wstring text = log.entries()[0].second;
    const std::wstring last = L"\n   at Unable to call internalDumpMiniDump(" + name + L")(internalDumpMiniDump line ";
    const size_t at = text.rfind(last);
    // Must hold before the substr below, which throws when given npos.
    ASSERT_NE(std::wstring::npos, at) << narrow(text);
    // The rung that passes a vexception on names its own line.
    EXPECT_EQ(text.substr(at), last + L"749)");
    // The dump file is opened as the file class opens files, so its record is that class's.
    EXPECT_NE(std::wstring::npos, text.rfind(L"\n   at (VFile::open line 104)", at)) << narrow(text);
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "missing"));
}

#ifndef _WIN32
mode_t permissions(const fs::path& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    // The mask drops the file type bits: 0100600 becomes 0600.
    return info.st_mode & 07777;
}

TEST(CrashDumpWrite, FolderAndFilesAreOwnerOnly)
{
    DumpConfig config;
    TempDir dir;
    productRootIn(config.values(), dir.winPath());
    CrashDumpInfo info;
    FakeFault fault;
    internalDumpMiniDump(info.location + L"\\a.dmp", &fault.pointers, MiniDumpNormal);
    const fs::path folder = fs::path(dir.path()) / "panel/etc/crashdumps";
    EXPECT_EQ(0700u, permissions(folder));
    EXPECT_EQ(0600u, permissions(folder / "a.dmp"));
    // Parents created on the way keep the usual permissions.
    EXPECT_NE(0u, permissions(fs::path(dir.path()) / "panel/etc") & 0055);
}

// Linux has no access lists: a protected list for SYSTEM and the administrators alone becomes
// owner-only permissions, which root, the account of services, keeps; every other list leaves
// the usual permissions.
TEST(CrashDumpWrite, OnlyAProtectedAdministratorsListMakesOwnerOnlyPermissions)
{
    struct Case {
        const char* name;
        bool withDescriptor;
        bool everyoneToo;
        bool isProtected;
        bool ownerOnly;
    };
    const Case cases[] = {
        {"protected, administrators only", true, false, true, true},
        {"open to inherited entries", true, false, false, false},
        {"everyone too", true, true, true, false},
        {"no descriptor", false, false, false, false},
    };
    // Fixes the process-wide mask so the usual permissions are predictable: 0777 without 022 is
    // 0755, 0666 without 022 is 0644. The former mask is kept to be restored after the loop.
    const mode_t mask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SecurityEntryList entries = SecurityEntryList(VSID::system(), FILE_ALL_ACCESS, false) +
                                    SecurityEntryList(VSID::admins(), FILE_ALL_ACCESS, true);
        if (c.everyoneToo)
            entries = entries + SecurityEntryList(VSID::everyone(), FILE_GENERIC_READ, true);
        SecurityDescriptor descriptor(entries, false);
        if (c.isProtected) {
            // The first flag argument says which control bits to change, the second gives their
            // new values, so the other bits stay as they are.
            ASSERT_TRUE(SetSecurityDescriptorControl(descriptor.descriptor(), SE_DACL_PROTECTED, SE_DACL_PROTECTED));
        }
        SECURITY_ATTRIBUTES* attributes = c.withDescriptor ? descriptor.attributes() : nullptr;

        ASSERT_TRUE(CreateDirectoryW((dir.winPath() + L"\\folder").c_str(), attributes));
        // CREATE_NEW matters, since security attributes take effect only when a file is created,
        // not when an existing one is opened.
        UniqueHandle file(
            CreateFileW((dir.winPath() + L"\\file").c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW, 0, nullptr));
        ASSERT_NE(INVALID_HANDLE_VALUE, file.get());
        file.reset();
        // A folder keeps the execute bit, 0700 against 0600 for the file, because entering it
        // needs that bit.
        EXPECT_EQ(c.ownerOnly ? 0700u : 0755u, permissions(fs::path(dir.path()) / "folder"));
        EXPECT_EQ(c.ownerOnly ? 0600u : 0644u, permissions(fs::path(dir.path()) / "file"));
    }
    umask(mask);
}
#endif

TEST(CrashDumpTranslatorState, TranslatorIsPerThread)
{
    SETranslatorGuard guard(seTranslator);
    // Starts with the value that would fail the check, so only a null handed back inside the
    // thread can pass it.
    SeTranslatorFunction seenByOtherThread = seTranslator;
    std::thread([&] { seenByOtherThread = setSeTranslator(nullptr); }).join();
    EXPECT_EQ(nullptr, seenByOtherThread);
    // The other thread has set its translator to null by now; finding seTranslator here shows that
    // this thread's own was not touched.
    EXPECT_EQ(seTranslator, setSeTranslator(seTranslator));
}

}  // namespace
