// A child process for the tests of process execution. It runs its commands in order:
//   out N | err N    write N bytes to standard output or standard error
//   both N           write N bytes to each, alternating in 512-byte pieces
//   sleep MS         sleep
//   stdin            read standard input to its end, then print "stdin:<bytes>"
//   argv             print each argument on a line of its own as "arg[i]=<text>"
//   cwd              print the current directory
//   env NAME         print "NAME=<value>" ("NAME unset" when absent)
//   hold PATH        open the file for reading, sharing only reading, print "held", and keep it
//                    open until the test ends this process (what follows is not run); reading
//                    only, since the open-file holder lookup skips read-and-write handles
//   holdshared PATH  the same for reading and writing, sharing reading, writing and deleting
//   recreate PATH MS  wait (up to MS milliseconds) until the file is gone, then create it anew
//   exit CODE        end with that exit code (0 when no exit command comes)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void writeBytes(FILE* stream, char fill, unsigned long count)
{
    std::vector<char> block(4096, fill);
    while (count > 0) {
        const size_t n = count < block.size() ? count : block.size();
        fwrite(block.data(), 1, n, stream);
        count -= static_cast<unsigned long>(n);
    }
    fflush(stream);
}

void both(unsigned long count)
{
    unsigned long done = 0;
    while (done < count) {
        const unsigned long n = count - done < 512 ? count - done : 512;
        writeBytes(stdout, 'o', n);
        writeBytes(stderr, 'e', n);
        done += n;
    }
}

std::string narrow(const std::wstring& text)
{
    std::string result;
    for (wchar_t c : text)
        result += c < 128 ? static_cast<char>(c) : '?';
    return result;
}

std::wstring widen(const char* text)
{
    std::wstring result;
    for (; *text; ++text)
        result += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    int code = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "0";
        if (command == "out") {
            writeBytes(stdout, 'o', std::strtoul(next, nullptr, 10));
            ++i;
        } else if (command == "err") {
            writeBytes(stderr, 'e', std::strtoul(next, nullptr, 10));
            ++i;
        } else if (command == "both") {
            both(std::strtoul(next, nullptr, 10));
            ++i;
        } else if (command == "sleep") {
            Sleep(static_cast<DWORD>(std::strtoul(next, nullptr, 10)));
            ++i;
        } else if (command == "stdin") {
            char buffer[4096];
            unsigned long total = 0;
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
                total += static_cast<unsigned long>(n);
            printf("stdin:%lu\n", total);
            fflush(stdout);
        } else if (command == "argv") {
            for (int k = 0; k < argc; ++k)
                printf("arg[%d]=%s\n", k, argv[k]);
            fflush(stdout);
        } else if (command == "cwd") {
            wchar_t directory[1024];
            const DWORD n = GetCurrentDirectoryW(1024, directory);
            printf("%s\n", narrow(std::wstring(directory, n)).c_str());
            fflush(stdout);
        } else if (command == "env") {
            const char* value = std::getenv(next);
            if (value)
                printf("%s=%s\n", next, value);
            else
                printf("%s unset\n", next);
            fflush(stdout);
            ++i;
        } else if ((command == "hold" || command == "holdshared") && i + 1 < argc) {
            const bool shared = command == "holdshared";
            const DWORD access = shared ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
            const DWORD share = shared ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
            // A test probing whether the file is held yet makes this open fail now and then with a
            // sharing violation: that one is tried again.
            HANDLE file = INVALID_HANDLE_VALUE;
            for (int attempt = 0; attempt < 400; ++attempt) {
                file = CreateFileW(widen(argv[i + 1]).c_str(), access, share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
                if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION)
                    break;
                Sleep(10);
            }
            printf(file == INVALID_HANDLE_VALUE ? "hold failed %lu\n" : "held\n",
                   static_cast<unsigned long>(GetLastError()));
            fflush(stdout);
            // No lifetime of its own: a loaded machine could outlast any fixed one.
            if (file != INVALID_HANDLE_VALUE)
                Sleep(INFINITE);
            i += 1;
        } else if (command == "recreate" && i + 2 < argc) {
            const std::wstring path = widen(argv[i + 1]);
            const unsigned long limit = std::strtoul(argv[i + 2], nullptr, 10);
            for (unsigned long waited = 0;
                 GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES && waited < limit; waited += 5)
                Sleep(5);
            HANDLE file =
                CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            printf(file == INVALID_HANDLE_VALUE ? "recreate failed %lu\n" : "recreated\n",
                   static_cast<unsigned long>(GetLastError()));
            fflush(stdout);
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
            i += 2;
        } else if (command == "exit") {
            code = static_cast<int>(std::strtol(next, nullptr, 10));
            ++i;
        }
    }
    return code;
}
