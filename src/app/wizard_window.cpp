#include "app/wizard_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "build_constants.h"
#include "install/diagnostics.h"
#include "install/run_install.h"
#include "install/trusted_tools.h"
#include "messages/worker_protocol.h"
#include "platform/run_stop.h"
#include "trust/tool_discovery.h"

namespace vlm {
namespace {

constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // 0x00CA0000
constexpr int kWindowWidth = 676;
constexpr int kWindowHeight = 610;

constexpr wchar_t kReadyPrompt[] = L"准备就绪：请点击「开始验证并安装」。";
constexpr wchar_t kBusyCloseText[] = L"正在执行操作，请等待当前步骤完成后再关闭窗口。";
constexpr wchar_t kStopPromptCaption[] = L"停止安装";
constexpr wchar_t kStopPromptText[] =
    L"安装正在进行中，是否停止本次安装？\n\n停止后将删除临时文件；已完成的步骤保持不变，未完成的步骤不会做任何更改。";
constexpr wchar_t kShutdownBlockReason[] = L"正在安装 Velmora-Veridod，请等待安装完成。";

HFONT g_normal_font = nullptr;
HFONT g_title_font = nullptr;
HWND g_base_setup_path = nullptr;
HWND g_skip_base = nullptr;
HWND g_no_integrate = nullptr;
HWND g_start_button = nullptr;
HWND g_diag_button = nullptr;
HWND g_progress = nullptr;
HWND g_log = nullptr;
HWND g_status = nullptr;
std::atomic<bool> g_busy{false};
bool g_close_box_open = false;    // window thread only
bool g_close_when_done = false;   // window thread only: a stop was accepted
bool g_shutdown_blocked = false;  // window thread only

struct ControlSpec {
  const wchar_t* class_name;
  std::wstring text;
  bool null_text;
  int x, y, width, height;
  DWORD extra_style;
  DWORD ex_style;
  int id;
  HWND* handle;
  bool title_font;
};

HFONT MakeFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0,
                     L"Microsoft YaHei UI");
}

void CreateControls(HWND window) {
  const std::wstring header =
      std::wstring(L"Velmora-Veridod Windows 官方安装向导 (v") + kProductVersion + L")";
  const std::wstring skip_text =
      std::wstring(L"跳过开源底座安装（已手动安装 v") + kBaseProductVersion + L"+）";
  const DWORD edit_log_style = WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;

  const ControlSpec controls[] = {
      {L"STATIC", header, false, 20, 14, 620, 28, 0, 0, 0, nullptr, true},
      {L"STATIC", L"2. 开源底座安装程序（可选，留空自动下载并校验 SHA-256）：", false, 20, 176, 460,
       22, 0, 0, 0, nullptr, false},
      {L"EDIT", L"", false, 20, 200, 505, 26, ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, IDC_BASE_SETUP_PATH,
       &g_base_setup_path, false},
      {L"BUTTON", L"选择本地...", false, 535, 199, 105, 28, BS_PUSHBUTTON, 0, IDC_CHOOSE_BASE_SETUP,
       nullptr, false},
      {L"BUTTON", skip_text, false, 20, 236, 305, 24, BS_AUTOCHECKBOX, 0, IDC_SKIP_BASE,
       &g_skip_base, false},
      {L"BUTTON", L"暂不自动写入 AI Skill 配置", false, 340, 236, 260, 24, BS_AUTOCHECKBOX, 0,
       IDC_NO_INTEGRATE, &g_no_integrate, false},
      {L"BUTTON", L"开始验证并安装", false, 20, 272, 180, 34, BS_DEFPUSHBUTTON, 0,
       IDC_START_INSTALL, &g_start_button, false},
      {L"BUTTON", L"导出脱敏诊断包", false, 215, 272, 150, 34, BS_PUSHBUTTON, 0,
       IDC_EXPORT_DIAGNOSTICS, &g_diag_button, false},
      {L"BUTTON", L"安装 Git 指引", false, 380, 272, 130, 34, BS_PUSHBUTTON, 0, IDC_GIT_GUIDE,
       nullptr, false},
      {L"STATIC", kReadyPrompt, false, 20, 316, 620, 22, 0, 0, IDC_STATUS, &g_status, false},
      {PROGRESS_CLASSW, L"", true, 20, 342, 620, 18, 0, 0, IDC_PROGRESS, &g_progress, false},
      {L"EDIT", L"", false, 20, 370, 620, 180, edit_log_style, WS_EX_CLIENTEDGE, IDC_LOG, &g_log,
       false},
  };

  for (const ControlSpec& spec : controls) {
    HWND control = CreateWindowExW(
        spec.ex_style, spec.class_name, spec.null_text ? nullptr : spec.text.c_str(),
        WS_CHILD | WS_VISIBLE | spec.extra_style, spec.x, spec.y, spec.width, spec.height, window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), nullptr, nullptr);
    if (spec.handle != nullptr) *spec.handle = control;
    if (control != nullptr && spec.id != IDC_PROGRESS) {
      HFONT font = spec.title_font ? g_title_font : g_normal_font;
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
  }

  const std::wstring cue = std::wstring(L"留空自动从 GitHub Releases 下载 Velmora-") +
                           kBaseProductVersion + L"-win64-setup.exe";
  SendMessageW(g_base_setup_path, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(cue.c_str()));
  SendMessageW(g_progress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  // Lifted rather than trimmed: past the default 30,000 characters the field
  // would cut a line and drop every later one, and the whole log is what a
  // user copies out for support.
  SendMessageW(g_log, EM_SETLIMITTEXT, 0, 0);
}

// Last act of window creation: the hint about Git for Windows when it is absent.
void ShowStartupGitHint() {
  if (!IsGitForWindowsPresent()) {
    AppendLogLine(
        L"! 未检测到 Git for Windows（派单前建议安装：winget install --id Git.Git -e --source winget）");
  }
}

void OnCreate(HWND window) {
  SetMainWindowHandle(window);
  g_normal_font = MakeFont(-15, FW_NORMAL);
  g_title_font = MakeFont(-18, FW_BOLD);
  CreateControls(window);
  ShowStartupGitHint();
}

void BrowseForFile(HWND target, const wchar_t* filter, const wchar_t* title) {
  wchar_t file[260] = {};
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = MainWindowHandle();
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 0;
  ofn.lpstrFile = file;
  ofn.nMaxFile = static_cast<DWORD>(std::size(file));
  ofn.lpstrTitle = title;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  if (GetOpenFileNameW(&ofn)) SetWindowTextW(target, file);
}

bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void InstallWorkerEntry(std::unique_ptr<InstallRequest> request) {
  const std::wstring base_setup_path = std::move(request->base_setup_path);
  RunInstall(base_setup_path, request->skip_base, request->no_integrate, request->repair);
}

// Claims the busy flag; false when a worker or a start in progress holds it.
// Claimed before anything else, the repair prompt included: commands that
// arrive while the prompt's own message loop runs find it set.
bool ClaimBusy() {
  if (g_busy.exchange(true)) return false;
  SetInputsEnabled(false);
  return true;
}

// Also withdraws the shutdown block reason that a session end met meanwhile.
void ReleaseBusy() {
  g_busy.exchange(false);
  SetInputsEnabled(true);
  if (g_shutdown_blocked) {
    ShutdownBlockReasonDestroy(MainWindowHandle());
    g_shutdown_blocked = false;
  }
}

// Starts a detached worker with the busy flag claimed; releases the flag when
// the thread library cannot start the thread.
template <typename Work>
void StartWorker(Work work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    ReleaseBusy();
  }
}

void OnStartInstall() {
  if (!ClaimBusy()) return;
  auto request = std::make_unique<InstallRequest>();
  request->base_setup_path = ReadControlText(g_base_setup_path);
  request->skip_base = IsChecked(g_skip_base);
  request->no_integrate = IsChecked(g_no_integrate);
  const RepairDecision decision = PromptRepairIfCorrupt();
  if (!decision.proceed) {
    ReleaseBusy();
    return;
  }
  request->repair = decision.repair;
  // The lambda owns the block; a thread that never starts frees it with the lambda.
  StartWorker([request = std::move(request)]() mutable { InstallWorkerEntry(std::move(request)); });
}

void OnExportDiagnostics() {
  if (!ClaimBusy()) return;
  StartWorker([] { ExportDiagnostics(); });
}

void OnGitGuide(HWND window) {
  const std::wstring text = std::wstring(
                                L"Velmora-Veridod 在宿主机收集代码提交时需要 Git for Windows。\n\n"
                                L"请在 PowerShell 或命令提示符中运行：\n"
                                L"  winget install --id Git.Git -e --source winget\n\n或前往 ") +
                            kGitDownloadPage + L" 下载官方安装程序。";
  MessageBoxW(window, text.c_str(), L"安装 Git for Windows", MB_ICONINFORMATION);
}

void OnCommand(HWND window, int id) {
  switch (id) {
    case IDC_CHOOSE_BASE_SETUP:
      BrowseForFile(g_base_setup_path,
                    L"Windows Installer (*.exe)\0*.exe\0All Files (*.*)\0*.*\0\0",
                    L"选择本地 Velmora 安装程序");
      break;
    case IDC_START_INSTALL:
      OnStartInstall();
      break;
    case IDC_EXPORT_DIAGNOSTICS:
      OnExportDiagnostics();
      break;
    case IDC_GIT_GUIDE:
      OnGitGuide(window);
      break;
    default:
      break;
  }
}

// One wait box at a time: further WM_CLOSE that its message loop dispatches
// find it open.
void OnClose(HWND window) {
  if (!g_busy.load()) {
    DestroyWindow(window);
    return;
  }
  if (g_close_box_open || g_close_when_done) return;
  g_close_box_open = true;
  // An install run may be stopped, except while a program that changes the
  // machine runs; a diagnostics export never. Otherwise the wait box.
  if (!RunStopAllowed()) {
    MessageBoxW(window, kBusyCloseText, L"请稍候", MB_ICONINFORMATION);
  } else if (MessageBoxW(window, kStopPromptText, kStopPromptCaption,
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES) {
    if (RequestRunStop()) {
      g_close_when_done = true;  // the run's done message closes the window
    } else if (!g_busy.load()) {
      DestroyWindow(window);  // the run ended while the question was open
    } else {
      // It reached a program that must not be stopped meanwhile.
      MessageBoxW(window, kBusyCloseText, L"请稍候", MB_ICONINFORMATION);
    }
  }
  g_close_box_open = false;
}

// While a worker runs, ask Windows to let it finish instead of ending the session.
LRESULT OnQueryEndSession(HWND window) {
  if (!g_busy.load()) return TRUE;
  if (!g_shutdown_blocked) {
    g_shutdown_blocked = ShutdownBlockReasonCreate(window, kShutdownBlockReason) != FALSE;
  }
  return FALSE;
}

}  // namespace

void AppendLogLine(const std::wstring& text) {
  const int length = GetWindowTextLengthW(g_log);
  SendMessageW(g_log, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
  const std::wstring line = text + L"\r\n";
  SendMessageW(g_log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
}

void SetInputsEnabled(bool enable) {
  EnableWindow(g_start_button, enable);
  EnableWindow(g_diag_button, enable);
  EnableWindow(g_base_setup_path, enable);
}

std::wstring ReadControlText(HWND control) {
  const int length = GetWindowTextLengthW(control);
  if (length <= 0) return std::wstring();
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      OnCreate(window);
      return 0;
    case WM_COMMAND:
      OnCommand(window, LOWORD(wparam));
      return 0;
    case WM_APP_LOG:
      if (lparam != 0) AppendLogLine(TakePostedText(lparam));
      return 0;
    case WM_APP_PROGRESS:
      SendMessageW(g_progress, PBM_SETPOS, wparam, 0);
      if (lparam != 0) SetWindowTextW(g_status, TakePostedText(lparam).c_str());
      return 0;
    case WM_APP_INSTALL_DONE:
      ReleaseBusy();
      if (g_close_when_done) {
        DestroyWindow(window);
        return 0;
      }
      if (wparam == 1) {
        MessageBoxW(
            window,
            L"Velmora-Veridod 已完成验签并安装成功！\n请打开新 PowerShell / CMD 运行 vlm-mailbox-manual doctor（或在 Git Bash 运行 vlm-mailbox doctor）确认环境。",
            L"安装完成", MB_ICONINFORMATION);
      }
      return 0;
    case WM_APP_DIAG_DONE:
      ReleaseBusy();
      if (wparam == 0) {
        MessageBoxW(
            window,
            L"尚未完成安装，暂无可导出的已安装诊断包；您可以直接复制下方日志窗口内容用于排错。",
            L"诊断日志", MB_ICONINFORMATION);
      }
      return 0;
    case WM_CLOSE:
      OnClose(window);
      return 0;
    case WM_QUERYENDSESSION:
      return OnQueryEndSession(window);
    case WM_DESTROY:
      if (g_normal_font != nullptr) DeleteObject(g_normal_font);
      if (g_title_font != nullptr) DeleteObject(g_title_font);
      g_normal_font = nullptr;
      g_title_font = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

int RunWizard(HINSTANCE instance, int show_command) {
  INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);

  WNDCLASSW wc = {};
  wc.lpfnWndProc = MainWndProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kWindowClassName;
  RegisterClassW(&wc);

  const std::wstring title = std::wstring(L"Velmora-Veridod 安装向导 (v") + kProductVersion + L")";
  HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), kWindowStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) return 1;

  ShowWindow(window, show_command);
  UpdateWindow(window);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace vlm
