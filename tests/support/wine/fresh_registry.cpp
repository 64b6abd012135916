// Linked into the Windows test programs of the database, reporting and application areas. On Linux
// every test runs in a process with a machine root of its own; under Wine one process runs all
// tests of a program in the build tree's prefix, so each test starts with the panel's registry
// keys removed, as a fresh machine would have them. A child test shares its parent's machine.
// They go again as each test ends: the panel root they name is a test's folder, gone by then,
// which the next program in the prefix would make again as it starts (its crash-dump folder).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "core/unique_resource.h"

namespace {

void removePanelKeys()
{
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        UniqueKey software;
        const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, software.put());
        if (opened != ERROR_SUCCESS)
            continue;
        RegDeleteTreeW(software.get(), L"Torvel");
        RegDeleteKeyExW(software.get(), L"Torvel", view, 0);
    }
}

class FreshPanelRegistry : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { removePanelKeys(); }
    void OnTestEnd(const testing::TestInfo&) override { removePanelKeys(); }
};

const bool installed = [] {
    if (!std::getenv("TORVEL_TEST_CHILD"))
        testing::UnitTest::GetInstance()->listeners().Append(new FreshPanelRegistry);
    return true;
}();

}  // namespace
