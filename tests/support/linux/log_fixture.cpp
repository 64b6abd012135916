// On Linux the machine root belongs to the test process: nothing is put back, and the event log
// is a file of the machine that the tests read.
#include "support/log_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace logtest {

namespace {

std::string unescape(const std::string& field)
{
    std::string result;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            result += field[i];
            continue;
        }
        char c = field[++i];
        result += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return result;
}

}  // namespace

void ConfigValues::restore() {}

PanelRoot::~PanelRoot() = default;

std::vector<EventRecord> eventRecords()
{
    std::vector<EventRecord> records;
    std::ifstream in(std::string(std::getenv("WINAPI_ROOT")) + "/eventlog.log");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(unescape(field));
        if (fields.size() < 7)
            continue;
        EventRecord record;
        record.source = fields[2];
        record.type = std::stoi(fields[3]);
        record.category = std::stoi(fields[4]);
        record.id = std::stoul(fields[5]);
        for (size_t i = 7; i < fields.size(); ++i)
            record.strings.push_back(wstr(fields[i], CP_UTF8));
        records.push_back(record);
    }
    return records;
}

}  // namespace logtest
