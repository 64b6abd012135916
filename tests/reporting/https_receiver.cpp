#include "https_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The HTTP client hands its TLS streams to its own thread pool, which it never tears down at exit,
// so their OpenSSL objects are still held when the leak checker looks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }

namespace reporttest {

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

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
    return Certificates{dir + "/trusted-ca.pem",
                        dir + "/localhost.pem",
                        dir + "/localhost.key",
                        dir + "/other.example.pem",
                        dir + "/other.example.key",
                        dir + "/untrusted/localhost.pem",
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

std::optional<std::string> ReceivedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            return value;
    return std::nullopt;
}

HttpsReceiver::HttpsReceiver(const Options& options) : plain_(options.identity == Identity::Plain)
{
    std::vector<std::string> arguments = {"--dir", dir_.path(), "--status", std::to_string(options.status),
                                          "--body", options.body, "--content-type", options.contentType};
    const Certificates& made = certificates();
    switch (options.identity) {
    case Identity::Localhost:
        arguments.insert(arguments.end(), {"--cert", made.localhostCert, "--key", made.localhostKey});
        break;
    case Identity::OtherHost:
        arguments.insert(arguments.end(), {"--cert", made.otherHostCert, "--key", made.otherHostKey});
        break;
    case Identity::Untrusted:
        arguments.insert(arguments.end(), {"--cert", made.untrustedCert, "--key", made.untrustedKey});
        break;
    case Identity::Plain:
        arguments.push_back("--plain");
        break;
    }
    if (options.silent)
        arguments.push_back("--silent");
    program_ = testsupport::startProgram(HTTPS_RECEIVER_PATH, arguments);
    if (program_.process == 0) {
        ADD_FAILURE() << "the HTTPS receiver did not start";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0) {
        const std::string text = readFile(dir_.path() + "/port");
        if (!text.empty()) {
            port_ = std::atoi(text.c_str());
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the HTTPS receiver does not listen";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

HttpsReceiver::~HttpsReceiver() { testsupport::stopProgram(program_); }

std::string HttpsReceiver::url() const
{
    return std::string(plain_ ? "http" : "https") + "://localhost:" + std::to_string(port_);
}

std::vector<ReceivedRequest> HttpsReceiver::requests() const
{
    std::vector<ReceivedRequest> requests;
    for (int n = 1;; ++n) {
        const std::filesystem::path path = dir_.path() + "/request-" + std::to_string(n) + ".http";
        if (!std::filesystem::exists(path))
            break;
        const std::string data = readFile(path);
        const size_t headEnd = data.find("\r\n\r\n");
        ReceivedRequest request;
        request.body = data.substr(headEnd + 4);
        std::istringstream head(data.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        std::istringstream requestLine(line);
        requestLine >> request.method >> request.target;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon),
                                         valueStart == std::string::npos ? std::string() : line.substr(valueStart));
        }
        requests.push_back(request);
    }
    return requests;
}

std::vector<std::string> HttpsReceiver::events() const
{
    std::ifstream in(dir_.path() + "/events.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace reporttest
