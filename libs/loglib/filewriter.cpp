#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "libs/loglib/writer.h"

namespace pd::loglib {

namespace {

// Lines are gathered in memory and written out when this much is pending, on
// Flush (the queue in front ran dry), before a rotation and on Close.
constexpr size_t kGatherLimit = 64 * 1024;

struct linkName {
  std::string dir;   // "" when the link name has no folder part
  std::string base;  // file name of the link
  std::string stem;  // base without its extension
  std::string ext;   // from the last "." of base, "" when none
};

linkName splitLink(std::string_view link) {
  linkName n;
  size_t slash = link.rfind('/');
  if (slash != std::string_view::npos) {
    n.dir = std::string(link.substr(0, slash == 0 ? 1 : slash));
    n.base = std::string(link.substr(slash + 1));
  } else {
    n.base = std::string(link);
  }
  size_t dot = n.base.rfind('.');
  if (dot == std::string::npos) {
    n.stem = n.base;
  } else {
    n.stem = n.base.substr(0, dot);
    n.ext = n.base.substr(dot);
  }
  return n;
}

std::string joinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool parseID(const char* s, unsigned* out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || v > 0xFFFFFFFEul || *s == '-' || *s == '+') {
    return false;
  }
  *out = static_cast<unsigned>(v);
  return true;
}

std::string linkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  if (n <= 0) return "";
  std::string t(buf, static_cast<size_t>(n));
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Candidates for clean-up: stem + "." ... ext (or ext + ".gz"), not the link
// itself and not the error file, ordered by modification second, then name.
std::vector<DirEntry> listCandidates(const linkName& n) {
  std::vector<DirEntry> out;
  std::string dir = n.dir.empty() ? "." : n.dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::string prefix = n.stem + ".";
  std::string gz = n.ext + ".gz";
  std::string errorName = n.stem + ".error" + n.ext;
  auto endsWith = [](const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
  };
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    if (!endsWith(name, n.ext) && !endsWith(name, gz)) continue;
    if (name == n.base || name == errorName) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({name, static_cast<int64_t>(st.st_size),
                   std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec))});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
  });
  return out;
}

// Points the link at `target` by renaming a fresh link over it, so the link
// never goes missing in between.
void repointLink(const linkName& n, const std::string& link, const std::string& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = joinDir(n.dir, fmt::format(".{}.{:016x}", n.base, rng()));
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return;
  if (::rename(tmp.c_str(), link.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = makeDirs(dir.substr(0, slash), mode); !s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

std::string fileNameFor(std::string_view link_name, std::chrono::system_clock::time_point t,
                        bool local_time) {
  linkName n = splitLink(link_name);
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (local_time) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  std::string name =
      fmt::format("{}.{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}{}", n.stem, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, n.ext);
  return joinDir(n.dir, name);
}

void removeOldFiles(const std::string& link_path, int backups,
                    const std::vector<DirEntry>& candidates) {
  linkName n = splitLink(link_path);
  std::string live = linkTarget(link_path);
  long remaining = static_cast<long>(candidates.size());
  long keep = std::max(backups, 0) + 1L;
  for (const auto& e : candidates) {
    if (remaining <= keep) break;
    if (e.name == live) continue;
    if (::unlink(joinDir(n.dir, e.name).c_str()) == 0 || errno == ENOENT) --remaining;
  }
}

struct RotatingFileWriter::Impl {
  FileWriterOptions o;
  linkName names;

  std::mutex mu;  // guards the fields below
  int fd = -1;
  std::string curPath;
  int64_t written = 0;  // bytes this writer put into the current file, header included
  std::string pending;  // gathered bytes not yet written to fd

  // Link/ownership/clean-up work, run in order on one background thread.
  std::mutex bgMu;
  std::condition_variable bgCv;
  std::deque<std::string> jobs;
  bool bgRunning = false;
  std::thread bg;

  std::chrono::system_clock::time_point now() const {
    return o.now ? o.now() : std::chrono::system_clock::now();
  }

  // Writes `data` to fd. On failure keeps only whole lines in the file: a
  // partly written line is cut off again, so every line on disk is complete.
  Status writeAll(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      int err = w < 0 ? errno : EIO;
      size_t whole = data.substr(0, done).rfind('\n');
      size_t partial = whole == std::string_view::npos ? done : done - whole - 1;
      struct stat st {};
      if (partial > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(partial)) {
        (void)::ftruncate(fd, st.st_size - static_cast<off_t>(partial));
      }
      return PathError("write", curPath, err);
    }
    return {};
  }

  Status flushPending() {
    if (pending.empty() || fd < 0) return {};
    Status st = writeAll(pending);
    pending.clear();
    if (pending.capacity() > 4 * kGatherLimit) pending.shrink_to_fit();
    return st;
  }

  // Opens the file named for now and makes it current (mu held).
  Status openNew() {
    std::string path = fileNameFor(o.link_name, now(), o.local_time);
    if (Status st = makeDirs(names.dir, 0755); !st.ok()) return st;
    int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, o.mode);
    if (nfd < 0) return PathError("open", path, errno);
    Status flushed = flushPending();
    if (fd >= 0) ::close(fd);
    fd = nfd;
    curPath = path;
    written = 0;
    if (o.header) {
      std::string h = o.header(path);
      if (!h.empty()) {
        if (Status st = writeAll(h); !st.ok()) return flushed;  // no link/clean-up this time
        written += static_cast<int64_t>(h.size());
      }
    }
    schedule(path);
    return flushed;
  }

  void schedule(std::string path) {
    std::lock_guard l(bgMu);
    jobs.push_back(std::move(path));
    if (!bgRunning) {
      if (bg.joinable()) bg.join();  // the previous runner has left its loop
      bgRunning = true;
      bg = std::thread([this] { runJobs(); });
    }
  }

  // Openings that queued up while an earlier one was handled are taken
  // together: each new file gets its owner, but only the newest is linked and
  // cleaned for, so a late task never points the link back at an older file.
  void runJobs() {
    std::unique_lock l(bgMu);
    while (!jobs.empty()) {
      std::vector<std::string> opened(jobs.begin(), jobs.end());
      jobs.clear();
      l.unlock();
      afterOpening(opened);
      l.lock();
    }
    bgRunning = false;
    bgCv.notify_all();
  }

  void waitJobs() {
    std::unique_lock l(bgMu);
    bgCv.wait(l, [&] { return !bgRunning; });
    if (bg.joinable()) bg.join();
  }

  void afterOpening(const std::vector<std::string>& opened) {
    unsigned uid = 0, gid = 0;
    bool toSudoUser = ::geteuid() == 0 && parseID(std::getenv("SUDO_UID"), &uid) &&
                      parseID(std::getenv("SUDO_GID"), &gid);
    if (toSudoUser) {
      for (const auto& path : opened) (void)::chown(path.c_str(), uid, gid);
    }
    // The listing comes first and the link then goes to the file being
    // written by now: a task that started late may find newer files than its
    // own openings, and clean-up must never spare an older file as the live
    // one while it deletes newer ones. Nothing listed is newer than that file.
    std::vector<DirEntry> list = listCandidates(names);
    std::string current;
    {
      std::lock_guard l(mu);
      current = curPath;
    }
    const std::string& newest = current.empty() ? opened.back() : current;
    repointLink(names, o.link_name, splitLink(newest).base);
    if (toSudoUser) (void)::lchown(o.link_name.c_str(), uid, gid);
    if (o.cleaner) {
      o.cleaner(o.link_name, o.backups, list);
    } else {
      removeOldFiles(o.link_name, o.backups, list);
    }
  }
};

std::shared_ptr<RotatingFileWriter> RotatingFileWriter::Make(FileWriterOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->names = splitLink(opts.link_name);
  impl->o = std::move(opts);
  return std::shared_ptr<RotatingFileWriter>(new RotatingFileWriter(std::move(impl)));
}

RotatingFileWriter::RotatingFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RotatingFileWriter::~RotatingFileWriter() { Close(); }

Status RotatingFileWriter::WriteEntry(Severity, std::string_view line) {
  Impl& m = *impl_;
  std::lock_guard l(m.mu);
  if (m.fd < 0) {
    if (Status st = m.openNew(); !st.ok()) return st;
  }
  m.pending.append(line);
  m.written += static_cast<int64_t>(line.size());
  Status st;
  if (m.pending.size() >= kGatherLimit) st = m.flushPending();
  if (m.o.max_size > 0 && m.written > m.o.max_size) {
    // A failed opening keeps the current file; the next write tries again.
    Status rs = m.openNew();
    if (st.ok()) st = rs;
  }
  return st;
}

Status RotatingFileWriter::Flush() {
  std::lock_guard l(impl_->mu);
  return impl_->flushPending();
}

Status RotatingFileWriter::Close() {
  Status st;
  {
    std::lock_guard l(impl_->mu);
    st = impl_->flushPending();
    if (impl_->fd >= 0) {
      if (::close(impl_->fd) != 0 && st.ok()) st = PathError("close", impl_->curPath, errno);
      impl_->fd = -1;
    }
  }
  impl_->waitJobs();
  return st;
}

Status RotatingFileWriter::RotateNow() {
  std::lock_guard l(impl_->mu);
  return impl_->openNew();
}

void RotatingFileWriter::SetHeaderHook(HeaderHook hook) {
  std::lock_guard l(impl_->mu);
  impl_->o.header = std::move(hook);
}

std::string RotatingFileWriter::CurrentPath() const {
  std::lock_guard l(impl_->mu);
  return impl_->curPath;
}

const std::string& RotatingFileWriter::LinkName() const { return impl_->o.link_name; }

}  // namespace pd::loglib
