// Drives the wizard window from outside, as a user or another program would:
// finds it by class, reads every control, sends commands and clicks, and
// answers message boxes. Prints one JSON object per command on stdout.
//
//   window_driver wait [ms]            wait for the wizard window; print its handle
//   window_driver dump                 window and controls (fonts and text extents
//                                      read inside the wizard by window_probe.dll)
//   window_driver command ID           WM_COMMAND with the control id
//   window_driver click ID [ms]        BM_CLICK on the control; answers once the
//                                      window has taken it (its handler returned,
//                                      or it opened a box); "taken" false after ms
//   window_driver close                WM_CLOSE (posted)
//   window_driver set-text ID TEXT     WM_SETTEXT on a control
//   window_driver check ID             BM_SETCHECK BST_CHECKED
//   window_driver caret-home ID        EM_SETSEL 0,0 on an edit control
//   window_driver wait-idle [ms] [lines]
//                                      wait until the start button is enabled again;
//                                      with lines (the log's line count before a
//                                      start), first until that run has begun: the
//                                      button disabled, or more lines logged
//   window_driver wait-box [ms]        wait for a message box (or dialog box) of the
//                                      process; print it with its controls
//   window_driver answer-box ID [ms]   press a message box button (IDOK, IDYES=6, IDNO=7)
//   window_driver wait-log TEXT [ms]   wait until the log field contains TEXT
//   window_driver box-set-text ID TEXT set the text of a control in the open box
//   window_driver watch-progress POS [ms]
//                                      sample the progress bar and the status text
//                                      every 10 ms until the bar reaches POS or a
//                                      run that was seen busy is idle again; print
//                                      each change
//   window_driver query-end-session    send WM_QUERYENDSESSION; print the answer
//   window_driver end-session          send WM_ENDSESSION (the session ends after all)
//   window_driver post-command ID      WM_COMMAND with the control id, posted
//   window_driver count-boxes [ms]     wait, then count the process's message boxes
//   window_driver windows              every visible top-level window: class and title
//   window_driver log-view CHAR        the log field's view: its top row, row height,
//                                      formatting rectangle and where CHAR's row is
//   window_driver focus                the control with the keyboard focus and the
//                                      active and foreground windows
//   window_driver wait-focus ID [ms]   wait until control ID has the focus; print focus
//   window_driver dpi-changed DPI W H  WM_DPICHANGED to DPI with a suggested outer
//                                      size W x H at the window's place, as the
//                                      system sends it when the window moves to a
//                                      screen of another scale
//   window_driver selection ID         EM_GETSEL of an edit control
//   window_driver clipboard            the clipboard's text
//   window_driver keys KEY...          real key events (SendInput) into the foreground
//                                      window: tab, shift+tab, return, space, escape,
//                                      alt+f4, one after the other
//   window_driver pause-window MS FILE suspend the wizard's thread for MS, creating
//                                      FILE once it is suspended (a window that is
//                                      slow to take what it is sent)
//
// A command that waits ends at its bound (its [ms], or its default) even when
// what it waits on does not return, such as a message sent to a window that
// does not answer: 10 s after the bound it prints {"error": "window_driver
// COMMAND outlived its bound of MS ms"} and exits with 3.
//
// With several wizards open, VLM_DRIVER_WINDOW (a handle printed by wait)
// names the one to drive, and "wait" skips the handles listed in
// VLM_DRIVER_SKIP (space-separated).
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "app/control_ids.h"

namespace {

using vlm::IDC_LOG;
using vlm::IDC_PROGRESS;
using vlm::IDC_START_INSTALL;
using vlm::IDC_STATUS;
using vlm::kWindowClassName;

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string Json(const std::wstring& w) {
  std::string s = Utf8(w);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          static_cast<void>(std::snprintf(buf, sizeof buf, "\\u%04x", c));  // always fits
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::wstring Text(HWND w) {
  const LRESULT n = SendMessageW(w, WM_GETTEXTLENGTH, 0, 0);
  std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
  // The text may change between the two messages: keep what was copied.
  const LRESULT copied =
      SendMessageW(w, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(s.data()));
  s.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return s;
}

// Sends a message whose lParam points at a buffer, placing the buffer in the
// wizard's own process: only system messages are marshalled between processes.
bool SendWithRemoteBuffer(HWND control, UINT message, WPARAM wparam, void* buffer, SIZE_T size,
                          bool wparam_is_buffer, LRESULT* result) {
  DWORD pid = 0;
  GetWindowThreadProcessId(control, &pid);
  HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (process == nullptr) return false;
  void* remote = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  bool ok = false;
  if (remote != nullptr) {
    SIZE_T done = 0;
    WriteProcessMemory(process, remote, buffer, size, &done);
    *result = wparam_is_buffer
                  ? SendMessageW(control, message, reinterpret_cast<WPARAM>(remote),
                                 static_cast<LPARAM>(wparam))
                  : SendMessageW(control, message, wparam, reinterpret_cast<LPARAM>(remote));
    ok = ReadProcessMemory(process, remote, buffer, size, &done) != FALSE;
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return ok;
}

std::wstring ClassOf(HWND w) {
  wchar_t buf[256] = {};
  GetClassNameW(w, buf, 256);
  return buf;
}

std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[1024] = {};
  const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

// The first wizard window whose handle is not listed in `skip`.
HWND FindUnlistedWizard(const std::wstring& skip) {
  for (HWND w = FindWindowExW(nullptr, nullptr, kWindowClassName, nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, kWindowClassName, nullptr)) {
    const std::wstring handle = std::to_wstring(reinterpret_cast<UINT_PTR>(w));
    if ((L" " + skip + L" ").find(L" " + handle + L" ") == std::wstring::npos) return w;
  }
  return nullptr;
}

HWND FindWizard(DWORD wait_ms, bool honour_named) {
  const std::wstring named = honour_named ? Environment(L"VLM_DRIVER_WINDOW") : std::wstring();
  const std::wstring skip = Environment(L"VLM_DRIVER_SKIP");
  const ULONGLONG end = GetTickCount64() + wait_ms;
  for (;;) {
    HWND w = named.empty() ? FindUnlistedWizard(skip)
                           : reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::stoull(named)));
    if (!named.empty() && !IsWindow(w)) w = nullptr;
    if (w != nullptr || GetTickCount64() >= end) return w;
    Sleep(50);
  }
}

struct BoxSearch {
  DWORD pid;
  HWND found;
};

bool IsBoxOf(HWND w, DWORD pid) {
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  return owner == pid && ClassOf(w) == L"#32770" && IsWindowVisible(w);
}

BOOL CALLBACK FindBoxProc(HWND w, LPARAM lp) {
  auto* search = reinterpret_cast<BoxSearch*>(lp);
  if (IsBoxOf(w, search->pid)) {
    search->found = w;
    return FALSE;
  }
  return TRUE;
}

struct BoxCount {
  DWORD pid;
  int count;
};

BOOL CALLBACK CountBoxProc(HWND w, LPARAM lp) {
  auto* boxes = reinterpret_cast<BoxCount*>(lp);
  if (IsBoxOf(w, boxes->pid)) ++boxes->count;
  return TRUE;
}

int CountBoxes(HWND wizard) {
  BoxCount boxes = {0, 0};
  GetWindowThreadProcessId(wizard, &boxes.pid);
  EnumWindows(CountBoxProc, reinterpret_cast<LPARAM>(&boxes));
  return boxes.count;
}

void CALLBACK ClickReturned(HWND, UINT, ULONG_PTR returned, LRESULT) {
  *reinterpret_cast<bool*>(returned) = true;
}

// A posted click may still wait in the queue when the next command looks at
// the window (a wait-idle then sees the start button enabled before the run
// began). Sent with a callback, the click does not block the driver when it
// opens a modal box, and is known taken once its handler returned or the box
// is up.
bool ClickTaken(HWND wizard, HWND button, DWORD wait_ms) {
  const int boxes_before = CountBoxes(wizard);
  bool returned = false;
  if (!SendMessageCallbackW(button, BM_CLICK, 0, 0, ClickReturned,
                            reinterpret_cast<ULONG_PTR>(&returned))) {
    return false;
  }
  const ULONGLONG end = GetTickCount64() + wait_ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);  // the callback
    if (returned || CountBoxes(wizard) > boxes_before) return true;
    if (GetTickCount64() >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

int LogLineCount(HWND wizard) {
  const std::wstring log = Text(GetDlgItem(wizard, IDC_LOG));
  int lines = 0;
  for (std::size_t at = log.find(L"\r\n"); at != std::wstring::npos;
       at = log.find(L"\r\n", at + 2)) {
    ++lines;
  }
  return lines;
}

HWND FindBox(HWND wizard, DWORD wait_ms) {
  BoxSearch search = {0, nullptr};
  GetWindowThreadProcessId(wizard, &search.pid);
  const ULONGLONG end = GetTickCount64() + wait_ms;
  for (;;) {
    search.found = nullptr;
    EnumWindows(FindBoxProc, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr || GetTickCount64() >= end) return search.found;
    Sleep(50);
  }
}

std::wstring BoxText(HWND box) {
  // The message text is the static control with id 0xFFFF.
  HWND text = GetDlgItem(box, 0xFFFF);
  return text != nullptr ? Text(text) : std::wstring();
}

// Every child of a box in z-order: its identifier, class, text, rectangle
// in the box's client area and whether it is visible.
std::string BoxControls(HWND box) {
  std::string controls;
  for (HWND c = GetWindow(box, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    RECT r = {};
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&r), 2);
    controls += std::string(controls.empty() ? "" : ", ") +
                "{\"id\": " + std::to_string(GetDlgCtrlID(c)) + ", \"class\": " + Json(ClassOf(c)) +
                ", \"text\": " + Json(Text(c)) + ", \"rect\": [" + std::to_string(r.left) + ", " +
                std::to_string(r.top) + ", " + std::to_string(r.right - r.left) + ", " +
                std::to_string(r.bottom - r.top) +
                "], \"visible\": " + (IsWindowVisible(c) ? "true" : "false") + "}";
  }
  return controls;
}

void PrintBox(HWND box) {
  if (box == nullptr) {
    std::printf("{\"box\": null}\n");
    return;
  }
  RECT r = {};
  GetWindowRect(box, &r);
  RECT client = {};
  GetClientRect(box, &client);
  std::printf(
      "{\"box\": {\"caption\": %s, \"text\": %s, \"has_yes\": %s, \"has_no\": %s, "
      "\"rect\": [%ld, %ld, %ld, %ld], \"client\": [%ld, %ld], \"controls\": [%s]}}\n",
      Json(Text(box)).c_str(), Json(BoxText(box)).c_str(),
      GetDlgItem(box, IDYES) ? "true" : "false", GetDlgItem(box, IDNO) ? "true" : "false", r.left,
      r.top, r.right - r.left, r.bottom - r.top, client.right, client.bottom,
      BoxControls(box).c_str());
}

// Font facts of every child, in z-order, measured inside the wizard's
// process by the probe library (font handles are per process): per control
// ", \"font_height\": H, \"font_weight\": W, \"extent\": [cx, cy],
// \"zero_width\": Z", or null for the height of a control without a font.
std::vector<std::string> FontFacts(HWND wizard) {
  std::vector<std::string> facts;
  const std::wstring name =
      L"VlmWindowProbe-" + std::to_wstring(reinterpret_cast<UINT_PTR>(wizard));
  constexpr DWORD kBytes = 65536;
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBytes, name.c_str());
  HMODULE probe = LoadLibraryW(L"window_probe.dll");
  auto* hook_proc =
      probe != nullptr
          ? reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(probe, "ProbeHook")))
          : nullptr;
  HHOOK hook = hook_proc != nullptr && mapping != nullptr
                   ? SetWindowsHookExW(WH_CALLWNDPROC, hook_proc, probe,
                                       GetWindowThreadProcessId(wizard, nullptr))
                   : nullptr;
  if (hook != nullptr) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(wizard, RegisterWindowMessageW(L"VlmWindowProbe"),
                        reinterpret_cast<WPARAM>(wizard), 0, SMTO_ABORTIFHUNG, 10000, &ignored);
    UnhookWindowsHookEx(hook);
    const auto* text = static_cast<const wchar_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (text != nullptr) {
      const std::wstring all(text, wcsnlen(text, kBytes / sizeof(wchar_t)));
      UnmapViewOfFile(text);
      std::size_t start = 0;
      for (std::size_t end; (end = all.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
        int height = 0, weight = 0, cx = 0, cy = 0, zero = 0;
        const std::wstring line = all.substr(start, end - start);
        if (swscanf(line.c_str(), L"%d %d %d %d %d", &height, &weight, &cx, &cy, &zero) != 5) {
          facts.push_back(", \"font_height\": null");
          continue;
        }
        facts.push_back(", \"font_height\": " + std::to_string(height) + ", \"font_weight\": " +
                        std::to_string(weight) + ", \"extent\": [" + std::to_string(cx) + ", " +
                        std::to_string(cy) + "], \"zero_width\": " + std::to_string(zero));
      }
    }
  }
  if (probe != nullptr) FreeLibrary(probe);
  if (mapping != nullptr) CloseHandle(mapping);
  return facts;
}

void Dump(HWND wizard) {
  RECT outer = {};
  GetWindowRect(wizard, &outer);
  RECT client = {};
  GetClientRect(wizard, &client);
  POINT origin = {0, 0};
  ClientToScreen(wizard, &origin);
  // The work area of the window's monitor (Xvfb has no taskbar: the screen).
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(wizard, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  std::printf(
      "{\"class\": %s, \"title\": %s, \"style\": %lu, \"ex_style\": %lu, "
      "\"width\": %ld, \"height\": %ld, \"outer\": [%ld, %ld, %ld, %ld], "
      "\"work_area\": [%ld, %ld, %ld, %ld], "
      "\"client\": [%ld, %ld], \"client_origin\": [%ld, %ld], \"controls\": [",
      Json(ClassOf(wizard)).c_str(), Json(Text(wizard)).c_str(),
      static_cast<unsigned long>(GetWindowLongW(wizard, GWL_STYLE)),
      static_cast<unsigned long>(GetWindowLongW(wizard, GWL_EXSTYLE)), outer.right - outer.left,
      outer.bottom - outer.top, outer.left, outer.top, outer.right, outer.bottom, work.left,
      work.top, work.right, work.bottom, client.right, client.bottom, origin.x, origin.y);
  const std::vector<std::string> fonts = FontFacts(wizard);
  std::size_t index = 0;
  bool first = true;
  for (HWND c = GetWindow(wizard, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT), ++index) {
    RECT r = {};
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, wizard, reinterpret_cast<POINT*>(&r), 2);
    const std::wstring cls = ClassOf(c);
    std::string extra;
    if (_wcsicmp(cls.c_str(), L"msctls_progress32") == 0) {
      PBRANGE range = {};
      LRESULT ignored = 0;
      SendWithRemoteBuffer(c, PBM_GETRANGE, FALSE, &range, sizeof(range), false, &ignored);
      extra = ", \"pos\": " + std::to_string(SendMessageW(c, PBM_GETPOS, 0, 0)) + ", \"range\": [" +
              std::to_string(range.iLow) + ", " + std::to_string(range.iHigh) + "]";
    } else if (_wcsicmp(cls.c_str(), L"Edit") == 0) {
      wchar_t cue[512] = {};
      LRESULT has_cue = 0;
      // EM_GETCUEBANNER takes the buffer in wParam and its length in lParam.
      SendWithRemoteBuffer(c, EM_GETCUEBANNER, 512, cue, sizeof(cue), true, &has_cue);
      extra = ", \"cue\": " + (has_cue ? Json(cue) : std::string("null"));
    } else if (_wcsicmp(cls.c_str(), L"Button") == 0) {
      extra = ", \"checked\": " +
              std::string(SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? "true" : "false");
    }
    const std::wstring text = Text(c);
    extra += index < fonts.size() ? fonts[index] : std::string(", \"font_height\": null");
    std::printf(
        "%s{\"class\": %s, \"text\": %s, \"rect\": [%ld, %ld, %ld, %ld], \"style\": %lu, "
        "\"ex_style\": %lu, \"id\": %d, \"enabled\": %s%s}",
        first ? "" : ", ", Json(cls).c_str(), Json(text).c_str(), r.left, r.top, r.right - r.left,
        r.bottom - r.top, static_cast<unsigned long>(GetWindowLongW(c, GWL_STYLE)),
        static_cast<unsigned long>(GetWindowLongW(c, GWL_EXSTYLE)), GetDlgCtrlID(c),
        IsWindowEnabled(c) ? "true" : "false", extra.c_str());
    first = false;
  }
  std::printf("]}\n");
}

BOOL CALLBACK ListWindowProc(HWND w, LPARAM lp) {
  auto* list = reinterpret_cast<std::string*>(lp);
  if (IsWindowVisible(w)) {
    *list += std::string(list->empty() ? "" : ", ") + "{\"class\": " + Json(ClassOf(w)) +
             ", \"title\": " + Json(Text(w)) + "}";
  }
  return TRUE;
}

void WatchProgress(HWND wizard, int until, DWORD wait_ms) {
  HWND bar = GetDlgItem(wizard, IDC_PROGRESS);
  HWND status = GetDlgItem(wizard, IDC_STATUS);
  HWND start = GetDlgItem(wizard, IDC_START_INSTALL);
  const ULONGLONG end = GetTickCount64() + wait_ms;
  std::string samples;
  LRESULT last_position = -1;
  std::wstring last_text;
  bool seen_busy = false;
  bool reached = false;
  for (;;) {
    // Idle is read first: a run seen idle has posted everything, so the
    // sample that follows is its last state.
    const bool busy = !IsWindowEnabled(start);
    // The window sets the bar, then the text: a text read between two equal
    // positions belongs to that position.
    const LRESULT position = SendMessageW(bar, PBM_GETPOS, 0, 0);
    const std::wstring text = Text(status);
    if (SendMessageW(bar, PBM_GETPOS, 0, 0) != position) continue;
    if (position != last_position || text != last_text) {
      samples +=
          (samples.empty() ? "[" : ", [") + std::to_string(position) + ", " + Json(text) + "]";
      last_position = position;
      last_text = text;
    }
    seen_busy = seen_busy || busy;
    reached = position >= until;
    if (reached || (seen_busy && !busy) || GetTickCount64() >= end) break;
    Sleep(10);
  }
  std::printf("{\"reached\": %s, \"samples\": [%s]}\n", reached ? "true" : "false",
              samples.c_str());
}

// The focus and activation of the wizard's thread, as the system keeps them.
void PrintFocus(HWND wizard) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof(info);
  GetGUIThreadInfo(GetWindowThreadProcessId(wizard, nullptr), &info);
  const bool on_control = info.hwndFocus != nullptr && GetParent(info.hwndFocus) == wizard;
  std::printf(
      "{\"focus\": %s, \"focus_class\": %s, \"focus_is_window\": %s, \"active_is_wizard\": %s, "
      "\"foreground_is_wizard\": %s}\n",
      on_control ? std::to_string(GetDlgCtrlID(info.hwndFocus)).c_str() : "null",
      info.hwndFocus != nullptr ? Json(ClassOf(info.hwndFocus)).c_str() : "null",
      info.hwndFocus == wizard ? "true" : "false", info.hwndActive == wizard ? "true" : "false",
      GetForegroundWindow() == wizard ? "true" : "false");
}

int FocusedId(HWND wizard) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof(info);
  GetGUIThreadInfo(GetWindowThreadProcessId(wizard, nullptr), &info);
  return info.hwndFocus != nullptr && GetParent(info.hwndFocus) == wizard
             ? GetDlgCtrlID(info.hwndFocus)
             : -1;
}

void AddKey(std::vector<INPUT>& inputs, WORD vk, bool up) {
  INPUT input = {};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  inputs.push_back(input);
}

// One key with its modifiers, as "shift+tab" or "alt+f4"; false for a name
// the driver does not know.
bool SendKey(const std::wstring& name) {
  struct Named {
    const wchar_t* name;
    WORD vk;
  };
  static const Named kKeys[] = {{L"tab", VK_TAB},     {L"return", VK_RETURN},
                                {L"space", VK_SPACE}, {L"escape", VK_ESCAPE},
                                {L"f4", VK_F4},       {L"shift", VK_SHIFT},
                                {L"alt", VK_MENU},    {L"ctrl", VK_CONTROL},
                                {L"down", VK_DOWN},   {L"c", 'C'},
                                {L"up", VK_UP}};
  std::vector<WORD> chord;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = name.find(L'+', start);
    const std::wstring part = name.substr(start, plus == std::wstring::npos ? plus : plus - start);
    WORD vk = 0;
    for (const Named& key : kKeys) {
      if (part == key.name) vk = key.vk;
    }
    if (vk == 0) return false;
    chord.push_back(vk);
    if (plus == std::wstring::npos) break;
    start = plus + 1;
  }
  std::vector<INPUT> inputs;
  for (WORD vk : chord) AddKey(inputs, vk, false);
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) AddKey(inputs, *it, true);
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}

DWORD Ms(int argc, wchar_t** argv, int index, DWORD fallback) {
  return argc > index ? static_cast<DWORD>(_wtoi(argv[index])) : fallback;
}

// The bound of a command that waits: its [ms] argument or the default; 0 for
// a command without one.
DWORD BoundOf(const std::wstring& verb, int argc, wchar_t** argv) {
  struct Waiting {
    const wchar_t* verb;
    int index;  // of the [ms] argument
    DWORD fallback;
  };
  static const Waiting kWaiting[] = {{L"wait", 2, 20000},       {L"click", 3, 30000},
                                     {L"wait-idle", 2, 60000},  {L"wait-box", 2, 10000},
                                     {L"answer-box", 3, 10000}, {L"wait-log", 3, 60000},
                                     {L"wait-focus", 3, 10000}, {L"watch-progress", 3, 120000},
                                     {L"count-boxes", 2, 1000}, {L"pause-window", 2, 0}};
  for (const Waiting& waiting : kWaiting) {
    if (verb == waiting.verb) return Ms(argc, argv, waiting.index, waiting.fallback);
  }
  return 0;
}

// Time to find the window before the command, and to read and print its
// answer after its bound.
constexpr DWORD kFindMs = 5000;
constexpr DWORD kAnswerMs = 5000;

struct Watch {
  std::wstring command;  // as given, for the message
  DWORD bound_ms;
};

// Ends the driver when a waiting command has outlived its bound: a sent
// message that the wizard's thread never takes (a window that does not
// answer) or a call into Wine that does not return would otherwise keep the
// harness waiting on its own, much longer, time-out.
DWORD WINAPI EndAtBound(void* context) {
  const auto* watch = static_cast<const Watch*>(context);
  Sleep(watch->bound_ms + kFindMs + kAnswerMs);
  std::printf("{\"error\": %s}\n",
              Json(L"window_driver " + watch->command + L" outlived its bound of " +
                   std::to_wstring(watch->bound_ms) + L" ms")
                  .c_str());
  std::fflush(stdout);
  ExitProcess(3);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  // Aware of each window's own DPI: rectangles are read unscaled.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const std::wstring verb = argv[1];
  const DWORD bound = BoundOf(verb, argc, argv);
  Watch watch{verb, bound};
  for (int i = 2; i < argc; ++i) watch.command += L" " + std::wstring(argv[i]);
  if (bound > 0) {
    const HANDLE watcher = CreateThread(nullptr, 0, EndAtBound, &watch, 0, nullptr);
    if (watcher != nullptr) CloseHandle(watcher);
  }
  HWND wizard = FindWizard(verb == L"wait" ? bound : kFindMs, verb != L"wait");
  if (wizard == nullptr) {
    std::printf("{\"error\": \"no wizard window\"}\n");
    return 1;
  }
  if (verb == L"wait") {
    std::printf("{\"ok\": true, \"window\": %llu}\n",
                static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(wizard)));
  } else if (verb == L"dump") {
    Dump(wizard);
  } else if (verb == L"command" && argc > 2) {
    SendMessageW(wizard, WM_COMMAND, MAKEWPARAM(_wtoi(argv[2]), BN_CLICKED), 0);
    std::printf("{\"ok\": true}\n");
  } else if (verb == L"click" && argc > 2) {
    const bool taken = ClickTaken(wizard, GetDlgItem(wizard, _wtoi(argv[2])), bound);
    std::printf("{\"ok\": true, \"taken\": %s}\n", taken ? "true" : "false");
  } else if (verb == L"query-end-session") {
    DWORD_PTR answer = 0;
    const LRESULT sent = SendMessageTimeoutW(wizard, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP,
                                             SMTO_ABORTIFHUNG, 10000, &answer);
    std::printf("{\"sent\": %s, \"answer\": %llu}\n", sent != 0 ? "true" : "false",
                static_cast<unsigned long long>(answer));
  } else if (verb == L"end-session") {
    DWORD_PTR answer = 0;
    const LRESULT sent = SendMessageTimeoutW(wizard, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                             SMTO_ABORTIFHUNG, 10000, &answer);
    std::printf("{\"sent\": %s}\n", sent != 0 ? "true" : "false");
  } else if (verb == L"post-command" && argc > 2) {
    PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(_wtoi(argv[2]), BN_CLICKED), 0);
    std::printf("{\"ok\": true}\n");
  } else if (verb == L"log-view" && argc > 2) {
    // Where character CHAR of the log stands in the field's view: the row
    // at the top, the formatting rectangle, one row's height, and the top
    // of CHAR's row in client pixels (negative when scrolled above).
    HWND log = GetDlgItem(wizard, IDC_LOG);
    const auto first = static_cast<int>(SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0));
    RECT rect = {};
    // One of the messages the system marshals between processes.
    SendMessageW(log, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&rect));
    const auto row_top = [log](int row) {
      const LRESULT at = SendMessageW(log, EM_LINEINDEX, static_cast<WPARAM>(row), 0);
      const LRESULT pos =
          at < 0 ? -1 : SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(at), 0);
      return pos == -1 ? -100000 : static_cast<int>(static_cast<short>(HIWORD(pos)));
    };
    const int row = static_cast<int>(
        SendMessageW(log, EM_LINEFROMCHAR, static_cast<WPARAM>(_wtoi(argv[2])), 0));
    std::printf(
        "{\"first_visible\": %d, \"rows\": %d, \"rect\": [%ld, %ld, %ld, %ld], "
        "\"row_height\": %d, \"char_row_top\": %d}\n",
        first, static_cast<int>(SendMessageW(log, EM_GETLINECOUNT, 0, 0)), rect.left, rect.top,
        rect.right, rect.bottom, row_top(first + 1) - row_top(first), row_top(row));
  } else if (verb == L"windows") {
    std::string list;
    EnumWindows(ListWindowProc, reinterpret_cast<LPARAM>(&list));
    std::printf("{\"windows\": [%s]}\n", list.c_str());
  } else if (verb == L"count-boxes") {
    Sleep(bound);
    std::printf("{\"boxes\": %d}\n", CountBoxes(wizard));
  } else if (verb == L"focus") {
    PrintFocus(wizard);
  } else if (verb == L"wait-focus" && argc > 2) {
    const ULONGLONG end = GetTickCount64() + bound;
    while (FocusedId(wizard) != _wtoi(argv[2]) && GetTickCount64() < end) Sleep(20);
    PrintFocus(wizard);
  } else if (verb == L"keys" && argc > 2) {
    bool sent = true;
    for (int i = 2; i < argc && sent; ++i) {
      if (i > 2) Sleep(100);
      sent = SendKey(argv[i]);
    }
    std::printf("{\"sent\": %s, \"foreground_is_wizard\": %s}\n", sent ? "true" : "false",
                GetForegroundWindow() == wizard ? "true" : "false");
  } else if (verb == L"dpi-changed" && argc > 4) {
    RECT suggested = {};
    GetWindowRect(wizard, &suggested);
    suggested.right = suggested.left + _wtoi(argv[3]);
    suggested.bottom = suggested.top + _wtoi(argv[4]);
    const WORD dpi = static_cast<WORD>(_wtoi(argv[2]));
    LRESULT ignored = 0;
    const bool sent = SendWithRemoteBuffer(wizard, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), &suggested,
                                           sizeof(suggested), false, &ignored);
    std::printf("{\"sent\": %s}\n", sent ? "true" : "false");
  } else if (verb == L"selection" && argc > 2) {
    const LRESULT both = SendMessageW(GetDlgItem(wizard, _wtoi(argv[2])), EM_GETSEL, 0, 0);
    std::printf("{\"start\": %u, \"end\": %u}\n", static_cast<unsigned>(LOWORD(both)),
                static_cast<unsigned>(HIWORD(both)));
  } else if (verb == L"clipboard") {
    std::wstring text;
    if (OpenClipboard(nullptr)) {
      HANDLE data = GetClipboardData(CF_UNICODETEXT);
      const auto* chars = data != nullptr ? static_cast<const wchar_t*>(GlobalLock(data)) : nullptr;
      if (chars != nullptr) {
        text = chars;
        GlobalUnlock(data);
      }
      CloseClipboard();
    }
    std::printf("{\"text\": %s}\n", Json(text).c_str());
  } else if (verb == L"close") {
    PostMessageW(wizard, WM_CLOSE, 0, 0);
    std::printf("{\"ok\": true}\n");
  } else if (verb == L"set-text" && argc > 3) {
    SendMessageW(GetDlgItem(wizard, _wtoi(argv[2])), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(argv[3]));
    std::printf("{\"ok\": true}\n");
  } else if (verb == L"check" && argc > 2) {
    SendMessageW(GetDlgItem(wizard, _wtoi(argv[2])), BM_SETCHECK, BST_CHECKED, 0);
    std::printf("{\"ok\": true}\n");
  } else if (verb == L"caret-home" && argc > 2) {
    SendMessageW(GetDlgItem(wizard, _wtoi(argv[2])), EM_SETSEL, 0, 0);
    std::printf("{\"ok\": true}\n");
  } else if (verb == L"wait-idle") {
    const ULONGLONG end = GetTickCount64() + bound;
    HWND start = GetDlgItem(wizard, IDC_START_INSTALL);
    if (argc > 3) {
      // A run that began and ended between two looks has logged its end.
      const int before = _wtoi(argv[3]);
      while (IsWindowEnabled(start) && LogLineCount(wizard) <= before && GetTickCount64() < end) {
        Sleep(20);
      }
    }
    while (!IsWindowEnabled(start) && GetTickCount64() < end) Sleep(50);
    std::printf("{\"idle\": %s}\n", IsWindowEnabled(start) ? "true" : "false");
  } else if (verb == L"wait-box") {
    PrintBox(FindBox(wizard, bound));
  } else if (verb == L"answer-box" && argc > 2) {
    HWND box = FindBox(wizard, bound);
    PrintBox(box);
    if (box != nullptr) {
      const int id = _wtoi(argv[2]);
      SendMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
    }
  } else if (verb == L"box-set-text" && argc > 3) {
    HWND box = FindBox(wizard, 10000);
    HWND control = box != nullptr ? GetDlgItem(box, _wtoi(argv[2])) : nullptr;
    if (control != nullptr) {
      SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]));
    }
    std::printf("{\"ok\": %s}\n", control != nullptr ? "true" : "false");
  } else if (verb == L"wait-log" && argc > 2) {
    const ULONGLONG end = GetTickCount64() + bound;
    HWND log = GetDlgItem(wizard, IDC_LOG);
    bool found = false;
    while (!(found = Text(log).find(argv[2]) != std::wstring::npos) && GetTickCount64() < end) {
      Sleep(50);
    }
    std::printf("{\"found\": %s, \"log\": %s}\n", found ? "true" : "false",
                Json(Text(log)).c_str());
  } else if (verb == L"watch-progress" && argc > 2) {
    WatchProgress(wizard, _wtoi(argv[2]), bound);
  } else if (verb == L"pause-window" && argc > 3) {
    HANDLE thread =
        OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(wizard, nullptr));
    const bool paused = thread != nullptr && SuspendThread(thread) != static_cast<DWORD>(-1);
    if (paused) {
      CloseHandle(CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      Sleep(bound);
      ResumeThread(thread);
    }
    if (thread != nullptr) CloseHandle(thread);
    std::printf("{\"paused\": %s}\n", paused ? "true" : "false");
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
