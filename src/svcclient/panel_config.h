// The panel's database settings and directories, as the panel management service keeps them.
#pragma once

#include <string>

// A setting's value, or the default when it cannot be had for any reason.
std::wstring getConfigString(const std::wstring& name, const std::wstring& defaultValue);
// A setting holding a directory, normalised and without trailing separators; failures propagate.
std::wstring getConfigPath(const std::wstring& name);

// Never fail: each falls back to its default.
std::wstring getDbHost();
std::wstring getDbLogin();
std::wstring getDbName();
std::wstring getDbPort();
std::wstring getDbProviderName();

// Failures propagate: callers rely on them.
std::wstring getDbPassword();
// Asked once per process; a failed first request is not kept.
std::wstring getProductRootDir();
// Asked at every call.
std::wstring getProductDataDir();
std::wstring getAdminDir();
std::wstring getAdminBin64Dir();
std::wstring getAdminBinDir();
