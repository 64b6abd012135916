// CommandLineToArgvW: the rules by which a Windows program splits its command line, and the
// quoting that it reads back.
#include "processes.h"

#include <cstring>

namespace winapi {

namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

// The result has at least one element, because the program name is pushed even for an empty line.
// For example, a.exe "b c" d gives a.exe, b c and d.
std::vector<std::wstring> splitCommandLine(const std::wstring& line)
{
    std::vector<std::wstring> args;
    size_t i = 0;
    const size_t n = line.size();
    // The program name: quotes group and nothing escapes.
    std::wstring program;
    if (i < n && line[i] == L'"') {
        ++i;
        while (i < n && line[i] != L'"')
            program += line[i++];
        // Steps over the closing quote; an unterminated name simply runs to the end of the line.
        // Text that touches the closing quote starts the next argument, so "a"b gives a and b.
        if (i < n)
            ++i;
    } else {
        while (i < n && !isBlank(line[i]))
            program += line[i++];
    }
    args.push_back(program);
    for (;;) {
        while (i < n && isBlank(line[i]))
            ++i;
        if (i >= n)
            break;
        std::wstring arg;
        bool quoted = false;
        // A blank ends the argument only outside quotes. The push after the loop is unconditional,
        // so a bare "" yields an empty argument.
        while (i < n && (quoted || !isBlank(line[i]))) {
            if (line[i] == L'\\') {
                size_t slashes = 0;
                while (i < n && line[i] == L'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == L'"') {
                    // 2n backslashes and a quote: n backslashes, the quote groups; 2n+1: a literal quote.
                    arg.append(slashes / 2, L'\\');
                    // After an even run the quote is left unread, so the next pass treats it as a
                    // grouping quote. Three backslashes and a quote give one backslash and a
                    // literal quote.
                    if (slashes % 2) {
                        arg += L'"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, L'\\');
                }
            } else if (line[i] == L'"') {
                // Inside a quoted run, a doubled quote stands for one.
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    arg += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

// The inverse of splitCommandLine for arguments after the first; the program name is read without
// escapes, so this quoting does not suit it. An empty argument must be quoted or it would vanish
// between the blanks.
std::wstring quoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known, since they need escaping
        // only before a quote. One backslash and a quote become three backslashes and a quote.
        result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    // Trailing backslashes will stand before the closing quote, so they are doubled to keep it
    // from being read as a literal one.
    result.append(2 * backslashes, L'\\');
    return result + L"\"";
}

}  // namespace winapi

extern "C" {

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    if (!pNumArgs)
        return winapi::fail(ERROR_INVALID_PARAMETER, static_cast<LPWSTR*>(nullptr));
    std::vector<std::wstring> args;
    // A null or empty line stands for the running executable: its path becomes the sole argument.
    if (!lpCmdLine || !*lpCmdLine) {
        WCHAR self[MAX_PATH * 4];
        DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        args.emplace_back(self, length);
    } else {
        args = winapi::splitCommandLine(lpCmdLine);
    }
    // One block: the pointer array, its terminating null, then the strings.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const auto& arg : args)
        bytes += (arg.size() + 1) * sizeof(WCHAR);
    // Pointers and strings share this allocation, so the caller releases everything with a single
    // LocalFree on the returned array.
    auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block)
        return winapi::fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPWSTR*>(nullptr));
    auto* pointers = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (size_t k = 0; k < args.size(); ++k) {
        pointers[k] = text;
        std::memcpy(text, args[k].c_str(), (args[k].size() + 1) * sizeof(WCHAR));
        text += args[k].size() + 1;
    }
    pointers[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return pointers;
}

}  // extern "C"
