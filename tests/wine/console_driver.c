/* Test helper for the Wine console tests: runs one program on this process's console and acts
 * on that console from the outside while the program runs, the way a user at a Windows
 * console would, where a Unix terminal under Wine cannot.
 *
 * Usage: console_driver LOG CONTROL_DIR COMMAND_LINE
 *
 * LOG receives the console input mode before the program starts and after it has ended, and
 * the program's exit code, one "name=value" line each. While the program runs, the commands
 * CONTROL_DIR\1.cmd, 2.cmd, ... are carried out in that order, each followed by N.done with
 * its result ("ok", "error CODE", or for mode the mode's value):
 *   ctrl-c       a Ctrl+C key press into the console input
 *   window C R   the console's visible window set to C columns and R rows
 *   mode         the console input mode as it is now, as "mode=HEX"
 * The exit code is the program's. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static BOOL WINAPI survive_ctrl_c(DWORD event) {
  (void)event;
  return TRUE; /* handled here, so only the program under test reacts to it */
}

static DWORD press_ctrl_c(void) {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (in == INVALID_HANDLE_VALUE) return GetLastError();
  INPUT_RECORD keys[2];
  memset(keys, 0, sizeof keys);
  for (int i = 0; i < 2; i++) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = 'C';
    keys[i].Event.KeyEvent.wVirtualScanCode = 0x2e;
    keys[i].Event.KeyEvent.uChar.UnicodeChar = 3;
    keys[i].Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
  }
  DWORD written = 0;
  DWORD err = WriteConsoleInputW(in, keys, 2, &written) && written == 2 ? 0 : GetLastError();
  CloseHandle(in);
  return err;
}

static DWORD set_window(int columns, int rows) {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (out == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD err = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) err = GetLastError();
  if (!err && (info.dwSize.X < columns || info.dwSize.Y < rows)) {
    COORD size = {(SHORT)(info.dwSize.X < columns ? columns : info.dwSize.X),
                  (SHORT)(info.dwSize.Y < rows ? rows : info.dwSize.Y)};
    if (!SetConsoleScreenBufferSize(out, size)) err = GetLastError();
  }
  SMALL_RECT window = {0, 0, (SHORT)(columns - 1), (SHORT)(rows - 1)};
  if (!err && !SetConsoleWindowInfo(out, TRUE, &window)) err = GetLastError();
  CloseHandle(out);
  return err;
}

static DWORD console_mode(void) {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return 0xffffffff;
  return mode;
}

static void run_command(const wchar_t *dir, int n, const char *text) {
  DWORD err;
  int columns, rows;
  int report_mode = 0;
  if (strncmp(text, "mode", 4) == 0) {
    report_mode = 1;
    err = 0;
  } else if (strncmp(text, "ctrl-c", 6) == 0) {
    err = press_ctrl_c();
  } else if (sscanf(text, "window %d %d", &columns, &rows) == 2) {
    err = set_window(columns, rows);
  } else {
    err = ERROR_INVALID_PARAMETER;
  }
  /* Written aside and renamed, so the test never sees half an answer. */
  wchar_t path[MAX_PATH], done[MAX_PATH];
  _snwprintf(path, MAX_PATH, L"%ls\\%d.answer", dir, n);
  _snwprintf(done, MAX_PATH, L"%ls\\%d.done", dir, n);
  FILE *f = _wfopen(path, L"w");
  if (!f) return;
  if (err) fprintf(f, "error %lu\n", err);
  else if (report_mode) fprintf(f, "mode=%lx\n", console_mode());
  else fprintf(f, "ok\n");
  fclose(f);
  MoveFileW(path, done);
}

/* Picks up CONTROL_DIR\N.cmd if the test has written it; returns whether it did. */
static int next_command(const wchar_t *dir, int n) {
  wchar_t path[MAX_PATH];
  _snwprintf(path, MAX_PATH, L"%ls\\%d.cmd", dir, n);
  FILE *f = _wfopen(path, L"r");
  if (!f) return 0;
  char text[128] = {0};
  size_t got = fread(text, 1, sizeof text - 1, f);
  text[got] = 0;
  fclose(f);
  run_command(dir, n, text);
  return 1;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: console_driver LOG CONTROL_DIR COMMAND_LINE\n");
    return 2;
  }
  FILE *log = _wfopen(argv[1], L"w");
  if (!log) return 2;
  SetConsoleCtrlHandler(survive_ctrl_c, TRUE);
  fprintf(log, "mode-before=%lx\n", console_mode());
  fflush(log);

  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessW(NULL, argv[3], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
    fprintf(log, "start-error=%lu\n", GetLastError());
    fclose(log);
    return 2;
  }
  CloseHandle(pi.hThread);
  int n = 1;
  while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    if (next_command(argv[2], n)) n++;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  fprintf(log, "mode-after=%lx\nexit=%lu\n", console_mode(), code);
  fclose(log);
  return (int)code;
}
