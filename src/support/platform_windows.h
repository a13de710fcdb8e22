// What the two halves of the Windows platform layer share
// (platform_windows.cpp, platform_windows_io.cpp): the system headers in the
// order they need, and a few helpers.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7: inet_pton, CancelIoEx
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// select() in the poller watches at most this many sockets at once (the
// engine keeps at most 100 connections).
#ifndef FD_SETSIZE
#define FD_SETSIZE 1024
#endif
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>

#include <string>
#include <string_view>

#include "support/platform.h"

namespace lorwick::support::platform {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
std::string systemErrorText(DWORD code);
HANDLE handleOf(int fd);
// A process may be started without a standard handle: it is then null, and
// the C library's descriptor for it gives -2; a descriptor that is not open
// gives INVALID_HANDLE_VALUE.
bool usable(HANDLE h);
void startWinsock();

}  // namespace lorwick::support::platform
