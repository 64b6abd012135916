// The process's client of the panel management service: the request channel bound to the panel's
// pipe, one operation per service method.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include "svcclient/channel.h"

class TorvelSrvClient : public vpipechannel::client {
public:
    // The service's methods.
    static constexpr GUID getPasswordMethod{
        0x50A1A607, 0x50B9, 0x4DB3, {0x92, 0xEC, 0xB9, 0x40, 0xEB, 0x87, 0xF8, 0xFF}};
    static constexpr GUID getStringMethod{0xAD3EBC3C, 0xE6B9, 0x4FCF, {0xAB, 0xB9, 0xED, 0x1B, 0x3D, 0x52, 0x4F, 0x22}};
    static constexpr GUID componentInfoMethod{
        0x943B58AA, 0x49DE, 0x47A5, {0xAA, 0x59, 0x0E, 0x01, 0x0A, 0x48, 0xC3, 0x41}};
    static constexpr GUID getVirtualizationMethod{
        0x6FA39C12, 0x43BC, 0x63D3, {0x54, 0x68, 0xE3, 0x5D, 0x23, 0x9A, 0x0E, 0x83}};
    static constexpr GUID recreateLockManagerMutexMethod{
        0xBC08EADC, 0xA63B, 0x4C71, {0x91, 0x20, 0x4D, 0x04, 0xD7, 0x87, 0xF9, 0x33}};

    // Kinds of componentInfo.
    static constexpr int32_t componentVersionKind = 1;
    static constexpr int32_t componentDirectoryKind = 2;

    // Built and connected on first use; a failed construction is tried again by the next call.
    static TorvelSrvClient& getInstance();

    std::wstring getPassword(const std::wstring& name);
    std::wstring getString(const std::wstring& name);
    std::wstring componentInfo(const std::wstring& name, int32_t kind);
    int32_t getVirtualization();
    void recreateLockManagerMutex();
    std::wstring getMySQLRootPassword();

private:
    TorvelSrvClient();
};

// The version the service records for a component.
std::wstring componentVersion(const std::wstring& name);
