#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crash_dump.h"
#include "core/exception.h"
#include "support/child_process.h"
#include "support/machine_root.h"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// ---- helpers ----

// Names the dump folder for a child process.
constexpr char kDumpDirVariable[] = "TORVEL_TEST_DUMP_DIR";

void setEnv(const char* name, const std::string& value)
{
#ifdef _WIN32
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unsetEnv(const char* name)
{
#ifdef _WIN32
    SetEnvironmentVariableA(name, nullptr);
#else
    unsetenv(name);
#endif
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Runs a child test whose faults must reach our handlers: the address sanitizer's own fault
// handling stands aside for it.
int runFaultChild(const std::string& test, const TempDir& dumps)
{
    setEnv(kDumpDirVariable, narrow(dumps.winPath()));
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string previous = asan ? asan : "";
    setEnv("ASAN_OPTIONS", previous + (previous.empty() ? "" : ":") +
                               "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0");
    const int code = testsupport::runChildTest(test);
    if (asan)
        setEnv("ASAN_OPTIONS", previous);
    else
        unsetEnv("ASAN_OPTIONS");
    unsetEnv(kDumpDirVariable);
    return code;
}

// A child that is meant to die should neither start a debugger nor leave a core file behind.
void dieQuietly()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#ifndef _WIN32
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
#endif
}

// The child's Config key: the process's settings object takes the state of one built from
// settings naming the parent's dump folder.
void useChildDumpFolder()
{
    CrashDumpSettings settings;
    settings.productRoot = L"C:\\unused";
    settings.location = widen(std::getenv(kDumpDirVariable));
    CrashDumpInfo configured(settings);
    ASSERT_TRUE(configured.enabled);
    std::swap(g_crashDumpInfo.enabled, configured.enabled);
    std::swap(g_crashDumpInfo.maxCount, configured.maxCount);
    std::swap(g_crashDumpInfo.location, configured.location);
    std::swap(g_crashDumpInfo.prefix, configured.prefix);
    std::swap(g_crashDumpInfo.fileName, configured.fileName);
    std::swap(g_crashDumpInfo.handler, configured.handler);
}

std::vector<fs::path> filesIn(const fs::path& directory)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
uint32_t readUint32(const std::string& data, size_t offset)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data.at(offset + i));
    return value;
}
#endif

// The exception code a dump records: our own text format on Linux; on Windows the code inside
// the minidump's exception stream.
void expectDumpOf(const fs::path& file, DWORD code)
{
    SCOPED_TRACE(file.string());
    const std::string dump = contents(file);
#ifdef _WIN32
    constexpr uint32_t kExceptionStream = 6;
    ASSERT_GE(dump.size(), 32u);
    ASSERT_EQ("MDMP", dump.substr(0, 4));
    const uint32_t streams = readUint32(dump, 8);
    const uint32_t directory = readUint32(dump, 12);
    for (uint32_t i = 0; i < streams; ++i) {
        const size_t entry = directory + 12 * i;
        if (readUint32(dump, entry) == kExceptionStream) {
            // The stream: thread id, alignment, then the exception record.
            EXPECT_EQ(code, readUint32(dump, readUint32(dump, entry + 8) + 8));
            return;
        }
    }
    ADD_FAILURE() << "no exception stream";
#else
    char line[64];
    std::snprintf(line, sizeof line, "ExceptionCode: 0x%08x\n", static_cast<unsigned>(code));
    EXPECT_NE(std::string::npos, dump.find(line));
#endif
}

// ---- faulting bodies ----

// Built by an out-of-line call right before the fault: the fault is the first instruction
// after that call, where an unwinder that looked one byte back would miss the destructor.
struct Sentinel {
    __attribute__((noinline)) explicit Sentinel(int& destroyed) : destroyed(destroyed) { asm volatile(""); }
    ~Sentinel() { ++destroyed; }
    int& destroyed;
};

constexpr uintptr_t kUnmappedAddress = 0x10;

// The sanitizers would report these faults before the processor does.
__attribute__((noinline, no_sanitize("address", "undefined"))) int readUnmapped(int& destroyed)
{
    Sentinel sentinel(destroyed);
    return *reinterpret_cast<volatile int*>(kUnmappedAddress);
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int divideByZero(int& destroyed)
{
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

const Fault kFaults[] = {
    {"invalid memory access", readUnmapped, EXCEPTION_ACCESS_VIOLATION, L"C structured exception: 0xc0000005"},
    {"division by zero", divideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO, L"C structured exception: 0xc0000094"},
};

void otherTranslator(unsigned int, EXCEPTION_POINTERS*) {}

// ---- processor faults inside a guarded body (child processes) ----

TEST(CrashDumpChild, FaultsInGuardedBodies)
{
    if (!testsupport::isChildTest("CrashDumpChild.FaultsInGuardedBodies"))
        return;
    useChildDumpFolder();
    SETranslatorGuard outer(otherTranslator);
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        int destroyed = 0;
        bool caught = false;
        try {
            SETranslatorGuard guard(seTranslator);
            fault.body(destroyed);
        } catch (const cwrpexception& error) {
            caught = true;
            EXPECT_EQ(fault.code, error.code);
            EXPECT_EQ(fault.text, error.toString());
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(1, destroyed);
        EXPECT_EQ(otherTranslator, setSeTranslator(otherTranslator));
    }
}

TEST(CrashDumpTranslator, FaultsBecomeDumpsAndExceptions)
{
    TempDir dumps;
    ASSERT_EQ(0, runFaultChild("CrashDumpChild.FaultsInGuardedBodies", dumps));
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
    // Dumps stay off here: only the thread's own translation is looked at.
    DWORD code = 0;
    int destroyed = 0;
    std::thread([&] {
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
    TempDir dumps;
    EXPECT_EQ(0, runFaultChild("CrashDumpChild.FaultOnWorkerThread", dumps));
}

// How a child ends that dies of an unhandled exception or fault.
int deathBy(DWORD code, int signal)
{
#ifdef _WIN32
    (void)signal;
    return static_cast<int>(code);
#else
    (void)code;
    return 128 + signal;
#endif
}

TEST(CrashDumpChild, FaultWithoutTranslator)
{
    if (!testsupport::isChildTest("CrashDumpChild.FaultWithoutTranslator"))
        return;
    dieQuietly();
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
    EXPECT_EQ(deathBy(EXCEPTION_ACCESS_VIOLATION, SIGSEGV),
              runFaultChild("CrashDumpChild.FaultWithoutTranslator", dumps));
    EXPECT_TRUE(filesIn(dumps.path()).empty());
}

TEST(CrashDumpChild, HeapCorruption)
{
    if (!testsupport::isChildTest("CrashDumpChild.HeapCorruption"))
        return;
    dieQuietly();
    useChildDumpFolder();
    RaiseException(STATUS_HEAP_CORRUPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

TEST(CrashDumpHeap, HeapCorruptionWritesDumpAndStaysFatal)
{
    TempDir dumps;
    EXPECT_EQ(deathBy(STATUS_HEAP_CORRUPTION, SIGABRT), runFaultChild("CrashDumpChild.HeapCorruption", dumps));
    const auto files = filesIn(dumps.path());
    ASSERT_EQ(1u, files.size());
    expectDumpOf(files[0], STATUS_HEAP_CORRUPTION);
}

// ---- settings, names and files (in process) ----

struct SettingsCase {
    const char* name;
    DWORD enabled;
    bool withRoot;
    const wchar_t* location;  // relative to the temporary folder; null: not set
    std::optional<DWORD> maxCount;
    bool expectEnabled;
    const wchar_t* expectLocation;  // relative to the temporary folder
    DWORD expectMaxCount;
};

const SettingsCase kSettingsCases[] = {
    {"defaults under the product root", 1, true, nullptr, std::nullopt, true, L"panel\\etc\\crashdumps", 10},
    {"own location and count", 1, true, L"dumps\\here", 3, true, L"dumps\\here", 3},
    {"count of zero kept", 1, true, nullptr, 0, true, L"panel\\etc\\crashdumps", 0},
    {"switched off", 0, true, nullptr, std::nullopt, false, nullptr, 10},
    {"no product root", 1, false, nullptr, std::nullopt, false, nullptr, 10},
    {"empty location", 1, true, L"", std::nullopt, false, nullptr, 10},
    {"location is a file", 1, true, L"file", std::nullopt, false, nullptr, 10},
};

TEST(CrashDumpSettingsTable, SettingsDecideWhereDumpsGo)
{
    for (const SettingsCase& c : kSettingsCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::ofstream(fs::path(dir.path()) / "file") << "x";
        CrashDumpSettings settings;
        settings.enabled = c.enabled;
        if (c.withRoot)
            settings.productRoot = dir.winPath() + L"\\panel";
        if (c.location)
            settings.location = *c.location ? dir.winPath() + L"\\" + c.location : std::wstring();
        settings.maxCount = c.maxCount;

        CrashDumpInfo info(settings);
        EXPECT_EQ(c.expectEnabled, info.enabled);
        EXPECT_EQ(c.expectEnabled, info.handler != nullptr && info.handler->registration() != nullptr);
        if (c.expectEnabled) {
            EXPECT_EQ(dir.winPath() + L"\\" + c.expectLocation, info.location);
            EXPECT_EQ(c.expectMaxCount, info.maxCount);
            EXPECT_EQ(L"core_tests", info.prefix);
            std::wstring relative = c.expectLocation;
            std::replace(relative.begin(), relative.end(), L'\\', L'/');
            EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / narrow(relative)));
        } else {
            EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "panel"));
        }
    }
}

CrashDumpSettings settingsIn(const TempDir& dir)
{
    CrashDumpSettings settings;
    settings.productRoot = dir.winPath();
    settings.location = dir.winPath() + L"\\dumps";
    return settings;
}

std::string localStamp(std::time_t time)
{
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", std::localtime(&time));
    return text;
}

TEST(CrashDumpName, ProgramNameThenLocalTime)
{
    TempDir dir;
    CrashDumpInfo info(settingsIn(dir));
    const std::time_t before = std::time(nullptr);
    const std::wstring name = info.getFileName();
    const std::time_t after = std::time(nullptr);

    const std::wstring start = dir.winPath() + L"\\dumps\\core_tests";
    ASSERT_EQ(start, name.substr(0, start.size()));
    const std::string stamp = narrow(name.substr(start.size()));
    ASSERT_EQ(19u, stamp.size()) << stamp;
    EXPECT_EQ(".dmp", stamp.substr(15));
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t)
        matched = matched || stamp.substr(0, 15) == localStamp(t);
    EXPECT_TRUE(matched) << stamp;
}

TEST(CrashDumpName, DisabledDumpsHaveNoName)
{
    CrashDumpSettings settings;
    settings.enabled = 0;
    CrashDumpInfo info(settings);
    try {
        info.getFileName();
        ADD_FAILURE() << "no exception";
    } catch (const vexception& error) {
        EXPECT_EQ(L"Crash dumping does not enabled", error.message);
        ASSERT_EQ(1u, error.trace.size());
        EXPECT_EQ("CrashDumpInfo::getFileName", error.trace.front().function);
    }
}

// A stand-in for the pointers a fault hands over.
struct FakeFault {
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    FakeFault() { record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION; }
};

TEST(CrashDumpWrite, WithoutPointersOnlyTheNameIsBuilt)
{
    TempDir dir;
    CrashDumpInfo info(settingsIn(dir));
    writeCrashDump(nullptr, info);
    EXPECT_FALSE(info.fileName.empty());
    EXPECT_TRUE(filesIn(fs::path(dir.path()) / "dumps").empty());
}

TEST(CrashDumpWrite, SameNameNeverReplacesADump)
{
    TempDir dir;
    CrashDumpInfo info(settingsIn(dir));
    FakeFault fault;
    const std::wstring name = info.location + L"\\same.dmp";
    internalDumpMiniDump(name, &fault.pointers, MiniDumpNormal);
    const std::string first = contents(fs::path(dir.path()) / "dumps" / "same.dmp");
    internalDumpMiniDump(name, &fault.pointers, MiniDumpNormal);
    const auto files = filesIn(fs::path(dir.path()) / "dumps");
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("same.dmp", files[0].filename().string());
    EXPECT_EQ("same_1.dmp", files[1].filename().string());
    EXPECT_EQ(first, contents(files[0]));
}

TEST(CrashDumpWrite, FailureIsLoggedNotThrown)
{
    TempDir dir;
    FakeFault fault;
    const std::wstring name = dir.winPath() + L"\\missing\\x.dmp";
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(internalDumpMiniDump(name, &fault.pointers, MiniDumpNormal));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Unable to call internalDumpMiniDump(" + narrow(name) + ")")) << log;
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "missing"));
}

#ifdef _WIN32
bool runningUnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The string forms of the SIDs a path's access list grants to.
std::vector<std::wstring> grantedTo(const std::wstring& path, bool& isProtected)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<std::wstring> sids;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return sids;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            LPWSTR text = nullptr;
            if (ConvertSidToStringSidW(&ace->SidStart, &text)) {
                sids.push_back(text);
                LocalFree(text);
            }
        }
    }
    LocalFree(descriptor);
    std::sort(sids.begin(), sids.end());
    return sids;
}

TEST(CrashDumpWrite, FolderAndFilesAreForAdministratorsOnly)
{
    if (runningUnderWine())
        GTEST_SKIP() << "Wine keeps no access list on files here; it reports one made from the Unix mode";
    TempDir dir;
    CrashDumpSettings settings;
    settings.productRoot = dir.winPath() + L"\\panel";
    CrashDumpInfo info(settings);
    FakeFault fault;
    internalDumpMiniDump(info.location + L"\\a.dmp", &fault.pointers, MiniDumpNormal);
    const std::vector<std::wstring> expected = {L"S-1-5-18", L"S-1-5-32-544"};
    for (const std::wstring& path : {info.location, info.location + L"\\a.dmp"}) {
        SCOPED_TRACE(narrow(path));
        bool isProtected = false;
        EXPECT_EQ(expected, grantedTo(path, isProtected));
        EXPECT_TRUE(isProtected);
    }
}
#else
mode_t permissions(const fs::path& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(CrashDumpWrite, FolderAndFilesAreOwnerOnly)
{
    TempDir dir;
    CrashDumpSettings settings;
    settings.productRoot = dir.winPath() + L"\\panel";
    CrashDumpInfo info(settings);
    FakeFault fault;
    internalDumpMiniDump(info.location + L"\\a.dmp", &fault.pointers, MiniDumpNormal);
    const fs::path folder = fs::path(dir.path()) / "panel/etc/crashdumps";
    EXPECT_EQ(0700u, permissions(folder));
    EXPECT_EQ(0600u, permissions(folder / "a.dmp"));
    // Parents created on the way keep the usual permissions.
    EXPECT_NE(0u, permissions(fs::path(dir.path()) / "panel/etc") & 0055);
}
#endif

TEST(CrashDumpTranslatorState, TranslatorIsPerThread)
{
    SETranslatorGuard guard(seTranslator);
    SeTranslatorFunction seenByOtherThread = seTranslator;
    std::thread([&] { seenByOtherThread = setSeTranslator(nullptr); }).join();
    EXPECT_EQ(nullptr, seenByOtherThread);
    EXPECT_EQ(seTranslator, setSeTranslator(seTranslator));
}

}  // namespace
