/*
 * Has the system choose a free loopback port, then closes the socket so that connections to it are
 * refused.
 */
#include "support/ports.h"

#include <winsock2.h>
#include <windows.h>

namespace testsupport {

unsigned refusedPort()
{
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks one and getsockname writes it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(fd);
    WSACleanup();
    return ntohs(address.sin_port);
}

}  // namespace testsupport
