#include "platform/util_runner.h"

#include <utility>

#include "core/exception.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/strings.h"
#include "platform/command_line.h"
#include "platform/process_starter.h"
#include "svcclient/panel_config.h"

namespace {

constexpr DWORD kNoLimit = INFINITE;

// What logs and error texts show of the arguments: masked, and clipped like any outside value.
std::wstring shownArguments(const std::wstring& arguments)
{
    return RunTime::clipForLog(maskArgumentPasswords(arguments));
}

// What they show of a program's output: a program may print its own arguments, so the hidden
// values go first, and then the clip.
std::wstring shownOutput(std::wstring text, const std::wstring& arguments)
{
    for (const std::wstring& secret : argumentPasswords(arguments))
        for (size_t at = text.find(secret); at != std::wstring::npos; at = text.find(secret, at + 1))
            text.replace(at, secret.size(), L"*");
    return RunTime::clipForLog(text);
}

// Output bytes as text: UTF-16 code units (a last odd byte dropped), or the ANSI code page.
std::wstring outputText(const std::string& bytes, bool raw)
{
    if (!raw)
        return wstr(bytes, CP_ACP);
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return text;
}

}  // namespace

std::wstring findUtilPath(const std::wstring& utility, bool bin64)
{
    const std::wstring name = RunTime::toUpper(VFileName::extension(utility)) == L".EXE" ? utility : utility + L".exe";
    const std::wstring path = VFileName::combine(bin64 ? getAdminBin64Dir() : getAdminBinDir(), name);
    if (!VFile::exist(path))
        throw vexception(L"Unable to find path of '" + utility + L"'", THROW_SITE("findUtilPath", 49));
    return path;
}

std::wstring execExtUtil(const std::wstring& program, const std::wstring& arguments, bool throwOnError, DWORD* exitCode,
                         const std::wstring& stdinFile, const std::wstring& stdoutFile, bool raw)
{
    const std::wstring masked = shownArguments(arguments);
    return operation::rethrow(
        OPERATION_SITE("execExtUtil", 166, 223),
        [&]() -> operation::Exit<std::wstring> {
            std::wstring result;
            try {
                result = operation::rethrow(
                    OPERATION_STEP_SITE("execExtUtil", "Execute command", 186, 211),
                    [&] {
                        vexecutil runner;
                        runner.path = program;
                        runner.arguments = arguments;
                        runner.stdoutPipe = stdoutFile.empty();
                        runner.stdoutFile = stdoutFile;
                        runner.stdinFile = stdinFile;
                        runner.stderrToStdout = true;
                        runner.noWindow = true;
                        const DWORD started = GetTickCount();
                        writeToUtilExecLog(true, program, arguments, 0);
                        log(LogManager::Info, L"Execute %s %s", program, masked);
                        runner.start();
                        std::wstring text;
                        if (runner.stdoutEnd)
                            text = outputText(runner.stdoutEnd->readAll(), raw);
                        if (exitCode) {
                            runner.waitForExit(kNoLimit);
                            *exitCode = runner.exitCode();
                        }
                        writeToUtilExecLog(false, program, arguments, GetTickCount() - started);
                        return operation::tagged(std::move(text));
                    },
                    L"Unabale to execute command: %s %s", program, masked);
            } catch (...) {
                if (throwOnError)
                    throw;
                // A quiet failure leaves from inside the frame, untagged.
                return operation::untagged(std::wstring());
            }
            log(LogManager::Info, L"Execute %s %s result: %s", program, masked, shownOutput(result, arguments));
            return operation::tagged(std::move(result));
        },
        L"Unable to call execExtUtil(%s, %s)", program, masked);
}

std::wstring execExtUtilChecked(const std::wstring& program, const std::wstring& arguments, bool raw)
{
    DWORD code = 0;
    const std::wstring result = execExtUtil(program, arguments, true, &code, std::wstring(), std::wstring(), raw);
    if (code != 0)
        throw vexception(L"Execute " + program + L" " + shownArguments(arguments) + L" failed[" + uintToString(code) +
                             L"]: " + shownOutput(result, arguments),
                         THROW_SITE("execExtUtilChecked", 160));
    return result;
}

void startTorvelUtilInternal(const std::wstring& utility, const std::wstring& arguments, const std::string* input,
                             vexecutil& runner, bool bin64)
{
    const std::wstring masked = shownArguments(arguments);
    operation::rethrow(
        OPERATION_SITE("startTorvelUtilInternal", 57, 85),
        [&] {
            std::wstring fullPath;
            operation::rethrow(
                OPERATION_STEP_SITE("startTorvelUtilInternal", "Start command", 70, 83),
                [&] {
                    fullPath = findUtilPath(utility, bin64);
                    runner.path = fullPath;
                    runner.arguments = arguments;
                    runner.stdoutPipe = true;
                    runner.stdinPipe = input != nullptr;
                    runner.stderrToStdout = true;
                    runner.noWindow = true;
                    writeToUtilExecLog(true, fullPath, arguments, 0);
                    log(LogManager::Info, L"Execute %s %s", fullPath, masked);
                    runner.start();
                    if (input && !input->empty())
                        runner.stdinEnd->write(input->data(), static_cast<DWORD>(input->size()), true);
                },
                L"Unabale to start command: %s %s", fullPath, masked);
        },
        L"Unable to call startTorvelUtilInternal(%s, %s)", utility, masked);
}

int execTorvelUtil(const std::wstring& utility, const std::wstring& arguments, std::wstring* output, bool throwOnError,
                   const std::string* input, bool bin64, DWORD milliseconds)
{
    int exitCode = -1;
    if (output)
        output->clear();
    const std::wstring masked = shownArguments(arguments);
    return operation::rethrow(
        OPERATION_SITE("execTorvelUtil", 90, 137),
        [&] {
            // Outside the step, so that its message can name the full path also when the start failed.
            vexecutil runner;
            try {
                operation::rethrow(
                    OPERATION_STEP_SITE("execTorvelUtil", "Execute command", 100, 129),
                    [&] {
                        const DWORD started = GetTickCount();
                        startTorvelUtilInternal(utility, arguments, input, runner, bin64);
                        std::wstring text;
                        if (milliseconds == kNoLimit) {
                            text = wstr(runner.stdoutEnd->readAll(), CP_ACP);
                            if (output)
                                *output = text;
                        } else {
                            // Nothing is captured: the utility's later writes to its output fail.
                            runner.stdoutEnd->close(false);
                        }
                        if (!runner.waitForExit(milliseconds))
                            throw vexception(L"Execute " + utility + L" " + masked + L" failed due to wait timeout: " +
                                                 std::to_wstring(static_cast<int>(milliseconds)),
                                             THROW_SITE("execTorvelUtil", 118));
                        exitCode = static_cast<int>(runner.exitCode());
                        if (exitCode != 0)
                            throw vexception(L"Execute " + utility + L" " + masked + L" failed with error code " +
                                                 std::to_wstring(exitCode) + L": " + shownOutput(text, arguments),
                                             THROW_SITE("execTorvelUtil", 123));
                        writeToUtilExecLog(false, runner.path, arguments, GetTickCount() - started);
                    },
                    L"Unable to execute command: %s %s", runner.path, masked);
            } catch (...) {
                if (throwOnError)
                    throw;
                return exitCode;
            }
            return 0;
        },
        L"Unable to call execTorvelUtil(%s %s)", utility, masked);
}

int execTorvelUtilBin64(const std::wstring& utility, const std::wstring& arguments, std::wstring* output,
                        bool throwOnError, const std::string* input, DWORD milliseconds)
{
    return execTorvelUtil(utility, arguments, output, throwOnError, input, true, milliseconds);
}

int execTorvelUtilBin(const std::wstring& utility, const std::wstring& arguments, std::wstring* output,
                      bool throwOnError, const std::string* input, DWORD milliseconds)
{
    return execTorvelUtil(utility, arguments, output, throwOnError, input, false, milliseconds);
}
