// The program file as Windows loads it: its manifest decides which Windows version the system tells
// it (and so the report), and which rights it asks for.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "core/unique_resource.h"

namespace {

using UniqueModule = UniqueResource<HMODULE, FreeLibrary>;

std::string resourceText(HMODULE module, LPCWSTR type, LPCWSTR name)
{
    HRSRC found = FindResourceW(module, name, type);
    if (!found)
        return {};
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    return bytes ? std::string(static_cast<const char*>(bytes), SizeofResource(module, found)) : std::string();
}

TEST(ProgramFile, CarriesItsManifestAndVersion)
{
    UniqueModule program(LoadLibraryExW(L"" HANDLER_PROGRAM_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(program) << GetLastError();

    const std::string manifest = resourceText(program.get(), RT_MANIFEST, MAKEINTRESOURCEW(1));
    // Windows 10 and later: without it the program is told 6.2 on every later Windows.
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;

    const std::string version = resourceText(program.get(), RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO));
    ASSERT_GE(version.size(), 40u + sizeof(VS_FIXEDFILEINFO));
    // The fixed part follows the block's header and its key "VS_VERSION_INFO", aligned to 4 bytes.
    const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(version.data() + 40);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

#ifdef HANDLER_PROGRAM_IS_RELEASE
// The deliverable carries no symbol table (half its size): the .debug file in the build tree keeps it.
// The Debug programs keep theirs.
TEST(ProgramFile, ReleaseProgramCarriesNoSymbolTable)
{
    std::ifstream file(HANDLER_PROGRAM_PATH, std::ios::binary);
    IMAGE_DOS_HEADER dos{};
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(&dos), sizeof dos));
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    file.seekg(dos.e_lfanew);
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(&signature), sizeof signature));
    ASSERT_EQ(signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(&header), sizeof header));
    EXPECT_EQ(header.NumberOfSymbols, 0u);
}
#endif

}  // namespace
