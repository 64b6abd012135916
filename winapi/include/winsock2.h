// Winsock on Linux: the socket address types are the system's own (their layouts match the
// Windows ones), so the address families are the Linux values of the same names.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <winerror.h>
#include <winnt.h>

typedef INT* LPINT;

#define SOCKET_ERROR (-1)

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr* LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6;
typedef struct sockaddr_storage SOCKADDR_STORAGE;

typedef struct _SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS, *LPSOCKET_ADDRESS;

// Protocol descriptions are never passed by the product; the type only completes the signatures.
typedef struct _WSAPROTOCOL_INFOW WSAPROTOCOL_INFOW;
typedef WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEAFNOSUPPORT 10047L
#define WSANOTINITIALISED 10093L
#define WSAVERNOTSUPPORTED 10092L

extern "C" {

// Sessions are counted as on Windows; the Linux calls need none, so the count only guards the
// other calls' WSANOTINITIALISED.
int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WINAPI WSACleanup();
int WINAPI WSAGetLastError();
void WINAPI WSASetLastError(int iError);

// Address text in the system's notation: dotted decimal, or colon hexadecimal with "%zone" and
// "[...]:port" when the address carries them.
INT WINAPI WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                               LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength);
INT WINAPI WSAStringToAddressW(LPWSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                               LPSOCKADDR lpAddress, LPINT lpAddressLength);

}  // extern "C"
