// Pipe names, the socket addresses behind them, and the greeting a client and the serving
// process exchange before any data.
#include "pipes_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace winapi::pipes {

namespace {

// The directory of the name sockets, made on first use.
std::string pipeDirectory()
{
    std::string root = machineRoot();
    mkdir(root.c_str(), 0755);
    std::string directory = root + "/pipes";
    mkdir(directory.c_str(), 0755);
    return directory;
}

}  // namespace

bool sendGreeting(int fd, char kind, uint32_t value)
{
    Greeting g{kind, {0, 0, 0}, value};
    // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE, which by
    // default ends the process. MSG_DONTWAIT keeps the acceptor thread from being held up by a
    // client that does not read.
    return send(fd, &g, sizeof g, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof g);
}

Answer receiveGreeting(int fd, Greeting& g, const Deadline& deadline)
{
    int type = SOCK_STREAM;
    socklen_t typeSize = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize);
    size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(&g);
    while (have < sizeof g) {
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out anew each round, so a peer that sends its greeting byte by
        // byte cannot stretch the total wait.
        int n = poll(&p, 1, deadline.pollTimeout());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return Answer::TimedOut;
        // MSG_TRUNC makes recv report a record's full length even when it exceeds the buffer: a
        // 12-byte record gives 12, not 8, and is refused below. A byte stream has no records, so
        // pieces of 3 and 5 bytes add up, and asking only for what is missing leaves any data
        // behind the greeting in the socket.
        const int flags = MSG_DONTWAIT | (type == SOCK_SEQPACKET ? MSG_TRUNC : 0);
        ssize_t got = recv(fd, bytes + have, sizeof g - have, flags);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return Answer::Gone;
        if (type == SOCK_SEQPACKET && static_cast<size_t>(got) != sizeof g)
            return Answer::Malformed;
        have += static_cast<size_t>(got);
    }
    return Answer::Received;
}

bool pipeNameOf(const wchar_t* fullName, std::wstring& name)
{
    const std::wstring prefix = L"\\\\.\\pipe\\";
    if (!fullName)
        return false;
    std::wstring full = fullName;
    // The comparison with <= also refuses the bare prefix, so a name that is passed on has at
    // least one character.
    if (full.size() <= prefix.size() || !iequals(full.substr(0, prefix.size()), prefix))
        return false;
    name = full.substr(prefix.size());
    return true;
}

std::string fileNameFor(const std::wstring& name)
{
    // The percent sign is escaped too, so that an escaped slash cannot collide with a literal one:
    // a/b becomes A%2FB, while a%2Fb becomes A%252FB.
    std::string result;
    for (char c : toUtf8(upper(name))) {
        if (c == '/')
            result += "%2F";
        else if (c == '%')
            result += "%25";
        else
            result += c;
    }
    return result;
}

SocketAddress::SocketAddress(const std::string& fileName)
{
    std::string directory = pipeDirectory();
    path_ = directory + "/" + fileName;
    std::string usable = path_;
    // The path needs room for its terminating zero, hence >=. The descriptor is a member because
    // the /proc path resolves only while it is open, so the address object must outlive the bind
    // or connect that uses it.
    if (usable.size() >= sizeof addr_.sun_path) {
        directoryFd_.reset(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        usable = "/proc/self/fd/" + std::to_string(directoryFd_.get()) + "/" + fileName;
    }
    valid_ = fileName.size() <= 255 && usable.size() < sizeof addr_.sun_path;
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    if (valid_)
        std::memcpy(addr_.sun_path, usable.c_str(), usable.size() + 1);
}

UniqueFd connectTo(const SocketAddress& address, bool& messageType)
{
    for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
        UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return fd;
        if (connect(fd.get(), address.get(), address.size()) == 0) {
            messageType = type == SOCK_SEQPACKET;
            // Every call below is non-blocking anyway; a child that inherits the end writes plainly.
            fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        const int err = errno;
        // Closing the socket may change errno, which callers read to tell a busy listener from an
        // absent one. Only EPROTOTYPE, a listener of the other socket type, leads to a second try.
        fd.reset();
        errno = err;
        if (err != EPROTOTYPE)
            return fd;
    }
    return UniqueFd();
}

}  // namespace winapi::pipes
