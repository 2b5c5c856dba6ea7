// A Windows helper of the end-to-end tests that run the Windows programs
// under Wine: it does, inside the Windows side, what a Linux test cannot.
//   ps                       one line per process: "PID<TAB>PARENT<TAB>IMAGE"
//                            (the image as a UTF-8 Windows path, "" when unknown)
//   kill PID                 TerminateProcess with exit code 1; ends with 0
//                            when the process was ended, else 2
//   ctrlc TRIGGER PROGRAM ARGS...
//                            runs PROGRAM in a console this helper shares with
//                            it, and once the file TRIGGER exists sends that
//                            console a Ctrl+C, as a key press in its window
//                            would; prints "console ok" once the console is
//                            there and "exit N" when PROGRAM ends, and ends
//                            with 0 after that (3 when no console could be
//                            made, 4 when PROGRAM would not start or end);
//                            without TRIGGER the Ctrl+C comes after 6 minutes
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Standard output stays whatever the test gave (a file): bytes, not console text.
void Print(HANDLE out, const std::string& line) {
  std::string s = line + "\n";
  DWORD n = 0;
  WriteFile(out, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// The command line's quoting rules, as CreateProcess's callee parses them.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

int ListProcesses(HANDLE out) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 2;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    std::wstring image;
    if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID)) {
      wchar_t buf[32768];
      DWORD size = sizeof buf / sizeof buf[0];
      if (QueryFullProcessImageNameW(h, 0, buf, &size)) image.assign(buf, size);
      CloseHandle(h);
    }
    Print(out, std::to_string(pe.th32ProcessID) + "\t" + std::to_string(pe.th32ParentProcessID) + "\t" +
                   Narrow(image));
  }
  CloseHandle(snap);
  return 0;
}

int Kill(const std::string& pid_text) {
  const DWORD pid = static_cast<DWORD>(std::stoul(pid_text));
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return 2;
  const bool ended = TerminateProcess(h, 1) && WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended ? 0 : 2;
}

int CtrlC(HANDLE out, const std::string& trigger, const std::vector<std::string>& argv) {
  // The test's files, kept from before the console replaces the standard handles.
  HANDLE std_out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE std_err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE self = GetCurrentProcess();
  HANDLE child_out = nullptr, child_err = nullptr;
  DuplicateHandle(self, std_out, self, &child_out, 0, TRUE, DUPLICATE_SAME_ACCESS);
  DuplicateHandle(self, std_err, self, &child_err, 0, TRUE, DUPLICATE_SAME_ACCESS);
  // Started without a terminal, Wine gives a console program a stand-in
  // that takes no control events; a console of its own does.
  FreeConsole();
  if (!AllocConsole()) {
    Print(out, "no console: error " + std::to_string(GetLastError()));
    return 3;
  }
  Print(out, "console ok");

  std::wstring cmd;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) cmd += L' ';
    AppendQuoted(cmd, Widen(argv[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = child_out;
  si.hStdError = child_err;
  PROCESS_INFORMATION pi{};
  // No new process group: Ctrl+C reaches only processes of the sender's group.
  if (!CreateProcessW(Widen(argv[0]).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    Print(out, "start failed: error " + std::to_string(GetLastError()));
    return 4;
  }
  CloseHandle(pi.hThread);
  // The event reaches every process of the console, this one too (and
  // children inherit the setting, so only after the start).
  SetConsoleCtrlHandler(nullptr, TRUE);
  const std::wstring wtrigger = Widen(trigger);
  // Past the longest a test may run (its CTest timeout), so a bot whose test
  // died without its tear-down still ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
  while (GetFileAttributesW(wtrigger.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0 || std::chrono::steady_clock::now() > deadline) break;
  }
  if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      Print(out, "ctrl+c failed: error " + std::to_string(GetLastError()));
    }
  }
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    Print(out, "still running after ctrl+c");
    return 4;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  Print(out, "exit " + std::to_string(code));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (args.size() == 1 && args[0] == "ps") return ListProcesses(out);
  if (args.size() == 2 && args[0] == "kill") return Kill(args[1]);
  if (args.size() >= 3 && args[0] == "ctrlc") return CtrlC(out, args[1], {args.begin() + 2, args.end()});
  Print(out, "usage: corvel_winctl ps | kill PID | ctrlc TRIGGER PROGRAM ARGS...");
  return 64;
}
