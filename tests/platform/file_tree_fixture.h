// Shared by the removal and rename tests: a work folder on drive C: (and one on D:, a second
// volume, where the build has one), files and trees written and read back, links, and child
// processes that hold a file open.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/execute_context.h"
#include "core/log_manager.h"
#include "process_fixture.h"
#include "support/child_process.h"
#include "support/log_recorder.h"
#include "support/machine_root.h"

namespace treetest {

using proctest::narrow;
using proctest::nativePath;
using proctest::underWine;

// Every entry below the folder, as relative Windows paths; directories end in a backslash.
std::set<std::wstring> treeOf(const std::wstring& folder);

// Writes the files (and the directories their paths name) below the folder; a name ending in a
// backslash is an empty directory.
void writeTree(const std::wstring& folder, const std::vector<std::wstring>& entries);

bool exists(const std::wstring& path);
bool isReadOnly(const std::wstring& path);

// A file as read through one of its names: its bytes, read-only attribute and permission bits
// (the mode on Linux), the owner and access list the system reports, and on Linux the host's
// owner. Everything here belongs to the file, so another name of it reads the same.
struct FileState {
    std::string content;
    bool readOnly = false;
    unsigned perms = 0;
    std::wstring owner;      // as a string SID, empty when the system reports none
    std::vector<BYTE> dacl;  // as stored, empty when there is none
    long hostOwner = -1;     // -1 on Windows

    bool operator==(const FileState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FileState& state);
FileState stateOf(const std::wstring& path);

// Gives the file to another account (on Linux the host's nobody, 65534, which root may do); empty
// when done, else why the platform cannot.
std::string giveToAnotherAccount(const std::wstring& path);

// Replaces the entry's access list with a protected one that denies everyone everything; empty when
// done, else why the platform cannot.
std::string denyEveryone(const std::wstring& path);

// A folder of its own on a drive of the machine, removed afterwards (on Linux with the machine).
class WorkFolder {
public:
    explicit WorkFolder(wchar_t drive = L'C');
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// A machine with two drives that are separate volumes: C: and D: (under Wine, a D: that the
// prefix maps to another file system).
class TwoVolumes : public ::testing::Test {
protected:
    void SetUp() override;

    testsupport::MachineRoot root_;
};

using testsupport::LogRecorder;

// The child helper holding a file open until it is destroyed: without delete sharing, or with it.
class Holder : public testsupport::Holder {
public:
    Holder(const std::wstring& path, bool shareDelete);
};

}  // namespace treetest
