/*
 * Creates random and time-based UUIDs and converts them to and from text. Both creators take
 * random bytes from the kernel through one helper. The time-based creator needs them only to set
 * up a clock sequence and node, which its later calls share, together with the last tick value,
 * under a mutex. Text made by UuidToStringW is a malloc block that RpcStringFreeW releases.
 */
#include "internal.h"

#include <rpc.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sys/random.h>

namespace {

bool randomBytes(void* buffer, size_t size)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n <= 0)
            return false;
        // getrandom may deliver fewer bytes than asked for, so the loop steps past what arrived
        // and asks for the rest.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" {

RPC_STATUS RPC_ENTRY UuidCreate(UUID* Uuid)
{
    if (!Uuid || !randomBytes(Uuid, sizeof *Uuid))
        return RPC_S_INVALID_ARG;
    // The top four bits of Data3 carry the version, 4 for random: 0xABCD becomes 0x4BCD. The top
    // two bits of Data4[0] carry the variant, binary 10: 0xFF becomes 0xBF.
    Uuid->Data3 = static_cast<uint16_t>((Uuid->Data3 & 0x0FFF) | 0x4000);
    Uuid->Data4[0] = static_cast<uint8_t>((Uuid->Data4[0] & 0x3F) | 0x80);
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY UuidCreateSequential(UUID* Uuid)
{
    if (!Uuid)
        return RPC_S_INVALID_ARG;
    // Version 1: 100 ns ticks since 1582-10-15, a clock sequence and a node of this process.
    static std::mutex lock;
    static uint64_t lastTicks = 0;
    static uint16_t clockSeq = 0;
    static uint8_t node[6];
    static bool initialised = false;
    std::lock_guard<std::mutex> guard(lock);
    if (!initialised) {
        if (!randomBytes(&clockSeq, sizeof clockSeq) || !randomBytes(node, sizeof node))
            return RPC_S_INVALID_ARG;
        node[0] |= 0x01;  // multicast bit: not a real adapter address
        // Set only after both draws succeeded, so a failed first call leaves the next one to try
        // again.
        initialised = true;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    uint64_t ticks = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
                     0x01B21DD213814000ull;
    // Two calls within one tick, or a clock set back, would repeat a value: after 1000, a reading
    // of 1000 or 990 yields 1001.
    if (ticks <= lastTicks)
        ticks = lastTicks + 1;
    lastTicks = ticks;
    Uuid->Data1 = static_cast<uint32_t>(ticks);
    Uuid->Data2 = static_cast<uint16_t>(ticks >> 32);
    Uuid->Data3 = static_cast<uint16_t>(((ticks >> 48) & 0x0FFF) | 0x1000);
    Uuid->Data4[0] = static_cast<uint8_t>(((clockSeq >> 8) & 0x3F) | 0x80);
    Uuid->Data4[1] = static_cast<uint8_t>(clockSeq);
    for (int i = 0; i < 6; ++i)
        Uuid->Data4[2 + i] = node[i];
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid)
{
    if (!Uuid || !StringUuid)
        return RPC_S_INVALID_ARG;
    // 32 hex digits, 4 hyphens and the terminator make 37.
    auto* text = static_cast<wchar_t*>(malloc(37 * sizeof(wchar_t)));
    if (!text)
        return RPC_S_OUT_OF_MEMORY;
    swprintf(text, 37, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Uuid->Data1, Uuid->Data2, Uuid->Data3,
             Uuid->Data4[0], Uuid->Data4[1], Uuid->Data4[2], Uuid->Data4[3], Uuid->Data4[4], Uuid->Data4[5],
             Uuid->Data4[6], Uuid->Data4[7]);
    *StringUuid = text;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid)
{
    if (!StringUuid || !Uuid)
        return RPC_S_INVALID_ARG;
    unsigned int d1, d2, d3, b[8];
    wchar_t tail;
    // The tail conversion must stay unmatched: 11 conversions are the fields alone, 12 would mean
    // text after them.
    if (wcslen(StringUuid) != 36 || swscanf(StringUuid, L"%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%lc", &d1, &d2, &d3,
                                            &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11)
        return 1705;  // RPC_S_INVALID_STRING_UUID
    Uuid->Data1 = d1;
    Uuid->Data2 = static_cast<uint16_t>(d2);
    Uuid->Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i)
        Uuid->Data4[i] = static_cast<uint8_t>(b[i]);
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String)
{
    if (!String)
        return RPC_S_INVALID_ARG;
    free(*String);
    *String = nullptr;
    return RPC_S_OK;
}

}  // extern "C"
