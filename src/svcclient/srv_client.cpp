/*
 * Turns typed calls into requests to the panel service over its pipe. Each request packs its
 * arguments into a vserializer, goes out under the method's GUID through the query or queryString
 * of the base class, and has its reply decoded before the call returns. Every such call runs
 * inside operation::rethrow, which gets the call's site and a message naming it. The constructor
 * is private, so callers reach the service through getInstance, as componentVersion does.
 */
#include "svcclient/srv_client.h"

#include "core/operation.h"
#include "core/registry.h"

TorvelSrvClient::TorvelSrvClient() : vpipechannel::client(registry::configKey, L"kvzpipe", true) {}

TorvelSrvClient& TorvelSrvClient::getInstance()
{
    // The lambda hands back a pointer that is dereferenced out here, so the caller gets the one
    // static object rather than a copy.
    return *operation::rethrow(
        OPERATION_SITE("TorvelSrvClient::getInstance", 360, 365),
        [] {
            // A constructor that throws leaves the static unbuilt, so the next call connects again.
            static TorvelSrvClient instance;
            return &instance;
        },
        L"Unable to call getInstance()");
}

// Only the names asked for reach the step messages, never a value.
std::wstring TorvelSrvClient::getPassword(const std::wstring& name)
{
    return operation::rethrow(
        OPERATION_SITE("TorvelSrvClient::getPassword", 232, 238),
        [&] {
            vserializer arguments;
            arguments.writeString(name);
            return queryString(getPasswordMethod, arguments);
        },
        L"Unable to call getPassword('%s')", name);
}

std::wstring TorvelSrvClient::getString(const std::wstring& name)
{
    return operation::rethrow(
        OPERATION_SITE("TorvelSrvClient::getString", 266, 272),
        [&] {
            vserializer arguments;
            arguments.writeString(name);
            return queryString(getStringMethod, arguments);
        },
        L"Unable to call getString(%s)", name);
}

std::wstring TorvelSrvClient::componentInfo(const std::wstring& name, int32_t kind)
{
    return operation::rethrow(
        OPERATION_SITE("TorvelSrvClient::componentInfo", 593, 601),
        [&] {
            vserializer arguments;
            arguments.writeString(name);
            // The name must go in before the kind: blocks carry no field names, so their order is
            // all that tells them apart.
            arguments.writeInt32(kind);
            // An empty block in the reply makes readCString throw, whereas a block holding just
            // the tag gives an empty string.
            return query(componentInfoMethod, arguments)->readCString();
        },
        L"Unable to call componentInfo(%s)", name);
}

int32_t TorvelSrvClient::getVirtualization()
{
    return operation::rethrow(
        OPERATION_SITE("TorvelSrvClient::getVirtualization", 664, 672),
        [&] {
            const vserializer noArguments;
            // readInt32 accepts a block of exactly four bytes; another length ends in
            // invalidprotocol.
            return query(getVirtualizationMethod, noArguments)->readInt32();
        },
        L"Unable to call getVirtualization()");
}

void TorvelSrvClient::recreateLockManagerMutex()
{
    operation::rethrow(
        OPERATION_SITE("TorvelSrvClient::recreateLockManagerMutex", 759, 764),
        [&] {
            // Any reply will do, an empty one included.
            const vserializer noArguments;
            query(recreateLockManagerMutexMethod, noArguments);
        },
        L"Unable to call recreateLockManagerMutex()");
}

std::wstring TorvelSrvClient::getMySQLRootPassword() { return getPassword(L"mysql_kvz_root_pwd"); }

std::wstring componentVersion(const std::wstring& name)
{
    return TorvelSrvClient::getInstance().componentInfo(name, TorvelSrvClient::componentVersionKind);
}
