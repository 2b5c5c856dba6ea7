// The one place where operating systems differ: processes, signals, network
// interfaces, TCP probes, environment, the executable's path, paths and
// atomic file writes. Everything else calls these and never the OS itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// ---- paths -----------------------------------------------------------------

// Paths are UTF-8 text everywhere outside this layer; on Windows both '/' and
// '\\' separate elements and results use '\\'.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kExeSuffix = "";
#endif

#ifdef _WIN32
// UTF-8 to and from the UTF-16 of the system's wide calls, for the code
// beside this layer that calls them too (the Windows HTTP client).
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);
#endif

// True for a character that separates path elements ('/' and, on Windows, '\\').
constexpr bool IsPathSeparator(char c) { return c == '/' || (kPathSeparator == '\\' && c == '\\'); }

// Lexical clean: drops empty and "." elements, resolves ".." against the
// element before it, keeps the root ("/"; on Windows also "C:\\", "\\\\host\\share\\"
// and "\\"); "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with the separator and cleans the result;
// all elements empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);
// Everything before the last element, cleaned ("a/b/c" -> "a/b", "c" -> ".").
std::string ParentDir(std::string_view path);
// The last element of a cleaned path ("a/b/" -> "b").
std::string BaseName(std::string_view path);

// ---- files -----------------------------------------------------------------

// Writes data to a temporary file beside path, flushes it to disk and renames
// it over path, so readers see the old file or the new one, never a torn one.
// The rename is flushed too, so a saved file survives a power cut. Mode 0644
// unless given (0600 for files that hold a user's unsaved writing).
// Error text: "write <path>: <cause>".
std::expected<void, std::string> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// One file of WriteFilesAtomic.
struct FileWrite {
  std::string path;
  std::string_view data;
  // Added at the end of the existing file instead of replacing it (a log).
  // A kill can leave a part of data at its end; a failed write is cut off.
  bool append = false;
};
// WriteFileAtomic for several files at once, at the cost of one flush per
// file and one per folder: each file is written (to its temporary, or at
// its end), then each is flushed and the temporaries renamed over their
// paths in the order given, then each folder a rename touched is flushed
// once. A kill leaves each replaced file old or new, and never a later file
// new beside an earlier one old. On a failure the files before the failing
// one may be new already. Error text: "write <path>: <cause>".
std::expected<void, std::string> WriteFilesAtomic(const std::vector<FileWrite>& files, unsigned mode = 0644);
// What a folder entry is, the entry itself and not what a link points to
// (on Windows every reparse point counts as a link).
enum class EntryKind { File, Folder, Link, Other };
// Calls fn for every entry of dir but "." and "..", in the order the OS
// lists them. A link is reported as Link, never as a folder or file. False
// when dir cannot be listed.
bool ForEachDirEntry(const std::string& dir, const std::function<void(std::string_view name, EntryKind kind)>& fn);

// Why ReadFile read nothing.
struct ReadRefusal {
  enum class Kind { Missing, Link, NotRegular, TooLarge, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // NotRegular: "fifo", "socket", "character device", ...; Failed: the OS's cause
};
// The refusal as a log reason: "link", "not a regular file (fifo)",
// "larger than 16 MiB" (max_bytes in whole MiB or KiB), "missing", "cannot read: <cause>".
std::string DescribeRefusal(const ReadRefusal& r, size_t max_bytes);
// The one reader of files: reads path into buf (reusing its capacity) and
// returns a view of the bytes, only when path is a regular file of at most
// max_bytes. A final link, a FIFO, a device or anything larger is refused
// without being read; the open never blocks and is not inherited by children.
std::expected<std::string_view, ReadRefusal> ReadFile(const std::string& path, std::string& buf, size_t max_bytes);

// What a stat of one entry, the entry itself and not what a link points
// to, shows: enough to tell that a file read before still holds the same
// bytes. A same-size edit moves the modification time, a replacement (an
// editor's save, git) the identity; the status change time also catches a
// tool that puts the old modification time back.
struct FileStamp {
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;                        // bytes
  uint64_t device = 0, inode = 0;           // identity (Windows: volume serial number and file index)
  int64_t modified_ns = 0, changed_ns = 0;  // since the epoch (Windows: LastWriteTime, ChangeTime)
  bool operator==(const FileStamp&) const = default;
};

// An open folder, for reading many files below it without the OS walking
// the folder's own path again for each one. Move-only.
class Dir {
 public:
  // Opens path, which may be or pass through a link (a root folder may be one).
  static std::optional<Dir> Open(const std::string& path);
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();
  // The sub-folder name (one element) opened without following a link:
  // Link for a link, NotRegular ("file", ...) for anything but a folder.
  std::expected<Dir, ReadRefusal> OpenChild(std::string_view name) const;
  // ForEachDirEntry for this folder.
  bool ForEach(const std::function<void(std::string_view name, EntryKind kind)>& fn) const;
  // ReadFile for the entry name (one element) of this folder.
  std::expected<std::string_view, ReadRefusal> ReadFile(std::string_view name, std::string& buf,
                                                        size_t max_bytes) const;
  // ReadFile for rel (plain names joined by the separator, no "..") below
  // this folder with no link followed at any element (Link when one is);
  // stamp, when given, receives the stamp of the very file that was read.
  // head_bytes > 0 reads only the first head_bytes (all of a shorter file,
  // as long as it was at the stat) in one read, for a reader that needs
  // only a file's start; the size limit still refuses a larger file.
  std::expected<std::string_view, ReadRefusal> ReadFileBelow(std::string_view rel, std::string& buf,
                                                             size_t max_bytes, FileStamp* stamp = nullptr,
                                                             size_t head_bytes = 0) const;
  // The stamp of rel (as for ReadFileBelow) below this folder, its last
  // element not followed (the ones before it are: only to confirm that a
  // file read before is unchanged); Missing when it is not there, Failed.
  std::expected<FileStamp, ReadRefusal> StampOf(std::string_view rel) const;
  // The stamp of this folder itself; nullopt when the OS cannot tell.
  std::optional<FileStamp> Stamp() const;

 private:
  friend class FolderWatch;
#ifdef _WIN32
  std::string path_;  // Windows opens relative names against the folder's path
#else
  int fd_ = -1;
#endif
};
// What FolderWatch::Drain hands over: one change below a watched folder.
struct WatchEvent {
  int watch = -1;          // what Add returned; -1 with overflow
  std::string_view name;   // the entry of the folder it concerns; empty: the folder itself
  bool overflow = false;   // the system dropped events: anything may have changed
  // The watch no longer follows the folder at its place (the folder was
  // removed or moved away): Remove it, which is harmless when the system
  // has already dropped it.
  bool ended = false;
};
// Change notification for folders: the system queues an event before the
// call that made the change returns, so draining the queue before looking
// at the tree shows every change made before. Move-only. Linux only for
// now (inotify); elsewhere Open gives nullopt and callers check stamps.
class FolderWatch {
 public:
  static std::optional<FolderWatch> Open();
  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&& other) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();
  enum class AddError { NoSpace, NotFolder, Failed };
  // Watches the sub-folder name (one element) of parent, the entry itself:
  // a link there is refused (NotFolder), never followed. Reported: entries
  // of it made, removed, renamed, written, closed after writing or given
  // new attributes, and the folder's own removal or move. NoSpace when the
  // system's watch limit is reached. The same folder twice gives the same id.
  std::expected<int, AddError> Add(const Dir& parent, std::string_view name);
  void Remove(int watch);
  // Hands every queued event to fn without waiting; false when the queue
  // cannot be read (treat as an overflow).
  bool Drain(const std::function<void(const WatchEvent&)>& fn);

 private:
  FolderWatch() = default;
  int fd_ = -1;
};

// Creates path and its missing parents with mode 0755.
std::expected<void, std::string> MakeDirs(const std::string& path);
// Creates the folders of rel (elements joined by the separator) below root,
// one element at a time with mode 0755, never through a link: root may be
// one, an element below it may not. Error text "mkdir <path>: <cause>",
// cause "is a link" or "not a folder" for what stands in the way.
std::expected<void, std::string> MakeDirsBelow(const std::string& root, std::string_view rel);
// path made absolute against the working folder, with the links of the part
// that exists resolved and the rest cleaned: how a root folder is fixed once
// at start.
std::string ResolvePath(const std::string& path);
// True when path is root or lies below it, element by element after a
// lexical clean (links are not resolved: pass ResolvePath results).
bool PathWithin(std::string_view path, std::string_view root);
// Copies the bytes of the file from into a new file to (mode 0644; fails
// when to exists) and flushes it to disk before returning.
// Error text: "copy <from> <to>: <cause>".
std::expected<void, std::string> CopyFileSynced(const std::string& from, const std::string& to);
// Flushes a folder's own entries to disk, so files created in it or renamed
// into it survive a crash. Error text: "sync <path>: <cause>".
std::expected<void, std::string> SyncDir(const std::string& path);
// MakeDirs, then sets path itself to 0700 (whatever it had), for a folder
// only the owner may read. On Windows the folder gets an access list that
// grants the owner alone full access and inherits nothing, and files made in
// it inherit that.
std::expected<void, std::string> MakePrivateDir(const std::string& path);

// ---- environment -----------------------------------------------------------

// The value of an environment variable, or nullopt when unset.
std::optional<std::string> GetEnv(const std::string& key);
// Sets an environment variable; false when the OS refuses (empty key, '=').
bool SetEnv(const std::string& key, const std::string& value);
bool UnsetEnv(const std::string& key);

// Full path of the running executable, or "" when the OS cannot tell.
std::string ExecutablePath();
// The running process's id, as other programs (taskkill, kill) name it.
int64_t CurrentProcessId();
// The program's arguments after its name, as UTF-8. On Windows they come
// from the wide command line: main's argv holds them in the ANSI code page,
// which loses Chinese (and any text outside that page).
std::vector<std::string> Arguments(int argc, char** argv);

// ---- local time ------------------------------------------------------------

// A moment broken down in the local time zone.
struct LocalTime {
  int year = 1970, month = 1, day = 1;      // calendar date
  int hour = 0, minute = 0, second = 0;     // clock time
  int offset_s = 0;                          // zone offset east of UTC, seconds
};
LocalTime ToLocal(std::chrono::system_clock::time_point t);
// The moment that a local calendar date and clock time denote (offset_s is
// ignored; fields out of range are normalised, so day 31+30 rolls over).
std::chrono::system_clock::time_point FromLocal(const LocalTime& lt);
// Switches the process's local zone (tests pin it; "" means UTC). Windows
// has no zone database for its C library: there only "UTC" and the zones of
// a fixed offset in a small table can be pinned; false for any other zone.
bool SetTimeZone(const std::string& tz);

// ---- signals ---------------------------------------------------------------

// Blocks the interrupt and termination signals in the calling thread and in
// every thread it starts afterwards, so they queue for WaitStopSignal instead
// of killing the process. Call first thing in main, before any thread exists.
void BlockStopSignals();
// Waits for the next interrupt or termination signal and returns its name as
// the platform gives it: "interrupt" or "terminated". On Windows these are
// the console's events: Ctrl+C is "interrupt"; Ctrl+Break, closing the
// console, logging off and shutting down are "terminated".
std::string WaitStopSignal();

// Makes the console show this program's UTF-8 output as UTF-8 (Windows'
// consoles otherwise read it in the OEM code page: the banner's box and
// Chinese log lines come out garbled). Nothing to do on POSIX.
void UseUtf8Console();

// ---- network ---------------------------------------------------------------

struct InterfaceAddress {
  std::string name;             // interface name as the OS reports it (Windows: the adapter's friendly name, "WLAN")
  std::vector<uint8_t> address; // 4 bytes (IPv4) or 16 bytes (IPv6)
  bool has_prefix = false;      // the OS gave an address/netmask pair
};
// Every address of every interface, in the order the OS lists them.
std::expected<std::vector<InterfaceAddress>, std::string> ListInterfaceAddresses();

// True when a TCP connection to host:port is accepted within the time-out;
// the connection is closed at once without sending anything.
bool TcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

// Options for a listening TCP socket, before it binds: a restarted server
// may bind its port at once (connections of the last run can linger in
// TIME_WAIT), while binding a port that another server listens on fails.
// Servers pass this as their socket-options hook: sharing a port between
// listeners (SO_REUSEPORT) would let a second instance "start" beside the
// first and take half of its connections. On Windows SO_REUSEADDR would let
// a second program bind a port in use, so there the socket claims its port
// exclusively (SO_EXCLUSIVEADDRUSE). False when the OS refuses.
bool SetListenerOptions(std::intptr_t sock);

// The calling thread's last socket error, for a library that reports only
// that a call failed: cleared before the call, read after it. The text is
// the same on every system for a port in use ("Address already in use");
// "" when no error was left.
void ClearSocketError();
std::string SocketErrorText();

// Lets a socket that already listens queue as many connections waiting for
// accept as the system allows. The HTTP library listens with a queue of 5:
// when more clients connect at once, the surplus connections are dropped
// after they were established, and their requests fail unanswered. False
// when the OS refuses.
bool WidenListenQueue(std::intptr_t sock);

// ---- processes -------------------------------------------------------------

enum class Stream { Inherit, Null, File };

struct SpawnOptions {
  std::string path;                // executable; a bare name is looked up on PATH
  std::vector<std::string> args;   // arguments after the program name
  std::string work_dir;            // "" keeps the caller's
  // Changes to the inherited environment: set these, remove those.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  Stream out = Stream::Inherit;    // standard output and standard error
  std::string out_file;            // with Stream::File: both streams are appended here
  Stream in = Stream::Null;        // standard input: Inherit or Null
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // exit code, or the signal number
  // False when the child's status went where it cannot be read: a Unix
  // program under Wine (see Process) once the system has reaped it.
  bool known = true;
};

// A child process in a process group of its own (on Windows: a new console
// process group and a Job object of its own, which its descendants join).
// Under Wine, a program that is no Windows program (a Linux one through Z:)
// is started through /bin/sh in a Linux session of its own; its id is 2^32
// plus its Linux id, it is watched through /proc, signalled and killed (its
// process group) with kill(1), and it inherits only the null device as
// input; its exit status is known only while it waits to be reaped.
// It inherits the three standard streams and no other handle. Move-only; the
// destructor does not stop the child (a launched backend may outlive its
// owner) but reaps it if it has already ended.
class Process {
 public:
  static std::expected<Process, std::string> Spawn(const SpawnOptions& opts);

  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool valid() const { return pid_ > 0; }
  int64_t pid() const { return pid_; }

  // Blocks until the child ends.
  ExitStatus Wait();
  // Waits up to timeout; nullopt when the child is still running.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  // Blocks until the child has ended but leaves it unreaped, so its id (and
  // its process group) cannot be reused until Wait: a supervisor may wait
  // here without a lock and still kill under its lock without hitting a
  // stranger. Touches no member, so it may run beside calls on other threads.
  void AwaitEnd() const;
  // The same with a time-out; true once the child has ended.
  bool AwaitEndFor(std::chrono::milliseconds timeout) const;
  // Asks the child to stop as an interrupt (Ctrl+C) or a termination request.
  // Windows delivers neither to another process group but Ctrl+Break, which
  // both send there (a child of ours reads it as "terminated").
  bool Interrupt();
  bool Terminate();
  // Kills the child's whole process tree at once (no clean-up on its side):
  // on Windows by terminating its Job object.
  bool KillTree();

 private:
  explicit Process(int64_t pid) : pid_(pid) {}
  int64_t pid_ = -1;
  std::optional<ExitStatus> status_;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE, held so the id is not reused before Wait
  void* job_ = nullptr;      // HANDLE of the child's Job object
  std::string unix_start_;   // a Unix program under Wine: its start as /proc shows it
#endif
};

// What RunCaptured saw of a child it ran to its end.
struct RunResult {
  ExitStatus status;
  bool timed_out = false;  // still running at the time limit: its tree was killed
  std::string out, err;    // standard output and standard error, each cut at max_bytes
};
// Runs a child (opts.out and opts.in are ignored: standard input is the null
// device, output and error are captured apart) and waits for its end, at
// most timeout; then its whole tree is killed. Output past max_bytes per
// stream is read and dropped, so a chatty child never blocks on a full pipe.
// Fails only when the child cannot be started ("start <path>: <cause>").
std::expected<RunResult, std::string> RunCaptured(const SpawnOptions& opts, std::chrono::milliseconds timeout,
                                                  size_t max_bytes);

// Kills the process tree rooted at pid: its process group, then the process.
// On Windows (where a stranger's tree has no group): the process and every
// descendant found by parent id.
bool KillProcessTree(int64_t pid);

// What tells a process from a later one that got the same id: a record of a
// child kept on disk names it by this, so that a run of the bot after a crash
// ends its own child and never a stranger.
struct ProcessIdentity {
  int64_t pid = 0;
  // When it started, in the platform's own terms, only ever compared: on
  // Linux the boot's id and the start in clock ticks since boot, on Windows
  // the creation time.
  std::string start;
  std::string exe;  // full path of its executable image
  bool operator==(const ProcessIdentity&) const = default;
};
// The identity of a running process; nullopt when no process has that id,
// when it has ended (also while it waits to be reaped) or when the OS does
// not tell (another user's process).
std::optional<ProcessIdentity> IdentifyProcess(int64_t pid);
// True until the process that id names has ended: an exiting one counts
// until its descriptors are closed (so its port is free once this is
// false), and an id that went to another process since is false.
bool ProcessAlive(const ProcessIdentity& id);

// Marks a descriptor or socket of ours as not inherited by programs started
// later (close-on-exec), for sockets a library opened; false when the OS
// refuses. Children are started with the standard streams only in any case.
bool SetCloseOnExec(std::intptr_t fd);

// ---- a lock between programs -------------------------------------------------

// An exclusive lock on a file, held while this object lives; the OS releases
// it when the process ends however it ends (a kill included), and children
// never hold it. The file holds the holder's process id as text. Move-only.
class FileLock {
 public:
  struct Refusal {
    bool held = false;       // another process holds the lock
    int64_t holder_pid = 0;  // its id as it wrote it, 0 when unknown
    std::string detail;      // otherwise: why the file could not be opened or locked
  };
  // Opens or creates path (0600, no link followed) and takes the lock
  // without waiting; on success our id is written into the file.
  static std::expected<FileLock, Refusal> Acquire(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;  // the descriptor (POSIX) or handle (Windows)
};

// The lower-case name of a signal as the platform describes it ("killed",
// "terminated", "interrupt"); "signal N" for an unknown number.
std::string SignalName(int signo);

}  // namespace platform
