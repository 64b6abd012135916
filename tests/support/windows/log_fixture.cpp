// The machine outlives the test (under Wine, the build tree's prefix): the Config values it set are
// put back, and the log file is let go so that the folder can be removed. The event log is the
// machine's on Windows; under Wine, which keeps none, it is read from the debug output.
#include "support/log_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace logtest {

void ConfigValues::restore()
{
    const UniqueKey key = open();
    for (const auto& [name, saved] : saved_) {
        if (saved.existed)
            RegSetValueExW(key.get(), name.c_str(), 0, saved.type, saved.data.data(),
                           static_cast<DWORD>(saved.data.size()));
        else
            RegDeleteValueW(key.get(), name.c_str());
    }
}

// A log file the log manager keeps open would keep Wine from removing the folder.
PanelRoot::~PanelRoot() { LogManager::instance().closeFile(); }

namespace {

// A string as Wine's debug output quotes it: L"..." with C escapes and \XXXX for the rest.
std::wstring unquoteWine(const std::string& quoted)
{
    std::wstring text;
    const size_t begin = quoted.find("L\"");
    for (size_t i = begin == std::string::npos ? quoted.size() : begin + 2; i < quoted.size() && quoted[i] != '"';
         ++i) {
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            text += static_cast<wchar_t>(static_cast<unsigned char>(quoted[i]));
            continue;
        }
        const char c = quoted[++i];
        if (c == 'n' || c == 'r' || c == 't')
            text += c == 'n' ? L'\n' : c == 'r' ? L'\r' : L'\t';
        else if (!std::isxdigit(static_cast<unsigned char>(c)) || i + 3 >= quoted.size())
            text += static_cast<wchar_t>(c);
        else {
            text += static_cast<wchar_t>(std::stoul(quoted.substr(i, 4), nullptr, 16));
            i += 3;
        }
    }
    return text;
}

// The records this process reported, from the debug output in the file that scripts/wine-run
// names (a child test writes to its parent's).
std::vector<EventRecord> wineEventRecords()
{
    std::vector<EventRecord> records;
    const char* name = std::getenv("TORVEL_WINE_OUTPUT");
    if (!name) {
        ADD_FAILURE()
            << "Wine's event-log reports are read from the debug output: run the test through scripts/wine-run";
        return records;
    }
    std::ifstream in(std::string("Z:") + name, std::ios::binary);
    char own[16];
    std::snprintf(own, sizeof own, "%04lx:", GetCurrentProcessId());
    std::string source;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(own, 0) != 0)
            continue;
        const size_t report = line.find(":advapi:ReportEventW (");
        if (line.find(":advapi:RegisterEventSourceW ") != std::string::npos) {
            source = narrow(unquoteWine(line));
        } else if (report != std::string::npos) {
            // (handle,0xTYPE,0xCATEGORY,0xID,sid,0xCOUNT,...): the strings follow on lines of their own.
            EventRecord record;
            record.source = source;
            unsigned type = 0, category = 0;
            std::sscanf(line.c_str() + report + 21, "(%*[^,],%x,%x,%lx", &type, &category, &record.id);
            record.type = static_cast<int>(type);
            record.category = static_cast<int>(category);
            records.push_back(record);
        } else if (line.find(":eventlog:ReportEventW ") != std::string::npos && !records.empty()) {
            records.back().strings.push_back(unquoteWine(line));
        }
    }
    return records;
}

using UniqueEventLog = UniqueResource<HANDLE, CloseEventLog>;

// The log that the product registers its sources in.
UniqueEventLog openPanelLog() { return UniqueEventLog(OpenEventLogW(nullptr, L"Torvel")); }

// The number of the log's newest record; 0 while it has none.
DWORD newestRecord()
{
    const UniqueEventLog log = openPanelLog();
    DWORD oldest = 0;
    DWORD count = 0;
    if (!log || !GetOldestEventLogRecord(log.get(), &oldest) || !GetNumberOfEventLogRecords(log.get(), &count) ||
        count == 0)
        return 0;
    return oldest + count - 1;
}

// Taken as the process starts: the records after it are this process's, as the tests of one prefix
// or machine never run at once and a child test reads its own.
const DWORD recordsBefore = underWine() ? 0 : newestRecord();

// The records of this program's source in the machine's log since the process started.
std::vector<EventRecord> windowsEventRecords()
{
    std::vector<EventRecord> records;
    const UniqueEventLog log = openPanelLog();
    if (!log) {
        ADD_FAILURE() << "the event log Torvel cannot be opened: error " << GetLastError();
        return records;
    }
    const std::wstring program = std::filesystem::path(testsupport::selfPath()).filename().wstring();
    std::vector<BYTE> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        if (!ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &read, &needed)) {
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
                break;
            buffer.resize(needed);
            continue;
        }
        for (DWORD at = 0; at < read;) {
            const auto* entry = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
            at += entry->Length;
            const auto* source = reinterpret_cast<const wchar_t*>(entry + 1);
            if (entry->RecordNumber <= recordsBefore || _wcsicmp(source, program.c_str()) != 0)
                continue;
            EventRecord record;
            record.source = narrow(source);
            record.type = entry->EventType;
            record.category = entry->EventCategory;
            record.id = entry->EventID;
            const auto* text =
                reinterpret_cast<const wchar_t*>(reinterpret_cast<const BYTE*>(entry) + entry->StringOffset);
            for (WORD i = 0; i < entry->NumStrings; ++i, text += wcslen(text) + 1)
                record.strings.emplace_back(text);
            records.push_back(record);
        }
    }
    return records;
}

}  // namespace

std::vector<EventRecord> eventRecords() { return underWine() ? wineEventRecords() : windowsEventRecords(); }

}  // namespace logtest
