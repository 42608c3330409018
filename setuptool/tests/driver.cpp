// LanvikDriver.exe: drives Lanvik from outside, the way a user would, and
// writes what it sees to a log. Used by the wine tests.
//
//   LanvikDriver.exe <Lanvik.exe> <script> <log>
//   LanvikDriver.exe --record-url <url>     (stand-in web browser: appends the
//                                            URL to opened-urls.txt beside it)
//
// Script: one command a line (UTF-8), arguments separated by single spaces,
// the last argument running to the end of the line. Screenshots (BMP) go to
// the log's folder. Commands:
//   start [args]          start Lanvik and wait for its main dialog
//   target <caption>      wait for a window of Lanvik with that caption and act on it
//   main                  act on the main dialog again
//   set <id> [text]       set a control's text
//   ip <id> <a.b.c.d>     set an IP address control; ipclear <id> blanks it
//   click <id>            press a button (posted, so a message box may follow)
//   check <id>            tick a check box
//   sys <command>         send a system-menu command
//   box <ms> [shot]       wait for a message box, log its caption and text, close it
//   nobox <ms>            log "nobox" unless a message box shows within that time
//   focus                 log the control that has the keyboard focus
//   text <id> / visible <id> / addr <id> / checked <id>
//                         log a control's text, visibility, address, check state
//   exists <path>         log whether a file exists
//   windows               log Lanvik's visible top-level windows
//   desktop-value <path>  store the user's Desktop folder value, without a terminator
//   hold-port / free-port listen on TCP 9999 (so Lanvik cannot bind it) / stop
//   shot <name>           screenshot of the current window
//   close                 close the current window and wait until it is gone
//   sleep <ms> / mark <name> / wait-exit
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::wstring WindowText(HWND window) {
  wchar_t text[2048];
  int length = static_cast<int>(SendMessageW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text)));
  return std::wstring(text, static_cast<std::size_t>(length < 0 ? 0 : length));
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64];
  int length = GetClassNameW(window, name, 64);
  return std::wstring(name, static_cast<std::size_t>(length < 0 ? 0 : length));
}

struct Driver {
  std::wstring lanvik;
  std::string folder;  // where screenshots go (with a trailing separator)
  FILE* log = nullptr;
  PROCESS_INFORMATION process{};
  HWND main = nullptr;
  HWND target = nullptr;
  SOCKET port_holder = INVALID_SOCKET;

  void Log(const std::string& line) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fflush(log);
  }

  std::vector<HWND> Windows() const {
    struct Search {
      DWORD pid;
      std::vector<HWND> found;
    } search{process.dwProcessId, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD pid = 0;
          GetWindowThreadProcessId(window, &pid);
          if (pid == s->pid && IsWindowVisible(window)) s->found.push_back(window);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  HWND FindCaption(const std::wstring& caption) const {
    for (HWND window : Windows()) {
      if (ClassOf(window) == L"#32770" && WindowText(window) == caption) return window;
    }
    return nullptr;
  }

  // A message box: a dialog whose text control has the number 0xFFFF.
  HWND FindMessageBox() const {
    for (HWND window : Windows()) {
      if (ClassOf(window) == L"#32770" && GetDlgItem(window, 0xFFFF) != nullptr) return window;
    }
    return nullptr;
  }

  template <class F>
  HWND WaitFor(F find, int timeout_ms) const {
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
      if (HWND window = find()) return window;
      Sleep(50);
    }
    return nullptr;
  }

  void Shot(HWND window, const std::string& name) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    Sleep(400);
    RECT rect;
    GetWindowRect(window, &rect);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    int stride = (width * 3 + 3) & ~3;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
              DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof header + sizeof info;
    header.bfSize = header.bfOffBits + static_cast<DWORD>(pixels.size());
    std::string path = folder + name + ".bmp";
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fwrite(&header, sizeof header, 1, file);
      std::fwrite(&info, sizeof info, 1, file);
      std::fwrite(pixels.data(), 1, pixels.size(), file);
      std::fclose(file);
      Log("shot " + name);
    }
  }

  // The four parts of an IP address control, left to right.
  std::string Address(HWND control) {
    std::vector<std::pair<LONG, std::string>> parts;
    for (HWND child = GetWindow(control, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
      RECT rect;
      GetWindowRect(child, &rect);
      parts.emplace_back(rect.left, Narrow(WindowText(child)));
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    bool blank = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += '.';
      out += parts[i].second;
      if (!parts[i].second.empty()) blank = false;
    }
    return blank ? "blank" : out;
  }

  int Focus() {
    Sleep(300);
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    DWORD thread = GetWindowThreadProcessId(target, nullptr);
    if (!GetGUIThreadInfo(thread, &info) || info.hwndFocus == nullptr) return 0;
    HWND window = info.hwndFocus;
    while (window != nullptr && GetParent(window) != target) window = GetParent(window);
    return window != nullptr ? GetDlgCtrlID(window) : 0;
  }

  bool CloseBox(HWND box, const std::string& shot) {
    std::string caption = Narrow(WindowText(box));
    std::string text = Narrow(WindowText(GetDlgItem(box, 0xFFFF)));
    if (!shot.empty()) Shot(box, shot);
    Log("box " + Escape(caption) + "|" + Escape(text));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    for (int waited = 0; waited < 5000 && IsWindow(box) && IsWindowVisible(box); waited += 50) Sleep(50);
    return true;
  }

  void HoldPort() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    port_holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9999);
    bool held = port_holder != INVALID_SOCKET &&
                bind(port_holder, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                listen(port_holder, 1) == 0;
    Log(held ? "port held" : "port not held");
  }

  void Start(const std::string& args) {
    std::wstring command = L"\"" + lanvik + L"\" " + Widen(args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(lanvik.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      Log("start-failed " + std::to_string(GetLastError()));
      return;
    }
    main = WaitFor([&] { return FindCaption(L"Paramétrages Box"); }, 60000);
    target = main;
    Log(main != nullptr ? "started" : "start-timeout");
  }

  void Run(const std::string& line) {
    std::string command = line, rest;
    if (std::size_t space = line.find(' '); space != std::string::npos) {
      command = line.substr(0, space);
      rest = line.substr(space + 1);
    }
    std::string first = rest, second;
    if (std::size_t space = rest.find(' '); space != std::string::npos) {
      first = rest.substr(0, space);
      second = rest.substr(space + 1);
    }
    int id = std::atoi(first.c_str());
    if (command == "start") {
      Start(rest);
    } else if (command == "target") {
      target = WaitFor([&] { return FindCaption(Widen(rest)); }, 10000);
      Log((target != nullptr ? "target " : "target-missing ") + rest);
    } else if (command == "main") {
      target = main;
    } else if (command == "set") {
      std::wstring text = Widen(second);
      SendMessageW(GetDlgItem(target, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    } else if (command == "ip") {
      unsigned a = 0, b = 0, c = 0, d = 0;
      std::sscanf(second.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
      SendMessageW(GetDlgItem(target, id), IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, c, d));
    } else if (command == "ipclear") {
      SendMessageW(GetDlgItem(target, id), IPM_CLEARADDRESS, 0, 0);
    } else if (command == "click") {
      PostMessageW(target, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(target, id)));
    } else if (command == "check") {
      SendMessageW(GetDlgItem(target, id), BM_SETCHECK, BST_CHECKED, 0);
    } else if (command == "sys") {
      PostMessageW(target, WM_SYSCOMMAND, static_cast<WPARAM>(id), 0);
    } else if (command == "box") {
      HWND box = WaitFor([&] { return FindMessageBox(); }, id);
      if (box == nullptr) Log("box none");
      else CloseBox(box, second);
    } else if (command == "nobox") {
      HWND box = WaitFor([&] { return FindMessageBox(); }, id);
      if (box == nullptr) Log("nobox");
      else CloseBox(box, "");
    } else if (command == "focus") {
      Log("focus " + std::to_string(Focus()));
    } else if (command == "text") {
      Log("text " + first + " " + Escape(Narrow(WindowText(GetDlgItem(target, id)))));
    } else if (command == "visible") {
      Log("visible " + first + " " + (IsWindowVisible(GetDlgItem(target, id)) ? "1" : "0"));
    } else if (command == "addr") {
      Log("addr " + first + " " + Address(GetDlgItem(target, id)));
    } else if (command == "checked") {
      Log("checked " + first + " " + std::to_string(SendMessageW(GetDlgItem(target, id), BM_GETCHECK, 0, 0)));
    } else if (command == "exists") {
      Log("exists " + std::string(GetFileAttributesW(Widen(rest).c_str()) != INVALID_FILE_ATTRIBUTES ? "1" : "0"));
    } else if (command == "windows") {
      for (HWND window : Windows()) Log("window " + Narrow(ClassOf(window)) + "|" + Escape(Narrow(WindowText(window))));
    } else if (command == "desktop-value") {
      std::wstring value = Widen(rest);
      HKEY key;
      LONG done = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                                0, KEY_SET_VALUE, &key);
      if (done == ERROR_SUCCESS) {
        done = RegSetValueExW(key, L"Desktop", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                              static_cast<DWORD>(value.size() * sizeof(wchar_t)));
        RegCloseKey(key);
      }
      Log(done == ERROR_SUCCESS ? "desktop-value set" : "desktop-value failed");
    } else if (command == "hold-port") {
      HoldPort();
    } else if (command == "free-port") {
      if (port_holder != INVALID_SOCKET) closesocket(port_holder);
      port_holder = INVALID_SOCKET;
    } else if (command == "shot") {
      Shot(target, rest);
    } else if (command == "sleep") {
      Sleep(static_cast<DWORD>(id));
    } else if (command == "mark") {
      Log("mark " + rest);
    } else if (command == "close") {
      // Waits until it is gone, so that a later "target" cannot find it again.
      PostMessageW(target, WM_CLOSE, 0, 0);
      for (int waited = 0; waited < 5000 && IsWindow(target) && IsWindowVisible(target); waited += 50) Sleep(50);
    } else if (command == "wait-exit") {
      if (WaitForSingleObject(process.hProcess, 10000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        Log("exit " + std::to_string(code));
      } else {
        Log("exit timeout");
        TerminateProcess(process.hProcess, 1);
      }
    } else if (!command.empty()) {
      Log("unknown " + command);
    }
  }
};

int RecordUrl(const wchar_t* url) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring file(path, length);
  file = file.substr(0, file.find_last_of(L'\\') + 1) + L"opened-urls.txt";
  FILE* out = _wfopen(file.c_str(), L"ab");
  if (out == nullptr) return 1;
  std::fprintf(out, "%s\n", Narrow(url).c_str());
  std::fclose(out);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--record-url") return RecordUrl(argv[2]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: LanvikDriver.exe <Lanvik.exe> <script> <log>\n");
    return 2;
  }
  Driver driver;
  driver.lanvik = argv[1];
  std::string log_path = Narrow(argv[3]);
  driver.folder = log_path.substr(0, log_path.find_last_of("\\/") + 1);
  driver.log = std::fopen(log_path.c_str(), "wb");
  std::ifstream script(Narrow(argv[2]));
  if (driver.log == nullptr || !script) return 2;
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    driver.Run(line);
  }
  if (driver.process.hProcess != nullptr) {
    if (WaitForSingleObject(driver.process.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(driver.process.hProcess, 1);
    CloseHandle(driver.process.hProcess);
    CloseHandle(driver.process.hThread);
  }
  std::fclose(driver.log);
  return 0;
}
