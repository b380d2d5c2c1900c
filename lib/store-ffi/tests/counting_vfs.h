#pragma once

// A SQLite VFS that forwards every call to the default VFS and counts the file syncs, so a test
// can see which commits reach the disk, and the bytes read, so it can see what a lookup costs.
// It can also fail every write, as a full disk does, and close a database file slowly, as a busy
// disk does.

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "store_ffi/catalog.h"

namespace store_ffi::testing {

inline std::atomic<int> g_syncs{0};
inline std::atomic<std::uint64_t> g_read_bytes{0};
// While non-zero, every write returns this result with errno set to g_write_errno.
inline std::atomic<int> g_write_fault{0};
inline std::atomic<int> g_write_errno{0};
// Each close of a main database file takes this long before it closes.
inline std::atomic<int> g_close_delay_ms{0};

struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;  // allocated right behind this struct
  int flags;
};

inline sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

inline int cf_close(sqlite3_file* f) {
  if (const int ms = g_close_delay_ms.load(); ms > 0 && (reinterpret_cast<CountingFile*>(f)->flags & SQLITE_OPEN_MAIN_DB))
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return real_of(f)->pMethods->xClose(real_of(f));
}
inline int cf_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  g_read_bytes.fetch_add(static_cast<std::uint64_t>(n));
  return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
inline int cf_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (const int fault = g_write_fault.load()) {
    errno = g_write_errno.load();
    return fault;
  }
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
inline int cf_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
inline int cf_sync(sqlite3_file* f, int flags) {
  g_syncs.fetch_add(1);
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
inline int cf_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
inline int cf_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
inline int cf_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
inline int cf_check(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
inline int cf_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
inline int cf_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
inline int cf_chars(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
inline int cf_shm_map(sqlite3_file* f, int p, int s, int e, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), p, s, e, out);
}
inline int cf_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
inline void cf_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
inline int cf_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }
inline int cf_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); }
inline int cf_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

inline const sqlite3_io_methods kCountingMethods = {
    3,           cf_close,      cf_read,        cf_write,  cf_truncate, cf_sync,    cf_size,
    cf_lock,     cf_unlock,     cf_check,       cf_control, cf_sector,  cf_chars,   cf_shm_map,
    cf_shm_lock, cf_shm_barrier, cf_shm_unmap,  cf_fetch,  cf_unfetch,
};

inline int cv_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* root = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* cf = reinterpret_cast<CountingFile*>(f);
  cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
  cf->flags = flags;
  const int rc = root->xOpen(root, name, cf->real, flags, out_flags);
  cf->base.pMethods = cf->real->pMethods ? &kCountingMethods : nullptr;
  return rc;
}

inline sqlite3_vfs* root_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
inline int cv_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return root_of(vfs)->xDelete(root_of(vfs), name, sync_dir);
}
inline int cv_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return root_of(vfs)->xAccess(root_of(vfs), name, flags, out);
}
inline int cv_full(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return root_of(vfs)->xFullPathname(root_of(vfs), name, n, out);
}

// Registers the VFS once under the name "counting".
inline void register_counting_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *root;
    v.szOsFile = static_cast<int>(sizeof(CountingFile)) + root->szOsFile;
    v.zName = "counting";
    v.pNext = nullptr;
    v.pAppData = root;
    v.xOpen = cv_open;
    v.xDelete = cv_delete;
    v.xAccess = cv_access;
    v.xFullPathname = cv_full;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  (void)registered;
}

// `s` with its database on the counting VFS.
inline CatalogSettings counting(CatalogSettings s) {
  register_counting_vfs();
  s.vfs = "counting";
  return s;
}

}  // namespace store_ffi::testing
