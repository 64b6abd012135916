// Crash dumps of the Linux build are our own text; a dying child leaves no core file.
#include "support/crash_platform.h"

#include <sys/resource.h>

#include <string>

#include "support/log_fixture.h"

namespace testsupport {

void dieQuietly()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

DWORD dumpedCode(const std::filesystem::path& file)
{
    const std::string dump = logtest::readBytes(file);
    const std::string key = "ExceptionCode: 0x";
    const size_t found = dump.find(key);
    return found == std::string::npos ? 0
                                      : static_cast<DWORD>(std::stoul(dump.substr(found + key.size(), 8), nullptr, 16));
}

}  // namespace testsupport
