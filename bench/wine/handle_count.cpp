// The handles a process holds, counted in the system's handle table: under Wine the
// process's own count reads 0. handle_count.exe EXE_NAME prints "pid=N handles=N" for the one
// process of that executable name, or fails with one line.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

// The documented layout of SystemHandleInformation (class 16) on 32-bit Windows.
struct HandleEntry {
  USHORT process_id;
  USHORT creator_back_trace_index;
  UCHAR object_type_index;
  UCHAR handle_attributes;
  USHORT handle_value;
  PVOID object;
  ULONG granted_access;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};
using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG kMaxBufferBytes = 64u << 20;

DWORD FindProcess(const wchar_t* name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  DWORD found = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, name) == 0) found = e.th32ProcessID;
  }
  CloseHandle(snap);
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: handle_count.exe EXE_NAME\n");
    return 2;
  }
  const DWORD pid = FindProcess(argv[1]);
  if (!pid) {
    std::fprintf(stderr, "handle_count: no process %ls\n", argv[1]);
    return 1;
  }
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) {
    std::fprintf(stderr, "handle_count: no NtQuerySystemInformation\n");
    return 1;
  }
  std::vector<unsigned char> buffer(1u << 16);
  LONG status;
  ULONG needed = 0;
  while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                         &needed)) == kInfoLengthMismatch &&
         buffer.size() < kMaxBufferBytes) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) {
    std::fprintf(stderr, "handle_count: NtQuerySystemInformation: 0x%08lx\n",
                 static_cast<unsigned long>(status));
    return 1;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  unsigned long mine = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == pid) ++mine;
  }
  std::printf("pid=%lu handles=%lu\n", static_cast<unsigned long>(pid), mine);
  return 0;
}
