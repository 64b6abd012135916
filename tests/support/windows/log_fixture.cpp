// Under Wine the prefix outlives the test: the Config values it set are put back, and the log
// file is let go so that the folder can be removed. The event log is not read back.
#include "support/log_fixture.h"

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

std::vector<EventRecord> eventRecords() { return {}; }

}  // namespace logtest
