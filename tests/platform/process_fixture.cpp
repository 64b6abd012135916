/*
 * Copies the helper through native paths, creating missing parent directories and replacing a file
 * already at the target.
 */
#include "process_fixture.h"

#include <filesystem>

namespace proctest {

void placeHelper(const std::wstring& path)
{
    const std::filesystem::path target = nativePath(path);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(nativePath(helperPath()), target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace proctest
