// Plays the panel management service on its named pipe, for tests and benchmarks.
//
//   panel_service_stub ANSWER-FILE RECORD-FILE
//
// The pipe is "\\.\pipe\" followed by the Config key's string value "kvzpipe" (32-bit view), or
// "\\.\pipe\kvzpipe" when the value is missing. Each client gets its own pipe instance and thread.
// A request is a 4-byte length message and a payload message (10 00 00 00, the method GUID, the
// arguments); a reply is a 4-byte length message followed, unless the length is 0, by the payload.
//
// Answer file: one rule a line; empty lines and lines starting with '#' are ignored.
//
//   METHOD ARGUMENT USES REPLY
//
//   METHOD    getPassword, getString, componentInfo, getVirtualization or recreateLockManagerMutex
//   ARGUMENT  the name asked for; NAME:KIND for componentInfo; "-" for the methods without one;
//             "*" matches any argument
//   USES      how many requests the rule answers, or "*" for any number; a used-up rule is skipped
//   REPLY     text:VALUE    the value as a UTF-16 C-string (the rest of the line, blanks included)
//             narrow:VALUE  the value as a narrow C-string
//             int:N         a 4-byte integer block; N from -2147483648 to 4294967295, so that a
//                           DWORD such as 4294967295 (INFINITE) goes out as its four bytes
//             error:TEXT    the error marker and the text as a UTF-16 C-string
//             hex:BYTES     the payload given in hexadecimal ("hex:" alone is an empty reply)
//             frame:N:BYTES a length message of N and then the bytes given (none: no payload message)
//             drop          the connection is closed without a reply
//             silent        no reply; the connection stays open for the next request
//
// The first rule that matches and is not used up answers; a request no rule matches gets an error
// reply "no answer for METHOD(ARGUMENT)". A rule that cannot be read, or a number that its field
// cannot carry, ends the stand-in at its start with a line on standard error and exit code 2.
//
// Record file: one tab-separated line per event, written as it happens:
//   connect
//   request METHOD ARGUMENT LENGTH-MESSAGE-HEX PAYLOAD-HEX
//   closed by the client      the client closed its end (one that gave up waiting among them)
//   ended REASON              the stand-in ended the connection: a request it cannot take, a read
//                             that failed otherwise; a rule's drop ends it without a line
// Whatever ends a connection ends that one alone: the stand-in goes on serving.
#include <windows.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/format.h"
#include "core/registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr DWORD kMaxRequest = 1024 * 1024;

struct Method {
    const char* name;
    uint8_t guid[16];
    bool hasName;
    bool hasKind;
};

const Method kMethods[] = {
    {"getPassword",
     {0x07, 0xA6, 0xA1, 0x50, 0xB9, 0x50, 0xB3, 0x4D, 0x92, 0xEC, 0xB9, 0x40, 0xEB, 0x87, 0xF8, 0xFF},
     true,
     false},
    {"getString",
     {0x3C, 0xBC, 0x3E, 0xAD, 0xB9, 0xE6, 0xCF, 0x4F, 0xAB, 0xB9, 0xED, 0x1B, 0x3D, 0x52, 0x4F, 0x22},
     true,
     false},
    {"componentInfo",
     {0xAA, 0x58, 0x3B, 0x94, 0xDE, 0x49, 0xA5, 0x47, 0xAA, 0x59, 0x0E, 0x01, 0x0A, 0x48, 0xC3, 0x41},
     true,
     true},
    {"getVirtualization",
     {0x12, 0x9C, 0xA3, 0x6F, 0xBC, 0x43, 0xD3, 0x63, 0x54, 0x68, 0xE3, 0x5D, 0x23, 0x9A, 0x0E, 0x83},
     false,
     false},
    {"recreateLockManagerMutex",
     {0xDC, 0xEA, 0x08, 0xBC, 0x3B, 0xA6, 0x71, 0x4C, 0x91, 0x20, 0x4D, 0x04, 0xD7, 0x87, 0xF9, 0x33},
     false,
     false},
};

// A reply as it goes out: the length message (the payload's size unless a frame names another) and
// the payload message, which is left out when empty.
struct Reply {
    enum class Kind { Send, Drop, Silent };
    Kind kind = Kind::Send;
    std::optional<uint32_t> length;
    Bytes payload;
};

struct Rule {
    std::string method;
    std::string argument;
    int uses;  // -1: any number
    Reply reply;
};

std::mutex lock;
std::vector<Rule> rules;
FILE* record = nullptr;

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "panel_service_stub: %s\n", text.c_str());
    std::exit(2);
}

std::string hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// A decimal number of the answer file from low to high; anything else ends the stand-in, where a
// conversion would have thrown or cut the number short.
int64_t number(const std::string& text, int64_t low, int64_t high, const std::string& rule)
{
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
        die("\"" + text + "\" is no number from " + std::to_string(low) + " to " + std::to_string(high) +
            " in the rule: " + rule);
    return value;
}

Bytes unhex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            die("not a hexadecimal digit: " + text);
        digits += c;
    }
    if (digits.size() % 2)
        die("odd number of hexadecimal digits: " + text);
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

void putUint32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t getUint32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// UTF-8 text as UTF-16LE bytes, whatever the size of wchar_t.
Bytes utf16(const std::string& text)
{
    Bytes bytes;
    for (wchar_t c : wstr(text, CP_UTF8)) {
        auto unit = static_cast<uint32_t>(c);
        if (unit > 0xFFFF) {
            unit -= 0x10000;
            const uint32_t high = 0xD800 + (unit >> 10);
            const uint32_t low = 0xDC00 + (unit & 0x3FF);
            bytes.insert(bytes.end(), {static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8),
                                       static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8)});
        } else {
            bytes.insert(bytes.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
        }
    }
    return bytes;
}

std::string fromUtf16(const uint8_t* data, size_t units)
{
    std::wstring text;
    for (size_t i = 0; i < units; ++i) {
        uint32_t unit = data[2 * i] | data[2 * i + 1] << 8;
        if (sizeof(wchar_t) > 2 && unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            const uint32_t low = data[2 * i + 2] | data[2 * i + 3] << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        text += static_cast<wchar_t>(unit);
    }
    return cstr(text, CP_UTF8);
}

void writeRecord(const std::string& line)
{
    std::lock_guard<std::mutex> hold(lock);
    std::fputs((line + "\n").c_str(), record);
    std::fflush(record);
}

Bytes cString(const Bytes& units)
{
    Bytes bytes;
    putUint32(bytes, static_cast<uint32_t>(units.size() + 1));
    bytes.push_back(2);
    bytes.insert(bytes.end(), units.begin(), units.end());
    return bytes;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The reply a rule's REPLY field gives, made once as the rules are read.
Reply parseReply(const std::string& reply, const std::string& rule)
{
    Reply parsed;
    if (reply == "drop") {
        parsed.kind = Reply::Kind::Drop;
    } else if (reply == "silent") {
        parsed.kind = Reply::Kind::Silent;
    } else if (startsWith(reply, "text:")) {
        parsed.payload = cString(utf16(reply.substr(5)));
    } else if (startsWith(reply, "narrow:")) {
        const std::string text = reply.substr(7);
        putUint32(parsed.payload, static_cast<uint32_t>(text.size() + 1));
        parsed.payload.push_back(1);
        parsed.payload.insert(parsed.payload.end(), text.begin(), text.end());
    } else if (startsWith(reply, "int:")) {
        putUint32(parsed.payload, 4);
        putUint32(parsed.payload, static_cast<uint32_t>(number(reply.substr(4), INT32_MIN, UINT32_MAX, rule)));
    } else if (startsWith(reply, "error:")) {
        putUint32(parsed.payload, 0xFFFFFFFFu);
        const Bytes text = cString(utf16(reply.substr(6)));
        parsed.payload.insert(parsed.payload.end(), text.begin(), text.end());
    } else if (startsWith(reply, "hex:")) {
        parsed.payload = unhex(reply.substr(4));
    } else if (startsWith(reply, "frame:")) {
        const size_t colon = reply.find(':', 6);
        parsed.length = static_cast<uint32_t>(number(reply.substr(6, colon - 6), 0, UINT32_MAX, rule));
        if (colon != std::string::npos)
            parsed.payload = unhex(reply.substr(colon + 1));
    } else {
        die("unknown reply: " + rule);
    }
    return parsed;
}

void loadRules(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        die(std::string("cannot read ") + path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        Rule rule;
        size_t at = 0;
        std::string fields[3];
        for (auto& field : fields) {
            const size_t end = line.find(' ', at);
            if (end == std::string::npos)
                die("incomplete rule: " + line);
            field = line.substr(at, end - at);
            at = end + 1;
        }
        rule.method = fields[0];
        rule.argument = fields[1];
        rule.uses = fields[2] == "*" ? -1 : static_cast<int>(number(fields[2], 0, INT32_MAX, line));
        rule.reply = parseReply(line.substr(at), line);
        rules.push_back(rule);
    }
}

// The reply of the first rule that matches, used up by one; false when none does.
bool takeReply(const std::string& method, const std::string& argument, Reply& reply)
{
    std::lock_guard<std::mutex> hold(lock);
    for (Rule& rule : rules) {
        if (rule.method != method || (rule.argument != "*" && rule.argument != argument) || rule.uses == 0)
            continue;
        if (rule.uses > 0)
            --rule.uses;
        reply = rule.reply;
        return true;
    }
    return false;
}

// Reads one item of the request: a wide string, or a 4-byte block; false when malformed.
bool readName(const Bytes& payload, size_t& at, std::string& name)
{
    if (payload.size() - at < 5)
        return false;
    const uint32_t length = getUint32(&payload[at]);
    if (length < 1 || payload.size() - at - 4 < length || payload[at + 4] != 2)
        return false;
    name = fromUtf16(&payload[at + 5], (length - 1) / 2);
    at += 4 + length;
    return true;
}

bool readKind(const Bytes& payload, size_t& at, int32_t& kind)
{
    if (payload.size() - at < 8 || getUint32(&payload[at]) != 4)
        return false;
    kind = static_cast<int32_t>(getUint32(&payload[at + 4]));
    at += 8;
    return true;
}

// The method's name and its argument as the answer file writes them.
void describe(const Bytes& payload, std::string& method, std::string& argument)
{
    method = "unknown";
    argument = "-";
    if (payload.size() < 20 || getUint32(payload.data()) != 16)
        return;
    for (const Method& m : kMethods) {
        if (std::memcmp(m.guid, &payload[4], 16) != 0)
            continue;
        size_t at = 20;
        std::string name;
        int32_t kind = 0;
        if (m.hasName && !readName(payload, at, name))
            return;
        if (m.hasKind && !readKind(payload, at, kind))
            return;
        method = m.name;
        if (m.hasName)
            argument = m.hasKind ? name + ":" + std::to_string(kind) : name;
        return;
    }
}

// ERROR_SUCCESS once the whole message of that size is read; a shorter one is invalid data.
DWORD readMessage(HANDLE pipe, Bytes& message, DWORD size)
{
    message.assign(size, 0);
    DWORD count = 0;
    if (!ReadFile(pipe, message.data(), size, &count, nullptr))
        return GetLastError();
    return count == size ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

bool writeMessage(HANDLE pipe, const Bytes& message)
{
    DWORD count = 0;
    return WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &count, nullptr) &&
           count == message.size();
}

enum class Outcome { Continue, Close };

Outcome answer(HANDLE pipe, const std::string& method, const std::string& argument)
{
    Reply reply;
    if (!takeReply(method, argument, reply)) {
        const std::string missing = "error:no answer for " + method + "(" + argument + ")";
        reply = parseReply(missing, missing);
    }
    if (reply.kind == Reply::Kind::Drop)
        return Outcome::Close;
    if (reply.kind == Reply::Kind::Silent)
        return Outcome::Continue;
    Bytes lengthMessage;
    putUint32(lengthMessage, reply.length.value_or(static_cast<uint32_t>(reply.payload.size())));
    if (!writeMessage(pipe, lengthMessage))
        return Outcome::Close;
    if (!reply.payload.empty() && !writeMessage(pipe, reply.payload))
        return Outcome::Close;
    return Outcome::Continue;
}

// The record's line for a read that ended the connection: a client that gave up closed its end.
std::string readEnd(DWORD error)
{
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA)
        return "closed by the client";
    return "ended\tread error " + std::to_string(error);
}

// The requests of one connection in turn, until its client closes it or a reply ends it; the
// record's line for its end, empty when a reply ended it.
std::string converse(HANDLE pipe)
{
    for (;;) {
        Bytes lengthMessage;
        if (const DWORD error = readMessage(pipe, lengthMessage, 4))
            return readEnd(error);
        const uint32_t size = getUint32(lengthMessage.data());
        if (size > kMaxRequest)
            return "ended\trequest of " + std::to_string(size) + " bytes";
        Bytes payload;
        if (size > 0)
            if (const DWORD error = readMessage(pipe, payload, size))
                return readEnd(error);
        std::string method;
        std::string argument;
        describe(payload, method, argument);
        writeRecord("request\t" + method + "\t" + argument + "\t" + hex(lengthMessage.data(), 4) + "\t" +
                    hex(payload.data(), payload.size()));
        if (answer(pipe, method, argument) == Outcome::Close)
            return {};
    }
}

// One connection on its own thread: whatever ends it, the stand-in goes on serving the others.
void serve(HANDLE pipe)
{
    writeRecord("connect");
    std::string end;
    try {
        end = converse(pipe);
    } catch (const vexception& error) {
        end = "ended\t" + cstr(error.toString(), CP_UTF8);
    } catch (const std::exception& error) {
        end = std::string("ended\t") + error.what();
    }
    if (!end.empty())
        writeRecord(end);
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

std::wstring pipeName()
{
    std::wstring name = L"kvzpipe";
    registry::lookup(HKEY_LOCAL_MACHINE, registry::configKey, L"kvzpipe", name, REG_SZ, registry::view32);
    return L"\\\\.\\pipe\\" + name;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        die("usage: panel_service_stub ANSWER-FILE RECORD-FILE");
    loadRules(argv[1]);
    record = std::fopen(argv[2], "ab");
    if (!record)
        die(std::string("cannot write ") + argv[2]);

    const std::wstring name = pipeName();
    for (;;) {
        HANDLE pipe =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            die("cannot create the pipe, error " + std::to_string(GetLastError()));
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            CloseHandle(pipe);
            continue;
        }
        std::thread(serve, pipe).detach();
    }
}
