// Named events and mutexes by the thousand: every name lives at once, freed names make room for
// new ones, and other processes see and abandon them as with the first few.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_resource.h"
#include "support/child_process.h"
#include "support/machine_root.h"

namespace {

// Even on purpose for the edge checks: 2500 events and 2500 mutexes, and the last two indexes,
// 4998 and 4999, cover one of each.
constexpr int kNames = 5000;

std::wstring nameOf(const wchar_t* prefix, int index) { return prefix + std::to_wstring(index); }

// Even indexes name events, odd ones mutexes.
HANDLE createObject(const std::wstring& name, int index)
{
    // The events are manual-reset and start unset, so a set made through one handle stays visible
    // to a wait on another. The mutexes start without an owner.
    return index % 2 == 0 ? CreateEventW(nullptr, TRUE, FALSE, name.c_str())
                          : CreateMutexW(nullptr, FALSE, name.c_str());
}

std::vector<HANDLE> createAll(const wchar_t* prefix)
{
    std::vector<HANDLE> handles;
    for (int i = 0; i < kNames; ++i) {
        const std::wstring name = nameOf(prefix, i);
        HANDLE handle = createObject(name, i);
        // Read at once, since later calls may overwrite it. A valid handle alone cannot tell a new
        // object from one that already had the name.
        const DWORD error = GetLastError();
        EXPECT_NE(nullptr, handle) << "name " << i << ": error " << error;
        EXPECT_NE(ERROR_ALREADY_EXISTS, error) << "name " << i;
        // Stopping keeps handles[i] matched to name i. The caller sees the failure as a vector
        // shorter than kNames.
        if (!handle)
            break;
        handles.push_back(handle);
    }
    return handles;
}

// Frees the names only if these are the last open handles. The emptied vector can take the next
// set.
void closeAll(std::vector<HANDLE>& handles)
{
    for (HANDLE handle : handles)
        CloseHandle(handle);
    handles.clear();
}

#ifndef _WIN32
uintmax_t tableSize(const testsupport::MachineRoot& root)
{
    return std::filesystem::file_size(std::filesystem::path(root.path()) / "kernel_objects");
}
#endif

TEST(NamedObjects, ThousandsOfNamesLiveAtOnceAndFreedNamesMakeRoom)
{
    testsupport::MachineRoot root;
    std::vector<HANDLE> handles = createAll(L"torvel_named_first_");
    ASSERT_EQ(static_cast<size_t>(kNames), handles.size());

    // Names at the start, at the edges of the first blocks and at the end each open their own object.
    for (int i : {0, 255, 256, 257, 2048, kNames - 2, kNames - 1}) {
        SCOPED_TRACE(i);
        const std::wstring name = nameOf(L"torvel_named_first_", i);
        // Closed at the end of each round, so the handles in the vector are again the only ones
        // when closeAll runs.
        const UniqueHandle same(createObject(name, i));
        EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
        ASSERT_NE(nullptr, same.get());
        if (i % 2 == 0) {
            EXPECT_TRUE(SetEvent(same.get()));
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handles[i], 0));
            // Index 0 has no event before it and looks at 2; the others look two back, at 254,
            // 2046 and 4996. The loop sets none of those, so a timeout shows that SetEvent reached
            // one object only.
            EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(handles[i == 0 ? 2 : i - 2], 0));
        } else {
            // Events and mutexes share one namespace: a name held by a mutex cannot become an
            // event.
            EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
            EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        }
    }
    closeAll(handles);
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, nameOf(L"torvel_named_first_", 0).c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

#ifndef _WIN32
    const uintmax_t size = tableSize(root);
#endif
    handles = createAll(L"torvel_named_second_");
    EXPECT_EQ(static_cast<size_t>(kNames), handles.size());
#ifndef _WIN32
    // The second set took the slots the first one left.
    EXPECT_EQ(size, tableSize(root));
#endif
    closeAll(handles);
}

constexpr int kChildMutexes = 3000;
const wchar_t* const kReady = L"torvel_named_child_ready";
const wchar_t* const kDone = L"torvel_named_child_done";

TEST(NamedObjects, AnotherProcessesNamesAreSeenAndItsMutexesAbandoned)
{
    if (testsupport::isChildTest("NamedObjects.AnotherProcessesNamesAreSeenAndItsMutexesAbandoned")) {
        std::vector<HANDLE> owned;
        for (int i = 0; i < kChildMutexes; ++i) {
            // TRUE makes this thread the owner from the start; a mutex nobody owns would not count
            // as abandoned when the process ends.
            HANDLE mutex = CreateMutexW(nullptr, TRUE, nameOf(L"torvel_named_child_", i).c_str());
            ASSERT_NE(nullptr, mutex) << "name " << i << ": error " << GetLastError();
            owned.push_back(mutex);
        }
        // Opened, not created, so the child fails here if the parent's names are not visible to
        // it.
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kReady);
        HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, kDone);
        ASSERT_NE(nullptr, ready);
        ASSERT_NE(nullptr, done);
        // Set only after all 3000 mutexes exist, because the parent then opens the first, a middle
        // and the last one.
        SetEvent(ready);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 60000));
        return;  // the process ends holding every mutex
    }
    testsupport::MachineRoot root;
    // Made before the child's names: this process's view of the table is older than the child's.
    const UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, kReady));
    const UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, kDone));
    ASSERT_NE(nullptr, ready.get());
    ASSERT_NE(nullptr, done.get());
    int childExit = -1;
    // The call yields the child's exit code, so it gets a thread of its own while this one does
    // the handshake. childExit may be read only after the join.
    std::thread child([&] {
        childExit = testsupport::runChildTest("NamedObjects.AnotherProcessesNamesAreSeenAndItsMutexesAbandoned");
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready.get(), 60000));
    std::vector<UniqueHandle> seen;
    for (int i : {0, kChildMutexes / 2, kChildMutexes - 1}) {
        // Opened while the child still waits for done: these handles keep the mutexes alive once
        // the child's own are gone.
        UniqueHandle mutex(
            OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, nameOf(L"torvel_named_child_", i).c_str()));
        EXPECT_NE(nullptr, mutex.get()) << "name " << i << ": error " << GetLastError();
        if (mutex)
            seen.push_back(std::move(mutex));
    }
    // Must come before the join, or the child would sit out its 60 second wait and fail.
    SetEvent(done.get());
    child.join();
    EXPECT_EQ(0, childExit);
    for (const UniqueHandle& mutex : seen) {
        // An abandoned wait still grants ownership, which is why the release that follows
        // succeeds.
        EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex.get(), 10000));
        EXPECT_TRUE(ReleaseMutex(mutex.get()));
    }
}

}  // namespace
