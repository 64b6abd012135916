// What the service wrapper beside the program is told to register and remove the service: one
// verb, the service name and the verb's arguments per run.
#pragma once

#include <string>
#include <vector>

constexpr const wchar_t* kServiceName = L"TorvelStartup";

struct ServiceWrapperRun {
    std::wstring verb;
    std::wstring arguments;
};

// The runs of -install, in the order they must succeed.
std::vector<ServiceWrapperRun> installRuns(const std::wstring& modulePath, const std::wstring& serviceWrapperPath);
ServiceWrapperRun uninstallRun();
// The wrapper's argument text: the verb, the service name and the arguments, joined by blanks.
std::wstring serviceWrapperArguments(const ServiceWrapperRun& run);

// True when the service was deleted while some program still holds it open (a Services console
// does): it stays, still found, until the last handle to it closes, and every change to it is
// refused. False when it is not marked, is missing, or this account may not change it.
bool serviceMarkedForDeletion(const wchar_t* name);
