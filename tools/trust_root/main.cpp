// Makes the machine trust a test certificate authority, or forget it again (Windows build):
//
//   trust_root add FILE      adds the certificate (PEM or DER) to the local machine's Root store
//   trust_root remove FILE   removes it from there
//
// Ends with 0, or with the Win32 error code and a line on standard error.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/unique_resource.h"

namespace {

void closeStore(HCERTSTORE store) { CertCloseStore(store, 0); }
using UniqueStore = UniqueResource<HCERTSTORE, closeStore>;
using UniqueCertificate = UniqueResource<PCCERT_CONTEXT, CertFreeCertificateContext>;

struct Failure {
    DWORD code;
    const char* what;
};

void check(BOOL ok, const char* what)
{
    if (!ok)
        throw Failure{GetLastError(), what};
}

// The certificate's DER bytes, from a PEM file or a DER one.
std::vector<BYTE> certificateBytes(const wchar_t* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{ERROR_FILE_NOT_FOUND, "open"};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("-----BEGIN") == std::string::npos)
        return std::vector<BYTE>(text.begin(), text.end());
    DWORD size = 0;
    check(CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                               nullptr, nullptr),
          "CryptStringToBinary");
    std::vector<BYTE> der(size);
    check(CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                               &size, nullptr, nullptr),
          "CryptStringToBinary");
    der.resize(size);
    return der;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    try {
        const std::wstring verb = argc == 3 ? argv[1] : L"";
        if (verb != L"add" && verb != L"remove")
            throw Failure{ERROR_INVALID_PARAMETER, "usage: trust_root add|remove FILE"};
        const std::vector<BYTE> der = certificateBytes(argv[2]);
        UniqueStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
        check(store.get() != nullptr, "CertOpenStore");
        if (verb == L"add") {
            check(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                   nullptr),
                  "CertAddEncodedCertificateToStore");
            return 0;
        }
        UniqueCertificate wanted(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
        check(wanted.get() != nullptr, "CertCreateCertificateContext");
        const PCCERT_CONTEXT found =
            CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted.get(), nullptr);
        if (found) {
            // Frees the context it is given; the removal holds once the store commits it.
            check(CertDeleteCertificateFromStore(found), "CertDeleteCertificateFromStore");
            check(CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr), "CertControlStore");
        }
        return 0;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "trust_root: %s failed: %lu\n", failure.what, failure.code);
        return static_cast<int>(failure.code);
    }
}
