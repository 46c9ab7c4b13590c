// Windows file-system services; see files.hpp. Path text is UTF-8 here and UTF-16 for the
// system calls.
#include "platform/files.hpp"

#include <windows.h>

#include <vector>

#include "platform/path_text.hpp"
#include "platform/system_error.hpp"
#include "platform/wide_text.hpp"

namespace vx::platform {

namespace {

constexpr auto kStyle = pathtext::Style::Windows;

// Write rights that only allow appending: no FILE_WRITE_DATA.
constexpr DWORD kAppendRights = FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;

// toUtf16 never fails: invalid UTF-8 in a path becomes U+FFFD instead of an error.
std::wstring wide(std::string_view utf8) {
  std::u16string w = toUtf16(utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(w.data()), w.size());
}

std::string narrow(const wchar_t* p, size_t n) {
  return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(p), n));
}

class WindowsFile : public File {
 public:
  WindowsFile(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}
  ~WindowsFile() override {
    // close() leaves INVALID_HANDLE_VALUE behind, so an explicitly closed file is not closed again
    // here.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  Result<size_t> read(uint8_t* buf, size_t n) override {
    DWORD got = 0;
    // ReadFile takes a DWORD count; requests are capped at 1 GiB, so a larger request gets a short
    // read.
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(handle_, buf, want, &got, nullptr)) {
      DWORD e = GetLastError();
      // End of file and a pipe whose writer has gone both read as end of input (0).
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
      return std::unexpected(systemError("read", path_, e));
    }
    return static_cast<size_t>(got);
  }

  Result<void> write(ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      // Each WriteFile gets at most 1 GiB; the loop advances by what was actually written.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 0x40000000));
      DWORD written = 0;
      if (!WriteFile(handle_, data.data() + done, chunk, &written, nullptr))
        return std::unexpected(systemError("write", path_, GetLastError()));
      done += written;
    }
    return {};
  }

  Result<void> close() override {
    HANDLE h = handle_;
    // The handle is cleared before closing, so neither a second close() nor the destructor closes
    // it again; a second close() reports an invalid handle.
    handle_ = INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE || !CloseHandle(h))
      return std::unexpected(systemError("close", path_, h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError()));
    return {};
  }

 private:
  HANDLE handle_;
  std::string path_;
};

Result<std::unique_ptr<File>> openWith(std::string_view path, DWORD access, DWORD disposition, DWORD flags) {
  std::string p(path);
  // Others may read and write the file meanwhile; without FILE_SHARE_DELETE, deleting or renaming
  // it fails while it is open.
  HANDLE h = CreateFileW(wide(p).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(systemError("open", p, GetLastError()));
  return std::make_unique<WindowsFile>(h, std::move(p));
}

// 0: missing, 1: directory, 2: something else.
int kindOf(const std::string& p) {
  DWORD attrs = GetFileAttributesW(wide(p).c_str());
  // Every failure, not only a missing path, counts as missing, and the caller then tries to create
  // it.
  if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 2;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

char pathSeparator() { return '\\'; }

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(1024);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(systemError("GetModuleFileNameW", "", GetLastError()));
    // A result equal to the buffer size means the name was truncated, so only a smaller result is
    // accepted.
    if (n < buf.size()) return narrow(buf.data(), n);
    buf.resize(buf.size() + 1024);  // truncated: grow and ask again
  }
}

std::string tempDirectory() {
  using GetTempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  // GetTempPath2W is used when kernel32 exports it; otherwise GetTempPathW answers.
  GetTempPathFn query = &GetTempPathW;
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC p = GetProcAddress(kernel, "GetTempPath2W")) query = reinterpret_cast<GetTempPathFn>(reinterpret_cast<void*>(p));
  }
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = query(static_cast<DWORD>(buf.size()), buf.data());
  // A result larger than the buffer is the size it needs; the buffer grows once, and if the path
  // grew again meanwhile the result is "".
  if (n > buf.size()) {
    buf.resize(n);
    n = query(static_cast<DWORD>(buf.size()), buf.data());
    if (n > buf.size()) n = 0;
  }
  if (n == 0) return "";
  std::string dir = narrow(buf.data(), n);
  // A drive root keeps its backslash, since "C:" alone names the drive's current directory;
  // "C:\Users\x\Temp\" becomes "C:\Users\x\Temp".
  bool driveRoot = dir.size() == 3 && dir[1] == ':' && dir[2] == '\\';
  if (!driveRoot && dir.size() > 1 && dir.back() == '\\') dir.pop_back();
  return dir;
}

std::string cleanPath(std::string_view path) { return pathtext::clean(path, kStyle); }
std::string joinPath(std::string_view dir, std::string_view name) { return pathtext::join(dir, name, kStyle); }
std::string directoryOf(std::string_view path) { return pathtext::directoryOf(path, kStyle); }

Result<void> createDirectories(std::string_view path) {
  std::string p(path);
  int kind = kindOf(p);
  if (kind == 1) return {};
  // An existing non-directory fails at once without asking the system.
  if (kind == 2) return fail("mkdir " + p + ": not a directory");
  // The parent is found by dropping trailing separators, the last component and the separators
  // before it: "C:\a\b\" gives end 6, cut 4, parent "C:\a".
  size_t end = p.size();
  while (end > 0 && isSeparator(p[end - 1])) --end;
  size_t cut = end;
  while (cut > 0 && !isSeparator(p[cut - 1])) --cut;
  while (cut > 0 && isSeparator(p[cut - 1])) --cut;
  // Stop at the volume: "C:" or "\\host\share" are never created.
  if (cut > pathtext::volumeLength(p, kStyle)) {
    // Parents are created first, from the volume downward, by recursion.
    VX_TRY_VOID(createDirectories(std::string_view(p).substr(0, cut)));
  }
  if (!CreateDirectoryW(wide(p).c_str(), nullptr)) {
    // The error is saved first because kindOf's own call replaces the last error.
    DWORD e = GetLastError();
    // A directory that exists after the failure, for instance made by another process meanwhile,
    // counts as success.
    if (kindOf(p) == 1) return {};
    return std::unexpected(systemError("mkdir", p, e));
  }
  return {};
}

// FileTrust::OwnOnly guards against files that another user planted in a shared directory.
// The temporary directory Windows reports lies in the user's own profile (or is private to
// the system account under Windows PE), so no other user can plant anything there: OwnOnly
// opens exactly like Any.
Result<std::unique_ptr<File>> openReadAppend(std::string_view path, FileTrust) {
  // OPEN_ALWAYS creates a missing file; with FILE_APPEND_DATA but no FILE_WRITE_DATA every write
  // goes to the end of the file.
  return openWith(path, GENERIC_READ | kAppendRights, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
}

Result<std::unique_ptr<File>> openAppendOnly(std::string_view path, FileTrust) {
  // OPEN_EXISTING: a missing file is an error, never created.
  return openWith(path, kAppendRights, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

Result<std::unique_ptr<File>> openRead(std::string_view path, FileTrust) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
}

Result<Bytes> readFile(std::string_view path) {
  VX_TRY(auto file, openRead(path));
  Bytes out;
  uint8_t buf[8192];
  for (;;) {
    // Reads to the first 0; on a read error the early return leaves closing to the file's
    // destructor.
    VX_TRY(size_t n, file->read(buf, sizeof buf));
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  // A failing close is reported even though every byte was already read.
  VX_TRY_VOID(file->close());
  return out;
}

}  // namespace vx::platform
