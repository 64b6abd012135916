/*
 * Checks how a Win32 error code becomes an exception class and a message. One table pairs codes
 * with the exact class THROW_WIN32 should throw, and the text tests compare win32ErrorText with
 * what FormatMessageW itself returns. Expected messages are built from the platform's text at run
 * time, so they hold whatever language the system uses.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <lmerr.h>

#include <string>
#include <typeindex>
#include <typeinfo>

#include "core/exception.h"
#include "core/win32_error.h"

namespace {

// The platform's own text for a code, exactly as FormatMessageW hands it out; empty when it has none.
std::wstring platformText(DWORD code)
{
    LPWSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, so it gets the address
    // of our pointer, cast to the type of the parameter. IGNORE_INSERTS leaves placeholders such
    // as %1 as they are, which is needed because no arguments are passed.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || !buffer)
        return std::wstring();
    std::wstring text(buffer, length);
    // The buffer belongs to the caller and comes from LocalAlloc; the text has been copied by now.
    LocalFree(buffer);
    return text;
}

// Takes off trailing carriage returns and line feeds and nothing else: "a\r\nb. \r\n" becomes
// "a\r\nb. ", with its inner break and last space kept.
std::wstring withoutLineEnds(std::wstring text)
{
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n'))
        text.pop_back();
    return text;
}

struct ClassCase {
    DWORD code;
    // A type_index, because a type_info cannot be copied into a table.
    std::type_index expected;
};

// The low word of 0x80070002 is 2, the value of ERROR_FILE_NOT_FOUND, so cutting a code to 16 bits
// would pick VFileNotFoundException for it.
const ClassCase kClassCases[] = {
    {ERROR_FILE_NOT_FOUND, typeid(VFileNotFoundException)},
    {ERROR_PATH_NOT_FOUND, typeid(VPathNotFoundException)},
    {ERROR_ACCESS_DENIED, typeid(VAccessDeniedException)},
    {ERROR_INVALID_HANDLE, typeid(VInvalidHandleException)},
    {ERROR_OUTOFMEMORY, typeid(VOutOfMemoryException)},
    {ERROR_INVALID_DRIVE, typeid(VInvalidDriveException)},
    {ERROR_NOT_DOS_DISK, typeid(VNotDosDiskException)},
    {ERROR_SHARING_VIOLATION, typeid(VSharingViolationException)},
    {ERROR_LOCK_VIOLATION, typeid(VLockViolationException)},
    {ERROR_WRONG_DISK, typeid(VWrongDiskException)},
    {ERROR_SHARING_BUFFER_EXCEEDED, typeid(VSharingBufferExceededException)},
    {ERROR_HANDLE_EOF, typeid(VEOFException)},
    {ERROR_FILE_EXISTS, typeid(VFileExistsException)},
    {ERROR_INSUFFICIENT_BUFFER, typeid(VInsufficientBufferException)},
    {ERROR_INVALID_NAME, typeid(VInvalidNameException)},
    {ERROR_DIR_NOT_EMPTY, typeid(VDirectoryNotEmptyException)},
    {ERROR_BAD_PATHNAME, typeid(VInvalidPathException)},
    {ERROR_ALREADY_EXISTS, typeid(VAlreadyExistsException)},
    {ERROR_NO_DATA, typeid(VPipeClosedException)},
    {ERROR_DIRECTORY, typeid(VInvalidDirectoryNameException)},
    {ERROR_SERVICE_DOES_NOT_EXIST, typeid(VServiceDoesNotExistException)},
    {ERROR_SERVICE_MARKED_FOR_DELETE, typeid(VServiceMarkedForDeleteException)},
    {ERROR_SERVICE_EXISTS, typeid(VServiceAlreadyExistsException)},
    {ERROR_NONE_MAPPED, typeid(VNoneMappedException)},
    {ERROR_NO_SUCH_MEMBER, typeid(VNoSuchMemberException)},
    {ERROR_TRUSTED_RELATIONSHIP_FAILURE, typeid(VTrustedRelationshipFailureException)},
    {NERR_PasswordTooShort, typeid(VPasswordTooShortException)},
    // Everything else is the base class: success, neighbours of mapped codes, and codes above
    // 16 bits even when their low word is a mapped code.
    {0, typeid(vosexception)},
    {1, typeid(vosexception)},
    {1071, typeid(vosexception)},
    {0x80070002u, typeid(vosexception)},
    {0xFFFFFFFFu, typeid(vosexception)},
};

TEST(Win32ErrorClass, EachCodeThrowsItsClassWithCodeMessageAndRecord)
{
    for (const ClassCase& c : kClassCases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        try {
            THROW_WIN32(c.code, L"GetModuleFileName", "moduleName", 131);
        } catch (const vosexception& e) {
            // The reference keeps the thrown object's own type, so typeid gives the exact class. A
            // subclass thrown for one of the base-class rows fails here too.
            EXPECT_EQ(std::type_index(typeid(e)), c.expected) << typeid(e).name();
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, win32ErrorText(c.code, L"GetModuleFileName"));
            ASSERT_EQ(e.trace.size(), 1u);
            EXPECT_EQ(e.trace.front().context, L"");
            EXPECT_EQ(e.trace.front().function, "moduleName");
            EXPECT_GT(e.trace.front().line, 0);
            // Skips the failure below, which is reached when the macro throws nothing.
            continue;
        }
        ADD_FAILURE() << "nothing thrown";
    }
}

TEST(Win32ErrorClass, SubclassIsCaughtAsVosexceptionAndAsVexception)
{
    try {
        THROW_WIN32(ERROR_NO_DATA, nullptr, "Con::Pipe::write", 110);
    } catch (const vosexception& e) {
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_NO_DATA));
    }
    try {
        THROW_WIN32(ERROR_NO_DATA, nullptr, "Con::Pipe::write", 110);
    } catch (const vexception& e) {
        // The pointer form gives null instead of throwing when the type differs.
        EXPECT_NE(dynamic_cast<const VPipeClosedException*>(&e), nullptr);
    }
}

TEST(Win32ErrorText, SuffixAndWhereForms)
{
    const std::wstring message = withoutLineEnds(platformText(ERROR_FILE_NOT_FOUND));
    ASSERT_FALSE(message.empty());
    // A null place leaves out the "at" part, while an empty one keeps it with nothing behind.
    struct {
        const wchar_t* where;
        std::wstring expected;
    } cases[] = {
        {L"GetModuleFileName", message + L" (Error code 2) at GetModuleFileName"},
        {nullptr, message + L" (Error code 2)"},
        {L"", message + L" (Error code 2) at "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win32ErrorText(ERROR_FILE_NOT_FOUND, c.where), c.expected);
}

TEST(Win32ErrorText, LineEndsOfTheSystemTextGoAndExactlyOneSpaceSeparatesTheSuffix)
{
    for (DWORD code : {DWORD{0}, DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SERVICE_EXISTS}}) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        const std::wstring raw = platformText(code);
        // Guards the next line: with fewer than two characters, size() - 2 would wrap round to a
        // huge position.
        ASSERT_GE(raw.size(), 2u);
        EXPECT_EQ(raw.substr(raw.size() - 2), L"\r\n") << "the platform ends its texts with a line break";
        const std::wstring message = withoutLineEnds(raw);
        const std::wstring suffix = L" (Error code " + std::to_wstring(code) + L")";
        const std::wstring text = win32ErrorText(code, nullptr);
        EXPECT_EQ(text, message + suffix);
        ASSERT_GT(text.size(), suffix.size() + 1);
        // This is the last character before the suffix. The suffix brings its own space, so a
        // space here would make two.
        EXPECT_NE(text[text.size() - suffix.size() - 1], L' ');
        // The search starts behind the message, since the system's text may hold line breaks
        // inside.
        EXPECT_EQ(text.find_first_of(L"\r\n", message.size()), std::wstring::npos);
    }
}

TEST(Win32ErrorText, CodeWithoutSystemTextIsUnknownErrorWithUnsignedNumber)
{
    ASSERT_EQ(platformText(0xFFFFFFFFu), L"");
    // The code prints as unsigned: 0xFFFFFFFF is 4294967295, where a signed conversion would give
    // -1.
    EXPECT_EQ(win32ErrorText(0xFFFFFFFFu, nullptr), L"Unknown error (Error code 4294967295)");
    EXPECT_EQ(win32ErrorText(0xFFFFFFFFu, L"x"), L"Unknown error (Error code 4294967295) at x");
}

}  // namespace
