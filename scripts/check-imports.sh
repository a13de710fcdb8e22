#!/usr/bin/env bash
# Fails unless the Windows exe imports only DLLs that every Windows x86-64
# system has: no C++ runtime, no zlib1.dll, no libcurl.dll.
# Usage: scripts/check-imports.sh path/to/lorwick-mcp.exe
set -euo pipefail
exe="$1"
allowed='^(kernel32|user32|advapi32|shell32|ws2_32|crypt32|secur32|bcrypt|msvcrt|ole32|iphlpapi|normaliz|wldap32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/{print tolower($3)}' | sort -u)
bad=()
for d in "${dlls[@]}"; do
  [[ "$d" =~ $allowed ]] || bad+=("$d")
done
echo "imports: ${dlls[*]}"
if [ "${#bad[@]}" -gt 0 ]; then
  echo "not a system DLL: ${bad[*]}" >&2
  exit 1
fi
