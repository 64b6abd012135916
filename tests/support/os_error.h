#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "core/exception.h"
#include "core/win32_error.h"
#include "support/checks.h"

namespace testsupport {

// The Win32 error the action throws; a test failure, and code 0, when it throws none.
inline vosexception osError(const std::function<void()>& action)
{
    return thrown<vosexception>(action).value_or(vosexception(0, nullptr, THROW_SITE("", 0)));
}

}  // namespace testsupport
