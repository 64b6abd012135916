// The share-mode records of the Linux substitute: kept after a file's last handle, swept once no
// handle holds them.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <windows.h>

#include "core/unique_resource.h"
#include "support/child_process.h"
#include "support/machine_root.h"

namespace {

std::string recordOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    char name[64];
    snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return std::string(std::getenv("WINAPI_ROOT")) + "/share" + name;
}

HANDLE openDenyingAll(const std::string& path)
{
    return CreateFileW(std::wstring(path.begin(), path.end()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Opens the file without sharing and ends without closing it.
TEST(ShareRecordChild, OpensAndEnds)
{
    if (!testsupport::isChildTest("ShareRecordChild.OpensAndEnds"))
        return;
    EXPECT_NE(openDenyingAll(std::getenv("TORVEL_SHARE_FILE")), INVALID_HANDLE_VALUE);
}

TEST(ShareRecordSweep, RecordsOfDeadHandlesBlockNothingAndAreSwept)
{
    testsupport::TempDir dir;
    const std::string held = dir.path() + "/held.txt", gone = dir.path() + "/gone.txt",
                      other = dir.path() + "/other.txt";
    for (const auto& path : {held, gone, other})
        std::ofstream(path) << "x";
    const UniqueHandle holder(CreateFileW(std::wstring(held.begin(), held.end()).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holder.get(), INVALID_HANDLE_VALUE);
    ASSERT_EQ(testsupport::runChildTest("ShareRecordChild.OpensAndEnds", {{"TORVEL_SHARE_FILE", gone}}), 0);
    // The dead child's record is still there, and blocks nothing.
    EXPECT_TRUE(std::filesystem::exists(recordOf(gone)));
    UniqueHandle again(openDenyingAll(gone));
    EXPECT_NE(again.get(), INVALID_HANDLE_VALUE) << GetLastError();
    again.reset();

    // The last sweep an hour ago: the next process's first open sweeps.
    const std::string stamp = std::string(std::getenv("WINAPI_ROOT")) + "/share/.swept";
    const struct timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    std::ofstream(stamp, std::ios::app).close();
    ASSERT_EQ(utimensat(AT_FDCWD, stamp.c_str(), old, 0), 0);
    ASSERT_EQ(testsupport::runChildTest("ShareRecordChild.OpensAndEnds", {{"TORVEL_SHARE_FILE", other}}), 0);
    EXPECT_FALSE(std::filesystem::exists(recordOf(gone)));
    EXPECT_TRUE(std::filesystem::exists(recordOf(held)));
    // The held record still denies what its handle denies.
    EXPECT_EQ(CreateFileW(std::wstring(held.begin(), held.end()).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

}  // namespace
#endif
