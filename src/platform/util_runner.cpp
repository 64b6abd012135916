#include "platform/util_runner.h"

#include <algorithm>
#include <utility>
#include <vector>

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

template <typename Text>
void replaceAll(Text& text, const Text& value, const Text& replacement)
{
    for (size_t at = text.find(value); at != Text::npos; at = text.find(value, at + replacement.size()))
        text.replace(at, value.size(), replacement);
}

// A program may print its own arguments in the ANSI or the OEM code page (console programs write
// the latter into a pipe), in UTF-8 or in UTF-16LE, whichever way its output is read: each form of
// each value is replaced in the bytes, before they are read as text. UTF-16 is found at either
// byte alignment and replaced by a UTF-16 "*", which keeps the alignment of what follows; the
// longest forms go first, so that a shorter one cannot leave a piece of a longer one.
std::string withoutValueBytes(std::string bytes, const std::vector<std::wstring>& values)
{
    std::vector<std::pair<std::string, std::string>> forms;
    for (const std::wstring& value : values) {
        forms.emplace_back(toUtf16le(value), toUtf16le(L"*"));
        forms.emplace_back(cstr(value, CP_UTF8), "*");
        // With "?" for what a code page lacks, as the program's own conversion writes it.
        forms.emplace_back(cstr(value, CP_ACP), "*");
        forms.emplace_back(cstr(value, CP_OEMCP), "*");
    }
    std::stable_sort(forms.begin(), forms.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [form, star] : forms)
        replaceAll(bytes, form, star);
    return bytes;
}

// What logs and error texts show of a program's output, read as the caller reads it: the values
// the masking of its arguments hides are replaced in every form, in the bytes and then in the
// text, before the clip. The caller's own copy of the output stays as it came.
std::wstring shownOutput(const std::string& bytes, bool raw, const std::wstring& arguments)
{
    const std::vector<std::wstring> values = argumentPasswords(arguments);
    std::wstring text = outputText(values.empty() ? bytes : withoutValueBytes(bytes, values), raw);
    for (const std::wstring& value : values)
        replaceAll(text, value, std::wstring(L"*"));
    return RunTime::clipForLog(text);
}

// execExtUtil's run: the output as bytes, empty when it went to a file or the run failed quietly.
std::string runExtUtil(const std::wstring& program, const std::wstring& arguments, bool throwOnError, DWORD* exitCode,
                       const std::wstring& stdinFile, const std::wstring& stdoutFile, bool raw)
{
    const std::wstring masked = shownArguments(arguments);
    return operation::rethrow(
        OPERATION_SITE("execExtUtil", 166, 223),
        [&]() -> operation::Exit<std::string> {
            std::string result;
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
                        std::string bytes;
                        if (runner.stdoutEnd)
                            bytes = runner.stdoutEnd->readAll();
                        if (exitCode) {
                            runner.waitForExit(kNoLimit);
                            *exitCode = runner.exitCode();
                        }
                        writeToUtilExecLog(false, program, arguments, GetTickCount() - started);
                        return operation::tagged(std::move(bytes));
                    },
                    L"Unabale to execute command: %s %s", program, masked);
            } catch (...) {
                if (throwOnError)
                    throw;
                // A quiet failure leaves from inside the frame, untagged.
                return operation::untagged(std::string());
            }
            log(LogManager::Info, L"Execute %s %s result: %s", program, masked, shownOutput(result, raw, arguments));
            return operation::tagged(std::move(result));
        },
        L"Unable to call execExtUtil(%s, %s)", program, masked);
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
    return outputText(runExtUtil(program, arguments, throwOnError, exitCode, stdinFile, stdoutFile, raw), raw);
}

std::wstring execExtUtilChecked(const std::wstring& program, const std::wstring& arguments, bool raw)
{
    DWORD code = 0;
    const std::string output = runExtUtil(program, arguments, true, &code, std::wstring(), std::wstring(), raw);
    if (code != 0)
        throw vexception(L"Execute " + program + L" " + shownArguments(arguments) + L" failed[" + uintToString(code) +
                             L"]: " + shownOutput(output, raw, arguments),
                         THROW_SITE("execExtUtilChecked", 160));
    return outputText(output, raw);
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
                        std::string bytes;
                        if (milliseconds == kNoLimit) {
                            bytes = runner.stdoutEnd->readAll();
                            if (output)
                                *output = outputText(bytes, false);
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
                                                 std::to_wstring(exitCode) + L": " +
                                                 shownOutput(bytes, false, arguments),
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
