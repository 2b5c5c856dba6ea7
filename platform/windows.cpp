// Windows implementation of the platform layer. Paths are UTF-8 in the
// interface and cross into the system as UTF-16 through the W functions
// only; the ANSI code page never sees one.
#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace platform {

// ---- text and errors -------------------------------------------------------

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

namespace {

// The system's own text for an error code, without its closing period.
std::string ErrorText(DWORD err) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(msg, n)) : "";
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(err) : text;
}

std::string LastErrorText() { return ErrorText(GetLastError()); }

// A path as the system takes it: UTF-16, backslashes, and past MAX_PATH the
// "\\?\" form of the full path, which lifts the length limit.
std::wstring SystemPath(const std::string& path) {
  std::wstring w = Widen(path.empty() ? "." : path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.size() < 240 || w.starts_with(L"\\\\?\\")) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// One owner per handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Errors a virus scanner or an indexer causes while it holds a file for a
// moment; a replace is tried again a few times before it counts as failed.
bool IsTransientLock(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

bool IsDirectory(const std::wstring& wpath) {
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFile(const std::wstring& w) {
  DWORD attrs = GetFileAttributesW(w.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The SID of the user this process runs as, in a buffer that holds it.
std::vector<unsigned char> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  UniqueHandle owner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  DWORD sid_len = GetLengthSid(user->User.Sid);
  std::vector<unsigned char> sid(sid_len);
  CopySid(sid_len, sid.data(), user->User.Sid);
  return sid;
}

// Gives path an access list of one entry, full access for the owner, and
// none from its parent: the counterpart of 0700 and 0600. A folder passes
// the entry on to what is created in it.
DWORD SetOwnerOnlyAcl(const std::wstring& wpath, bool folder) {
  std::vector<unsigned char> sid = CurrentUserSid();
  if (sid.empty()) return GetLastError() ? GetLastError() : ERROR_INVALID_SID;
  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sid.size());
  std::vector<unsigned char> acl_buf(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_buf.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return GetLastError();
  DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, GENERIC_ALL, sid.data())) return GetLastError();
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(wpath.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               acl, nullptr);
}

std::string RandomSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng(std::random_device{}() ^ GetCurrentThreadId());
  char buf[24];
  snprintf(buf, sizeof buf, "%06x%02x", static_cast<unsigned>(rng() & 0xffffff), counter++ & 0xff);
  return buf;
}

bool WriteAll(HANDLE h, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) return false;
    done += wrote;
  }
  return true;
}

UniqueHandle OpenForReading(const std::wstring& wpath, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return UniqueHandle(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags, nullptr));
}

}  // namespace

// ---- files -----------------------------------------------------------------

std::expected<void, std::string> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  auto fail = [&](DWORD err) -> std::expected<void, std::string> {
    return std::unexpected("write " + path + ": " + ErrorText(err));
  };
  const std::wstring target = SystemPath(path);
  if (IsDirectory(target)) return fail(ERROR_ACCESS_DENIED);
  const std::string tmp = JoinPath({ParentDir(path), "." + BaseName(path) + ".tmp-" + RandomSuffix()});
  const std::wstring wtmp = SystemPath(tmp);
  UniqueHandle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(GetLastError());
  auto drop = [&](DWORD err) {
    h.reset();
    DeleteFileW(wtmp.c_str());
    return fail(err);
  };
  // What holds a user's unsaved writing is the owner's alone, whatever the
  // folder passes on.
  if ((mode & 077) == 0) {
    if (DWORD err = SetOwnerOnlyAcl(wtmp, false); err != ERROR_SUCCESS) return drop(err);
  }
  if (!WriteAll(h.get(), data) || !FlushFileBuffers(h.get())) return drop(GetLastError());
  h.reset();
  // Bounded: about 1.5 s in all, longer than a scanner holds a new file.
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 12; ++attempt) {
    if (MoveFileExW(wtmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    err = GetLastError();
    if (!IsTransientLock(err) || IsDirectory(target)) break;
    Sleep(static_cast<DWORD>(10 + attempt * 20));
  }
  DeleteFileW(wtmp.c_str());
  return fail(err);
}

std::expected<void, std::string> WriteFilesAtomic(const std::vector<FileWrite>& files, unsigned mode) {
  struct Open {
    UniqueHandle h;
    std::wstring temp;     // empty for an append, and once renamed
    LARGE_INTEGER size{};  // an appended file's size before: a failure cuts back to it
    bool written = false;
  };
  std::vector<Open> open_files;
  open_files.reserve(files.size());
  auto fail = [&](const std::string& path, DWORD err) -> std::expected<void, std::string> {
    for (Open& o : open_files) {
      if (o.h && o.temp.empty() && o.written) {
        SetFilePointerEx(o.h.get(), o.size, nullptr, FILE_BEGIN);
        SetEndOfFile(o.h.get());
      }
      o.h.reset();
      if (!o.temp.empty()) DeleteFileW(o.temp.c_str());
    }
    return std::unexpected("write " + path + ": " + ErrorText(err));
  };
  // Everything written first, then each file flushed: the disk is asked
  // once per file.
  for (const FileWrite& f : files) {
    Open& o = open_files.emplace_back();
    const std::wstring target = SystemPath(f.path);
    if (f.append) {
      // The log itself, never what a reparse point in its place leads to.
      o.h = UniqueHandle(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!o.h) return fail(f.path, GetLastError());
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(o.h.get(), &info)) return fail(f.path, GetLastError());
      if (GetFileType(o.h.get()) != FILE_TYPE_DISK ||
          (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        return fail(f.path, ERROR_INVALID_PARAMETER);
      }
      o.size.QuadPart = static_cast<LONGLONG>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
      if (!SetFilePointerEx(o.h.get(), o.size, nullptr, FILE_BEGIN)) return fail(f.path, GetLastError());
    } else {
      if (IsDirectory(target)) return fail(f.path, ERROR_ACCESS_DENIED);
      o.temp = SystemPath(JoinPath({ParentDir(f.path), "." + BaseName(f.path) + ".tmp-" + RandomSuffix()}));
      o.h = UniqueHandle(CreateFileW(o.temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
      if (!o.h) {
        const DWORD err = GetLastError();
        o.temp.clear();
        return fail(f.path, err);
      }
      if ((mode & 077) == 0) {
        if (DWORD err = SetOwnerOnlyAcl(o.temp, false); err != ERROR_SUCCESS) return fail(f.path, err);
      }
    }
    o.written = true;
    if (!WriteAll(o.h.get(), f.data)) return fail(f.path, GetLastError());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!FlushFileBuffers(open_files[i].h.get())) return fail(files[i].path, GetLastError());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    Open& o = open_files[i];
    o.written = false;  // flushed: no longer cut back
    o.h.reset();
    if (o.temp.empty()) continue;
    // As WriteFileAtomic: a scanner holding the file a moment is waited out.
    const std::wstring target = SystemPath(files[i].path);
    DWORD err = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 12; ++attempt) {
      if (MoveFileExW(o.temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = ERROR_SUCCESS;
        break;
      }
      err = GetLastError();
      if (!IsTransientLock(err) || IsDirectory(target)) break;
      Sleep(static_cast<DWORD>(10 + attempt * 20));
    }
    if (err != ERROR_SUCCESS) return fail(files[i].path, err);
    o.temp.clear();
  }
  // The renames were written through; a folder needs no flush of its own.
  return {};
}

bool ForEachDirEntry(const std::string& dir, const std::function<void(std::string_view name, EntryKind kind)>& fn) {
  std::wstring pattern = SystemPath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    // Every reparse point (a symbolic link, a junction, a mount point) is a
    // link, never the folder or file it leads to.
    const EntryKind kind = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::Link
                           : (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::Folder
                           : (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)      ? EntryKind::Other
                                                                                : EntryKind::File;
    fn(Narrow(name), kind);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

namespace {

using Kind = ReadRefusal::Kind;

std::unexpected<ReadRefusal> Refuse(Kind kind, std::string detail = {}) {
  return std::unexpected(ReadRefusal{kind, std::move(detail)});
}

std::unexpected<ReadRefusal> RefuseOpen(DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
      err == ERROR_DIRECTORY) {
    return Refuse(Kind::Missing);
  }
  return Refuse(Kind::Failed, ErrorText(err));
}

// The entry itself: a reparse point is opened, never what it leads to;
// folders open too (backup semantics) so that they are named as what they
// are. Not inherited by children.
UniqueHandle OpenEntry(const std::wstring& wpath, DWORD access, DWORD share) {
  return UniqueHandle(CreateFileW(wpath.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100 ns ticks since 1601 as nanoseconds since the Unix epoch.
int64_t UnixNanos(int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

int64_t Ticks(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The stamp of the open entry h: identity and size from one call, the
// change time (which FILETIME does not carry) from another.
std::expected<FileStamp, ReadRefusal> StampOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Refuse(Kind::Failed, LastErrorText());
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return Refuse(Kind::Failed, LastErrorText());
  }
  FileStamp s;
  s.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::Link
           : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::Folder
           : GetFileType(h) == FILE_TYPE_DISK                     ? EntryKind::File
                                                                  : EntryKind::Other;
  s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.modified_ns = UnixNanos(basic.LastWriteTime.QuadPart);
  s.changed_ns = UnixNanos(basic.ChangeTime.QuadPart);
  return s;
}

// The one reader's checks on an opened entry, then the read; stamp, when
// given, gets the stamp of that very file.
std::expected<std::string_view, ReadRefusal> ReadOpened(HANDLE h, std::string& buf, size_t max_bytes,
                                                        FileStamp* stamp, size_t head_bytes = 0) {
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return Refuse(Kind::NotRegular, "fifo");
    case FILE_TYPE_CHAR:
      return Refuse(Kind::NotRegular, "character device");
    default:
      return Refuse(Kind::NotRegular, "special file");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Refuse(Kind::Failed, LastErrorText());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Refuse(Kind::Link);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Refuse(Kind::NotRegular, "directory");
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return Refuse(Kind::TooLarge);
  if (stamp) {
    auto st = StampOfHandle(h);
    if (!st) return std::unexpected(st.error());
    *stamp = *st;
  }
  if (head_bytes > 0) {
    // As many bytes as the file held at the stat, up to head_bytes.
    const size_t want = std::min<size_t>(head_bytes, size);
    if (buf.size() < want) buf.resize(want);
    size_t n = 0;
    while (n < want) {
      DWORD got = 0;
      if (!::ReadFile(h, buf.data() + n, static_cast<DWORD>(std::min<size_t>(want - n, 1u << 30)), &got, nullptr)) {
        return Refuse(Kind::Failed, LastErrorText());
      }
      if (got == 0) break;
      n += got;
    }
    return std::string_view(buf.data(), n);
  }
  // At most max_bytes + 1, so a file that grows meanwhile is still caught.
  const size_t cap = max_bytes + 1;
  const size_t first = std::min<size_t>(cap, std::max<size_t>(static_cast<size_t>(size) + 1, 4096));
  if (buf.size() < first) buf.resize(first);
  size_t n = 0;
  for (;;) {
    if (n == buf.size()) {
      if (buf.size() >= cap) break;
      buf.resize(std::min(buf.size() * 2, cap));
    }
    DWORD got = 0;
    if (!::ReadFile(h, buf.data() + n, static_cast<DWORD>(std::min<size_t>(buf.size() - n, 1u << 30)), &got,
                    nullptr)) {
      return Refuse(Kind::Failed, LastErrorText());
    }
    if (got == 0) break;
    n += got;
  }
  if (n > max_bytes) return Refuse(Kind::TooLarge);
  return std::string_view(buf.data(), n);
}

std::expected<std::string_view, ReadRefusal> ReadChecked(const std::string& path, std::string& buf, size_t max_bytes,
                                                         FileStamp* stamp = nullptr, size_t head_bytes = 0) {
  UniqueHandle h = OpenEntry(SystemPath(path), GENERIC_READ, kShareAll);
  if (!h) return RefuseOpen(GetLastError());
  return ReadOpened(h.get(), buf, max_bytes, stamp, head_bytes);
}

}  // namespace

std::expected<std::string_view, ReadRefusal> ReadFile(const std::string& path, std::string& buf, size_t max_bytes) {
  return ReadChecked(path, buf, max_bytes);
}

std::optional<Dir> Dir::Open(const std::string& path) {
  if (!IsDirectory(SystemPath(path))) return std::nullopt;
  Dir d;
  d.path_ = CleanPath(path);
  return d;
}

Dir::Dir(Dir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Dir::~Dir() = default;

std::expected<Dir, ReadRefusal> Dir::OpenChild(std::string_view name) const {
  using Kind = ReadRefusal::Kind;
  const std::string path = JoinPath({path_, name});
  // The attributes of the entry itself: a reparse point reports its own.
  const DWORD attrs = GetFileAttributesW(SystemPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::unexpected(ReadRefusal{Kind::Missing, ""});
    return std::unexpected(ReadRefusal{Kind::Failed, ErrorText(err)});
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(ReadRefusal{Kind::Link, ""});
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(ReadRefusal{Kind::NotRegular, "file"});
  Dir d;
  d.path_ = path;
  return d;
}

bool Dir::ForEach(const std::function<void(std::string_view name, EntryKind kind)>& fn) const {
  return ForEachDirEntry(path_, fn);
}

std::expected<std::string_view, ReadRefusal> Dir::ReadFile(std::string_view name, std::string& buf,
                                                           size_t max_bytes) const {
  return ReadChecked(JoinPath({path_, name}), buf, max_bytes);
}

std::expected<std::string_view, ReadRefusal> Dir::ReadFileBelow(std::string_view rel, std::string& buf,
                                                                size_t max_bytes, FileStamp* stamp,
                                                                size_t head_bytes) const {
  // Element by element, each folder opened as itself: a reparse point is
  // refused as a link. The folders are not held against a rename (that
  // would make a user's delete of a post fail while the bot lists), so a
  // folder swapped for a link between the check and the open below goes
  // unseen; the file itself is opened without following one in any case.
  std::string path = path_;
  size_t i = 0;
  for (;;) {
    size_t j = i;
    while (j < rel.size() && !IsPathSeparator(rel[j])) ++j;
    const std::string_view elem = rel.substr(i, j - i);
    if (elem == "..") return Refuse(Kind::Failed, "leaves the folder");
    if (!elem.empty() && elem != ".") path = JoinPath({path, elem});
    if (j >= rel.size()) break;
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    UniqueHandle h = OpenEntry(SystemPath(path), FILE_READ_ATTRIBUTES, kShareAll);
    if (!h) return RefuseOpen(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return Refuse(Kind::Failed, LastErrorText());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Refuse(Kind::Link);
    // A file where a folder should be: nothing to read there.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Refuse(Kind::Missing);
  }
  return ReadChecked(path, buf, max_bytes, stamp, head_bytes);
}

std::expected<FileStamp, ReadRefusal> Dir::StampOf(std::string_view rel) const {
  UniqueHandle h = OpenEntry(SystemPath(JoinPath({path_, rel})), FILE_READ_ATTRIBUTES, kShareAll);
  if (!h) return RefuseOpen(GetLastError());
  return StampOfHandle(h.get());
}

std::optional<FileStamp> Dir::Stamp() const {
  // The folder itself, through a link to it if it is one (as it was opened).
  UniqueHandle h(CreateFileW(SystemPath(path_).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  auto st = StampOfHandle(h.get());
  if (!st) return std::nullopt;
  return *st;
}

// No change notification here yet: callers check stamps.
FolderWatch::FolderWatch(FolderWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}
FolderWatch::~FolderWatch() = default;
std::optional<FolderWatch> FolderWatch::Open() { return std::nullopt; }
std::expected<int, FolderWatch::AddError> FolderWatch::Add(const Dir&, std::string_view) {
  return std::unexpected(AddError::Failed);
}
void FolderWatch::Remove(int) {}
bool FolderWatch::Drain(const std::function<void(const WatchEvent&)>&) { return false; }

std::expected<void, std::string> MakeDirs(const std::string& path) {
  const std::string clean = CleanPath(path);
  // Each prefix that ends before a separator, the whole path last; a prefix
  // that is a root ("C:\", "\\host\share\") exists or fails below.
  for (size_t i = 0; i <= clean.size(); ++i) {
    if (i < clean.size() && !IsPathSeparator(clean[i])) continue;
    const std::string cur = clean.substr(0, i);
    if (cur.empty() || cur.back() == ':' || (cur.size() > 2 && cur.starts_with("\\\\") &&
                                             std::count(cur.begin() + 2, cur.end(), '\\') < 2)) {
      continue;
    }
    const std::wstring w = SystemPath(cur);
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD err = GetLastError();
      // A file where a folder of the path should be: POSIX's words for it.
      if (err == ERROR_PATH_NOT_FOUND && IsFile(SystemPath(ParentDir(cur)))) {
        return std::unexpected("mkdir " + cur + ": Not a directory");
      }
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return std::unexpected("mkdir " + cur + ": " + ErrorText(err));
      if (err == ERROR_ACCESS_DENIED && !IsDirectory(w)) return std::unexpected("mkdir " + cur + ": " + ErrorText(err));
    }
  }
  const std::wstring w = SystemPath(clean);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected("mkdir " + clean + ": " + LastErrorText());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected("mkdir " + clean + ": not a directory");
  return {};
}

std::expected<void, std::string> MakeDirsBelow(const std::string& root, std::string_view rel) {
  if (!IsDirectory(SystemPath(root.empty() ? "." : root))) {
    if (auto made = MakeDirs(root.empty() ? "." : root); !made) return made;
  }
  std::string path = root;
  const std::string clean = CleanPath(rel);
  size_t i = 0;
  while (i < clean.size() && clean != ".") {
    size_t j = i;
    while (j < clean.size() && !IsPathSeparator(clean[j])) ++j;
    const std::string elem = clean.substr(i, j - i);
    i = j + 1;
    path = JoinPath({path, elem});
    if (elem == "..") return std::unexpected("mkdir " + path + ": leaves " + root);
    const std::wstring w = SystemPath(path);
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected("mkdir " + path + ": " + LastErrorText());
    }
    // What stands there now, itself: a reparse point is never passed through.
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected("mkdir " + path + ": " + LastErrorText());
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected("mkdir " + path + ": is a link");
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected("mkdir " + path + ": not a folder");
  }
  return {};
}

std::string ResolvePath(const std::string& path) {
  std::wstring w = SystemPath(path.empty() ? "." : path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::string abs = CleanPath(path);
  if (n > 0) {
    std::wstring full(n, L'\0');
    full.resize(GetFullPathNameW(w.c_str(), n, full.data(), nullptr));
    abs = CleanPath(Narrow(full));
  }
  // The longest start that exists is resolved; the rest cannot hold a link.
  std::string head = abs, tail;
  for (;;) {
    UniqueHandle h(CreateFileW(SystemPath(head).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) {
      std::wstring real(MAX_PATH, L'\0');
      DWORD len = GetFinalPathNameByHandleW(h.get(), real.data(), static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
      if (len >= real.size()) {
        real.resize(len + 1);
        len = GetFinalPathNameByHandleW(h.get(), real.data(), static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
      }
      if (len > 0 && len < real.size()) {
        real.resize(len);
        if (real.starts_with(L"\\\\?\\UNC\\")) real = L"\\\\" + real.substr(8);
        else if (real.starts_with(L"\\\\?\\")) real = real.substr(4);
        return JoinPath({Narrow(real), tail});
      }
      return JoinPath({head, tail});
    }
    const std::string parent = ParentDir(head);
    if (parent == head) return abs;
    tail = tail.empty() ? BaseName(head) : JoinPath({BaseName(head), tail});
    head = parent;
  }
}

std::expected<void, std::string> CopyFileSynced(const std::string& from, const std::string& to) {
  auto fail = [&](DWORD err) -> std::expected<void, std::string> {
    return std::unexpected("copy " + from + " " + to + ": " + ErrorText(err));
  };
  UniqueHandle in = OpenForReading(SystemPath(from));
  if (!in) return fail(GetLastError());
  const std::wstring wto = SystemPath(to);
  UniqueHandle out(CreateFileW(wto.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return fail(GetLastError());
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return fail(GetLastError());
    if (got == 0) break;
    if (!WriteAll(out.get(), std::string_view(buf.data(), got))) return fail(GetLastError());
  }
  if (!FlushFileBuffers(out.get())) return fail(GetLastError());
  return {};
}

std::expected<void, std::string> SyncDir(const std::string& path) {
  // NTFS writes a folder's entries through with the renames themselves
  // (MOVEFILE_WRITE_THROUGH), and a folder handle cannot be flushed without
  // rights a user rarely has; what remains is to see that it is there.
  const std::wstring w = SystemPath(path);
  UniqueHandle h(CreateFileW(w.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected("sync " + path + ": " + LastErrorText());
  return {};
}

std::expected<void, std::string> MakePrivateDir(const std::string& path) {
  if (auto made = MakeDirs(path); !made) return made;
  if (DWORD err = SetOwnerOnlyAcl(SystemPath(CleanPath(path)), true); err != ERROR_SUCCESS) {
    return std::unexpected("chmod " + path + ": " + ErrorText(err));
  }
  return {};
}

// ---- environment -----------------------------------------------------------

std::optional<std::string> GetEnv(const std::string& key) {
  const std::wstring wkey = Widen(key);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wkey.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wkey.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

bool SetEnv(const std::string& key, const std::string& value) {
  if (key.empty() || key.find('=') != std::string::npos) return false;
  const std::wstring wkey = Widen(key), wvalue = Widen(value);
  // The C library keeps a copy of its own (getenv, the zone in TZ); both change.
  if (!SetEnvironmentVariableW(wkey.c_str(), wvalue.c_str())) return false;
  if (!value.empty()) _wputenv_s(wkey.c_str(), wvalue.c_str());
  return true;
}

bool UnsetEnv(const std::string& key) {
  if (key.empty() || key.find('=') != std::string::npos) return false;
  const std::wstring wkey = Widen(key);
  _wputenv_s(wkey.c_str(), L"");
  return SetEnvironmentVariableW(wkey.c_str(), nullptr) || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() > 32768) return "";
    buf.resize(buf.size() * 2);
  }
  if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
  else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
  return Narrow(buf);
}

int64_t CurrentProcessId() { return GetCurrentProcessId(); }

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

// ---- local time ------------------------------------------------------------

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  __time64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (std::chrono::system_clock::time_point(std::chrono::seconds(secs)) > t) --secs;
  tm parts{};
  _localtime64_s(&parts, &secs);
  tm as_utc = parts;
  // The local fields read as UTC minus the moment itself: the zone's offset.
  const __time64_t shifted = _mkgmtime64(&as_utc);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(shifted - secs)};
}

std::chrono::system_clock::time_point FromLocal(const LocalTime& lt) {
  tm parts{};
  parts.tm_year = lt.year - 1900;
  parts.tm_mon = lt.month - 1;
  parts.tm_mday = lt.day;
  parts.tm_hour = lt.hour;
  parts.tm_min = lt.minute;
  parts.tm_sec = lt.second;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::time_point(std::chrono::seconds(_mktime64(&parts)));
}

bool SetTimeZone(const std::string& tz) {
  // The C library reads TZ as "NAME[+|-]hh[:mm]" hours west of UTC, and
  // would apply US daylight rules to any zone given with a summer name, so
  // only zones without daylight saving are listed.
  static constexpr std::pair<std::string_view, std::string_view> kZones[] = {
      {"", "UTC0"},
      {"UTC", "UTC0"},
      {"Etc/UTC", "UTC0"},
      {"Asia/Shanghai", "CST-8"},
      {"Asia/Hong_Kong", "HKT-8"},
      {"Asia/Taipei", "CST-8"},
      {"Asia/Singapore", "SGT-8"},
      {"Asia/Tokyo", "JST-9"},
      {"Asia/Kolkata", "IST-5:30"},
  };
  for (const auto& [name, rule] : kZones) {
    if (name != tz) continue;
    _putenv_s("TZ", std::string(rule).c_str());
    _tzset();
    return true;
  }
  return false;
}

// ---- signals ---------------------------------------------------------------

namespace {

// The console's stop events, queued by the handler for WaitStopSignal.
std::mutex stop_mu;                 // guards stop_events
std::condition_variable stop_cv;
std::deque<std::string> stop_events;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  const char* name = type == CTRL_C_EVENT ? "interrupt" : "terminated";
  {
    std::lock_guard<std::mutex> lock(stop_mu);
    stop_events.emplace_back(name);
  }
  stop_cv.notify_all();
  // Windows ends the process as soon as the handler returns from these (and
  // after about 5 s regardless), so it holds on while the program stops.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(10000);
  return TRUE;
}

}  // namespace

void BlockStopSignals() {
  // A process started in a new process group starts with Ctrl+C ignored.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string WaitStopSignal() {
  std::unique_lock<std::mutex> lock(stop_mu);
  stop_cv.wait(lock, [] { return !stop_events.empty(); });
  std::string name = std::move(stop_events.front());
  stop_events.pop_front();
  return name;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

// ---- network ---------------------------------------------------------------

namespace {

void EnsureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, std::string> ListInterfaceAddresses() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != ERROR_SUCCESS) return std::unexpected("GetAdaptersAddresses: " + ErrorText(rc));
  std::vector<InterfaceAddress> out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad != nullptr; ad = ad->Next) {
    const std::string name = ad->FriendlyName ? Narrow(ad->FriendlyName) : std::string(ad->AdapterName);
    for (auto* ua = ad->FirstUnicastAddress; ua != nullptr; ua = ua->Next) {
      const sockaddr* sa = ua->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress a;
      a.name = name;
      a.has_prefix = true;  // every unicast entry carries its on-link prefix length
      if (sa->sa_family == AF_INET) {
        auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        a.address.assign(p, p + 4);
      } else if (sa->sa_family == AF_INET6) {
        auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        a.address.assign(p, p + 16);
      } else {
        continue;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

bool SetListenerOptions(std::intptr_t sock) {
  EnsureWinsock();
  BOOL on = TRUE;
  return setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                    sizeof on) == 0;
}

void ClearSocketError() { WSASetLastError(0); }

std::string SocketErrorText() {
  const int err = WSAGetLastError();
  if (err == 0) return "";
  // A port another socket holds exclusively is refused as access denied.
  if (err == WSAEADDRINUSE || err == WSAEACCES) return "Address already in use";
  return ErrorText(static_cast<DWORD>(err));
}

bool WidenListenQueue(std::intptr_t sock) {
  return listen(static_cast<SOCKET>(sock), SOMAXCONN) == 0;
}

bool TcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) return false;
  EnsureWinsock();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    // select, not WSAPoll: WSAPoll misses a refused connection on older
    // Windows and would wait out the whole time-out.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const long long ms = std::max<long long>(timeout.count(), 0);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) {
      int err = 0;
      int len = sizeof err;
      ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
    }
  }
  closesocket(s);
  return ok;
}

// ---- processes -------------------------------------------------------------

namespace {

// Quotes one argument so that the child's C runtime reads it back as it was
// (CommandLineToArgvW's rules: backslashes are literal except before a quote).
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

// The program file for opts.path: a bare name is looked up on PATH only
// (not in the working folder, where anyone may leave a file of that name);
// ".exe" is added when the name as given is no file.
std::optional<std::wstring> ResolveProgram(const std::string& path) {
  auto with_suffix = [](const std::wstring& w) -> std::optional<std::wstring> {
    if (IsFile(w)) return w;
    if (IsFile(w + L".exe")) return w + L".exe";
    return std::nullopt;
  };
  const bool bare = path.find_first_of("/\\:") == std::string::npos;
  if (!bare) {
    std::wstring w = SystemPath(path);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n > 0) {
      std::wstring full(n, L'\0');
      full.resize(GetFullPathNameW(w.c_str(), n, full.data(), nullptr));
      w = full;
    }
    return with_suffix(w);
  }
  const std::string dirs = GetEnv("PATH").value_or("");
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(';', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    i = j + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (auto found = with_suffix(SystemPath(JoinPath({dir, path})))) return found;
  }
  return std::nullopt;
}

bool SameKey(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The child's environment block: ours with the overrides (names compared
// without case, as Windows does).
std::wstring ChildEnv(const SpawnOptions& opts) {
  std::vector<std::wstring> unset, set_keys;
  for (const auto& u : opts.env_unset) unset.push_back(Widen(u));
  for (const auto& s : opts.env_set) set_keys.push_back(Widen(s.first));
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring_view kv(e);
      // Entries such as "=C:=C:\dir" start with '=': the name is what follows.
      const size_t eq = kv.find(L'=', 1);
      const std::wstring_view key = kv.substr(0, eq);
      bool drop = false;
      for (const auto& u : unset) drop = drop || SameKey(key, u);
      for (const auto& s : set_keys) drop = drop || SameKey(key, s);
      if (!drop) block.append(kv).push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& s : opts.env_set) block.append(Widen(s.first + "=" + s.second)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Set by RunCaptured on its own thread for the one Spawn it makes: the write
// ends of its pipes, given to the child as standard output and error.
thread_local HANDLE t_capture[2] = {nullptr, nullptr};

std::wstring JobName(DWORD pid) { return L"Local\\corvel-tree-" + std::to_wstring(pid); }

UniqueHandle InheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return UniqueHandle(copy);
}

UniqueHandle OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return UniqueHandle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// ---- Unix programs under Wine ----
//
// Under Wine, CreateProcessW also starts a program that is no Windows program
// (a Linux one reached through Z:, such as the machine's own hugo), but
// outside the Windows process table: it succeeds and hands back no process,
// no id, nothing a job can hold, and the program runs on in a session of its
// own. Such a program is therefore started through the machine's /bin/sh,
// which writes its own Linux id to a file and then becomes the program; it is
// watched through /proc and ended with kill(1) on its process group (the
// session Wine gave it). Its id here is kUnixIdBase plus its Linux id, above
// every Windows id, so records and tree kills tell the two apart.
constexpr int64_t kUnixIdBase = int64_t{1} << 32;

// Wine's own path conversions, found only when running under Wine.
struct WinePaths {
  char*(CDECL* to_unix)(LPCWSTR) = nullptr;
  WCHAR*(CDECL* to_dos)(LPCSTR) = nullptr;
  bool present() const { return to_unix && to_dos; }
};

const WinePaths& Wine() {
  static const WinePaths paths = [] {
    WinePaths p;
    if (HMODULE k = GetModuleHandleW(L"kernel32.dll")) {
      p.to_unix = reinterpret_cast<char*(CDECL*)(LPCWSTR)>(
          reinterpret_cast<void*>(GetProcAddress(k, "wine_get_unix_file_name")));
      p.to_dos = reinterpret_cast<WCHAR*(CDECL*)(LPCSTR)>(
          reinterpret_cast<void*>(GetProcAddress(k, "wine_get_dos_file_name")));
    }
    return p;
  }();
  return paths;
}

std::optional<std::string> UnixName(const std::wstring& path) {
  char* u = Wine().to_unix ? Wine().to_unix(path.c_str()) : nullptr;
  if (!u) return std::nullopt;
  std::string out(u);
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

std::optional<std::wstring> DosName(const std::string& unix_path) {
  WCHAR* w = Wine().to_dos ? Wine().to_dos(unix_path.c_str()) : nullptr;
  if (!w) return std::nullopt;
  std::wstring out(w);
  HeapFree(GetProcessHeap(), 0, w);
  return out;
}

// True unless the file starts as a Windows program does ("MZ").
bool IsForeignProgram(const std::wstring& program) {
  UniqueHandle h(CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  char magic[2] = {};
  DWORD got = 0;
  if (!h || !::ReadFile(h.get(), magic, sizeof magic, &got, nullptr)) return false;
  return got < 2 || magic[0] != 'M' || magic[1] != 'Z';
}

// A small file read whole (procfs files show no size, so no size check).
std::optional<std::string> ReadSmall(const std::wstring& path, size_t max_bytes) {
  UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::nullopt;
  std::string out;
  char buf[1024];
  DWORD got = 0;
  while (out.size() < max_bytes && ::ReadFile(h.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
    out.append(buf, std::min<size_t>(got, max_bytes - out.size()));
  }
  return out;
}

// What /proc/<id>/stat tells of a Linux process.
struct UnixStat {
  bool ended = false;    // ended and its descriptors closed, not yet reaped
  std::string start;     // the boot's id and the start in clock ticks since boot
  std::optional<int> wait_status;  // an ended one's status as waitpid reports it
};

// The threads /proc still lists for a process; its first thread may have
// ended ('Z') while others still run and hold its descriptors (a port).
size_t UnixThreads(int64_t unix_pid) {
  auto dir = DosName("/proc/" + std::to_string(unix_pid) + "/task");
  size_t n = 0;
  if (dir) {
    ForEachDirEntry(Narrow(*dir), [&](std::string_view, EntryKind) { ++n; });
  }
  return n;
}

std::optional<UnixStat> StatUnix(int64_t unix_pid) {
  static const std::string boot = [] {
    auto id = DosName("/proc/sys/kernel/random/boot_id");
    std::string b = id ? ReadSmall(*id, 64).value_or("") : "";
    while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.pop_back();
    return b;
  }();
  auto path = DosName("/proc/" + std::to_string(unix_pid) + "/stat");
  if (!path) return std::nullopt;
  auto text = ReadSmall(*path, 4096);
  if (!text) return std::nullopt;
  // The name in parentheses may hold blanks and ')': the fields follow the last ')'.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // fields[0] is the state, the third field of the line
  size_t i = close + 1;
  while (i < text->size()) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    size_t j = text->find_first_of(" \n", i);
    if (j == std::string::npos) j = text->size();
    if (j > i) fields.push_back(text->substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  UnixStat st;
  const char state = fields[0][0];
  st.start = boot + ":" + fields[19];  // field 22, starttime
  st.ended = (state == 'Z' || state == 'X') && UnixThreads(unix_pid) <= 1;
  if (st.ended && fields.size() >= 50) st.wait_status = std::atoi(fields[49].c_str());
  return st;
}

bool UnixRunning(const UnixStat& st) { return !st.ended; }

// The program file a Linux process runs, as a Windows path ("Z:\usr\bin\hugo"):
// /proc/<id>/exe opened leads to it. "" when it cannot be told.
std::string UnixExe(int64_t unix_pid) {
  auto link = DosName("/proc/" + std::to_string(unix_pid) + "/exe");
  if (!link) return "";
  UniqueHandle h(CreateFileW(link->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t buf[MAX_PATH * 2] = {};
  const DWORD n = h ? GetFinalPathNameByHandleW(h.get(), buf, MAX_PATH * 2, FILE_NAME_NORMALIZED) : 0;
  if (n == 0 || n >= MAX_PATH * 2) return "";
  std::wstring_view w(buf, n);
  if (w.starts_with(L"\\\\?\\")) w.remove_prefix(4);
  return Narrow(w);
}

// Starts /bin/sh -c script with args, with no window, in a session of its own
// (Wine gives every such program one), standard input and output the null
// device; nothing is waited for.
bool RunUnixShell(const std::string& script, const std::vector<std::string>& args, const std::wstring* env,
                  const std::wstring& work_dir) {
  auto sh = DosName("/bin/sh");
  if (!sh) return false;
  std::wstring cmd;
  AppendQuoted(cmd, L"sh");
  cmd += L" -c ";
  AppendQuoted(cmd, Widen(script));
  for (const auto& a : args) {
    cmd += L' ';
    AppendQuoted(cmd, Widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (!CreateProcessW(sh->c_str(), cmd.data(), nullptr, nullptr, FALSE, flags,
                      env ? const_cast<wchar_t*>(env->data()) : nullptr, work_dir.empty() ? nullptr : work_dir.c_str(),
                      &si, &pi)) {
    return false;
  }
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  return true;
}

// Sends signal (a kill(1) name) to the Linux process unix_pid and, with
// group, first to the process group it leads; true when the shell started
// (kill itself runs a moment later).
bool SignalUnix(int64_t unix_pid, const char* signal, bool group) {
  const std::string script =
      std::string("kill -") + signal + (group ? " -\"$0\"" : "") + " \"$0\" 2>/dev/null";
  return RunUnixShell(script, {std::to_string(unix_pid)}, nullptr, L"");
}

// Starts the Unix program through /bin/sh, which writes its Linux id to a
// file of ours before it becomes the program; returns that id once written.
std::expected<int64_t, std::string> StartUnix(const SpawnOptions& opts, const std::wstring& program,
                                              const std::wstring& env) {
  auto unix_program = UnixName(program);
  if (!unix_program) return std::unexpected(std::string("no Unix path for this program"));
  // Wine gives the program the null device as input and output; what it
  // writes goes where opts.out says through the shell's redirections.
  std::string out = "/dev/null";
  if (opts.out == Stream::Inherit) out = "-";  // the shell's error stream is ours
  if (opts.out == Stream::File) {
    auto f = UnixName(SystemPath(opts.out_file));
    if (!f) return std::unexpected(opts.out_file + ": no Unix path");
    out = *f;
  }
  wchar_t tmp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return std::unexpected("temp folder: " + LastErrorText());
  const std::wstring id_file = std::wstring(tmp, n) + L"corvel-unix-" + Widen(RandomSuffix()) + L".id";
  auto unix_id_file = UnixName(id_file);
  if (!unix_id_file) return std::unexpected(std::string("no Unix path for the temp folder"));
  std::vector<std::string> args = {*unix_id_file, out, *unix_program};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  const std::wstring work_dir = opts.work_dir.empty() ? std::wstring() : SystemPath(opts.work_dir);
  const char* script =
      "echo $$ >\"$0\" || exit 127\n"
      "o=$1; shift\n"
      "if [ \"$o\" = - ]; then exec \"$@\" 1>&2; fi\n"
      "exec \"$@\" >>\"$o\" 2>&1\n";
  if (!RunUnixShell(script, args, &env, work_dir)) return std::unexpected("/bin/sh: " + LastErrorText());
  // The shell writes "<id>\n" in one write at once after it starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string text = ReadSmall(id_file, 64).value_or("");
    if (text.find('\n') != std::string::npos) {
      DeleteFileW(id_file.c_str());
      const long long id = std::atoll(text.c_str());
      if (id <= 0) return std::unexpected(std::string("/bin/sh wrote no id"));
      return id;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      DeleteFileW(id_file.c_str());
      return std::unexpected(std::string("/bin/sh wrote no id within 10 s"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::expected<Process, std::string> Process::Spawn(const SpawnOptions& opts) {
  auto fail = [&](const std::string& cause) -> std::expected<Process, std::string> {
    return std::unexpected("start " + opts.path + ": " + cause);
  };
  std::optional<std::wstring> program = ResolveProgram(opts.path);
  // The same words as on POSIX: nothing of that name was found to run.
  if (!program) return fail("No such file or directory");
  if (Wine().present() && IsForeignProgram(*program)) {
    if (t_capture[0]) return fail("the output of a program that is no Windows program is not captured");
    auto id = StartUnix(opts, *program, ChildEnv(opts));
    if (!id) return fail(id.error());
    Process p(kUnixIdBase + *id);
    auto st = StatUnix(*id);
    // One that has ended and been reaped already keeps an empty start: ended.
    p.unix_start_ = st ? st->start : std::string("gone");
    return p;
  }

  std::wstring cmd;
  AppendQuoted(cmd, Widen(opts.path));
  for (const auto& a : opts.args) {
    cmd += L' ';
    AppendQuoted(cmd, Widen(a));
  }
  std::wstring env = ChildEnv(opts);

  // The three standard handles, as inheritable copies; nothing else is
  // passed on, whatever else this process holds open as inheritable.
  UniqueHandle in, out, err;
  if (opts.in == Stream::Inherit) in = InheritableCopy(GetStdHandle(STD_INPUT_HANDLE));
  if (!in) in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  if (t_capture[0] && t_capture[1]) {
    out = InheritableCopy(t_capture[0]);
    err = InheritableCopy(t_capture[1]);
  } else if (opts.out == Stream::File) {
    out = OpenInheritable(SystemPath(opts.out_file), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    if (!out) return fail(opts.out_file + ": " + LastErrorText());
    err = InheritableCopy(out.get());
  } else if (opts.out == Stream::Inherit) {
    out = InheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
    err = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  }
  if (!out) out = OpenInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  if (!err) err = OpenInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  if (!in || !out || !err) return fail(LastErrorText());
  HANDLE handles[3] = {in.get(), out.get(), err.get()};

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(LastErrorText());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                 nullptr)) {
    return fail(LastErrorText());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs;

  const std::wstring work_dir = opts.work_dir.empty() ? std::wstring() : SystemPath(opts.work_dir);
  PROCESS_INFORMATION pi{};
  // Suspended until it sits in its job, so no grandchild escapes the job.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                      CREATE_SUSPENDED;
  if (!CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                      work_dir.empty() ? nullptr : work_dir.c_str(), &si.StartupInfo, &pi)) {
    return fail(LastErrorText());
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // Never on Windows itself: a program started where no handle reaches it
  // could be neither watched nor stopped.
  if (!process) return fail("started outside the system's process table");
  // Named after the child, so that a later run that knows only its id can
  // still end the whole tree (KillProcessTree).
  UniqueHandle job(CreateJobObjectW(nullptr, JobName(pi.dwProcessId).c_str()));
  if (!job || !AssignProcessToJobObject(job.get(), process.get())) {
    std::string cause = LastErrorText();
    TerminateProcess(process.get(), 1);
    return fail("job: " + cause);
  }
  ResumeThread(thread.get());
  Process p(static_cast<int64_t>(pi.dwProcessId));
  p.process_ = process.release();
  p.job_ = job.release();
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      unix_start_(std::exchange(other.unix_start_, std::string())) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (process_) CloseHandle(process_);
    if (job_) CloseHandle(job_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
    unix_start_ = std::exchange(other.unix_start_, std::string());
  }
  return *this;
}

Process::~Process() {
  // Closing the handles neither stops the child nor its job's members.
  if (process_) CloseHandle(process_);
  if (job_) CloseHandle(job_);
}

namespace {

ExitStatus ExitOf(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return {true, static_cast<int>(code)};
}

// A Unix program of ours under Wine runs while /proc shows it with its start.
bool UnixAlive(int64_t pid, const std::string& start) {
  auto st = StatUnix(pid - kUnixIdBase);
  return st && st->start == start && UnixRunning(*st);
}

// Its status, while it waits to be reaped by the process that adopted it
// (it is no child of ours); once reaped, nobody here can know it.
ExitStatus UnixExit(int64_t pid, const std::string& start) {
  auto st = StatUnix(pid - kUnixIdBase);
  if (!st || st->start != start || !st->wait_status) return {.known = false};
  const int ws = *st->wait_status;
  if ((ws & 0x7f) == 0) return {true, (ws >> 8) & 0xff};
  return {false, ws & 0x7f};
}

constexpr auto kUnixPoll = std::chrono::milliseconds(20);

}  // namespace

ExitStatus Process::Wait() {
  if (status_) return *status_;
  if (!unix_start_.empty()) {
    AwaitEnd();
    status_ = UnixExit(pid_, unix_start_);
    return *status_;
  }
  if (!process_) return {false, 0};
  WaitForSingleObject(process_, INFINITE);
  status_ = ExitOf(process_);
  return *status_;
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (!unix_start_.empty()) {
    if (!AwaitEndFor(timeout)) return std::nullopt;
    status_ = UnixExit(pid_, unix_start_);
    return status_;
  }
  if (!process_) return ExitStatus{false, 0};
  const DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
  if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
  status_ = ExitOf(process_);
  return status_;
}

void Process::AwaitEnd() const {
  if (!unix_start_.empty()) {
    // Reads only what Spawn set, as the handle wait does.
    while (UnixAlive(pid_, unix_start_)) std::this_thread::sleep_for(kUnixPoll);
    return;
  }
  if (process_ && !status_) WaitForSingleObject(process_, INFINITE);
}

bool Process::AwaitEndFor(std::chrono::milliseconds timeout) const {
  if (!unix_start_.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (UnixAlive(pid_, unix_start_)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kUnixPoll);
    }
    return true;
  }
  if (!process_ || status_) return true;
  const DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
  return WaitForSingleObject(process_, ms) != WAIT_TIMEOUT;
}

bool Process::Interrupt() {
  if (!unix_start_.empty()) return !status_ && SignalUnix(pid_ - kUnixIdBase, "INT", false);
  return !status_ && process_ && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

bool Process::Terminate() {
  if (!unix_start_.empty()) return !status_ && SignalUnix(pid_ - kUnixIdBase, "TERM", false);
  return Interrupt();
}

bool Process::KillTree() {
  if (!unix_start_.empty()) return !status_ && UnixAlive(pid_, unix_start_) && SignalUnix(pid_ - kUnixIdBase, "KILL", true);
  if (status_ || !job_) return false;
  // taskkill /F gives its victims exit code 1; so does this.
  return TerminateJobObject(job_, 1) != 0;
}

bool KillProcessTree(int64_t pid) {
  if (pid <= 0) return false;
  if (pid >= kUnixIdBase) return Wine().present() && SignalUnix(pid - kUnixIdBase, "KILL", true);
  // A child this program (or an earlier run) started: its job holds the
  // whole tree, including helpers whose own parent is gone, as a process
  // group does on POSIX. The job lives while any of them runs.
  if (UniqueHandle job(OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, JobName(static_cast<DWORD>(pid)).c_str())); job) {
    return TerminateJobObject(job.get(), 1) != 0;
  }
  // Anything else: the process and its descendants by parent id, as
  // taskkill /T /F finds them.
  std::vector<DWORD> victims{static_cast<DWORD>(pid)};
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap) {
    std::vector<std::pair<DWORD, DWORD>> links;  // (process, parent)
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap.get(), &pe); more; more = Process32NextW(snap.get(), &pe)) {
      links.emplace_back(pe.th32ProcessID, pe.th32ParentProcessID);
    }
    std::set<DWORD> seen(victims.begin(), victims.end());
    for (size_t i = 0; i < victims.size(); ++i) {
      for (const auto& [child, parent] : links) {
        if (parent == victims[i] && seen.insert(child).second) victims.push_back(child);
      }
    }
  }
  bool root = false;
  for (size_t i = 0; i < victims.size(); ++i) {
    UniqueHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, victims[i]));
    const bool killed = h && TerminateProcess(h.get(), 1);
    if (i == 0) root = killed;
  }
  return root;
}

std::expected<RunResult, std::string> RunCaptured(const SpawnOptions& opts, std::chrono::milliseconds timeout,
                                                  size_t max_bytes) {
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, nullptr, 0)) return std::unexpected("start " + opts.path + ": " + LastErrorText());
  UniqueHandle out_r(out_read), out_w(out_write);
  if (!CreatePipe(&err_read, &err_write, nullptr, 0)) return std::unexpected("start " + opts.path + ": " + LastErrorText());
  UniqueHandle err_r(err_read), err_w(err_write);
  SpawnOptions o = opts;
  o.in = Stream::Null;
  o.out = Stream::Inherit;
  t_capture[0] = out_w.get();
  t_capture[1] = err_w.get();
  auto child = Process::Spawn(o);
  t_capture[0] = t_capture[1] = nullptr;
  out_w.reset();
  err_w.reset();
  if (!child) return std::unexpected(child.error());

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HANDLE pipes[2] = {out_r.get(), err_r.get()};
  bool open[2] = {true, true};
  std::string* sinks[2] = {&result.out, &result.err};
  bool ended = false;
  std::vector<char> buf(8192);
  // Until both pipes close; once the child itself has ended, a grandchild
  // that keeps a pipe open (a helper left running) is not waited for.
  while (open[0] || open[1]) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      DWORD avail = 0;
      if (!PeekNamedPipe(pipes[i], nullptr, 0, nullptr, &avail, nullptr)) {
        open[i] = false;  // every writer is gone
        continue;
      }
      if (avail == 0) continue;
      DWORD got = 0;
      if (!::ReadFile(pipes[i], buf.data(), std::min<DWORD>(avail, static_cast<DWORD>(buf.size())), &got, nullptr)) {
        open[i] = false;
        continue;
      }
      moved = moved || got > 0;
      const size_t room = max_bytes > sinks[i]->size() ? max_bytes - sinks[i]->size() : 0;
      sinks[i]->append(buf.data(), std::min<size_t>(room, got));
    }
    if (moved) continue;
    if (ended) break;  // drained what was there
    if (child->WaitFor(std::chrono::milliseconds(10))) ended = true;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = child->WaitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    result.timed_out = true;
    child->KillTree();
    status = child->Wait();
  }
  result.status = *status;
  return result;
}

namespace {

// The creation time of the open process h in 100 ns ticks, as decimal text.
std::optional<std::string> StartOf(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
  return std::to_string(Ticks(created));
}

bool Running(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }

}  // namespace

std::optional<ProcessIdentity> IdentifyProcess(int64_t pid) {
  if (pid >= kUnixIdBase && Wine().present()) {
    auto st = StatUnix(pid - kUnixIdBase);
    if (!st || !UnixRunning(*st)) return std::nullopt;
    return ProcessIdentity{pid, st->start, UnixExe(pid - kUnixIdBase)};
  }
  if (pid <= 0 || pid > 0xffffffffLL) return std::nullopt;
  UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Ended (its object is signalled once it has let go of its handles).
  if (!h || !Running(h.get())) return std::nullopt;
  auto start = StartOf(h.get());
  if (!start) return std::nullopt;
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = static_cast<DWORD>(exe.size());
    if (QueryFullProcessImageNameW(h.get(), 0, exe.data(), &n)) {
      exe.resize(n);
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || exe.size() >= 32768) return std::nullopt;
    exe.resize(exe.size() * 2);
  }
  return ProcessIdentity{pid, std::move(*start), Narrow(exe)};
}

bool ProcessAlive(const ProcessIdentity& id) {
  if (id.pid >= kUnixIdBase && Wine().present()) {
    return UnixAlive(id.pid, id.start);
  }
  if (id.pid <= 0 || id.pid > 0xffffffffLL) return false;
  UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id.pid)));
  if (!h) return false;
  // An id given to another process since is another creation time.
  auto start = StartOf(h.get());
  return start && *start == id.start && Running(h.get());
}

bool SetCloseOnExec(std::intptr_t fd) {
  return SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0) != 0;
}

namespace {

// The lock covers one byte far past the holder's id, so a second copy
// (which is refused the lock) can still read the id at the start.
constexpr DWORD kLockOffsetHigh = 1;  // 4 GiB in

bool LockRange(HANDLE h) {
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
}

}  // namespace

std::expected<FileLock, FileLock::Refusal> FileLock::Acquire(const std::string& path) {
  const std::wstring w = SystemPath(path);
  // Not inherited (no security attributes asking for it), the entry itself
  // and never what a reparse point in its place leads to.
  UniqueHandle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(Refusal{.detail = "open " + path + ": " + LastErrorText()});
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return std::unexpected(Refusal{.detail = "open " + path + ": not a regular file"});
  }
  // The counterpart of 0600.
  if (created) (void)SetOwnerOnlyAcl(w, false);
  if (!LockRange(h.get())) {
    const DWORD err = GetLastError();
    Refusal r;
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      r.held = true;
      char text[32] = {};
      DWORD got = 0;
      OVERLAPPED at{};
      if (::ReadFile(h.get(), text, sizeof text - 1, &got, &at) && got > 0) {
        r.holder_pid = std::strtoll(text, nullptr, 10);
      }
    } else {
      r.detail = "lock " + path + ": " + ErrorText(err);
    }
    return std::unexpected(std::move(r));
  }
  const std::string me = std::to_string(GetCurrentProcessId()) + "\n";
  LARGE_INTEGER zero{};
  DWORD wrote = 0;
  if (SetFilePointerEx(h.get(), zero, nullptr, FILE_BEGIN) &&
      ::WriteFile(h.get(), me.data(), static_cast<DWORD>(me.size()), &wrote, nullptr)) {
    SetEndOfFile(h.get());
  }
  // The lock holds all the same when the id could not be written.
  FileLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(h.release());
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Windows has no signals: the only ones met here end a Unix program under
// Wine, so their names are Linux's (as its C library describes them).
std::string SignalName(int signo) {
  switch (signo) {
    case 1: return "hangup";
    case 2: return "interrupt";
    case 3: return "quit";
    case 6: return "aborted";
    case 9: return "killed";
    case 11: return "segmentation fault";
    case 13: return "broken pipe";
    case 15: return "terminated";
    default: return "signal " + std::to_string(signo);
  }
}

}  // namespace platform
