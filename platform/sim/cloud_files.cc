/*
 * Plays the system's side of a cloud-files interface on Linux: placeholders are real files and
 * folders, and a mark kept with them tells identity, sync state and how much content is present.
 * Opening, deleting or renaming one looks up the open connection whose root holds it; raise()
 * queues that provider's callback for a worker thread and waits. The provider answers through
 * execute(), which finds the request by transfer key, writes content or records a status, and
 * updates the mark. mutex_ guards connections, requests and jobs, while marks_mutex() orders
 * transfers against updates of a mark; the two are taken one after the other, never nested.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "posix.h"
#include "veltrane/platform/sim.h"
#include "veltrane/platform/sim_seam.h"

namespace veltrane::platform::sim {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One connected root. Disconnecting clears `open` but leaves the entry in the map: paths no longer
// resolve to it, while dispatch() still reaches it by key and requests in flight can still be
// answered.
struct CloudFiles::Connection {
  std::int64_t key = 0;
  fs::path root;
  std::map<cf::CallbackType, CallbackFn> table;
  std::uint64_t context = 0;
  std::uint32_t flags = 0;
  bool open = true;
};

// One callback in flight, shared by the thread that raised it, the worker that runs it and
// execute(). The fields that change after it is queued are guarded by mutex_; type, path, size and
// connection key stay fixed and are read without it.
struct CloudFiles::Request {
  cf::CallbackType type = cf::CallbackType::None;
  std::int64_t connection_key = 0;
  fs::path path;
  std::int64_t size = 0;
  std::map<std::int64_t, std::int64_t> ranges;  // transferred [start, end)
  // Bytes received without a gap from offset 0; a fetch has succeeded once this reaches `size`.
  std::int64_t contiguous = 0;
  bool answered = false;
  std::uint32_t status = status::SUCCESS;
  bool returned = false;
  // The waiter timed out and left, so execute() refuses an answer that comes later.
  bool abandoned = false;
  // False when nobody waits for the callback; the worker then removes the request itself.
  bool waited = true;
  // Moved forward by accepted answers and progress reports, so the timeout measures the provider's
  // silence and not the length of the whole transfer.
  Clock::time_point activity = Clock::now();
  std::condition_variable cv;
};

namespace {

Error hr(std::uint32_t code, std::string_view what) { return Error::hresult(code, what); }

bool identity_ok(std::span<const std::uint8_t> id) { return id.size() <= cf::MAX_IDENTITY; }

// The fields every callback about one placeholder carries; the connection's type is private to
// CloudFiles, so it is taken as it comes.
template <class Conn>
CallbackInfo placeholder_callback(cf::CallbackType type, const Conn& conn, const Mark& mark, std::int64_t file_size,
                                  std::uint32_t pid, const fs::path& path) {
  CallbackInfo info;
  info.type = type;
  info.connection_key = conn.key;
  info.context = conn.context;
  info.identity = mark.identity;
  info.file_size = file_size;
  info.process_id = pid;
  info.path = normal(path).string();
  return info;
}

// What a program may have written into a placeholder whose content is not all there: the data
// past the part the provider transferred, and the whole of that part when there is one (nothing
// tells a program's bytes there from the provider's). A file system that cannot tell holes from
// data counts every byte as written.
std::int64_t written_past(const fs::path& path, std::uint64_t present) {
  int fd = ::open(beneath(path).c_str(), O_RDONLY | O_CLOEXEC);
  // 1 and not 0: a file that cannot be examined counts as holding a program's bytes.
  if (fd < 0) return 1;
  struct stat st;
  std::int64_t written = static_cast<std::int64_t>(present);
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return 1;
  }
  // Adds up the data extents past the transferred part. With 8192 bytes present and one extent
  // from 16384 to 20480, the result is 8192 + 4096 = 12288.
  for (off_t at = static_cast<off_t>(present); at < st.st_size;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole is left
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    written += hole - data;
    at = hole;
  }
  ::close(fd);
  return written;
}

// One read-modify-write of a placeholder's mark, or one transfer's write, at a time; never held
// together with a stand-in's own mutex.
std::mutex& marks_mutex() {
  static std::mutex mu;
  return mu;
}

std::mutex seam_mutex;
// Guarded by seam_mutex. execute() calls it after the bytes are written and before the file's time
// is put back, with marks_mutex() held: a hook that calls update(), dehydrate() or another taker
// of that lock would block itself.
TransferSeam seam_now;

// Hands out a copy, so that the hook runs without seam_mutex.
TransferSeam transfer_seam() {
  std::lock_guard lock(seam_mutex);
  return seam_now;
}

// Drops the content and keeps the logical size and the modification time shown. The time is
// then the file's own again. The size never changes meanwhile: an open that reads it then would
// ask its provider for that many bytes. Only where no hole can be punched is the file cut and
// set back.
Result<void> drop_content(const fs::path& path, const struct stat& st, std::optional<Mark>& m) {
  // Taken first, because punching or cutting the file changes its own modification time.
  const auto shown = shown_mtime_ns(m, st);
  if (st.st_size > 0) {
    int fd = ::open(beneath(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_hresult(errno, "место не освобождено"));
    // To the end of the last block, which a cut at the size would leave allocated: nothing of
    // the content is then left on disk to be taken for a program's bytes.
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    // A 5000-byte file with 4096-byte blocks is punched over 8192 bytes; FALLOC_FL_KEEP_SIZE
    // leaves its length at 5000.
    const off_t whole = (st.st_size + block - 1) / block * block;
    int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, whole);
    // Saved before close, which may set errno anew.
    int e = errno;
    ::close(fd);
    if (rc != 0 && e != EOPNOTSUPP && e != ENOSYS) return std::unexpected(errno_hresult(e, "место не освобождено"));
    if (rc != 0 && (::truncate(beneath(path).c_str(), 0) != 0 || ::truncate(beneath(path).c_str(), st.st_size) != 0))
      return std::unexpected(errno_hresult(errno, "место не освобождено"));
  }
  if (auto t = set_mtime_ns(path, shown); !t) return t;
  // Changes the caller's copy; the caller still has to write the mark. convert() passes an empty
  // one, as its file has no mark yet.
  if (m) m->held_mtime_ns.reset();
  return {};
}

// For a file the stored flag is not enough: size and shown time must still equal what
// mark_in_sync() recorded, so a program's write ends the sync state with no callback. A file
// marked at 100 bytes and grown to 120 reads as out of sync while m.in_sync is still true. A
// folder is judged by the flag alone.
bool in_sync_now(const Mark& m, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return m.in_sync;
  return m.in_sync && static_cast<std::uint64_t>(st.st_size) == m.size && shown_mtime_ns(m, st) == m.mtime_ns;
}

// Records the present size and shown time for in_sync_now() to compare with, so it has to run
// after changes of either. Changes the caller's copy and writes nothing to disk. If the file
// cannot be examined, the flag is still set and the old size and time stay.
void mark_in_sync(Mark& m, const fs::path& path) {
  struct stat st;
  if (::stat(beneath(path).c_str(), &st) == 0) {
    m.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    m.mtime_ns = shown_mtime_ns(m, st);
  }
  m.in_sync = true;
}

// Turns a tree that has left its root into ordinary files and folders, without marks or pins.
// rename_for() calls it after the move; by then the content has been fetched, since without marks
// nothing would tell that it was absent.
void strip_tree(const fs::path& path) {
  clear_mark(path);
  write_attr_bits(path, read_attr_bits(path) & ~(attr::PINNED | attr::UNPINNED));
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(beneath(path), ec)))
    for (auto& e : fs::recursive_directory_iterator(beneath(path), ec)) {
      // Following a link could clear the mark and pins of something outside the tree.
      if (e.is_symlink()) continue;
      clear_mark(e.path());
      write_attr_bits(e.path(), read_attr_bits(e.path()) & ~(attr::PINNED | attr::UNPINNED));
    }
}

// An entry with either bit has a pin state of its own; with neither it can take its folder's.
constexpr std::uint32_t PINS = attr::PINNED | attr::UNPINNED;

// The root and what lies below it without a pin of its own. A pin already set is the user's
// and holds for its own tree; so does one on the root.
void pin_tree(const fs::path& root) {
  if (read_attr_bits(root) & PINS) return;
  write_attr_bits(root, read_attr_bits(root) | attr::PINNED);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(beneath(root), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    auto bits = read_attr_bits(it->path());
    // If root/a is unpinned and root/a/b has no bits, neither is touched: the walk does not go
    // down into a.
    if (bits & PINS)
      it.disable_recursion_pending();
    else
      write_attr_bits(it->path(), bits | attr::PINNED);
  }
}

}  // namespace

// Starts at least four workers: a setting of 1 gives 4, a setting of 8 gives 8. A callback
// occupies its worker until it returns, so a long transfer needs others free beside it.
CloudFiles::CloudFiles(platform::SyncRoots& roots, CloudSettings settings) : roots_(roots), settings_(settings) {
  unsigned n = std::max(4u, settings_.callback_threads);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { worker(); });
}

// Jobs already queued are still run before the workers end, so destruction waits for the
// provider's callbacks to return.
CloudFiles::~CloudFiles() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CloudFiles::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // An empty queue after the wait means stopping_ is set; while jobs remain, stopping does not
    // end the loop.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    // The job runs unlocked because the provider's callback calls execute() and other methods that
    // take mutex_ themselves.
    lock.unlock();
    job();
    lock.lock();
  }
}

void CloudFiles::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

// Opens a connection for a root that is already registered and returns its key. The root must also
// accept user xattrs, which is tried by writing and removing one. Connecting again after
// disconnect() works and gives a new key, as closed connections do not count as a clash.
Result<std::int64_t> CloudFiles::connect(const fs::path& root, std::span<const CallbackEntry> table,
                                         std::uint64_t context, std::uint32_t flags) {
  auto r = normal(root);
  journal_.add({"connect", r.string(), flags});
  auto roots = roots_.list();
  if (!roots) return std::unexpected(roots.error());
  if (std::none_of(roots->begin(), roots->end(), [&](const SyncRootInfo& i) { return normal(i.path) == r; }))
    return std::unexpected(hr(hresult::CLOUD_FILE_NOT_UNDER_SYNC_ROOT, "папка не зарегистрирована: " + r.string()));
  // Placeholder state lives in xattrs: a file system without them cannot hold a sync root.
  if (::setxattr(beneath(r).c_str(), "user.veltrane.probe", "1", 1, 0) != 0) {
    int e = errno;
    if (e == ENOTSUP || e == EOPNOTSUPP)
      return std::unexpected(Error::unsupported("файловая система папки не хранит пользовательские xattr: " + r.string()));
    return std::unexpected(errno_hresult(e, "папка не подключена"));
  }
  ::removexattr(beneath(r).c_str(), "user.veltrane.probe");

  auto conn = std::make_shared<Connection>();
  conn->root = r;
  conn->context = context;
  conn->flags = flags;
  for (auto& e : table) {
    // The table ends at its first None entry, and what follows is ignored. A type listed twice
    // keeps the later function.
    if (e.type == cf::CallbackType::None) break;
    conn->table[e.type] = e.fn;
  }
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insertion below, so two simultaneous calls for one root
    // cannot both succeed.
    for (auto& [k, c] : connections_)
      if (c->open && c->root == r) return std::unexpected(hr(hresult::CLOUD_FILE_ALREADY_CONNECTED, "папка уже подключена"));
    conn->key = next_connection_++;
    connections_[conn->key] = conn;
  }
  // Done after mutex_ is released: the walk covers the whole tree, and callbacks can go on
  // meanwhile.
  if (settings_.pin_roots) pin_tree(r);
  return conn->key;
}

// Neither cancels nor waits for requests already raised; execute() still accepts their keys. A
// second call with the same key fails, since the connection is no longer open.
Result<void> CloudFiles::disconnect(std::int64_t key) {
  journal_.add({"disconnect", {}, 0, key});
  std::lock_guard lock(mutex_);
  auto it = connections_.find(key);
  if (it == connections_.end() || !it->second->open)
    return std::unexpected(hr(hresult::CLOUD_FILE_INVALID_REQUEST, "подключение не найдено"));
  it->second->open = false;
  return {};
}

// Gives null when no open connection holds the path. The result is shared ownership, so a caller
// can finish with a connection that is closed in the meantime.
std::shared_ptr<CloudFiles::Connection> CloudFiles::connection_for(const fs::path& path) {
  std::lock_guard lock(mutex_);
  for (auto& [k, c] : connections_)
    if (c->open && is_within(c->root, path)) return c;
  return nullptr;
}

// Registers a request, queues the callback and, if `wait` is set, blocks until the callback
// returns or the provider stays silent for fetch_timeout. Call it with neither mutex_ nor
// marks_mutex() held: it takes the first itself, and the provider's execute() needs both in turn.
std::uint32_t CloudFiles::raise(const std::shared_ptr<Connection>& conn, CallbackInfo info, bool wait) {
  auto req = std::make_shared<Request>();
  req->type = info.type;
  req->path = info.volume + info.path;
  // A negative size counts as 0. A fetch of size 0 succeeds when the callback merely returns,
  // since 0 contiguous bytes are enough.
  req->size = std::max<std::int64_t>(0, info.file_size);
  req->waited = wait;

  CallbackFn fn = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A zero key asks for a new one; a key the caller has set is kept. The request is registered
    // before the job is queued, so that the provider's first answer already finds it.
    if (info.transfer_key == 0) info.transfer_key = next_transfer_++;
    req->connection_key = info.connection_key;
    requests_[info.transfer_key] = req;
    auto it = conn->table.find(info.type);
    if (it != conn->table.end()) fn = it->second;
    // With no function for this type nobody could answer, so the request is withdrawn and the call
    // fails. A delete or rename of a placeholder is thereby refused too, not just a fetch.
    if (!fn) requests_.erase(info.transfer_key);
  }
  journal_.add({"callback", info.volume + info.path, info.flags, static_cast<std::int64_t>(info.type), info.file_size, 0,
                info.process_id.value_or(0)});
  if (!fn) return status::CLOUD_FILE_UNSUCCESSFUL;

  // Copied now, because `info` is moved into the job below, which also shares ownership of the
  // request: the waiter may time out and leave first.
  auto tk = info.transfer_key;
  post([this, fn, info = std::move(info), req, tk] {
    fn(info);
    std::lock_guard lock(mutex_);
    req->returned = true;
    // A waiting raise() removes the request itself, after it has read the outcome.
    if (!req->waited) requests_.erase(tk);
    req->cv.notify_all();
  });
  if (!wait) return status::SUCCESS;

  std::unique_lock lock(mutex_);
  for (;;) {
    // The wait ends with the callback's return, not with an answer. A provider therefore has to
    // deliver its answers before its callback returns; afterwards the transfer key is withdrawn.
    if (req->returned) break;
    // Worked out anew in each round, as `activity` moves. With a timeout of 60 s, say, and
    // progress reported at 50 s, the wait wakes at 60 s, finds the deadline at 110 s and goes on.
    auto deadline = req->activity + settings_.fetch_timeout;
    if (Clock::now() >= deadline) {
      // The callback may still be running on its worker. From here on, execute() and
      // report_progress() calls that look up this key fail.
      req->abandoned = true;
      requests_.erase(tk);
      return status::IO_TIMEOUT;
    }
    req->cv.wait_until(lock, deadline);
  }
  requests_.erase(tk);
  // A failure the provider reported is passed on even if the bytes had arrived.
  if (req->answered && req->status != status::SUCCESS) return req->status;
  if (req->type == cf::CallbackType::FetchData) {
    // A provider that returned without handing over every byte failed the open.
    return req->contiguous >= req->size ? status::SUCCESS : status::CLOUD_FILE_UNSUCCESSFUL;
  }
  // Delete and rename need an explicit answer: a callback that returns without one refuses the
  // operation.
  return req->answered ? req->status : status::CLOUD_FILE_UNSUCCESSFUL;
}

// Takes the provider's answer to a request, matched by both transfer key and connection key. An
// acknowledgement or a failure just stores its status. Content is checked for alignment, written
// to the file, counted into the request's ranges and last noted in the mark. The opener is not
// released here: raise() waits for the callback to return.
Result<void> CloudFiles::execute(const Operation& op) {
  std::shared_ptr<Request> req;
  auto length = static_cast<std::int64_t>(op.buffer.size());
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(op.transfer_key);
    if (it != requests_.end() && it->second->connection_key == op.connection_key && !it->second->abandoned)
      req = it->second;
  }
  journal_.add({"execute", req ? req->path.string() : std::string(), static_cast<std::uint32_t>(op.type), op.offset,
                length, op.completion_status});
  if (!req) return std::unexpected(hr(hresult::CLOUD_FILE_INVALID_REQUEST, "ключи запроса не действуют"));
  // An operation that is neither a transfer nor a delete acknowledgement is taken as the answer to
  // a rename.
  auto expected = op.type == cf::OperationType::TransferData ? cf::CallbackType::FetchData
                  : op.type == cf::OperationType::AckDelete  ? cf::CallbackType::NotifyDelete
                                                             : cf::CallbackType::NotifyRename;
  if (req->type != expected) return std::unexpected(hr(hresult::CLOUD_FILE_INVALID_REQUEST, "ответ не того вида"));

  // A transfer with a failure status brings no content: the status is kept and the buffer ignored.
  if (op.type != cf::OperationType::TransferData || op.completion_status != status::SUCCESS) {
    std::lock_guard lock(mutex_);
    req->answered = true;
    req->status = op.completion_status;
    req->activity = Clock::now();
    req->cv.notify_all();
    return {};
  }

  // Offset and length must be multiples of the alignment, except that the last piece may be short.
  // If the alignment is 4096 and the file has 10000 bytes, 1808 bytes at 8192 pass because they
  // end at 10000, while 1000 bytes at 4096 are refused. An empty buffer is refused as well.
  bool aligned = op.offset >= 0 && op.offset % cf::TRANSFER_ALIGN == 0 && length > 0 &&
                 op.offset + length <= req->size &&
                 (length % cf::TRANSFER_ALIGN == 0 || op.offset + length == req->size);
  if (!aligned) return std::unexpected(hr(hresult::CLOUD_FILE_INVALID_REQUEST, "передача не выровнена"));

  // The system writes the content without touching what the placeholder says of itself: the
  // time shown is held in the mark before the first byte changes the file's own and shown while
  // the write runs, until the file's time is put back. A failed write leaves the placeholder as
  // it was; the end of the process in the middle of a write leaves the write's time, which
  // nothing then tells from a program's.
  const auto seam = transfer_seam();
  bool write = true;
  {
    // Held from reading the shown time until it is put back, so that update() or dehydrate()
    // cannot change the size, time or content halfway through.
    std::lock_guard marks(marks_mutex());
    auto mark = read_mark(req->path);
    // Content already complete (another open fetched it meanwhile) is not written again.
    write = !mark || !mark->complete;
    if (write) {
      int fd = ::open(beneath(req->path).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_hresult(errno, "заглушка не открыта"));
      struct stat written;
      if (::fstat(fd, &written) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(errno_hresult(e, "заглушка не открыта"));
      }
      // The time shown now, not the one at the request: an update of the placeholder since then
      // set its own.
      const auto keep = shown_mtime_ns(mark, written);
      if (mark && mark->held_mtime_ns != keep) {
        mark->held_mtime_ns = keep;
        if (auto w = write_mark(req->path, *mark); !w) {
          ::close(fd);
          return w;
        }
      }
      // Lives to the end of this block, and so spans the writes, the hook and the return of the
      // file's time.
      const TransferWrite running(written);
      std::int64_t done = 0;
      // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
      while (done < length) {
        ssize_t n = ::pwrite(fd, op.buffer.data() + done, static_cast<std::size_t>(length - done), op.offset + done);
        if (n < 0) {
          if (errno == EINTR) continue;
          int e = errno;
          ::close(fd);
          (void)set_mtime_ns(req->path, keep);
          return std::unexpected(errno_hresult(e, "данные не записаны"));
        }
        done += n;
      }
      ::close(fd);
      if (seam) seam(req->path, op.offset);
      // On failure the range is not counted, and the request makes no progress from this transfer.
      if (auto t = set_mtime_ns(req->path, keep); !t) return t;
    }
  }

  std::int64_t contiguous;
  {
    std::lock_guard lock(mutex_);
    auto& r = req->ranges;
    // Pieces may come in any order; the map keeps those not yet joined to the start. If [4096,
    // 8192) comes first, `contiguous` stays 0; when [0, 4096) follows, the loop takes both and it
    // becomes 8192. An offset sent twice keeps the farther end.
    r[op.offset] = std::max(r[op.offset], op.offset + length);
    for (auto it = r.begin(); it != r.end() && it->first <= req->contiguous;) {
      req->contiguous = std::max(req->contiguous, it->second);
      it = r.erase(it);
    }
    contiguous = req->contiguous;
    // The waiter needs no wake-up for this: it reads the new time when its old deadline passes.
    req->activity = Clock::now();
  }
  // A piece skipped because the content was complete has still been counted above, so this request
  // can succeed too.
  if (!write) return {};
  std::lock_guard marks(marks_mutex());
  // Read afresh, because the lock was released after the write: another open may have completed
  // the file, or an update changed its mark, in between.
  if (auto m = read_mark(req->path); m && !m->complete) {
    // Never lowered by this request: another fetch of the same file may be further ahead.
    m->hydrated = std::max<std::uint64_t>(m->hydrated, static_cast<std::uint64_t>(contiguous));
    if (contiguous >= req->size) {
      m->complete = true;
      m->held_mtime_ns.reset();
    }
    write_mark(req->path, *m);
  }
  return {};
}

// An execute() that has already copied the previous hook still calls that one.
void set_transfer_seam(TransferSeam seam) {
  std::lock_guard lock(seam_mutex);
  seam_now = std::move(seam);
}

// The figures go to the journal and nowhere else; the effect is to restart the silence timeout, so
// a slow provider can keep its request alive. Fails once the request has timed out or ended.
Result<void> CloudFiles::report_progress(std::int64_t ck, std::int64_t tk, std::int64_t total, std::int64_t completed) {
  journal_.add({"progress", {}, 0, total, completed});
  std::lock_guard lock(mutex_);
  auto it = requests_.find(tk);
  if (it == requests_.end() || it->second->connection_key != ck)
    return std::unexpected(hr(hresult::CLOUD_FILE_INVALID_REQUEST, "ключи запроса не действуют"));
  it->second->activity = Clock::now();
  return {};
}

// Journals the status and checks that the connection is open; the status is not stored or acted
// on.
Result<void> CloudFiles::update_provider_status(std::int64_t ck, std::uint32_t provider_status) {
  journal_.add({"provider_status", {}, provider_status, ck});
  std::lock_guard lock(mutex_);
  auto it = connections_.find(ck);
  if (it == connections_.end() || !it->second->open)
    return std::unexpected(hr(hresult::CLOUD_FILE_INVALID_REQUEST, "подключение не найдено"));
  return {};
}

// Builds a placeholder in order: the entry, its size and time, the mark, then the attribute bits.
// A file starts incomplete, so its first open fetches it; a folder has no content and is complete
// at once. An existing name is an error, because both mkdir and O_EXCL refuse it.
Result<void> CloudFiles::create(const fs::path& parent, const PlaceholderCreate& e) {
  auto path = normal(parent / e.name);
  journal_.add({"create", path.string(), e.flags, e.metadata.file_size, static_cast<std::int64_t>(e.metadata.attributes)});
  if (!identity_ok(e.identity)) return std::unexpected(hr(hresult::INVALID_ARG, "идентификатор длиннее 4 КиБ"));
  if (e.name.empty() || e.name.find('/') != std::string::npos)
    return std::unexpected(hr(hresult::INVALID_ARG, "имя заглушки не годится"));
  bool dir = e.metadata.attributes & attr::DIRECTORY;
  if (dir) {
    if (::mkdir(beneath(path).c_str(), 0755) != 0) return std::unexpected(errno_hresult(errno, "заглушка не создана"));
  } else {
    int fd = ::open(beneath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_hresult(errno, "заглушка не создана"));
    // Gives the file its full logical size with no data behind it: one hole. A negative size
    // counts as 0.
    int rc = ::ftruncate(fd, std::max<std::int64_t>(0, e.metadata.file_size));
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      ::unlink(beneath(path).c_str());
      return std::unexpected(errno_hresult(err, "заглушка не создана"));
    }
  }
  // Set before mark_in_sync() records the time; the other way round, the new placeholder would
  // read as out of sync. Zero means that no time was given.
  if (e.metadata.last_write_time != 0) set_mtime_ns(path, unix_ns_from_filetime(e.metadata.last_write_time));
  Mark m;
  m.identity = e.identity;
  m.complete = dir;
  if (e.flags & cf::CREATE_FLAG_MARK_IN_SYNC) mark_in_sync(m, path);
  auto w = write_mark(path, m);
  // A new placeholder takes its folder's pin unless it brings one, as pin states are inherited.
  auto bits = e.metadata.attributes & attr::SETTABLE;
  if (!(bits & PINS)) bits |= read_attr_bits(normal(parent)) & PINS;
  if (w) w = write_attr_bits(path, bits);
  // A file left without its mark would pass for an ordinary one full of zeros, so the new entry is
  // removed again.
  if (!w) {
    dir ? ::rmdir(beneath(path).c_str()) : ::unlink(beneath(path).c_str());
    return std::unexpected(w.error());
  }
  return {};
}

// Makes a placeholder of an existing file or folder. Its content is already there, so the mark
// starts complete; with the dehydrate flag a file's content is then dropped and the mark made
// incomplete. Something that already has a mark is refused.
Result<void> CloudFiles::convert(const fs::path& path, std::span<const std::uint8_t> identity, std::uint32_t flags) {
  journal_.add({"convert", normal(path).string(), flags});
  if (!identity_ok(identity)) return std::unexpected(hr(hresult::INVALID_ARG, "идентификатор длиннее 4 КиБ"));
  struct stat st;
  if (::stat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_hresult(errno, "файл не открыт"));
  if (read_mark(path)) return std::unexpected(hr(hresult::CLOUD_FILE_INVALID_REQUEST, "уже заглушка"));
  Mark m;
  m.identity.assign(identity.begin(), identity.end());
  m.hydrated = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  m.complete = true;
  // May come before the content is dropped, since drop_content() keeps the size and the shown time
  // that are recorded here.
  if (flags & cf::CONVERT_FLAG_MARK_IN_SYNC) mark_in_sync(m, path);
  if ((flags & cf::CONVERT_FLAG_DEHYDRATE) && S_ISREG(st.st_mode)) {
    std::optional<Mark> none;
    if (auto d = drop_content(path, st, none); !d) return d;
    m.hydrated = 0;
    m.complete = false;
  }
  return write_mark(path, m);
}

// Changes a placeholder under marks_mutex(): identity, then size, time and attributes, then
// dehydration, then the sync flags. The flags come last because mark_in_sync() records the size
// and time that the earlier steps set. The mark is written once, at the end.
Result<void> CloudFiles::update(const fs::path& path, const std::optional<FsMetadata>& md,
                                std::span<const std::uint8_t> identity, std::uint32_t flags) {
  journal_.add({"update", normal(path).string(), flags, md ? md->file_size : -1});
  if (!identity_ok(identity)) return std::unexpected(hr(hresult::INVALID_ARG, "идентификатор длиннее 4 КиБ"));
  std::lock_guard marks(marks_mutex());
  struct stat st;
  if (::stat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_hresult(errno, "заглушка не открыта"));
  auto m = read_mark(path);
  if (!m) return std::unexpected(hr(hresult::CLOUD_FILE_NOT_A_CLOUD_FILE, "не заглушка"));
  bool file = S_ISREG(st.st_mode);
  bool dehydrate = file && (flags & cf::UPDATE_FLAG_DEHYDRATE);
  // Content changed since the last sync may exist nowhere else, so it is not dropped unless the
  // caller declares the present state synced. Tested before the metadata is applied, as a new size
  // or time would itself look like a change.
  if (dehydrate && !(flags & cf::UPDATE_FLAG_MARK_IN_SYNC) && !in_sync_now(*m, st))
    return std::unexpected(hr(0x80070179, "заглушка не в синхронизации"));
  m->identity.assign(identity.begin(), identity.end());
  if (md) {
    if (file && md->file_size != st.st_size) {
      if (::truncate(beneath(path).c_str(), std::max<std::int64_t>(0, md->file_size)) != 0)
        return std::unexpected(errno_hresult(errno, "размер не записан"));
      // Cutting a file with 10000 bytes present to 6000 leaves 6000 present. Growing it leaves the
      // count alone, as the added part is a hole.
      m->hydrated = std::min<std::uint64_t>(m->hydrated, static_cast<std::uint64_t>(std::max<std::int64_t>(0, md->file_size)));
    }
    // The held time is given up only once the file itself carries the new one.
    if (md->last_write_time != 0 && set_mtime_ns(path, unix_ns_from_filetime(md->last_write_time)))
      m->held_mtime_ns.reset();
    // Pins are the user's: metadata from the server never clears them.
    auto pins = read_attr_bits(path) & (attr::PINNED | attr::UNPINNED);
    write_attr_bits(path, pins | (md->attributes & attr::SETTABLE & ~(attr::PINNED | attr::UNPINNED)));
  }
  if (dehydrate) {
    // The size and time may just have changed, and drop_content() works from these values, so they
    // are read again.
    if (::stat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_hresult(errno, "заглушка не открыта"));
    if (auto d = drop_content(path, st, m); !d) return d;
    m->hydrated = 0;
    m->complete = false;
  }
  // If both flags are given, clearing wins because it comes second.
  if (flags & cf::UPDATE_FLAG_MARK_IN_SYNC) mark_in_sync(*m, path);
  if (flags & cf::UPDATE_FLAG_CLEAR_IN_SYNC) m->in_sync = false;
  return write_mark(path, *m);
}

Result<PlaceholderInfo> CloudFiles::read(const fs::path& path) {
  struct stat st;
  if (::stat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_hresult(errno, "заглушка не открыта"));
  auto m = read_mark(path);
  if (!m) return std::unexpected(hr(hresult::CLOUD_FILE_NOT_A_CLOUD_FILE, "не заглушка"));
  PlaceholderInfo info;
  info.identity = m->identity;
  info.in_sync = in_sync_now(*m, st);
  // A program may have cut the file below the transferred part: with 8192 bytes transferred and a
  // size of 5000, 5000 are present.
  auto present = m->complete ? static_cast<std::uint64_t>(st.st_size) : std::min<std::uint64_t>(m->hydrated, st.st_size);
  info.on_disk_size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(present);
  // For a folder, or a file that is complete or in sync, modified_size keeps its initial value.
  if (!S_ISDIR(st.st_mode) && !m->complete && !info.in_sync) info.modified_size = written_past(path, present);
  return info;
}

Result<void> CloudFiles::set_in_sync(const fs::path& path, bool in_sync) {
  journal_.add({"set_in_sync", normal(path).string(), in_sync ? 1u : 0u});
  {
    // Released before connection_for() below, which takes mutex_.
    std::lock_guard marks(marks_mutex());
    if (auto m = read_mark(path)) {
      if (in_sync)
        mark_in_sync(*m, path);
      else
        m->in_sync = false;
      return write_mark(path, *m);
    }
  }
  // The connected root itself is marked too (the engine does so after its first full pass).
  auto conn = connection_for(path);
  if (!conn || conn->root != normal(path)) return std::unexpected(hr(hresult::CLOUD_FILE_NOT_A_CLOUD_FILE, "не заглушка"));
  char flag = in_sync ? '1' : '0';
  if (::setxattr(beneath(conn->root).c_str(), ROOT_SYNC_XATTR, &flag, 1, 0) != 0)
    return std::unexpected(errno_hresult(errno, "метка папки не записана"));
  return {};
}

// Fetches a placeholder's content on behalf of this process. On a file already complete it
// succeeds without calling the provider.
Result<void> CloudFiles::hydrate(const fs::path& path) {
  journal_.add({"hydrate", normal(path).string()});
  if (!read_mark(path)) return std::unexpected(hr(hresult::CLOUD_FILE_NOT_A_CLOUD_FILE, "не заглушка"));
  auto r = fetch_for(path, static_cast<std::uint32_t>(::getpid()));
  // fetch_for() reports the provider's refusal as an NT status, while this method's callers get an
  // HRESULT: 0xC0000001 becomes 0xD0000001. Errors of other kinds pass through unchanged.
  if (!r && r.error().kind() == Error::Kind::Status)
    return std::unexpected(hr(r.error().code() | 0x10000000u, r.error().text()));  // HRESULT_FROM_NT
  return r;
}

// Frees a file's content and keeps its size and shown time. A file out of sync is refused, since
// its bytes may exist nowhere else; folders are refused as well.
Result<void> CloudFiles::dehydrate(const fs::path& path) {
  journal_.add({"dehydrate", normal(path).string()});
  std::lock_guard marks(marks_mutex());
  struct stat st;
  if (::stat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_hresult(errno, "заглушка не открыта"));
  auto m = read_mark(path);
  if (!m) return std::unexpected(hr(hresult::CLOUD_FILE_NOT_A_CLOUD_FILE, "не заглушка"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(hr(hresult::INVALID_ARG, "не файл"));
  if (!in_sync_now(*m, st)) return std::unexpected(hr(0x80070179, "заглушка не в синхронизации"));
  if (auto d = drop_content(path, st, m); !d) return d;
  // With the mark incomplete, the next open asks the provider for the whole file again.
  m->hydrated = 0;
  m->complete = false;
  return write_mark(path, *m);
}

// Makes the content present before a program uses the file; ordinary files, folders and complete
// placeholders need nothing. Blocks in raise(), so it must not be called with marks_mutex() held.
// Two opens at once may both ask the provider; execute() skips writing once the content is
// complete.
Result<void> CloudFiles::fetch_for(const fs::path& path, std::uint32_t pid) {
  struct stat st;
  if (::stat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_error(errno, "файл не открыт"));
  auto m = read_mark(path);
  // An empty placeholder is fetched too: the provider may still refuse the open.
  if (!m || !S_ISREG(st.st_mode) || m->complete) return {};
  auto conn = connection_for(path);
  if (!conn) return std::unexpected(Error::status(status::CLOUD_FILE_PROVIDER_NOT_RUNNING, "поставщик не подключён"));
  auto info = placeholder_callback(cf::CallbackType::FetchData, *conn, *m, st.st_size, pid, path);
  // The whole file is requested, whatever part an earlier fetch had transferred.
  info.required_offset = 0;
  info.required_length = st.st_size;
  auto s = raise(conn, std::move(info), true);
  if (s == status::SUCCESS) {
    std::lock_guard marks(marks_mutex());
    // execute() marks a file complete with its last piece, but an empty file receives no piece at
    // all and becomes complete here.
    if (auto now = read_mark(path); now && !now->complete) {
      now->complete = true;
      now->hydrated = static_cast<std::uint64_t>(st.st_size);
      now->held_mtime_ns.reset();
      write_mark(path, *now);
    }
  }
  if (s != status::SUCCESS) return std::unexpected(Error::status(s, "файл не получен"));
  return {};
}

// Deletes as a program would: the read-only bit is checked, the provider asked, and then the entry
// removed. A provider's refusal leaves the entry in place. The reverse can happen too: the
// provider agrees, and rmdir then fails because the folder is not empty.
Result<void> CloudFiles::remove_for(const fs::path& path, std::uint32_t pid) {
  struct stat st;
  if (::lstat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_error(errno, "не удалено"));
  bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISLNK(st.st_mode) && (read_attr_bits(path) & attr::READONLY))
    return std::unexpected(errno_error(EACCES, "файл только для чтения"));
  if (auto s = notify_delete(path, pid); s != status::SUCCESS)
    return std::unexpected(Error::status(s, "удаление отклонено"));
  if ((dir ? ::rmdir(beneath(path).c_str()) : ::unlink(beneath(path).c_str())) != 0) return std::unexpected(errno_error(errno, "не удалено"));
  return {};
}

// SUCCESS means that the delete may go ahead: the provider agreed, or there is nobody to ask, as
// for an ordinary file, a link, or a placeholder with no open connection. Nothing is deleted here.
std::uint32_t CloudFiles::notify_delete(const fs::path& path, std::uint32_t pid) {
  struct stat st;
  if (::lstat(beneath(path).c_str(), &st) != 0) return status::SUCCESS;  // the delete itself fails
  bool dir = S_ISDIR(st.st_mode);
  auto m = S_ISLNK(st.st_mode) ? std::nullopt : read_mark(path);
  auto conn = m ? connection_for(path) : nullptr;
  if (!conn) return status::SUCCESS;
  auto info = placeholder_callback(cf::CallbackType::NotifyDelete, *conn, *m, dir ? 0 : st.st_size, pid, path);
  info.flags = dir ? cf::DELETE_FLAG_IS_DIRECTORY : 0;
  return raise(conn, std::move(info), true);
}

// Moves an entry as a program would. The target must be free; content leaving the root is fetched;
// the provider is asked; the entry is moved. Afterwards a tree that left the root loses its marks,
// and one that stayed has its completion reported. An error before the move leaves the entry where
// it was.
Result<void> CloudFiles::rename_for(const fs::path& from, const fs::path& to, std::uint32_t pid) {
  struct stat st, tst;
  if (::lstat(beneath(from).c_str(), &st) != 0) return std::unexpected(errno_error(errno, "не перенесено"));
  if (::lstat(beneath(to).c_str(), &tst) == 0) return std::unexpected(errno_error(EEXIST, "цель уже есть"));
  bool dir = S_ISDIR(st.st_mode);
  auto m = S_ISLNK(st.st_mode) ? std::nullopt : read_mark(from);
  auto conn = m ? connection_for(from) : nullptr;
  bool in_scope = conn && is_within(conn->root, to);
  if (conn && !in_scope) {
    // Leaving the root takes the content along: it is fetched before the move, for a folder
    // every file below it.
    if (!dir)
      if (auto f = fetch_for(from, pid); !f) return f;
    if (dir) {
      std::error_code ec;
      // The walk may run below a descriptor path, so the part under it is joined to `from` again:
      // /proc/self/fd/7/d/x becomes d/x under the root's own name, which connection_for() can
      // match.
      const auto real = beneath(from);
      for (auto it = fs::recursive_directory_iterator(real, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (auto f = fetch_for(from / it->path().lexically_relative(real), pid); !f) return f;
      }
      if (ec) return std::unexpected(errno_error(ec.value(), "не перенесено"));
    }
  }
  if (auto s = notify_rename(from, to, pid); s != status::SUCCESS)
    return std::unexpected(Error::status(s, "перенос отклонён"));
  // RENAME_NOREPLACE covers the time since the check above: a target that appeared during the
  // fetch or the callback makes the move fail instead of being overwritten.
  if (::renameat2(AT_FDCWD, beneath(from).c_str(), AT_FDCWD, beneath(to).c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno_error(errno, "не перенесено"));
  if (!conn) return {};
  if (!in_scope) {
    strip_tree(to);
    return {};
  }
  rename_completed(from, to, pid);
  return {};
}

// Asks the provider about a rename without doing it. As with a delete, SUCCESS also stands for
// having nobody to ask.
std::uint32_t CloudFiles::notify_rename(const fs::path& from, const fs::path& to, std::uint32_t pid) {
  struct stat st;
  if (::lstat(beneath(from).c_str(), &st) != 0) return status::SUCCESS;  // the rename itself fails
  bool dir = S_ISDIR(st.st_mode);
  auto m = S_ISLNK(st.st_mode) ? std::nullopt : read_mark(from);
  auto conn = m ? connection_for(from) : nullptr;
  if (!conn) return status::SUCCESS;
  bool in_scope = is_within(conn->root, to);
  auto info = placeholder_callback(cf::CallbackType::NotifyRename, *conn, *m, dir ? 0 : st.st_size, pid, from);
  info.target_path = normal(to).string();
  // The source is in scope by construction, as the connection was found through `from`; the
  // target's flag is missing when the entry leaves the root.
  info.flags = (dir ? cf::RENAME_FLAG_IS_DIRECTORY : 0) | cf::RENAME_FLAG_SOURCE_IN_SCOPE |
               (in_scope ? cf::RENAME_FLAG_TARGET_IN_SCOPE : 0);
  return raise(conn, std::move(info), true);
}

// Runs after the move, so mark and connection are looked up at the new path. The callback's `path`
// is the new name and `target_path` the old one, the reverse of notify_rename().
void CloudFiles::rename_completed(const fs::path& from, const fs::path& to, std::uint32_t pid) {
  struct stat st;
  if (::lstat(beneath(to).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  auto m = read_mark(to);
  auto conn = m ? connection_for(to) : nullptr;
  if (!conn) return;
  // Posted, never awaited: the provider takes its placeholder lock in this callback.
  auto done = placeholder_callback(cf::CallbackType::NotifyRenameCompletion, *conn, *m,
                                   S_ISDIR(st.st_mode) ? 0 : st.st_size, pid, to);
  done.target_path = normal(from).string();
  raise(conn, std::move(done), false);
}

// Raises a callback that the caller has filled in, on the connection with this key, even one
// already disconnected. It waits for the outcome except for a rename completion, which has no
// answer.
std::uint32_t CloudFiles::dispatch(std::int64_t connection_key, CallbackInfo info) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection_key);
    if (it != connections_.end()) conn = it->second;
  }
  if (!conn) return status::CLOUD_FILE_UNSUCCESSFUL;
  info.connection_key = connection_key;
  bool wait = info.type != cf::CallbackType::NotifyRenameCompletion;
  return raise(conn, std::move(info), wait);
}

// ---- sim::User ----

Result<std::vector<std::uint8_t>> User::open_read(const fs::path& path, std::uint32_t pid) {
  // Fetched before the file is opened, so that the read meets content and not holes; if the fetch
  // fails, so does the read.
  if (auto f = cf_.fetch_for(path, pid); !f) return std::unexpected(f.error());
  int fd = ::open(beneath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno, "файл не открыт"));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error(e, "файл не прочитан"));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Writes as a program would. An incomplete placeholder is fetched in full first, however small the
// write, so that its bytes do not mix with holes or get overwritten by this fetch.
Result<void> User::write(const fs::path& path, std::int64_t offset, std::span<const std::uint8_t> data, std::uint32_t pid) {
  if (read_attr_bits(path) & attr::READONLY) return std::unexpected(errno_error(EACCES, "файл только для чтения"));
  if (auto f = cf_.fetch_for(path, pid); !f) return f;
  int fd = ::open(beneath(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno, "файл не открыт"));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error(e, "файл не записан"));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  struct stat st;
  std::lock_guard marks(marks_mutex());
  if (auto m = read_mark(path); m && ::stat(beneath(path).c_str(), &st) == 0) {
    // The whole file is local now, including a part the write added past the old end. The in-sync
    // flag is left alone: with the held time gone, the changed size or time makes in_sync_now()
    // report the file as out of sync.
    m->hydrated = static_cast<std::uint64_t>(st.st_size);
    m->complete = true;
    m->held_mtime_ns.reset();
    write_mark(path, *m);
  }
  return {};
}

// Clears both bits before setting one, so a path is never pinned and unpinned at once; another Pin
// value leaves it with neither. What lies below a folder is not changed.
Result<void> User::set_pin(const fs::path& path, Pin pin) {
  auto bits = read_attr_bits(path) & ~(attr::PINNED | attr::UNPINNED);
  if (pin == Pin::Pinned) bits |= attr::PINNED;
  if (pin == Pin::Unpinned) bits |= attr::UNPINNED;
  return write_attr_bits(path, bits);
}

}  // namespace veltrane::platform::sim
