// Under Wine the prefix outlives the test: the Config values it set are put back, and the log
// file is let go so that the folder can be removed. The event log is read from Wine's debug output.
#include "support/log_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

std::vector<EventRecord> eventRecords() { return wineEventRecords(); }

}  // namespace logtest
