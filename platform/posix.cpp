// POSIX implementation of the platform layer.
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <ctime>
#include <sstream>
#include <thread>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

// Turns operating system calls into the platform namespace's functions and handle types. File
// reads go through a descriptor that is checked after it is opened, and writes go to a temporary
// name that is flushed before it replaces the old file. Children start in Process::Spawn, each in
// a process group of its own, and RunCaptured lends Spawn its pipe ends through a thread-local
// pair. Dir, Process and FileLock can be moved, and the source is left holding -1, so one object
// answers for each descriptor or child. BlockStopSignals has to run before WaitStopSignal can
// catch anything. Failures come back as values carrying the errno text, a refusal kind, false or
// an empty optional.
extern char** environ;

namespace platform {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// ---- files -----------------------------------------------------------------

std::expected<void, std::string> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file sits beside its target because rename only works within one file system.
  std::string dir = ParentDir(path);
  std::string tmpl = JoinPath({dir, "." + BaseName(path) + ".tmp-XXXXXX"});
  // mkostemp replaces the X's in place, so it needs a writable buffer ending in a null byte.
  // Afterwards the buffer holds the real name for unlink and rename.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("write " + path + ": " + ErrnoText(errno));
  // The error number is passed by value, so it is taken before close and unlink can overwrite
  // errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    close(fd);
    unlink(name.data());
    return std::unexpected("write " + path + ": " + ErrnoText(err));
  };
  // mkostemp creates the file for its owner only. fchmod sets the wanted mode exactly, without the
  // umask, while the file still has its temporary name.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  size_t done = 0;
  // write may take less than it was offered: of 10 bytes it may take 4, and the next round offers
  // the 6 from offset 4.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data has to reach the disk before the rename, or a power cut could leave the new name on
  // an empty or partial file.
  if (fsync(fd) != 0) return fail(errno);
  // Not through fail, which would close the descriptor a second time; by then its number may
  // belong to a file another thread has opened.
  if (close(fd) != 0) {
    int err = errno;
    unlink(name.data());
    return std::unexpected("write " + path + ": " + ErrnoText(err));
  }
  // rename swaps the name in one step, so a reader opens either the whole old file or the whole
  // new one.
  if (rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    unlink(name.data());
    return std::unexpected("write " + path + ": " + ErrnoText(err));
  }
  // The new name lives in the folder; without this a power cut can bring
  // back the old file. A folder that cannot be flushed changes nothing now.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return {};
}

// Works in passes over all files: write, flush, then close and rename in the order given. An error
// before the last pass leaves every target as it was, with appended data cut off again. An error
// during the last pass leaves the files already renamed in place. The mode applies to replaced
// files only; an appended file keeps its own and must already exist, as it is opened without
// O_CREAT.
std::expected<void, std::string> WriteFilesAtomic(const std::vector<FileWrite>& files, unsigned mode) {
  struct Open {
    int fd = -1;
    std::string temp;  // empty for an append, and once renamed
    off_t size = 0;    // an appended file's size before: a failure cuts back to it
    bool written = false;
  };
  std::vector<Open> open_files;
  open_files.reserve(files.size());
  // Undoes whatever stage each file has reached: an append is cut back to its old size, an open
  // descriptor is closed, and a temporary file not yet renamed is removed.
  auto fail = [&](const std::string& path, int err) -> std::expected<void, std::string> {
    for (Open& o : open_files) {
      if (o.fd >= 0 && o.temp.empty() && o.written) (void)ftruncate(o.fd, o.size);
      if (o.fd >= 0) close(o.fd);
      if (!o.temp.empty()) unlink(o.temp.c_str());
    }
    return std::unexpected("write " + path + ": " + ErrnoText(err));
  };
  // Everything written first, so the flushes below find the data of every
  // file in the page cache and the disk is asked once per file.
  for (const FileWrite& f : files) {
    Open& o = open_files.emplace_back();
    if (f.append) {
      // The log itself, never what a link in its place points to.
      o.fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
      struct stat st {};
      if (o.fd < 0 || fstat(o.fd, &st) != 0) return fail(f.path, errno);
      // fstat succeeded, so errno says nothing useful here and EINVAL is given in its place.
      if (!S_ISREG(st.st_mode)) return fail(f.path, EINVAL);
      o.size = st.st_size;
    } else {
      std::string tmpl = JoinPath({ParentDir(f.path), "." + BaseName(f.path) + ".tmp-XXXXXX"});
      std::vector<char> name(tmpl.begin(), tmpl.end());
      name.push_back('\0');
      o.fd = mkostemp(name.data(), O_CLOEXEC);
      if (o.fd < 0) return fail(f.path, errno);
      // Recorded only once mkostemp has succeeded. Before that the template names no file made
      // here, and fail must not unlink it.
      o.temp = name.data();
      if (fchmod(o.fd, static_cast<mode_t>(mode)) != 0) return fail(f.path, errno);
    }
    // Set before the first write, so that an append that stops halfway is cut back too. Until then
    // o.size may not be known, and fail leaves the file's length alone.
    o.written = true;
    for (size_t done = 0; done < f.data.size();) {
      ssize_t n = write(o.fd, f.data.data() + done, f.data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(f.path, errno);
      }
      done += static_cast<size_t>(n);
    }
  }
  // Every flush comes before the first rename, so a full or failing disk shows up while all the
  // old files are still in place.
  for (size_t i = 0; i < files.size(); ++i) {
    if (fsync(open_files[i].fd) != 0) return fail(files[i].path, errno);
  }
  std::vector<std::string> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    Open& o = open_files[i];
    o.written = false;  // flushed: no longer cut back
    // The descriptor is forgotten before the result is looked at, so fail does not close it again.
    const int closed = close(std::exchange(o.fd, -1));
    if (closed != 0) return fail(files[i].path, errno);
    if (o.temp.empty()) continue;
    if (rename(o.temp.c_str(), files[i].path.c_str()) != 0) return fail(files[i].path, errno);
    // After the rename the temporary name is no longer this call's file, so fail must not unlink
    // it.
    o.temp.clear();
    std::string dir = ParentDir(files[i].path);
    // Each folder is kept once: a/x, a/y and b/z lead to one flush of a and one of b.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  // As in WriteFileAtomic: a folder that cannot be flushed changes nothing now.
  for (const std::string& dir : dirs) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)fsync(dfd);
      close(dfd);
    }
  }
  return {};
}

namespace {

// Link can only come out when the mode was read without following links, as fstatat does with
// AT_SYMLINK_NOFOLLOW.
EntryKind KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

// Lists the folder open at fd (which it takes over) without following links.
bool ListFd(int fd, const std::function<void(std::string_view name, EntryKind kind)>& fn) {
  // On success the stream owns fd and closedir closes it. On failure fd still belongs to this
  // function, which closes it, so the caller never has to.
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Stays Other for devices, sockets and FIFOs, and when the entry disappears before fstatat can
    // ask about it. Such entries are still reported.
    EntryKind kind = EntryKind::Other;
    switch (e->d_type) {
      case DT_DIR: kind = EntryKind::Folder; break;
      case DT_REG: kind = EntryKind::File; break;
      case DT_LNK: kind = EntryKind::Link; break;
      case DT_UNKNOWN: {
        // Some file systems do not say; ask for the entry itself.
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = KindOf(st.st_mode);
        break;
      }
      default: break;
    }
    // The name points into the directory stream's own entry, which the next readdir may overwrite;
    // a callback that keeps it has to copy it.
    fn(name, kind);
  }
  closedir(d);
  return true;
}

const char* FileTypeName(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "link";
  if (S_ISREG(mode)) return "file";
  return "special file";
}

// The returned std::unexpected converts to an expected of whatever value type the caller returns,
// so reads, folder opens and stamps all share it.
std::unexpected<ReadRefusal> Refuse(ReadRefusal::Kind kind, std::string detail = {}) {
  return std::unexpected(ReadRefusal{kind, std::move(detail)});
}

// Times become one nanosecond count: 5 seconds and 250 nanoseconds give 5000000250. The cast comes
// before the multiplication so that it is done in 64 bits. changed_ns is the inode's change time,
// which also moves on a chmod and cannot be set back with utimensat.
FileStamp StampFrom(const struct stat& st) {
  FileStamp s;
  s.kind = KindOf(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

// Reads the file open at fd (which it closes) as ReadFile says; stamp, when
// given, gets the stat of that very file.
std::expected<std::string_view, ReadRefusal> ReadOpened(int fd, std::string& buf, size_t max_bytes,
                                                        FileStamp* stamp, size_t head_bytes = 0) {
  using Kind = ReadRefusal::Kind;
  // The checks look at the open descriptor, not at the name, so the file that was checked is the
  // file that is read even if the name is replaced meanwhile. The returned view points into buf
  // and holds only until buf is changed or destroyed.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Refuse(Kind::Failed, ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Refuse(Kind::NotRegular, FileTypeName(st.st_mode));
  }
  // Only an early way out. Files under /proc report a size of 0 and pass here, so the read loop
  // below counts the bytes as well.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    close(fd);
    return Refuse(Kind::TooLarge);
  }
  // Filled after the kind and size checks, so a refusal from those leaves the caller's stamp
  // untouched.
  if (stamp) *stamp = StampFrom(st);
  if (head_bytes > 0) {
    // As many bytes as the file held at the stat, up to head_bytes: one
    // read, without the second one that would only confirm the end.
    const size_t want = std::min(head_bytes, static_cast<size_t>(st.st_size));
    // buf grows but is never shrunk, so a caller can reuse it for many files. The length of the
    // returned view, not buf.size(), tells which bytes belong to this file.
    if (buf.size() < want) buf.resize(want);
    size_t n = 0;
    while (n < want) {
      ssize_t got = read(fd, buf.data() + n, want - n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int err = errno;
        close(fd);
        return Refuse(Kind::Failed, ErrnoText(err));
      }
      // The file became shorter after the stat; the view then holds just what was there.
      if (got == 0) break;
      n += static_cast<size_t>(got);
    }
    close(fd);
    return std::string_view(buf.data(), n);
  }
  // At most max_bytes + 1, so a file that grows meanwhile is still caught.
  const size_t cap = max_bytes + 1;
  // One byte more than the stated size lets the final read find the end without growing the
  // buffer. With max_bytes 65536, a file of 10000 bytes gets 10001. With max_bytes 64, a /proc
  // file of stated size 0 gets min(65, 4096), which is 65.
  const size_t first = std::min<size_t>(cap, std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 4096));
  if (buf.size() < first) buf.resize(first);
  size_t n = 0;
  for (;;) {
    // A full buffer has to grow before the next read, because a read of length 0 returns 0 and
    // would pass for the end of the file.
    if (n == buf.size()) {
      if (buf.size() >= cap) break;
      buf.resize(std::min(buf.size() * 2, cap));
    }
    ssize_t got = read(fd, buf.data() + n, buf.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      close(fd);
      return Refuse(Kind::Failed, ErrnoText(err));
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  // With max_bytes 64 the buffer may take 65 bytes. Holding that 65th byte proves the file is too
  // large, whatever its stated size was.
  if (n > max_bytes) return Refuse(Kind::TooLarge);
  return std::string_view(buf.data(), n);
}

// No final link followed (a link fails with ELOOP), no wait on a FIFO, and
// no controlling terminal taken; what was opened is then checked.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Sorts the errno of a failed open. ENOTDIR means an element on the way is not a folder, so the
// file cannot exist. ELOOP comes from O_NOFOLLOW on the last element, or from openat2 for a link
// anywhere in the path.
std::unexpected<ReadRefusal> RefuseOpen(int err) {
  using Kind = ReadRefusal::Kind;
  if (err == ENOENT || err == ENOTDIR) return Refuse(Kind::Missing);
  if (err == ELOOP) return Refuse(Kind::Link);
  return Refuse(Kind::Failed, ErrnoText(err));
}

// Reads the file name relative to dirfd (AT_FDCWD: a path) as ReadFile says.
std::expected<std::string_view, ReadRefusal> ReadChecked(int dirfd, const char* name, std::string& buf,
                                                         size_t max_bytes, FileStamp* stamp = nullptr,
                                                         size_t head_bytes = 0) {
  // dirfd only matters for a relative name; openat ignores it when name is absolute.
  int fd = openat(dirfd, name, kReadFlags);
  if (fd < 0) return RefuseOpen(errno);
  return ReadOpened(fd, buf, max_bytes, stamp, head_bytes);
}

// openat2 with every link refused on the way (Linux 5.6): one call where
// opening each folder in turn would cost an open and a close per element.
// -1 with errno ENOSYS where the kernel (or a sandbox) does not offer it.
int OpenBelowNoLinks(int dirfd, const char* rel) {
#if defined(__linux__) && defined(SYS_openat2)
  // Zeroed as a whole because openat2 rejects a non-zero mode when no file is to be created.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kReadFlags);
  // RESOLVE_BENEATH makes an absolute path, or one that climbs out through "..", fail with EXDEV.
  // ReadFileBelow depends on that code.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long fd = syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
  if (fd < 0 && (errno == EPERM || errno == E2BIG)) errno = ENOSYS;  // a seccomp filter, an older struct
  return static_cast<int>(fd);
#else
  (void)dirfd;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// dir itself may be a link and is followed; the entries are reported as they are. False means the
// listing could not be started, and then fn has not been called.
bool ForEachDirEntry(const std::string& dir, const std::function<void(std::string_view name, EntryKind kind)>& fn) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return ListFd(fd, fn);
}

// Only the last element is kept from being a link; links among the folders leading to it are
// followed. Dir::ReadFileBelow is the stricter form.
std::expected<std::string_view, ReadRefusal> ReadFile(const std::string& path, std::string& buf, size_t max_bytes) {
  return ReadChecked(AT_FDCWD, path.c_str(), buf, max_bytes);
}

// Follows a link at path, unlike OpenChild, so the starting folder of a walk may be reached
// through one.
std::optional<Dir> Dir::Open(const std::string& path) {
  Dir d;
  d.fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd_ < 0) return std::nullopt;
  return d;
}

// The source is left with -1, which its destructor takes as nothing to close.
Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  // Without this check, moving a Dir onto itself would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) close(fd_);
}

std::expected<Dir, ReadRefusal> Dir::OpenChild(std::string_view name) const {
  using Kind = ReadRefusal::Kind;
  // openat needs a string ending in a null byte, which a string_view does not promise.
  const std::string n(name);
  Dir d;
  d.fd_ = openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d.fd_ >= 0) return d;
  // Saved because the fstatat below may set errno itself.
  const int err = errno;
  if (err != ENOTDIR && err != ELOOP) return Refuse(err == ENOENT ? Kind::Missing : Kind::Failed, ErrnoText(err));
  // A link or a file: Linux gives ENOTDIR for both; the entry itself tells.
  struct stat st {};
  // The entry was there a moment ago; if it cannot be looked at now, it is reported as missing.
  if (fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Refuse(Kind::Missing);
  if (S_ISLNK(st.st_mode)) return Refuse(Kind::Link);
  return Refuse(Kind::NotRegular, FileTypeName(st.st_mode));
}

bool Dir::ForEach(const std::function<void(std::string_view name, EntryKind kind)>& fn) const {
  // fdopendir takes over the descriptor and moves its offset; a copy of
  // our own keeps this handle usable and the listing whole each time.
  int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return ListFd(fd, fn);
}

std::expected<std::string_view, ReadRefusal> Dir::ReadFile(std::string_view name, std::string& buf,
                                                           size_t max_bytes) const {
  const std::string n(name);
  return ReadChecked(fd_, n.c_str(), buf, max_bytes);
}

// rel must not pass through a link at any element, the last one included. openat2 checks that in
// one call. On ENOSYS the same rule is kept by opening folder after folder with OpenChild and
// reading the last element through ReadChecked.
std::expected<std::string_view, ReadRefusal> Dir::ReadFileBelow(std::string_view rel, std::string& buf,
                                                                size_t max_bytes, FileStamp* stamp,
                                                                size_t head_bytes) const {
  const std::string r(rel);
  const int fd = OpenBelowNoLinks(fd_, r.c_str());
  if (fd >= 0) return ReadOpened(fd, buf, max_bytes, stamp, head_bytes);
  // EXDEV here means that rel leaves the folder. Its own text speaks of a cross-device link, so
  // the more general EINVAL is reported.
  if (errno != ENOSYS) return RefuseOpen(errno == EXDEV ? EINVAL : errno);
  // Element by element, each folder opened without following a link.
  const size_t slash = r.rfind('/');
  if (slash == std::string::npos) return ReadChecked(fd_, r.c_str(), buf, max_bytes, stamp, head_bytes);
  // The folder reached so far, with empty standing for this one. Assigning the next folder closes
  // the one before, so a deep path does not pile up descriptors.
  std::optional<Dir> at;
  size_t i = 0;
  while (i < slash) {
    // A '/' is always found, since slash is one and i is still before it. For "a/b/c" slash is 3:
    // the rounds open a and then b, i becomes 4, and c is read inside b.
    size_t j = r.find('/', i);
    const std::string_view elem = std::string_view(r).substr(i, j - i);
    i = j + 1;
    // Comes from a doubled or leading slash, as in "a//b", and names no folder.
    if (elem.empty()) continue;
    if (elem == "..") return Refuse(ReadRefusal::Kind::Failed, "leaves the folder");
    auto next = (at ? *at : *this).OpenChild(elem);
    // A file where a folder should be: nothing to read there, as ENOTDIR says.
    if (!next && next.error().kind == ReadRefusal::Kind::NotRegular) return Refuse(ReadRefusal::Kind::Missing);
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  // The last element needs no check of its own for "..": it opens as a folder and ReadOpened
  // refuses it as not regular. A rel ending in '/' leaves an empty name here, which openat reports
  // as missing.
  return ReadChecked(at ? at->fd_ : fd_, r.c_str() + slash + 1, buf, max_bytes, stamp, head_bytes);
}

// Opens nothing, so it also works for files that may not be read and does not wait on a FIFO. A
// link as the last element is stamped as the link itself.
std::expected<FileStamp, ReadRefusal> Dir::StampOf(std::string_view rel) const {
  const std::string r(rel);
  struct stat st {};
  if (fstatat(fd_, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Refuse(ReadRefusal::Kind::Missing);
    return Refuse(ReadRefusal::Kind::Failed, ErrnoText(err));
  }
  return StampFrom(st);
}

// A folder's modified time moves when an entry is added, removed or renamed in it, not when the
// contents of a file inside change.
std::optional<FileStamp> Dir::Stamp() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return std::nullopt;
  return StampFrom(st);
}

// Makes each missing folder from the top down: "/srv/x" gives cur "/", then "/srv", then "/srv/x".
// A relative path starts from an empty cur and so from the working folder.
std::expected<void, std::string> MakeDirs(const std::string& path) {
  std::string clean = CleanPath(path);
  std::string cur;
  size_t i = 0;
  if (!clean.empty() && clean[0] == '/') {
    cur = "/";
    i = 1;
  }
  // The last element ends at clean.size(), and i = j + 1 then goes one past it, which ends the
  // loop.
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur.append(clean, i, j - i);
      // EEXIST is no error, since another process may have made the folder meanwhile. It also
      // comes up when a file has that name, which the next mkdir or the stat at the end reports.
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected("mkdir " + cur + ": " + ErrnoText(errno));
      }
    }
    i = j + 1;
  }
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder here.
  if (stat(clean.c_str(), &st) != 0) return std::unexpected("mkdir " + clean + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("mkdir " + clean + ": not a directory");
  return {};
}

// root may be a link and is created when missing. Below it, each folder is made and opened
// relative to the descriptor of the one before, without following links, so swapping a folder for
// a link cannot lead the walk elsewhere.
std::expected<void, std::string> MakeDirsBelow(const std::string& root, std::string_view rel) {
  auto fd = open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (auto made = MakeDirs(root); !made) return made;
    fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected("mkdir " + root + ": " + ErrnoText(errno));
  // Kept for the messages only; the work itself goes through fd.
  std::string path = root;
  const std::string clean = CleanPath(rel);
  size_t i = 0;
  // A rel that cleans to "." means root itself, so there is nothing to make.
  while (i < clean.size() && clean != ".") {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    const std::string elem = clean.substr(i, j - i);
    i = j + 1;
    path = JoinPath({path, elem});
    // Checked before mkdirat, which would answer EEXIST for ".." and let the walk climb out of
    // root.
    if (elem == "..") {
      close(fd);
      return std::unexpected("mkdir " + path + ": leaves " + root);
    }
    if (mkdirat(fd, elem.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      close(fd);
      return std::unexpected("mkdir " + path + ": " + ErrnoText(err));
    }
    // mkdirat says EEXIST for a link or a file as well; opening with O_NOFOLLOW and O_DIRECTORY
    // accepts only a real folder.
    const int next = openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    struct stat st {};
    // Linux reports ENOTDIR for a link as well as for a file, so the entry is asked which it is.
    // This needs the parent's descriptor, hence the close only afterwards.
    const bool link = next < 0 && fstatat(fd, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    close(fd);
    if (next < 0) {
      return std::unexpected("mkdir " + path + ": " + (link ? std::string("is a link") : err == ENOTDIR ? std::string("not a folder") : ErrnoText(err)));
    }
    fd = next;
  }
  close(fd);
  return {};
}

// Gives an absolute path with links resolved even when its end does not exist yet. If /a links to
// /x and /a/b is missing, "/a/b/c" moves c and then b into tail, /a resolves to /x, and the result
// is "/x/b/c".
std::string ResolvePath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    abs = JoinPath({getcwd(cwd, sizeof cwd) ? cwd : ".", path});
  }
  abs = CleanPath(abs);
  // The longest start that exists is resolved; the rest cannot hold a link.
  std::string head = abs, tail;
  for (;;) {
    // With a null buffer realpath allocates the result itself, so it has to be released with free
    // once it has been copied into out.
    if (char* real = realpath(head.c_str(), nullptr)) {
      std::string out = JoinPath({real, tail});
      std::free(real);
      return out;
    }
    if (head == "/") return abs;
    tail = tail.empty() ? BaseName(head) : JoinPath({BaseName(head), tail});
    head = ParentDir(head);
  }
}

// The data is flushed but the new name is not; SyncDir on the target's folder does that. A failure
// once the target exists leaves it there, so cleaning up is the caller's part.
std::expected<void, std::string> CopyFileSynced(const std::string& from, const std::string& to) {
  auto fail = [&](int err) -> std::expected<void, std::string> {
    return std::unexpected("copy " + from + " " + to + ": " + ErrnoText(err));
  };
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  // O_EXCL refuses a target that already exists, a link included, so nothing is overwritten.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    close(in);
    return fail(err);
  }
  // Closes both files on every way out after the opens. An earlier error is kept in favour of one
  // from close, but a failing close alone still fails the copy.
  auto done = [&](int err) -> std::expected<void, std::string> {
    close(in);
    if (close(out) != 0 && err == 0) err = errno;
    if (err != 0) return fail(err);
    return {};
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done(errno);
    }
    if (n == 0) break;
    // Each round finishes the block just read before the next read reuses buf.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return done(errno);
      }
      off += w;
    }
  }
  if (fsync(out) != 0) return done(errno);
  return done(0);
}

// Reports a failed flush, unlike the folder flush in WriteFileAtomic, which ignores it.
std::expected<void, std::string> SyncDir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("sync " + path + ": " + ErrnoText(errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return std::unexpected("sync " + path + ": " + ErrnoText(err));
  return {};
}

std::expected<void, std::string> MakePrivateDir(const std::string& path) {
  if (auto made = MakeDirs(path); !made) return made;
  // MakeDirs creates with 0755 and leaves an existing folder's mode alone, so the mode is set in
  // either case. Parent folders made on the way are not narrowed.
  if (chmod(CleanPath(path).c_str(), 0700) != 0) return std::unexpected("chmod " + path + ": " + ErrnoText(errno));
  return {};
}

// ---- environment -----------------------------------------------------------

std::optional<std::string> GetEnv(const std::string& key) {
  // Copied at once, because a later setenv or unsetenv may change or free what getenv points to.
  const char* v = getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Replaces an existing value. The change reaches children started later, as ChildEnv starts from
// environ. The C library does not guard the environment against other threads reading it at the
// same time.
bool SetEnv(const std::string& key, const std::string& value) {
  return setenv(key.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnv(const std::string& key) { return unsetenv(key.c_str()) == 0; }

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no null byte and cuts a long path without saying so. A result that fills the
  // buffer may be cut, so it counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

int64_t CurrentProcessId() { return getpid(); }

std::vector<std::string> Arguments(int argc, char** argv) {
  // With argc 0 the range would begin after its end, so the check guards more than the plain case
  // of no arguments.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

// ---- local time ------------------------------------------------------------

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  // For half a second before the epoch this may give 0, which lies after t; the next step then
  // makes it -1.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; keep whole seconds at or below t.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  tm parts{};
  localtime_r(&secs, &parts);
  // tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1. The offset is in
  // seconds east of UTC.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(parts.tm_gmtoff)};
}

// Reads the fields in the process's current time zone; the UTC offset that ToLocal stores is not
// used. mktime carries fields that are out of range, so 32 January becomes 1 February.
std::chrono::system_clock::time_point FromLocal(const LocalTime& lt) {
  tm parts{};
  parts.tm_year = lt.year - 1900;
  parts.tm_mon = lt.month - 1;
  parts.tm_mday = lt.day;
  parts.tm_hour = lt.hour;
  parts.tm_min = lt.minute;
  parts.tm_sec = lt.second;
  // -1 lets mktime work out whether summer time applies on that date. A fixed 0 would shift summer
  // times by an hour.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&parts));
}

// Changes the zone for the whole process, and for children started later, which inherit TZ. tzset
// is called because localtime_r need not look at TZ again by itself.
bool SetTimeZone(const std::string& tz) {
  setenv("TZ", tz.empty() ? "UTC" : tz.c_str(), 1);
  tzset();
  return true;
}

// ---- signals ---------------------------------------------------------------

namespace {
// One set for both users, so the signals that are blocked are exactly those waited for.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

// Call it before other threads start: a new thread inherits the mask, and a thread left unblocked
// could receive the signal and end the process by its default action.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocks the calling thread until a stop signal is pending and takes that signal. One that arrived
// after BlockStopSignals but before this call is not lost.
std::string WaitStopSignal() {
  sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT) return "interrupt";
    if (sig == SIGTERM) return "terminated";
  }
}

void UseUtf8Console() {}

// ---- network ---------------------------------------------------------------

std::expected<std::vector<InterfaceAddress>, std::string> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected("getifaddrs: " + ErrnoText(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address may be listed with a null pointer here.
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.name = ifa->ifa_name ? ifa->ifa_name : "";
    a.has_prefix = ifa->ifa_netmask != nullptr;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      // The bytes are in network order, so the first one copied is the first number of the dotted
      // form.
      auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.address.assign(p, p + 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
      auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.address.assign(p, p + 16);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

// Lets a restarted server bind its port while old connections still linger in TIME_WAIT. It has to
// be set before bind to have that effect.
bool SetListenerOptions(std::intptr_t sock) {
  int on = 1;
  return setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// A successful call does not reset errno, so this goes before the socket work and SocketErrorText
// after it, on the same thread, as errno is kept per thread.
void ClearSocketError() { errno = 0; }

std::string SocketErrorText() { return errno != 0 ? ErrnoText(errno) : ""; }

bool WidenListenQueue(std::intptr_t sock) {
  // listen() on a listening socket only changes the length of its queue.
  return listen(static_cast<int>(sock), SOMAXCONN) == 0;
}

// True only if the connection is established within the timeout; it is closed again at once. host
// must be a dotted IPv4 address, as names are not looked up.
bool TcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // Without this check the cast to 16 bits would turn 65536 into port 0.
  if (port < 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // Fixed once, so that a poll interrupted by a signal goes on with the time left instead of
    // starting over.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd, POLLOUT, 0};
      int n = poll(&pfd, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // The socket also becomes writable when the connection has failed. SO_ERROR tells the two
        // apart: 0 means connected.
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  close(fd);
  return ok;
}

// ---- processes -------------------------------------------------------------

namespace {

// The flag tells whether the number is an exit code or a signal: exit 3 gives {true, 3}, death by
// SIGKILL gives {false, 9}. {false, 0} means that neither is known.
ExitStatus DecodeStatus(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
  return {false, 0};
}

// Builds the child's environment: the inherited one with the overrides.
std::vector<std::string> ChildEnv(const SpawnOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // An entry without '=' counts as a key as a whole, since find then returns npos.
    std::string_view key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : opts.env_unset) drop = drop || key == u;
    // The inherited entry is left out when a new one follows; with both present, getenv in the
    // child would usually find the old one first.
    for (const auto& s : opts.env_set) drop = drop || key == s.first;
    if (!drop) env.emplace_back(kv);
  }
  // Added after the filtering, so a key named in both env_unset and env_set ends up set.
  for (const auto& s : opts.env_set) env.push_back(s.first + "=" + s.second);
  return env;
}

// The write ends of RunCaptured's pipes while it spawns on this thread
// (-1: none), so Spawn stays the one place that starts a child.
thread_local int t_capture_fds[2] = {-1, -1};

}  // namespace

// Prepares everything up front, since no code of ours runs in the child. The file actions run
// there in the order they are added: streams, capture pipes, working folder, then closing the
// rest. That order must be kept.
std::expected<Process, std::string> Process::Spawn(const SpawnOptions& opts) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  // Own process group, so the whole tree can be killed at once; default
  // signal mask and dispositions, since ours has the stop signals blocked.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // 0 makes the child the leader of a new group whose id is its own pid; KillProcessTree relies on
  // that when it signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The attributes set above take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (opts.in == Stream::Null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.out == Stream::Null) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (opts.out == Stream::File) {
    // Opened before the change of folder below, so a relative out_file is looked up from the
    // caller's folder. Stream 2 then shares the same open file, and O_APPEND keeps each write at
    // the end.
    posix_spawn_file_actions_addopen(&fa, 1, opts.out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // dup2 gives copies without close-on-exec, so these survive as streams 1 and 2 while the pipe
  // ends themselves are closed.
  if (t_capture_fds[0] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, t_capture_fds[0], 1);
    posix_spawn_file_actions_adddup2(&fa, t_capture_fds[1], 2);
  }
  if (!opts.work_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.work_dir.c_str());
  // The standard streams and nothing else: a descriptor of ours that a
  // library opened without close-on-exec (a Bot API connection, the site
  // lock) would otherwise live on in a backend that outlives the bot.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // A relative path with a separator names a file from the caller's folder,
  // not from the child's new working folder (the chdir runs before exec).
  std::string path = opts.path;
  // From /home, with a work_dir set, "bin/tool" becomes "/home/bin/tool". A bare "tool" is left as
  // it is, for posix_spawnp to look up in PATH.
  if (!opts.work_dir.empty() && !path.empty() && path.front() != '/' && path.find('/') != std::string::npos) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(opts.path);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // The pointers lead into the strings of argv_s, which must stay unchanged until the spawn call
  // is done. The same goes for envp and env_s.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = ChildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and need not set errno.
  if (rc != 0) return std::unexpected("start " + opts.path + ": " + ErrnoText(rc));
  return Process(pid);
}

// The source loses its pid, so its destructor does not reap a child that now belongs to this
// object.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
  other.status_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

// Collects a child that has already ended, so that it does not stay a zombie. A child still
// running is neither waited for nor killed.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    int st = 0;
    waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
  }
}

// The status is kept because a child can be reaped only once, and its pid may be used again
// afterwards. If waitpid fails, {false, 0} is returned and nothing is kept.
ExitStatus Process::Wait() {
  if (status_) return *status_;
  int st = 0;
  while (waitpid(static_cast<pid_t>(pid_), &st, 0) < 0) {
    if (errno != EINTR) return {false, 0};
  }
  status_ = DecodeStatus(st);
  return *status_;
}

// Asks every 10 ms until the deadline; an empty result means still running. The child is asked
// before the clock is, so a timeout of 0 makes one check without sleeping.
std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      status_ = DecodeStatus(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return ExitStatus{false, 0};
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// WNOWAIT leaves the ended child unreaped: its pid cannot be reused yet, and a later Wait still
// gets the status.
void Process::AwaitEnd() const {
  if (pid_ <= 0 || status_) return;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return;
  }
}

bool Process::AwaitEndFor(std::chrono::milliseconds timeout) const {
  if (pid_ <= 0 || status_) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Cleared in each round, because waitid with WNOHANG also returns 0 when nothing has ended; a
    // si_pid still 0 tells that case.
    siginfo_t info{};
    int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc == 0 && info.si_pid != 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // not our child any more
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Once status_ is set the child is reaped and its pid may belong to a stranger, so no signal is
// sent. A moved-from Process holds -1, which kill would take as every process it may signal.
bool Process::Interrupt() { return !status_ && pid_ > 0 && kill(static_cast<pid_t>(pid_), SIGINT) == 0; }
bool Process::Terminate() { return !status_ && pid_ > 0 && kill(static_cast<pid_t>(pid_), SIGTERM) == 0; }
bool Process::KillTree() { return !status_ && pid_ > 0 && KillProcessTree(pid_); }

// The negative pid reaches the whole group that Spawn made the child lead; the second kill covers
// a process that leads no group. True means that at least one of the two was delivered.
bool KillProcessTree(int64_t pid) {
  if (pid <= 0) return false;
  bool group = kill(-static_cast<pid_t>(pid), SIGKILL) == 0;
  bool self = kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  return group || self;
}

namespace {

// The boot's id, so that a start time in ticks since boot names one moment
// across reboots; "" when the kernel does not tell.
const std::string& BootId() {
  // Read on first use and then kept, a failed read as "" included, so the start marks built in one
  // process agree with each other.
  static const std::string id = [] {
    std::string buf;
    auto got = ReadFile("/proc/sys/kernel/random/boot_id", buf, 64);
    std::string s = got ? std::string(*got) : std::string();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }();
  return id;
}

}  // namespace

namespace {

// The state letter and the start mark of a process from /proc/PID/stat.
struct StatFields {
  std::string state;
  std::string start;
};
std::optional<StatFields> ReadStat(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string buf;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", buf, 4096);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields are counted from the last ')'. The start time is field 22.
  size_t close = stat->rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat->substr(close + 1))};
  StatFields out;
  std::string field;
  fields >> out.state;
  // The state just read is field 3. This loop skips fields 4 to 21, so the next one read is field
  // 22.
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  if (!(fields >> out.start)) return std::nullopt;
  out.start = BootId() + "+" + out.start;
  return out;
}

// Z is a zombie and X a dead process. The letter speaks for the first thread only, which is why
// ProcessAlive looks further.
bool Ended(const StatFields& f) { return f.state.empty() || f.state == "Z" || f.state == "X"; }

}  // namespace

// Pairs the pid with the start mark, because the kernel gives a pid to a new process later. Empty
// also when the executable link cannot be read, as for another user's process.
std::optional<ProcessIdentity> IdentifyProcess(int64_t pid) {
  auto stat = ReadStat(pid);
  if (!stat || Ended(*stat)) return std::nullopt;  // gone, or ended and not yet reaped
  std::vector<char> exe(4096);
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return std::nullopt;
  std::string path(exe.data(), static_cast<size_t>(n));
  // A reinstall replaces the file under a running backend; it is still the
  // program that was started from that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return ProcessIdentity{pid, std::move(stat->start), std::move(path)};
}

bool ProcessAlive(const ProcessIdentity& id) {
  // Not IdentifyProcess: an exiting process loses its executable link
  // before it closes its descriptors.
  auto stat = ReadStat(id.pid);
  // A different start mark means that the pid now belongs to another process.
  if (!stat || stat->start != id.start) return false;
  if (!Ended(*stat)) return true;
  // The first thread of a killed process can be a zombie while its other
  // threads still close the descriptors they share: alive until all are.
  const std::string tasks = "/proc/" + std::to_string(id.pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return false;
  bool alive = false;
  std::string buf;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    // Once one live thread is found, the remaining entries are only skipped.
    if (name == "." || name == ".." || alive) continue;
    auto t = ReadFile(tasks + "/" + std::string(name) + "/stat", buf, 4096);
    if (!t) continue;
    size_t close = t->rfind(')');
    if (close == std::string_view::npos || close + 2 >= t->size()) continue;
    // The state letter stands two places after the last ')': in "12 (sh) S 1" that is index 6, and
    // the letter is at index 8.
    const char st = (*t)[close + 2];
    alive = st != 'Z' && st != 'X';
  }
  closedir(d);
  return alive;
}

bool SetCloseOnExec(std::intptr_t fd) {
  // The present flags are read first so that setting this one does not clear others.
  int flags = fcntl(static_cast<int>(fd), F_GETFD);
  return flags >= 0 && fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Does not wait: a lock held elsewhere comes back as a refusal. The lock lasts as long as the
// descriptor kept in handle_, and the kernel drops it when the process ends, so a lock file left
// behind blocks nobody.
std::expected<FileLock, FileLock::Refusal> FileLock::Acquire(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(Refusal{.detail = "open " + path + ": " + ErrnoText(errno)});
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(Refusal{.detail = "open " + path + ": not a regular file"});
  }
  // flock, not fcntl's record locks: those belong to the process and go
  // away when any descriptor of the file is closed, which any reader of the
  // file in this process would do.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    Refusal r;
    if (err == EWOULDBLOCK) {
      r.held = true;
      char text[32] = {};
      // Reads one byte less than the buffer holds, so the text always ends in a null byte for
      // strtoll. If the holder has not written its id yet, holder_pid keeps its initial value.
      ssize_t n = pread(fd, text, sizeof text - 1, 0);
      if (n > 0) r.holder_pid = std::strtoll(text, nullptr, 10);
    } else {
      r.detail = "lock " + path + ": " + ErrnoText(err);
    }
    close(fd);
    return std::unexpected(std::move(r));
  }
  // Written only once the lock is held, so a process that is refused never overwrites the holder's
  // id.
  std::string me = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
    // The lock holds all the same; only the holder's id is not told.
  }
  FileLock lock;
  lock.handle_ = fd;
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock; the file itself stays.
FileLock::~FileLock() {
  if (handle_ != -1) close(static_cast<int>(handle_));
}

// Runs a child with no input and collects its two output streams apart, each up to max_bytes.
// Running out of time is not an error: the result then has timed_out set and holds the output so
// far.
std::expected<RunResult, std::string> RunCaptured(const SpawnOptions& opts, std::chrono::milliseconds timeout,
                                                  size_t max_bytes) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("start " + opts.path + ": " + ErrnoText(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::unexpected("start " + opts.path + ": " + ErrnoText(err));
  }
  SpawnOptions o = opts;
  o.in = Stream::Null;
  // Inherit keeps Spawn from redirecting the output itself; the capture pipes take its place.
  o.out = Stream::Inherit;
  t_capture_fds[0] = out_pipe[1];
  t_capture_fds[1] = err_pipe[1];
  auto child = Process::Spawn(o);
  // Reset straight after the spawn, or the next Spawn on this thread would also send its output to
  // these pipes.
  t_capture_fds[0] = t_capture_fds[1] = -1;
  // While this process holds a write end, reading would never reach the end of the stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!child) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return std::unexpected(child.error());
  }

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool ended = false;
  char buf[8192];
  // Until both pipes close; once the child itself has ended, a grandchild
  // that keeps a pipe open (a helper left running) is not waited for.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // At most 50 ms while the child runs, so its end is noticed even if a grandchild keeps the
    // pipes open and silent. After that, poll only asks what is ready now.
    const int wait_ms = ended ? 0 : static_cast<int>(std::min<long long>(left.count(), 50));
    const int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Output past the limit is still read but dropped, so the child does not stall on a full
        // pipe. With max_bytes 100 and 90 held, a read of 30 adds 10.
        const size_t room = max_bytes > sinks[i]->size() ? max_bytes - sinks[i]->size() : 0;
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can be watched on its
        // own.
        fds[i].fd = -1;
        --open_fds;
      }
    }
    if (ended && n <= 0) break;  // drained what was there
    // Asked after the reads, so what the child wrote just before its end gets at least one more
    // pass while time remains.
    if (!ended && child->WaitFor(std::chrono::milliseconds(0))) ended = true;
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A child can close its output and go on running, so it gets whatever time is left. If its end
  // was already seen, the kept status comes back at once.
  auto status = child->WaitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    result.timed_out = true;
    child->KillTree();
    // SIGKILL cannot be caught or ignored, so this wait follows the kill without a limit of its
    // own.
    status = child->Wait();
  }
  result.status = *status;
  return result;
}

// Lower case matches the words of WaitStopSignal: SIGTERM gives "terminated". A number without a
// description, such as 200, gives "signal 200".
std::string SignalName(int signo) {
  const char* d = sigdescr_np(signo);
  if (d == nullptr) return "signal " + std::to_string(signo);
  std::string s(d);
  // tolower is defined only for EOF and unsigned char values, hence the cast of a possibly
  // negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace platform
