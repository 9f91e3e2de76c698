#include <mutex>
#include <unordered_map>

#include "kernel_object.h"

namespace os {
namespace posix {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<RawHandle, std::shared_ptr<KernelObject>> objects;
  RawHandle next = 4;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static that closes handles
  return *table;
}

}  // namespace

RawHandle InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  RawHandle h;
  // Numbers start over at 4 when the range ends, so those still open must be skipped: with 4 and 8
  // taken and next at 4, the loop ends with 12.
  do {
    h = t.next;
    t.next += 4;  // Windows handles are multiples of four
    if (t.next == kInvalidHandle - 3 || t.next == 0) t.next = 4;
  } while (t.objects.count(h) != 0);
  t.objects.emplace(h, std::move(object));
  return h;
}

std::shared_ptr<KernelObject> LookupHandle(RawHandle handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(handle);
  if (it == t.objects.end()) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return it->second;
}

}  // namespace posix

bool CloseHandle(RawHandle handle) {
  std::shared_ptr<posix::KernelObject> doomed;  // destroyed outside the table's lock
  posix::HandleTable& t = posix::Table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(handle);
    if (it == t.objects.end()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  doomed->HandleClosed();
  return true;
}

}  // namespace os
