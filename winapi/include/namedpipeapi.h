// Named and anonymous pipes.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// Directions are seen from the server: inbound means client to server. Duplex is both bits, 1 | 2
// = 3.
#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003
// Makes creation fail when a pipe of that name already exists, instead of joining as a further
// instance.
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000

// Flags of value 0 are defaults and cannot be tested with &. Message type, message reads and no
// remote clients give 4 | 2 | 8 = 0xE.
#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_TYPE_MESSAGE 0x00000004
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002
#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES 255

#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu
#define NMPWAIT_NOWAIT 0x00000001
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// A client may connect between creation and this call; FALSE with ERROR_PIPE_CONNECTED then means
// a usable connection.
BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe);
// Success reserves nothing: another client can take the instance first, so opening needs a retry
// loop.
BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout);
BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId);
// Not a Win32 call: the user id the serving process listened as. Linux code asks this where
// Windows code reads the server process's token.
BOOL WINAPI WinapiGetNamedPipeServerUserId(HANDLE Pipe, PULONG ServerUserId);
BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);

}  // extern "C"
