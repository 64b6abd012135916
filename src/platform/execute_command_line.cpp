// The command line for a program or script: the file is found along a fixed search order and run
// as an executable or through the interpreter its content, its "#!" line or its extension asks for.
#include <cctype>
#include <vector>

#include "core/directory.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/ntdll.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/strings.h"
#include "platform/execute.h"
#include "svcclient/srv_client.h"

namespace RunTime {

namespace {

const wchar_t kUnknownApplication[] = L"Unable to start (%s): Is not a known application";

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring plainForm(const std::wstring& file, const std::wstring& arguments)
{
    // The space after the file stays even when there are no arguments.
    return quoted(file) + L" " + arguments;
}

std::wstring interpreterForm(const std::wstring& interpreter, const std::wstring& option, const std::wstring& file,
                             const std::wstring& arguments)
{
    // Example: "C:\Windows\System32\cscript.exe" /nologo "C:\a.vbs" x. Without an option its
    // separating space is dropped too.
    std::wstring line = quoted(interpreter) + L" ";
    if (!option.empty())
        line += option + L" ";
    return line + quoted(file) + L" " + arguments;
}

// A batch file's command line loses every backslash-quote pair: the command interpreter would
// otherwise read the quote as the end of a quoted run.
std::wstring batchForm(const std::wstring& file, const std::wstring& arguments)
{
    std::wstring line;
    // The quotes around the file itself survive: the closing one follows the letters of the
    // extension, not a backslash.
    for (const std::wstring& piece : split(plainForm(file, arguments), L"\\\"", true))
        line += piece;
    return line;
}

std::wstring extensionOf(const std::wstring& path)
{
    // The result is in capitals because the callers compare it with capital literals: "run.Bat"
    // gives "BAT". No dot, or a dot at the very end, gives an empty text.
    const size_t dot = path.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : toUpper(path.substr(dot + 1));
}

std::wstring scriptHostCommand(const std::wstring& file, const std::wstring& arguments)
{
    return interpreterForm(File::withTrailingBackslash(systemDir()) + L"cscript.exe", L"/nologo", file, arguments);
}

std::wstring componentDirectory(const wchar_t* component)
{
    return TorvelSrvClient::getInstance().componentInfo(component, TorvelSrvClient::componentDirectoryKind);
}

// The first lines of a file as raw bytes, one per call; an empty line (or the end) stops them.
class LineReader {
public:
    explicit LineReader(const std::wstring& file) { File::openForRead(handle_, file); }

    // The next line from its first non-space byte; false at an empty line or the end.
    bool next(std::string& text)
    {
        // File::readLine appends to its argument, so each call starts with a new string.
        std::string line;
        File::readLine(handle_, line);
        // The text is tested, not the result of readLine: a last line without a line feed returns
        // false there but still has to be looked at.
        if (line.empty())
            return false;
        size_t first = 0;
        // A line of nothing but spaces gives an empty text and true, so callers check for it and
        // go on. The cast keeps bytes above 127 from reaching isspace as negative values, which is
        // undefined.
        while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first])))
            ++first;
        text = line.substr(first);
        return true;
    }

private:
    AutoHandle handle_;
};

// The text up to a NUL byte, from the ANSI code page, upper-cased.
std::wstring upperText(const std::string& bytes) { return toUpper(wstr(bytes.substr(0, bytes.find('\0')), CP_ACP)); }

// More than two characters are required, so a bare "#!" that names no interpreter does not count.
bool isBangLine(const std::string& text) { return text.size() > 2 && text.compare(0, 2, "#!") == 0; }

// Where the name is searched, in order. The bare name "cmd" is looked for in the system directory
// first: the current directory of a service must not decide which command interpreter runs.
std::vector<std::wstring> searchList(const std::wstring& name, const std::wstring& environment)
{
    std::vector<std::wstring> list;
    if (striequal(name, L"cmd"))
        list.push_back(systemDir());
    // The empty entry resolves the name as it stands, which serves a name that brings its own
    // path. The order of the entries matters, as commandLine stops at the first directory with a
    // match.
    list.push_back(std::wstring());
    list.push_back(currentDirectory());
    list.push_back(systemDir());
    list.push_back(windowsDir());
    for (const std::wstring& directory : Execute::pathDirectories(environment))
        list.push_back(directory);
    return list;
}

}  // namespace

std::wstring Execute::phpCommand(const std::wstring& file, const std::wstring& arguments)
{
    const std::wstring root = TorvelSrvClient::getInstance().getString(L"PRODUCT_ROOT_D");
    // The -q option keeps PHP from writing HTTP headers into the captured output.
    return interpreterForm(VFileName::combine(root, L"admin\\engine\\php.exe"), L"-q", file, arguments);
}

std::wstring Execute::perlCommand(const std::wstring& file, const std::wstring& arguments)
{
    // An empty directory means the component is not installed. Without this test the path below
    // would become "\bin\perl.exe" on the current drive.
    if (componentDirectory(L"perl").empty())
        throw vexception(formatString(L"Unable to start (%s): Perl is not installed", file),
                         THROW_SITE("RunTime::Execute::perlCommand", 483));
    return interpreterForm(File::withTrailingBackslash(componentDirectory(L"perl")) + L"bin\\perl.exe", L"", file,
                           arguments);
}

std::wstring Execute::pythonCommand(const std::wstring& file, const std::wstring& arguments)
{
    // The same test as for Perl; here the interpreter lies directly in the component directory,
    // not in "bin".
    if (componentDirectory(L"python").empty())
        throw vexception(formatString(L"Unable to start (%s): Python is not installed", file),
                         THROW_SITE("RunTime::Execute::pythonCommand", 500));
    return interpreterForm(File::withTrailingBackslash(componentDirectory(L"python")) + L"python.exe", L"", file,
                           arguments);
}

bool Execute::isScriptHostExtension(const std::wstring& extension)
{
    // Expects the form extensionOf returns: capitals without the dot.
    for (const wchar_t* known : {L"VB", L"VBS", L"VBE", L"JS", L"JSE", L"ASP"})
        if (extension == known)
            return true;
    return false;
}

bool Execute::isPhpContent(const std::wstring& file)
{
    // The first line that is neither blank nor a "#!" line decides. "#!/usr/bin/php" followed by
    // "<?php" is PHP, while a completely empty line before the tag ends the reading and gives
    // false.
    LineReader reader(file);
    std::string text;
    while (reader.next(text)) {
        if (text.empty() || isBangLine(text))
            continue;
        const std::wstring upper = upperText(text);
        // Searching backwards from position 0 tests for a prefix without scanning the rest of the
        // line.
        if (upper.rfind(L"<?", 0) == 0)
            return true;
        // These openings also occur in other kinds of page, so the file's extension has to confirm
        // them.
        if (upper.rfind(L"<%", 0) == 0 || upper.rfind(L"<SCRIPT", 0) == 0) {
            const std::wstring extension = extensionOf(file);
            return extension == L"PHP" || extension == L"PHP3";
        }
        return false;
    }
    return false;
}

bool Execute::interpreterLine(const std::wstring& file, std::wstring& text)
{
    LineReader reader(file);
    std::string line;
    while (reader.next(line)) {
        if (line.empty())
            continue;
        // The first line with text must be the "#!" line; otherwise the caller's text stays
        // untouched.
        if (!isBangLine(line))
            return false;
        std::string rest = line.substr(2);
        // The directory part is cut off: "#!/usr/bin/perl -w" gives "PERL -W" and "#!/usr/bin/env
        // python" gives "ENV PYTHON". The caller therefore looks for the interpreter's name inside
        // the text instead of comparing the whole.
        const size_t slash = rest.find_last_of("/\\");
        if (slash != std::string::npos)
            rest = rest.substr(slash + 1);
        text = upperText(rest);
        return true;
    }
    return false;
}

std::wstring Execute::commandLineForFile(const std::wstring& file, const std::wstring& arguments, bool asIs,
                                         bool allowPhp)
{
    // The tests run in a fixed order: as is, executable, PHP content, "#!" line, extension. What
    // the file contains thus outranks what it is called, and a file that fits nowhere ends in an
    // exception.
    if (asIs)
        return plainForm(file, arguments);
    DWORD binaryType = 0;
    // Succeeds for executable images; scripts and other files fail here and go on to the content
    // tests, which open the file for reading.
    if (GetBinaryTypeW(file.c_str(), &binaryType))
        return plainForm(file, arguments);
    if (isPhpContent(file)) {
        if (allowPhp)
            return phpCommand(file, arguments);
        // With PHP not allowed, PHP content is refused at once, whatever the "#!" line or the
        // extension says.
        throw vexception(formatString(kUnknownApplication, file),
                         THROW_SITE("RunTime::Execute::commandLineForFile", 522));
    }
    std::wstring text;
    if (interpreterLine(file, text)) {
        if (text.find(L"PERL") != std::wstring::npos)
            return perlCommand(file, arguments);
        if (text.find(L"PYTHON") != std::wstring::npos)
            return pythonCommand(file, arguments);
        if (text.find(L"PHP") != std::wstring::npos && allowPhp)
            return phpCommand(file, arguments);
        // An unknown interpreter ends the search here, without a look at the extension: a .pl file
        // that starts with "#!/bin/sh" is refused.
        throw vexception(formatString(L"Unable to start (%s): Is not a known application (%s)", file, text),
                         THROW_SITE("RunTime::Execute::commandLineForFile", 536));
    }
    const std::wstring extension = extensionOf(file);
    if (extension.empty())
        throw vexception(formatString(kUnknownApplication, file),
                         THROW_SITE("RunTime::Execute::commandLineForFile", 556));
    if (extension == L"BAT" || extension == L"CMD")
        return batchForm(file, arguments);
    if (isScriptHostExtension(extension))
        return scriptHostCommand(file, arguments);
    if (extension == L"PL" || extension == L"PM")
        return perlCommand(file, arguments);
    if (extension == L"PY" || extension == L"PYC")
        return pythonCommand(file, arguments);
    if ((extension == L"PHP" || extension == L"PHP3") && allowPhp)
        return phpCommand(file, arguments);
    throw vexception(formatString(kUnknownApplication, file), THROW_SITE("RunTime::Execute::commandLineForFile", 554));
}

bool Execute::findInDirectory(const std::wstring& directory, const std::wstring& name, std::wstring& foundDirectory,
                              UniqueFind& search, WIN32_FIND_DATAW& data)
{
    // A name that exists is taken literally. Otherwise "tool" becomes "tool.*", which can match
    // tool.exe and tool.bat alike; the open search lets commandLine go through the further
    // matches.
    const std::wstring pattern = File::exists(directory, name) ? name : name + L".*";
    search = File::findFirstFile(directory, pattern, data, false);
    if (!search)
        return false;
    // The find data holds a bare file name, so the directory is derived from the full path. This
    // matters when the name has a path of its own: "tools\run" in "C:\app" gives "C:\app\tools".
    const std::wstring full = File::displayPath(File::absolutePath(directory, name));
    const size_t slash = full.rfind(L'\\');
    foundDirectory = slash == std::wstring::npos ? std::wstring() : full.substr(0, slash);
    return true;
}

std::list<std::wstring> Execute::pathDirectories(const std::wstring& environment)
{
    std::list<std::wstring> directories;
    // The block is a run of NUL-separated entries. With "A=1" and "Path=C:\x;D:\y", the first is
    // passed over because its "=" is at index 1, and the second gives C:\x and D:\y. A last entry
    // without a NUL ends at the end of the text.
    for (size_t start = 0; start < environment.size();) {
        size_t end = environment.find(L'\0', start);
        if (end == std::wstring::npos)
            end = environment.size();
        if (end == start)
            break;  // the empty entry that ends the block
        const std::wstring entry = environment.substr(start, end - start);
        start = end + 1;
        const size_t equals = entry.find(L'=');
        // "PATH" has four letters. This also drops entries without "=" and those that begin with
        // it, such as "=C:=C:\dir".
        if (equals != 4)
            continue;
        bool isPath = true;
        for (size_t i = 0; i < 4; ++i) {
            // The system routine makes "Path" match as well; when it is not available, the name
            // has to be in capitals already.
            const wchar_t c = ntdll::RtlUpcaseUnicodeChar ? ntdll::RtlUpcaseUnicodeChar(entry[i]) : entry[i];
            isPath = isPath && c == L"PATH"[i];
        }
        if (!isPath)
            continue;
        size_t value = equals + 1;
        while (value < entry.size() && isSpaceW(entry[value]))
            ++value;
        for (const std::wstring& piece : split(entry.substr(value), L";", false))
            directories.push_back(piece);
        // The first PATH entry decides, even if its value is empty.
        break;
    }
    return directories;
}

std::wstring Execute::commandLine(const std::wstring& name, const std::wstring& arguments,
                                  const std::wstring& environment, bool asIs, bool allowPhp)
{
    std::wstring foundDirectory;
    UniqueFind search;
    WIN32_FIND_DATAW data;
    bool found = false;
    // The first directory with a match settles the search: later ones are not tried, even if none
    // of the files found there can be run.
    for (const std::wstring& directory : searchList(name, environment))
        if ((found = findInDirectory(directory, name, foundDirectory, search, data)))
            break;
    if (!found) {
        // A name the search did not find but whose attributes can be read goes through unresolved,
        // though only when the caller wants it as is.
        if (asIs && File::attributesIfExist(std::wstring(), name) != INVALID_FILE_ATTRIBUTES)
            return plainForm(name, arguments);
        throw vexception(
            formatString(L"'%s' is not recognized as an internal or external command, operable program or batch file.",
                         name),
            THROW_SITE("RunTime::Execute::commandLine", 595));
    }
    std::vector<std::wstring> failures;
    do {
        // Copied because FindNextFileW overwrites the find data.
        const std::wstring fileName = data.cFileName;
        std::wstring result;
        std::wstring failure;
        // A candidate that cannot be run must not end the loop, so its error is kept as text. If
        // job.dat is met before job.exe, the first leaves a failure and the second gives the
        // command line.
        const bool made = operation::keep(
            OPERATION_STEP_SITE("RunTime::Execute::commandLine", "Making command line", 580, 584), failure,
            [&] {
                result = commandLineForFile(File::withTrailingBackslash(foundDirectory) + fileName, arguments, asIs,
                                            allowPhp);
                // The command line goes back from inside the frame: no success tag.
                return operation::untagged();
            },
            L"commandLineForFile(%s\\%s)", foundDirectory, fileName);
        if (made)
            return result;
        failures.push_back(failure);
    } while (FindNextFileW(search.get(), &data));
    // No candidate worked: the exception carries the reasons of all of them, one per line.
    throw vexception(join(failures, L"\n"), THROW_SITE("RunTime::Execute::commandLine", 590));
}

}  // namespace RunTime
