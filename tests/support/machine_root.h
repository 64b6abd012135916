#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Native path (Linux path on Linux, Windows path on Windows).
    const std::string& path() const { return path_; }
    // The same directory as a Windows path the product code can open.
    std::wstring winPath() const;

private:
    std::string path_;
};

// Points WINAPI_ROOT at a fresh temporary machine root for its lifetime (Linux);
// on Windows the Wine prefix of the build tree is the machine.
class MachineRoot {
public:
    MachineRoot();
    ~MachineRoot();
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// The file-system path behind a Windows path (the machine root's drive mapping on Linux).
std::filesystem::path nativePath(const std::wstring& windowsPath);

// Path of the running test program.
std::string selfPath();

}  // namespace testsupport
