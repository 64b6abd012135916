// An HTTPS server for tests and benchmarks: records every request it receives and answers each
// with the status and body it was started with.
//
//   https_receiver --cert PEM --key PEM --dir DIR [--status N] [--body TEXT] [--content-type TYPE]
//                  [--location URL] [--body-bytes N] [--endless] [--silent] [--plain]
//
// It listens on 127.0.0.1 on a free port and, once listening, writes the port number to DIR/port.
// Each request is stored as it arrived (request line, headers and body) in DIR/request-N.http,
// N counting from 1; a connection whose TLS handshake fails is noted in DIR/events.log and stores
// nothing. Every answer carries a Content-Length and "Connection: close". With --silent the
// receiver reads and stores the request but never answers; it drops the connection only when the
// client does. With --plain it speaks HTTP without TLS. --location adds a Location header;
// --body-bytes answers with a body of N bytes "x" instead of TEXT; --endless answers with a chunked
// body that never ends, written until the client goes.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

struct Options {
    std::string cert;
    std::string key;
    std::string dir;
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    std::string location;
    size_t bodyBytes = 0;
    bool endless = false;
    bool silent = false;
    bool plain = false;
};

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Writes a file under a temporary name first, so a reader never sees it half written.
void writeFile(const std::string& path, const std::string& content)
{
    const std::string temporary = path + ".tmp";
    std::ofstream(temporary, std::ios::binary) << content;
    std::rename(temporary.c_str(), path.c_str());
}

void note(const Options& options, const std::string& line)
{
    std::ofstream(options.dir + "/events.log", std::ios::app) << line << "\n";
}

// One accepted connection, with or without TLS.
class Connection {
public:
    Connection(int fd, SSL_CTX* context) : fd_(fd)
    {
        if (context) {
            ssl_ = SSL_new(context);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~Connection()
    {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }
    long read(char* buffer, int size)
    {
        return ssl_ ? SSL_read(ssl_, buffer, size) : ::read(fd_, buffer, static_cast<size_t>(size));
    }
    bool write(const std::string& data)
    {
        size_t done = 0;
        while (done < data.size()) {
            const int chunk = static_cast<int>(data.size() - done);
            const long written = ssl_ ? SSL_write(ssl_, data.data() + done, chunk)
                                      : ::write(fd_, data.data() + done, static_cast<size_t>(chunk));
            if (written <= 0)
                return false;
            done += static_cast<size_t>(written);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

size_t contentLength(const std::string& head)
{
    std::string lower = head;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    return std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

// The whole request (head and body), or empty when the client went away first.
std::string readRequest(Connection& connection)
{
    std::string data;
    char buffer[16384];
    size_t headEnd = std::string::npos;
    while (true) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos)
                headEnd += 4;
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + contentLength(data.substr(0, headEnd)))
            return data;
        const long got = connection.read(buffer, sizeof buffer);
        if (got <= 0)
            return {};
        data.append(buffer, static_cast<size_t>(got));
    }
}

// The status line, the headers and the body the receiver was started with; a big or endless body
// goes out piece by piece until it is done or the client stops reading.
void answer(const Options& options, Connection& connection)
{
    std::string head = "HTTP/1.1 " + std::to_string(options.status) + " " + reasonPhrase(options.status) +
                       "\r\nContent-Type: " + options.contentType + "\r\nConnection: close\r\n";
    if (!options.location.empty())
        head += "Location: " + options.location + "\r\n";
    const std::string piece(16384, 'x');
    if (options.endless) {
        if (!connection.write(head + "Transfer-Encoding: chunked\r\n\r\n"))
            return;
        while (connection.write("4000\r\n" + piece + "\r\n")) {
        }
        return;
    }
    const size_t length = options.bodyBytes ? options.bodyBytes : options.body.size();
    if (!connection.write(head + "Content-Length: " + std::to_string(length) + "\r\n\r\n"))
        return;
    if (!options.bodyBytes) {
        connection.write(options.body);
        return;
    }
    for (size_t sent = 0; sent < length; sent += piece.size())
        if (!connection.write(piece.substr(0, std::min(piece.size(), length - sent))))
            return;
}

void serve(const Options& options, int listener, SSL_CTX* context)
{
    int count = 0;
    while (true) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        Connection connection(fd, context);
        if (!connection.handshake()) {
            char error[256] = {};
            ERR_error_string_n(ERR_get_error(), error, sizeof error);
            note(options, std::string("handshake failed: ") + error);
            ERR_clear_error();
            continue;
        }
        const std::string request = readRequest(connection);
        if (request.empty())
            continue;
        writeFile(options.dir + "/request-" + std::to_string(++count) + ".http", request);
        if (options.silent) {
            char buffer[1024];
            while (connection.read(buffer, sizeof buffer) > 0) {
            }
            continue;
        }
        answer(options, connection);
    }
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--silent")
            options.silent = true;
        else if (name == "--plain")
            options.plain = true;
        else if (name == "--cert" && hasValue)
            options.cert = argv[++i];
        else if (name == "--key" && hasValue)
            options.key = argv[++i];
        else if (name == "--dir" && hasValue)
            options.dir = argv[++i];
        else if (name == "--status" && hasValue)
            options.status = std::atoi(argv[++i]);
        else if (name == "--body" && hasValue)
            options.body = argv[++i];
        else if (name == "--content-type" && hasValue)
            options.contentType = argv[++i];
        else if (name == "--location" && hasValue)
            options.location = argv[++i];
        else if (name == "--body-bytes" && hasValue)
            options.bodyBytes = std::strtoul(argv[++i], nullptr, 10);
        else if (name == "--endless")
            options.endless = true;
        else
            return false;
    }
    return !options.dir.empty() && (options.plain || (!options.cert.empty() && !options.key.empty()));
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: https_receiver --cert PEM --key PEM --dir DIR [--status N] [--body TEXT] "
                     "[--content-type TYPE] [--location URL] [--body-bytes N] [--endless] [--silent] [--plain]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // A test that dies takes its receiver with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(nullptr, SSL_CTX_free);
    if (!options.plain) {
        context.reset(SSL_CTX_new(TLS_server_method()));
        if (!context || SSL_CTX_use_certificate_chain_file(context.get(), options.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "https_receiver: cannot load the certificate or key\n");
            return 1;
        }
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("https_receiver: listen");
        return 1;
    }
    writeFile(options.dir + "/port", std::to_string(ntohs(address.sin_port)) + "\n");
    serve(options, listener, context.get());
}
