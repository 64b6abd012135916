/*
 * Checks service::exist with a present name, an absent one, a malformed one and an unknown service
 * database. Absence is an ordinary false, while the malformed name and the unknown database throw
 * vosexception, whose message names the system call that failed. Outside Windows the present
 * service has to be written into the machine root's table first, so the first test does that
 * before its look-ups.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/win32_error.h"
#include "platform/service.h"
#include "process_fixture.h"

namespace {

// A service every machine of the tests has: under Wine one of its own, on Linux an entry of the
// machine root's service table.
const wchar_t kPresent[] = L"PlugPlay";

void installPresentService()
{
#ifndef _WIN32
    const std::filesystem::path table = std::filesystem::path(std::getenv("WINAPI_ROOT")) / "services";
    std::filesystem::create_directories(table);
    std::ofstream(table / "PlugPlay") << "Plug and Play\n";
#endif
}

TEST(ServiceCheck, PresentAbsentAndBadNames)
{
    installPresentService();
    EXPECT_TRUE(service::exist(kPresent));
    // The name is matched without regard to case: the service is known as PlugPlay.
    EXPECT_TRUE(service::exist(L"PLUGPLAY"));
    EXPECT_FALSE(service::exist(L"TorvelNoSuchService"));
    try {
        service::exist(L"bad/name");
        FAIL() << "no throw";
    } catch (const vosexception& e) {
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_NAME));
        EXPECT_NE(e.message.find(L"OpenService 'bad/name'"), std::wstring::npos);
        EXPECT_EQ(e.trace.front().function, "service::exist");
        EXPECT_EQ(e.trace.front().line, 298);
    }
}

TEST(ServiceCheck, AnUnknownDatabaseFailsAtTheManager)
{
    try {
        // This needs no installed service, since opening the manager fails before any name is
        // looked up.
        service::exist(kPresent, nullptr, L"NoSuchDatabase");
        FAIL() << "no throw";
    } catch (const vosexception& e) {
        EXPECT_EQ(e.trace.front().line, 122);
        EXPECT_NE(e.message.find(L"OpenSCManager"), std::wstring::npos);
    }
}

}  // namespace
