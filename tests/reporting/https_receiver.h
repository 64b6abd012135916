// The HTTPS receiver of tools/ run beside a test, and the test certificate authorities it needs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/machine_root.h"

namespace reporttest {

// Made once per test process with the openssl command. Making them also points OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR at the trusted authority alone, as a system store would hold it.
struct Certificates {
    std::string trustedAuthority;             // PEM of the authority the client trusts
    std::string localhostCert, localhostKey;  // localhost and 127.0.0.1, by the trusted authority
    std::string otherHostCert, otherHostKey;  // other.example, by the trusted authority
    std::string untrustedCert, untrustedKey;  // localhost, by an authority nobody trusts
};
const Certificates& certificates();

// One request as the receiver stored it.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

class HttpsReceiver {
public:
    enum class Identity { Localhost, OtherHost, Untrusted, Plain };
    struct Options {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        bool silent = false;
        Identity identity = Identity::Localhost;
        std::string location = {};  // a Location header when not empty
        size_t bodyBytes = 0;       // a body of that many bytes instead of body
        bool endless = false;       // a chunked body that never ends
    };

    explicit HttpsReceiver(const Options& options);
    HttpsReceiver() : HttpsReceiver(Options{}) {}
    ~HttpsReceiver();
    HttpsReceiver(const HttpsReceiver&) = delete;
    HttpsReceiver& operator=(const HttpsReceiver&) = delete;

    int port() const { return port_; }
    // "https://localhost:PORT" ("http://" for a plain receiver).
    std::string url() const;
    std::vector<ReceivedRequest> requests() const;
    // Handshake failures and the like, one line each.
    std::vector<std::string> events() const;

private:
    // The platform's side: the folder as the receiver names it, its start and its stop.
    std::string receiverDir() const;
    bool start(const std::vector<std::string>& arguments);
    void stop();

    testsupport::TempDir dir_;
    testsupport::RunningProgram program_;
    bool plain_ = false;
    int port_ = 0;
};

}  // namespace reporttest
