/*
 * Builds the panel installation that the tests run against, in the registry and on disk, and reads
 * back what was logged. PanelRoot creates its log directory first and then writes the
 * configuration that points to it; logText later decodes the files found there. The free functions
 * are the file and registry helpers shared by the fixture and the tests.
 */
#include "app_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/registry.h"

namespace apptest {

namespace fs = std::filesystem;

void setConfig(const wchar_t* name, const std::wstring& text)
{
    // The flag selects the 32-bit registry view, whatever the bitness of the test program.
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false).set(name, text.c_str());
}

void setConfig(const wchar_t* name, DWORD value)
{
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false).set(name, value);
}

void setInstallDir()
{
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVEL\\Installer\\TorvelCP", KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"INSTALLDIR", L"C:\\Panel");
}

PanelRoot::PanelRoot()
{
    fs::create_directories(fs::path(dir_.path()) / "admin" / "logs");
    setConfig(L"PRODUCT_ROOT_D", dir_.winPath());
    setConfig(L"Debug", DWORD{1});
}

std::wstring PanelRoot::logText() const
{
    std::wstring text;
    // Directory order is unspecified, so texts of several log files may not join up
    // chronologically.
    for (const auto& entry : fs::directory_iterator(fs::path(dir_.path()) / "admin" / "logs")) {
        // Bytes FF FE 41 00 yield one character, 0x0041. The unsigned casts below keep a byte such
        // as 0xE9 from being sign-extended into the high half.
        const std::string bytes = readFile(entry.path().string());
        // UTF-16LE after its byte-order mark; the tests' texts stay in the basic plane.
        for (size_t at = 2; at + 1 < bytes.size(); at += 2)
            text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[at]) |
                                                static_cast<unsigned char>(bytes[at + 1]) << 8));
    }
    return text;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, not as an error.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void writeProgram(const std::string& path, const std::string& content)
{
    writeFile(path, content);
    // The file must already exist here, and the mode is replaced, not extended: group and others
    // lose their rights.
    fs::permissions(path, fs::perms::owner_all);
}

bool fileExists(const std::string& path) { return fs::exists(path); }

void writeFile(const std::string& path, const std::string& content)
{
    // The temporary stream closes at the end of this statement, so the content is on file when the
    // function returns. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace apptest
