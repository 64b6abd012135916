// Stands in for the service wrapper (torvelstartup.exe) where the test needs the real service
// manager: the registration verbs change the service there, as the wrapper does.
//
//   install NAME PROGRAM ARGUMENTS...   creates the service (the wrapper itself as its image,
//                                       demand start) and keeps PROGRAM and ARGUMENTS under
//                                       the service's Parameters key
//   set NAME ImagePath|DisplayName|Description|Start|AppExit VALUE...
//   remove NAME confirm                 deletes the service
//   hold NAME FILE                      keeps a handle to the service open, as a Services
//                                       console does, and creates FILE once it holds it; runs
//                                       until it is ended
//
// Words after the setting's name are joined by blanks. Ends with 0, or with the Win32 error
// code and a line on standard error.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/unique_resource.h"

namespace {

struct Failure {
    DWORD code;
    std::wstring what;
};

void check(BOOL ok, const wchar_t* what)
{
    if (!ok)
        throw Failure{GetLastError(), what};
}

using ServiceHandle = UniqueResource<SC_HANDLE, CloseServiceHandle>;

std::wstring joined(const std::vector<std::wstring>& words, size_t from)
{
    std::wstring text;
    for (size_t i = from; i < words.size(); ++i)
        text += (i > from ? L" " : L"") + words[i];
    return text;
}

std::wstring quoted(const std::wstring& text)
{
    return text.find(L' ') == std::wstring::npos ? text : L"\"" + text + L"\"";
}

void setParameter(const std::wstring& service, const wchar_t* subkey, const wchar_t* name, const std::wstring& value)
{
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + service + L"\\Parameters";
    if (*subkey)
        path += std::wstring(L"\\") + subkey;
    HKEY opened = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr);
    if (status == ERROR_SUCCESS) {
        UniqueKey key(opened);
        status = RegSetValueExW(key.get(), *name ? name : nullptr, 0, REG_EXPAND_SZ,
                                reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS)
        throw Failure{static_cast<DWORD>(status), L"RegSetValueEx"};
}

void setDword(const std::wstring& service, const wchar_t* name, DWORD value)
{
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + service;
    const LSTATUS status = RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, REG_DWORD, &value, sizeof value);
    if (status != ERROR_SUCCESS)
        throw Failure{static_cast<DWORD>(status), L"RegSetKeyValue"};
}

void install(SC_HANDLE manager, const std::vector<std::wstring>& words)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    ServiceHandle service(CreateServiceW(manager, words[1].c_str(), words[1].c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         quoted(self).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    check(service.get() != nullptr, L"CreateService");
    setParameter(words[1], L"", L"Application", words.size() > 2 ? words[2] : L"");
    setParameter(words[1], L"", L"AppParameters", joined(words, 3));
}

void set(SC_HANDLE manager, const std::vector<std::wstring>& words)
{
    ServiceHandle service(OpenServiceW(manager, words[1].c_str(), SERVICE_ALL_ACCESS));
    check(service.get() != nullptr, L"OpenService");
    const std::wstring& setting = words[2];
    const std::wstring value = joined(words, 3);
    const DWORD same = SERVICE_NO_CHANGE;
    if (setting == L"ImagePath") {
        check(ChangeServiceConfigW(service.get(), same, same, same, value.c_str(), nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
              L"ChangeServiceConfig");
    } else if (setting == L"DisplayName") {
        check(ChangeServiceConfigW(service.get(), same, same, same, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, value.c_str()),
              L"ChangeServiceConfig");
    } else if (setting == L"Description") {
        std::wstring text = value;
        SERVICE_DESCRIPTIONW description{text.data()};
        check(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description), L"ChangeServiceConfig2");
    } else if (setting == L"Start") {
        const bool delayed = value == L"SERVICE_DELAYED_AUTO_START";
        const DWORD start = delayed || value == L"SERVICE_AUTO_START" ? SERVICE_AUTO_START
                            : value == L"SERVICE_DISABLED"            ? SERVICE_DISABLED
                                                                      : SERVICE_DEMAND_START;
        check(ChangeServiceConfigW(service.get(), same, start, same, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
              L"ChangeServiceConfig");
        SERVICE_DELAYED_AUTO_START_INFO info{delayed};
        if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) {
            // Wine's service manager has no such level: the flag goes to the service's key, where
            // Windows keeps it.
            check(GetLastError() == ERROR_INVALID_LEVEL, L"ChangeServiceConfig2");
            setDword(words[1], L"DelayedAutostart", delayed ? 1 : 0);
        }
    } else if (setting == L"AppExit") {
        // "AppExit Default Exit": the action for every exit code not named.
        setParameter(words[1], L"AppExit", words.size() > 3 && words[3] != L"Default" ? words[3].c_str() : L"",
                     joined(words, 4));
    } else {
        throw Failure{ERROR_INVALID_PARAMETER, L"unknown setting " + setting};
    }
}

void remove(SC_HANDLE manager, const std::vector<std::wstring>& words)
{
    ServiceHandle service(OpenServiceW(manager, words[1].c_str(), DELETE));
    check(service.get() != nullptr, L"OpenService");
    check(DeleteService(service.get()), L"DeleteService");
}

void hold(SC_HANDLE manager, const std::vector<std::wstring>& words)
{
    ServiceHandle service(OpenServiceW(manager, words[1].c_str(), SERVICE_QUERY_STATUS));
    check(service.get() != nullptr, L"OpenService");
    UniqueHandle held(CreateFileW(words[2].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    check(static_cast<bool>(held), L"CreateFile");
    held.reset();
    Sleep(INFINITE);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::vector<std::wstring> words(argv + 1, argv + argc);
    try {
        if (words.size() < 2)
            throw Failure{ERROR_INVALID_PARAMETER, L"usage: install|set|remove|hold NAME ..."};
        ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        check(manager.get() != nullptr, L"OpenSCManager");
        if (words[0] == L"install")
            install(manager.get(), words);
        else if (words[0] == L"set" && words.size() >= 4)
            set(manager.get(), words);
        else if (words[0] == L"remove" && words.size() == 3 && words[2] == L"confirm")
            remove(manager.get(), words);
        else if (words[0] == L"hold" && words.size() == 3)
            hold(manager.get(), words);
        else
            throw Failure{ERROR_INVALID_PARAMETER, L"unknown command " + words[0]};
        return 0;
    } catch (const Failure& failure) {
        fwprintf(stderr, L"%ls failed: %lu\n", failure.what.c_str(), failure.code);
        return static_cast<int>(failure.code);
    }
}
