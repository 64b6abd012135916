// The receiver on Linux: a child process of the test, with authorities made by the openssl command.
#include "https_receiver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The HTTP client hands its TLS streams to its own thread pool, which it never tears down at exit,
// so their OpenSSL objects are still held when the leak checker looks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }

namespace reporttest {

namespace {

void openssl(const std::vector<std::string>& arguments)
{
    ASSERT_EQ(testsupport::runProgram("/usr/bin/openssl", arguments), 0) << "openssl " << arguments.front();
}

// A P-256 key and a certificate for the names, signed by the authority.
void issue(const std::string& dir, const std::string& name, const std::string& subjectAltName,
           const std::string& authority, const std::string& authorityKey)
{
    const std::string extensions = dir + "/" + name + ".ext";
    std::ofstream(extensions) << "subjectAltName=" << subjectAltName
                              << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", authority, "-CAkey", authorityKey,
             "-CAcreateserial", "-days", "2", "-out", dir + "/" + name + ".pem", "-extfile", extensions});
}

void makeAuthority(const std::string& dir, const std::string& name)
{
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
             "/CN=Torvel test " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

void makeCertificates(const std::string& dir)
{
    makeAuthority(dir, "trusted-ca");
    makeAuthority(dir, "untrusted-ca");
    issue(dir, "localhost", "DNS:localhost,IP:127.0.0.1", dir + "/trusted-ca.pem", dir + "/trusted-ca.key");
    issue(dir, "other.example", "DNS:other.example", dir + "/trusted-ca.pem", dir + "/trusted-ca.key");
    // The same subject as the good one: only its issuer is unknown.
    std::filesystem::create_directories(dir + "/untrusted");
    issue(dir + "/untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", dir + "/untrusted-ca.pem",
          dir + "/untrusted-ca.key");
    std::filesystem::create_directories(dir + "/empty");
}

Certificates certificateFiles(const std::string& dir)
{
    setenv("SSL_CERT_FILE", (dir + "/trusted-ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (dir + "/empty").c_str(), 1);
    return Certificates{dir + "/trusted-ca.pem",         dir + "/localhost.pem",     dir + "/localhost.key",
                        dir + "/other.example.pem",      dir + "/other.example.key", dir + "/untrusted/localhost.pem",
                        dir + "/untrusted/localhost.key"};
}

}  // namespace

// Every test process of one build shares the authorities: making them takes seconds, and ctest
// runs each test in a process of its own. A lock lets one process make them while others wait.
const Certificates& certificates()
{
    static const Certificates made = [] {
        const auto built = std::filesystem::last_write_time(testsupport::selfPath()).time_since_epoch().count();
        const std::string dir = (std::filesystem::temp_directory_path() /
                                 ("torvel-report-ca-" + std::to_string(getuid()) + "-" + std::to_string(built)))
                                    .string();
        std::filesystem::create_directories(dir);
        const int lock = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        flock(lock, LOCK_EX);
        if (!std::filesystem::exists(dir + "/complete")) {
            makeCertificates(dir);
            std::ofstream(dir + "/complete") << "1\n";
        }
        flock(lock, LOCK_UN);
        close(lock);
        return certificateFiles(dir);
    }();
    return made;
}

std::string HttpsReceiver::receiverDir() const { return dir_.path(); }

bool HttpsReceiver::start(const std::vector<std::string>& arguments)
{
    program_ = testsupport::startProgram(HTTPS_RECEIVER_PATH, arguments);
    return program_.process != 0;
}

void HttpsReceiver::stop() { testsupport::stopProgram(program_); }

}  // namespace reporttest
