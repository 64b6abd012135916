// Registration of the product's event log and of an event source in it. The sink that reports
// to it is LogManager::writeToEventLog.
#pragma once

#include <string>

#include <windows.h>

#include "core/unique_resource.h"

// The product's own event log.
constexpr const wchar_t* kEventLogName = L"Torvel";
constexpr const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog";

// Writes the source's registry entries under the machine-wide registration mutex, then
// registers it with the system; the owner may be empty (the last error tells why).
UniqueEventSource registerEventSource(const std::wstring& sourceName);
// Creates the log's key with its size and retention unless it exists: an existing log keeps
// the settings an administrator gave it.
void createEventLogKey(const std::wstring& logName);
