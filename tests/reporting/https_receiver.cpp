// The receiver's requests and reply settings, the same on both builds; its process and its
// authorities are the platform's (linux/, windows/).
#include "https_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace reporttest {

namespace {

// A file that cannot be opened gives an empty string, not an error; the constructor's wait for the
// port relies on that.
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

}  // namespace

// An absent header gives nullopt, while one present without a value gives an empty string, so a
// test can tell the two apart.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            return value;
    return std::nullopt;
}

// A constructor cannot use gtest's ASSERT macros, so a failed start is recorded with ADD_FAILURE
// and leaves port_ at 0; the test body still runs after it.
HttpsReceiver::HttpsReceiver(const Options& options) : plain_(options.identity == Identity::Plain)
{
    std::vector<std::string> arguments = {"--dir",  receiverDir(), "--status",       std::to_string(options.status),
                                          "--body", options.body,  "--content-type", options.contentType};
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
    case Identity::Plain: arguments.push_back("--plain"); break;
    }
    if (options.silent)
        arguments.push_back("--silent");
    if (!options.location.empty())
        arguments.insert(arguments.end(), {"--location", options.location});
    // 0 means the option is not passed, and --body alone sets the reply.
    if (options.bodyBytes)
        arguments.insert(arguments.end(), {"--body-bytes", std::to_string(options.bodyBytes)});
    if (options.endless)
        arguments.push_back("--endless");
    if (!start(arguments)) {
        ADD_FAILURE() << "the HTTPS receiver did not start";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0) {
        const std::string text = readFile(dir_.path() + "/port");
        // Empty covers both a port file not there yet and one created but not yet written.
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

// The destructor's body runs before the members are destroyed, so the receiver is stopped while
// dir_ still exists.
HttpsReceiver::~HttpsReceiver() { stop(); }

std::string HttpsReceiver::url() const
{
    // The host is localhost for each identity; under Identity::OtherHost the certificate's name
    // therefore differs from the address.
    return std::string(plain_ ? "http" : "https") + "://localhost:" + std::to_string(port_);
}

// Reads the folder afresh on each call. Files are numbered from 1 and the first gap ends the list,
// so the result is in number order and empty when request-1.http does not exist.
std::vector<ReceivedRequest> HttpsReceiver::requests() const
{
    std::vector<ReceivedRequest> requests;
    for (int n = 1;; ++n) {
        const std::filesystem::path path = dir_.path() + "/request-" + std::to_string(n) + ".http";
        if (!std::filesystem::exists(path))
            break;
        const std::string data = readFile(path);
        // The blank line ends the head. For "A: b\r\n\r\nxy" it is found at 4, so the head is "A:
        // b" and the body starts at 8 with "xy".
        const size_t headEnd = data.find("\r\n\r\n");
        ReceivedRequest request;
        request.body = data.substr(headEnd + 4);
        std::istringstream head(data.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        std::istringstream requestLine(line);
        requestLine >> request.method >> request.target;
        while (std::getline(head, line)) {
            // getline splits at \n and leaves the \r. The last header has none, because the head
            // was cut before its line end.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            // Only the first colon separates: "Host: localhost:8443" gives "Host" and
            // "localhost:8443".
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
