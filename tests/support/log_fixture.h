// Shared by the log tests: a panel root named by the Config key with its log folder, the
// Config values a test sets, and readers of what the file, console and event-log sinks wrote.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "core/format.h"
#include "core/log_manager.h"
#include "core/registry.h"
#include "core/unique_resource.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/machine_root.h"

namespace logtest {

using testsupport::underWine;

using testsupport::narrow;

inline std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-16LE bytes as text, surrogate pairs joined where wchar_t is 32 bits wide.
inline std::wstring fromUtf16le(const std::string& bytes)
{
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (sizeof(wchar_t) == 4 && unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

// Values of the Config key a test sets. Under Wine the prefix outlives the test, so the values
// they had are put back; on Linux the machine root belongs to the test process.
class ConfigValues {
public:
    ConfigValues() = default;
    ConfigValues(const ConfigValues&) = delete;
    ConfigValues& operator=(const ConfigValues&) = delete;

    ~ConfigValues() { restore(); }

    void setDword(const std::wstring& name, DWORD value) { setRaw(name, REG_DWORD, &value, sizeof value); }
    void setString(const std::wstring& name, const std::wstring& text)
    {
        setRaw(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }
    // Four bytes of another type than REG_DWORD: a DWORD lookup faults on them.
    void setWrongType(const std::wstring& name)
    {
        const BYTE data[4] = {1, 0, 0, 0};
        setRaw(name, REG_BINARY, data, sizeof data);
    }

private:
    struct Saved {
        bool existed = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };

    static UniqueKey open()
    {
        UniqueKey key;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, registry::configKey, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    // Puts the values back where the machine outlives the test (under Wine).
    void restore();

    void setRaw(const std::wstring& name, DWORD type, const void* data, size_t size)
    {
        const UniqueKey key = open();
        if (!saved_.count(name)) {
            Saved saved;
            DWORD length = 0;
            saved.existed =
                RegQueryValueExW(key.get(), name.c_str(), nullptr, &saved.type, nullptr, &length) == ERROR_SUCCESS;
            saved.data.resize(length);
            if (saved.existed)
                RegQueryValueExW(key.get(), name.c_str(), nullptr, &saved.type, saved.data.data(), &length);
            saved_[name] = saved;
        }
        EXPECT_EQ(
            RegSetValueExW(key.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
            ERROR_SUCCESS);
    }

    std::map<std::wstring, Saved> saved_;
};

// A panel root in a temporary directory, named by PRODUCT_ROOT_D, with its log folder unless told.
class PanelRoot {
public:
    explicit PanelRoot(bool withLogFolder = true)
    {
        config.setString(L"PRODUCT_ROOT_D", dir_.winPath());
        if (withLogFolder)
            std::filesystem::create_directories(logFolder());
    }

    ~PanelRoot();

    std::wstring winPath() const { return dir_.winPath(); }
    std::filesystem::path logFolder() const { return std::filesystem::path(dir_.path()) / "admin" / "logs"; }
    std::filesystem::path logFile(const std::wstring& channel, const std::wstring& date) const
    {
        return logFolder() / ("torvellog_" + narrow(channel) + narrow(date) + ".log");
    }
    // The lines of a channel's file for a day ("20240131"), without the byte order mark.
    std::vector<std::wstring> logLines(const std::wstring& channel, const std::wstring& date) const
    {
        std::string bytes = readBytes(logFile(channel, date));
        if (bytes.compare(0, 2, "\xFF\xFE") == 0)
            bytes.erase(0, 2);
        std::wstring text = fromUtf16le(bytes);
        std::vector<std::wstring> lines;
        for (size_t start = 0, end; start < text.size(); start = end + 2) {
            end = text.find(L"\r\n", start);
            if (end == std::wstring::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    ConfigValues config;

private:
    testsupport::TempDir dir_;
};

// Standard output goes to a file for the capture's lifetime.
class ConsoleCapture {
public:
    ConsoleCapture() : previous_(GetStdHandle(STD_OUTPUT_HANDLE))
    {
        file_.reset(CreateFileW((dir_.winPath() + L"\\console.txt").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr));
        EXPECT_TRUE(file_);
        SetStdHandle(STD_OUTPUT_HANDLE, file_.get());
    }
    ~ConsoleCapture() { SetStdHandle(STD_OUTPUT_HANDLE, previous_); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const { return readBytes(std::filesystem::path(dir_.path()) / "console.txt"); }

private:
    testsupport::TempDir dir_;
    HANDLE previous_;
    UniqueHandle file_;
};

// One record of the machine's event log.
struct EventRecord {
    std::string source;
    int type = -1;
    int category = -1;
    unsigned long id = 0;
    std::vector<std::wstring> strings;
};

// Wine keeps no event log: its ReportEventW prints each record to the debug output, on these
// channels; +pid tells the processes that share the output apart.
inline constexpr const char* kWineEventLogChannels = "+pid,-all,+eventlog,fixme+advapi";

// The records of the machine's event log: on Linux the substitute's file, under Wine the debug
// output of this process.
std::vector<EventRecord> eventRecords();

inline std::string currentTestName()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace logtest

// Runs the rest of the test body in a fresh process of its own: one log manager, one Debug
// counter and one execute context per process. A skip in the child is a skip here. Under Wine
// the child prints its event-log reports to the debug output, where eventRecords() reads them.
#define RUN_IN_FRESH_PROCESS()                                                                                    \
    do {                                                                                                          \
        if (!testsupport::isChildTest(logtest::currentTestName())) {                                              \
            const auto child = testsupport::runChildTestOutcome(logtest::currentTestName(),                       \
                                                                {{"WINEDEBUG", logtest::kWineEventLogChannels}}); \
            EXPECT_EQ(child.exitCode, 0);                                                                         \
            if (child.skipped)                                                                                    \
                GTEST_SKIP() << *child.skipped;                                                                   \
            return;                                                                                               \
        }                                                                                                         \
    } while (false)
