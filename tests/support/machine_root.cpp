/*
 * Makes a randomly named directory under the system's temporary path and deletes it recursively on
 * destruction.
 */
#include "support/machine_root.h"

#include <filesystem>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::random_device rd;
    // A name already taken also makes create_directory return false, so another number is drawn.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("torvel-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir()
{
    // With an error code, remove_all reports failure without throwing from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace testsupport
