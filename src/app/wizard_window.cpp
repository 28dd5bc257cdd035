#include "app/wizard_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "app/failure_box.h"
#include "app/failure_box_text.h"
#include "app/read_only_field.h"
#include "app/repair_prompt.h"
#include "app/run_log.h"
#include "app/session_end.h"
#include "app/unattended.h"
#include "app/unattended_log.h"
#include "app/window_frame.h"
#include "build_constants.h"
#include "install/diagnostics.h"
#include "install/installed_state.h"
#include "install/run_install.h"
#include "install/saved_logs.h"
#include "install/trusted_tools.h"
#include "messages/worker_protocol.h"
#include "platform/failure_words.h"
#include "platform/handles.h"
#include "platform/run_lock.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"

namespace vlm {
namespace {

constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // 0x00CA0000
constexpr int kWindowWidth = 676;
constexpr int kWindowHeight = 610;

constexpr wchar_t kReadyPrompt[] = L"准备就绪：请点击「开始验证并安装」。";
constexpr wchar_t kBusyCloseText[] = L"正在执行操作，请等待当前步骤完成后再关闭窗口。";
constexpr wchar_t kStopPromptCaption[] = L"停止安装";
constexpr wchar_t kStopPromptText[] =
    L"安装正在进行中，是否停止本次安装？\n\n停止后将删除临时文件；已完成的步骤保持不变，未完成的步骤不会做任何更改。"
    L"\n\n已开始的开源底座下载会保留，下次启动安装时从中断处继续。";
constexpr wchar_t kWaitCaption[] = L"请稍候";
constexpr wchar_t kStopKeptForBaseSetupText[] =
    L"开源底座安装程序正在运行，中途停止可能留下不完整的安装。\n\n已记下停止请求：该程序结束后将立即停止本次安装并关闭窗口。";
constexpr wchar_t kStopKeptForCoreInstallerText[] =
    L"安装内核正在执行原子安装与 AI Skill 接入，中途停止可能留下不完整的安装。\n\n安装内核结束时本次安装即告结束，请等待其完成。";
constexpr wchar_t kBusyRefusalCaption[] = L"另一个安装正在进行";
constexpr wchar_t kFailedStatus[] = L"安装失败，请查看日志。";
constexpr wchar_t kRepairDeclinedResult[] = L"未确认修复损坏的安装，本次未做任何更改。";
constexpr wchar_t kClosedBeforeRunResult[] = L"窗口在安装开始前已关闭，本次未做任何更改。";

constexpr UINT kDesignDpi = 96;  // every rectangle and font height below is in pixels at this DPI

struct FontCloser {
  void operator()(HFONT font) const { ::DeleteObject(font); }
};
using UniqueFont = UniqueResource<HFONT, nullptr, FontCloser>;

// Everything the window keeps, in one record reached from the window's own
// handle (GWLP_USERDATA): attached at WM_NCCREATE, freed with the window.
struct WizardState {
  HWND window = nullptr;
  UINT dpi = kDesignDpi;
  UniqueFont normal_font;
  UniqueFont title_font;
  std::vector<HWND> controls;  // one per row of the control table, in its order
  HWND base_setup_path = nullptr;
  HWND skip_base = nullptr;
  HWND no_integrate = nullptr;
  HWND start_button = nullptr;
  HWND diag_button = nullptr;
  HWND progress = nullptr;
  HWND log = nullptr;
  HWND status = nullptr;
  // The control that gets the focus back when the window is activated again.
  HWND focus = nullptr;
  // The control that had the focus when a run disabled it; given back after.
  HWND focus_before_busy = nullptr;
  std::atomic<bool> busy{false};
  bool install_running = false;       // the busy flag is an install run's (not an export's)
  bool question_open = false;         // the start command's repair question is up
  bool close_after_question = false;  // a close came meanwhile: no run, the window closes
  // The stop prompt or the wait box that a close opened, if any: a run that
  // ends meanwhile closes it and is shown once it has returned.
  bool close_box_open = false;
  const wchar_t* close_box_caption = nullptr;
  int close_box_dismiss = IDOK;  // the button that dismisses it
  bool done_pending = false;
  InstallEnd pending_end = InstallEnd::kFailed;
  bool close_when_done = false;  // a stop was asked for here: a stopped run closes the window
  bool shutdown_blocked = false;
  // The window's exit code: the result of its last start (unattended.h's codes);
  // stopped, or closed without a successful run, until a run has ended.
  ExitCode exit_code = ExitCode::kStopped;
  int runs_shown = 0;  // starts whose lines the log shows (a separator before each later one)
  SavedLog saved_log;  // the current run's saved log, open until its result is written
  std::wstring failure_reason;  // the text after the current run's "× 安装中止："
  std::wstring
      after_core_installer;  // its line on the installed state after a failed core installer
  // What the window gives up so that it fits its monitor's work area
  // (physical pixels; all 0 when it fits as designed): first the empty band
  // below the title (the controls below it move up) and the bottom margin,
  // then the log field's height.
  int band_trim = 0;
  int margin_trim = 0;
  int log_trim = 0;
  // Where the current run's last line of its own (its failure line, or the
  // "==> " line that ends it) begins in the log field, in characters.
  int run_end_line_at = -1;
};

WizardState* StateOf(HWND window) {
  return reinterpret_cast<WizardState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// The window's first message of its own: from here on every message finds
// the record through the window's handle (WM_NCDESTROY frees it).
void AttachState(HWND window) {
  auto owned = std::make_unique<WizardState>();
  owned->window = window;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owned.release()));
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the window holds it until WM_NCDESTROY

struct ControlSpec {
  const wchar_t* class_name;
  std::wstring text;
  bool null_text;
  int x, y, width, height;
  DWORD extra_style;
  DWORD ex_style;
  int id;
  HWND WizardState::*handle;
  bool title_font;
};

// Looked up at run time: the window also opens on systems older than the
// install run's gate, which then tells the user why it cannot go on.
UINT WindowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get_dpi != nullptr ? get_dpi(window) : 0;
  return dpi != 0 ? dpi : kDesignDpi;
}

void AppendLogLine(const WizardState& state, const std::wstring& text) {
  HWND log = state.log;
  const int length = GetWindowTextLengthW(log);
  SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
  const std::wstring line = text + L"\r\n";
  SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
}

std::wstring ReadControlText(HWND control) {
  const int length = GetWindowTextLengthW(control);
  if (length <= 0) return std::wstring();
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

// The window's frame (caption and borders) at `dpi`, as an outer rectangle
// around an empty client area.
RECT FrameAt(UINT dpi) { return WindowFrameAt(dpi, kWindowStyle, 0); }

int Scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), kDesignDpi); }

// Above 96 DPI the skip box's text, which fills its box at 96 DPI to the
// pixel, outgrows it (fonts round up, the check square grows): it takes 10 of
// the 15 design pixels before the next box, and 96 DPI stays as designed.
constexpr int kSkipBoxWidening = 10;

int DesignWidth(int id, int width, UINT dpi) {
  return id == IDC_SKIP_BASE && dpi > kDesignDpi ? width + kSkipBoxWidening : width;
}

// The outer size whose client area is the design client area scaled to `dpi`:
// at the design DPI exactly the window's design size.
SIZE OuterSizeAt(UINT dpi) {
  const RECT design = FrameAt(kDesignDpi);
  const RECT frame = FrameAt(dpi);
  const int client_width = kWindowWidth - (design.right - design.left);
  const int client_height = kWindowHeight - (design.bottom - design.top);
  return {Scaled(client_width, dpi) + (frame.right - frame.left),
          Scaled(client_height, dpi) + (frame.bottom - frame.top)};
}

HFONT MakeFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0,
                     L"Microsoft YaHei UI");
}

std::vector<ControlSpec> ControlTable() {
  const std::wstring header =
      std::wstring(L"Velmora-Veridod Windows 官方安装向导 (v") + kProductVersion + L")";
  const std::wstring skip_text =
      std::wstring(L"跳过开源底座安装（已手动安装 v") + kBaseProductVersion + L"+）";
  const DWORD edit_log_style =
      WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
  const DWORD button_style = WS_TABSTOP | BS_PUSHBUTTON;
  const DWORD check_style = WS_TABSTOP | BS_AUTOCHECKBOX;

  return {
      {L"STATIC", header, false, 20, 14, 620, 28, 0, 0, 0, nullptr, true},
      {L"STATIC", L"2. 开源底座安装程序（可选，留空自动下载并校验 SHA-256）：", false, 20, 176, 460,
       22, 0, 0, 0, nullptr, false},
      {L"EDIT", L"", false, 20, 200, 505, 26, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
       IDC_BASE_SETUP_PATH, &WizardState::base_setup_path, false},
      {L"BUTTON", L"选择本地...", false, 535, 199, 105, 28, button_style, 0, IDC_CHOOSE_BASE_SETUP,
       nullptr, false},
      {L"BUTTON", skip_text, false, 20, 236, 305, 24, check_style, 0, IDC_SKIP_BASE,
       &WizardState::skip_base, false},
      {L"BUTTON", L"暂不自动写入 AI Skill 配置", false, 340, 236, 260, 24, check_style, 0,
       IDC_NO_INTEGRATE, &WizardState::no_integrate, false},
      {L"BUTTON", L"开始验证并安装", false, 20, 272, 180, 34, WS_TABSTOP | BS_DEFPUSHBUTTON, 0,
       IDC_START_INSTALL, &WizardState::start_button, false},
      {L"BUTTON", L"导出脱敏诊断包", false, 215, 272, 150, 34, button_style, 0,
       IDC_EXPORT_DIAGNOSTICS, &WizardState::diag_button, false},
      {L"BUTTON", L"安装 Git 指引", false, 380, 272, 130, 34, button_style, 0, IDC_GIT_GUIDE,
       nullptr, false},
      {L"STATIC", kReadyPrompt, false, 20, 316, 620, 22, 0, 0, IDC_STATUS, &WizardState::status,
       false},
      {PROGRESS_CLASSW, L"", true, 20, 342, 620, 18, 0, 0, IDC_PROGRESS, &WizardState::progress,
       false},
      {L"EDIT", L"", false, 20, 370, 620, 180, edit_log_style, WS_EX_CLIENTEDGE, IDC_LOG,
       &WizardState::log, false},
  };
}

// The fonts for the window's DPI, handed to every control but the progress
// bar; the fonts they replace are deleted after the controls have let go.
void ApplyFonts(WizardState& state) {
  UniqueFont normal(MakeFont(-Scaled(15, state.dpi), FW_NORMAL));
  UniqueFont title(MakeFont(-Scaled(18, state.dpi), FW_BOLD));
  const std::vector<ControlSpec> table = ControlTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (state.controls[i] == nullptr || table[i].id == IDC_PROGRESS) continue;
    HFONT font = table[i].title_font ? title.get() : normal.get();
    SendMessageW(state.controls[i], WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  state.normal_font = std::move(normal);
  state.title_font = std::move(title);
}

// The empty band between the title (ending at design y 42) and the
// setup-path label (y 176), of which a window short of room keeps the top
// margin's 14 pixels; the controls from the label down move up by what it gives.
constexpr int kBandEndDesignY = 176;
constexpr int kBandSpareDesignHeight = 176 - 42 - 14;
// Below the log (ending at y 550) the window keeps 14 design pixels too.
constexpr int kLogEndDesignY = 550;
constexpr int kKeptBottomDesignMargin = 14;
constexpr int kLogDesignHeight = 180;
constexpr int kLogKeptLines = 4;

int ControlTop(const WizardState& state, const ControlSpec& spec) {
  const int top = Scaled(spec.y, state.dpi);
  return spec.y >= kBandEndDesignY ? top - state.band_trim : top;
}

// The log, the last control, gives up what the window's fit takes (log_trim).
int ControlHeight(const WizardState& state, const ControlSpec& spec) {
  const int height = Scaled(spec.height, state.dpi);
  return spec.id == IDC_LOG ? height - state.log_trim : height;
}

void LayOutControls(const WizardState& state) {
  const std::vector<ControlSpec> table = ControlTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ControlSpec& spec = table[i];
    SetWindowPos(state.controls[i], nullptr, Scaled(spec.x, state.dpi), ControlTop(state, spec),
                 Scaled(DesignWidth(spec.id, spec.width, state.dpi), state.dpi),
                 ControlHeight(state, spec), SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// The log field's height for `lines` lines of the normal font at `dpi`:
// the lines, the field's edge and its text margins.
int LogHeightForLines(UINT dpi, int lines) {
  const UniqueFont font(MakeFont(-Scaled(15, dpi), FW_NORMAL));
  HDC dc = GetDC(nullptr);
  const HGDIOBJ old =
      SelectObject(dc, font.get() != nullptr ? font.get() : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return lines * metrics.tmHeight + Scaled(8, dpi);
}

int TotalTrim(const WizardState& state) {
  return state.band_trim + state.margin_trim + state.log_trim;
}

// Sizes and places the window at `outer` (its outer rectangle at state.dpi,
// as designed) so that it lies on its monitor's work area. A window taller
// than the work area gives up the empty band below the title and most of
// its bottom margin first, then height of the log field (which scrolls),
// which keeps at least four lines; one that reaches past an edge of the work
// area is moved inside it. A window that fits keeps its design size and place.
void FitToWorkArea(WizardState& state, RECT outer) {
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromRect(&outer, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  const int width = outer.right - outer.left;
  int excess = std::max<int>(0, (outer.bottom - outer.top) - (work.bottom - work.top));
  const UINT dpi = state.dpi;
  const RECT frame = FrameAt(dpi);
  const int client_height = outer.bottom - outer.top - (frame.bottom - frame.top);
  const auto take = [&excess](int room) {
    const int taken = std::clamp(excess, 0, std::max(0, room));
    excess -= taken;
    return taken;
  };
  state.band_trim = take(Scaled(kBandSpareDesignHeight, dpi));
  state.margin_trim =
      take(client_height - Scaled(kLogEndDesignY, dpi) - Scaled(kKeptBottomDesignMargin, dpi));
  state.log_trim = take(Scaled(kLogDesignHeight, dpi) - LogHeightForLines(dpi, kLogKeptLines));
  const int height = outer.bottom - outer.top - TotalTrim(state);
  const int left = std::max<int>(work.left, std::min<int>(outer.left, work.right - width));
  const int top = std::max<int>(work.top, std::min<int>(outer.top, work.bottom - height));
  SetWindowPos(state.window, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The dialog keys of the message loop restyle the push buttons they move the
// focus to; the window keeps the look of its table instead (the start button
// drawn as the default, the focused one with its focus frame) and Enter
// presses the focused push button all the same (DM_GETDEFID below).
LRESULT CALLBACK PushButtonProc(HWND button, UINT message, WPARAM wparam, LPARAM lparam,
                                UINT_PTR subclass_id, DWORD_PTR own_type) {
  if (message == BM_SETSTYLE) {
    wparam = (wparam & ~static_cast<WPARAM>(BS_TYPEMASK)) | own_type;
  }
  if (message == WM_NCDESTROY) RemoveWindowSubclass(button, PushButtonProc, subclass_id);
  return DefSubclassProc(button, message, wparam, lparam);
}

void CreateControls(WizardState& state) {
  const std::vector<ControlSpec> table = ControlTable();
  state.controls.assign(table.size(), nullptr);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ControlSpec& spec = table[i];
    HWND control = CreateWindowExW(
        spec.ex_style, spec.class_name, spec.null_text ? nullptr : spec.text.c_str(),
        WS_CHILD | WS_VISIBLE | spec.extra_style, Scaled(spec.x, state.dpi),
        ControlTop(state, spec), Scaled(DesignWidth(spec.id, spec.width, state.dpi), state.dpi),
        ControlHeight(state, spec), state.window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), nullptr, nullptr);
    state.controls[i] = control;
    if (spec.handle != nullptr) state.*spec.handle = control;
    const DWORD type = spec.extra_style & BS_TYPEMASK;
    if (_wcsicmp(spec.class_name, L"BUTTON") == 0 &&
        (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)) {
      SetWindowSubclass(control, PushButtonProc, 0, type);
    }
  }
  ApplyFonts(state);

  const std::wstring cue = std::wstring(L"留空自动从 GitHub Releases 下载 Velmora-") +
                           kBaseProductVersion + L"-win64-setup.exe";
  SendMessageW(state.base_setup_path, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(cue.c_str()));
  SendMessageW(state.progress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  // Lifted rather than trimmed: past the default 30,000 characters the field
  // would cut a line and drop every later one, and the whole log is what a
  // user copies out for support.
  SendMessageW(state.log, EM_SETLIMITTEXT, 0, 0);
  LeaveDialogKeysToWindow(state.log);
}

// Last act of window creation: the hint about Git for Windows when it is absent.
void ShowStartupGitHint(WizardState& state) {
  const std::wstring hint = StartupGitHint();
  if (!hint.empty()) AppendLogLine(state, hint);
}

void OnCreate(WizardState& state) {
  HWND window = state.window;
  SetMainWindowHandle(window);  // where the workers post to
  state.dpi = WindowDpi(window);
  RECT outer = {};
  GetWindowRect(window, &outer);
  const SIZE size = OuterSizeAt(state.dpi);
  FitToWorkArea(state, {outer.left, outer.top, outer.left + size.cx, outer.top + size.cy});
  CreateControls(state);
  state.focus = state.start_button;  // given to it when the window is first activated
  ShowStartupGitHint(state);
}

// The window moved to a screen of another scale: the system's suggested
// rectangle, fonts and controls for the new DPI.
void OnDpiChanged(WizardState& state, UINT dpi, const RECT& suggested) {
  // The suggestion scales the window as it is: with the height its log gave
  // up to fit the screen it leaves, which the new screen may not need.
  RECT outer = suggested;
  outer.bottom += MulDiv(TotalTrim(state), static_cast<int>(dpi), static_cast<int>(state.dpi));
  state.dpi = dpi;
  FitToWorkArea(state, outer);
  ApplyFonts(state);
  LayOutControls(state);
}

// The control of the window that has the keyboard focus now, or, while the
// window is not active, the one it will give it to.
HWND CurrentFocus(const WizardState& state) {
  HWND focus = GetFocus();
  return focus != nullptr && IsChild(state.window, focus) ? focus : state.focus;
}

// Gives `control` the focus, at once when the window has it, otherwise when
// the window is activated again (a message box may be open meanwhile).
void MoveFocus(WizardState& state, HWND control) {
  state.focus = control;
  HWND focus = GetFocus();
  if (focus == state.window || (focus != nullptr && IsChild(state.window, focus))) {
    SetFocus(control);
  }
}

// The remembered control, or the start button, or the log (always enabled)
// while a run has the start button disabled.
void RestoreFocus(WizardState& state) {
  HWND target = state.focus;
  if (target == nullptr || !IsWindowEnabled(target)) {
    target = IsWindowEnabled(state.start_button) ? state.start_button : state.log;
  }
  state.focus = target;
  SetFocus(target);
}

void OnActivate(WizardState& state, WPARAM wparam) {
  if (LOWORD(wparam) == WA_INACTIVE) {
    HWND focus = GetFocus();
    if (focus != nullptr && IsChild(state.window, focus)) state.focus = focus;
  } else if (!IsIconic(state.window)) {
    RestoreFocus(state);
  }
}

// Enter presses the push button that has the focus, any other time the start button.
LRESULT DefaultButtonId(const WizardState& state) {
  HWND focus = GetFocus();
  int id = IDC_START_INSTALL;
  if (focus != nullptr && GetParent(focus) == state.window &&
      (SendMessageW(focus, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
    id = GetDlgCtrlID(focus);
  }
  return MAKELRESULT(id, DC_HASDEFID);
}

// Labels and check boxes on the window's own background; the edit fields
// (the read-only log, the disabled setup-path field) keep their field look.
LRESULT OnCtlColorStatic(const WizardState& state, WPARAM wparam, LPARAM lparam) {
  auto control = reinterpret_cast<HWND>(lparam);
  if (control == state.log || control == state.base_setup_path) {
    return DefWindowProcW(state.window, WM_CTLCOLORSTATIC, wparam, lparam);
  }
  auto dc = reinterpret_cast<HDC>(wparam);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
}

void BrowseForFile(HWND target, const wchar_t* filter, const wchar_t* title) {
  wchar_t file[260] = {};
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = GetParent(target);
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 0;
  ofn.lpstrFile = file;
  ofn.nMaxFile = static_cast<DWORD>(std::size(file));
  ofn.lpstrTitle = title;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  if (GetOpenFileNameW(&ofn)) SetWindowTextW(target, file);
}

bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void InstallWorkerEntry(std::unique_ptr<InstallRequest> request, RunStart start) {
  RunInstall(*request, std::move(start));
}

// A disabled control would leave the keyboard focus on nothing: a control
// about to be disabled hands it to the log first, and gets it back with the
// inputs unless the user has moved it meanwhile.
void SetInputsEnabled(WizardState& state, bool enable) {
  if (!enable) {
    HWND focus = CurrentFocus(state);
    if (focus == state.start_button || focus == state.diag_button ||
        focus == state.base_setup_path) {
      state.focus_before_busy = focus;
      MoveFocus(state, state.log);
    }
  }
  EnableWindow(state.start_button, enable);
  EnableWindow(state.diag_button, enable);
  EnableWindow(state.base_setup_path, enable);
  if (enable && state.focus_before_busy != nullptr) {
    if (CurrentFocus(state) == state.log) MoveFocus(state, state.focus_before_busy);
    state.focus_before_busy = nullptr;
  }
}

// Claims the busy flag; false when a worker or a start in progress holds it.
// Claimed before anything else, the repair prompt included: commands that
// arrive while the prompt's own message loop runs find it set.
bool ClaimBusy(WizardState& state) {
  if (state.busy.exchange(true)) return false;
  SetInputsEnabled(state, false);
  return true;
}

// Also withdraws the shutdown block reason that a session end met meanwhile.
void ReleaseBusy(WizardState& state) {
  state.busy.exchange(false);
  state.install_running = false;
  SetInputsEnabled(state, true);
  if (state.shutdown_blocked) {
    ShutdownBlockReasonDestroy(state.window);
    state.shutdown_blocked = false;
  }
}

// Starts a detached worker with the busy flag claimed; releases the flag when
// the thread library cannot start the thread.
template <typename Work>
bool StartWorker(WizardState& state, Work work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    ReleaseBusy(state);
    return false;
  }
}

// A record of the current run's saved log, while it is open.
void SaveRecord(WizardState& state, const wchar_t* kind, const std::wstring& text) {
  if (state.saved_log.file) {
    WriteLogRecord(state.saved_log.file.get(), state.saved_log.write_error, LogStampNow(), kind,
                   text);
  }
}

// The end of a start: its result, the saved log's last record, closes the
// log (the field's last line says so when it lacks records), and becomes the
// window's exit code.
void EndStart(WizardState& state, ExitCode code, const std::wstring& meaning) {
  SaveRecord(state, kLogKindResult, std::to_wstring(static_cast<int>(code)) + L" " + meaning);
  if (state.saved_log.file && state.saved_log.write_error != 0) {
    AppendLogLine(state, IncompleteLogLine(state.saved_log.path, state.saved_log.write_error));
  }
  state.saved_log.file.reset();
  state.exit_code = code;
}

// A log line of the window, from a worker or its own: in the field and, during
// a run, in its saved log; a run's failure line gives the failure box its reason.
void ShowLogLine(WizardState& state, const std::wstring& text) {
  if (state.install_running && (text.rfind(L"× ", 0) == 0 || text.rfind(L"==> ", 0) == 0)) {
    state.run_end_line_at = GetWindowTextLengthW(state.log);
  }
  AppendLogLine(state, text);
  SaveRecord(state, kLogKindLog, text);
  const std::wstring reason = FailureReasonOf(text);
  if (state.install_running && !reason.empty()) state.failure_reason = reason;
  const std::wstring_view after_core = kAfterCoreInstallerLead;
  if (state.install_running && text.compare(0, after_core.size(), after_core) == 0) {
    state.after_core_installer = text.substr(2);  // without its "! "
  }
}

// The first line of a start's lines; after the first start a separator with
// the time, so that one run's lines stand apart from the next's. In UTC, as
// the saved logs' names and records have it, so the line finds its log.
void BeginRunLines(WizardState& state) {
  if (state.runs_shown++ == 0) return;
  SYSTEMTIME now = {};
  GetSystemTime(&now);
  wchar_t when[32] = {};
  static_cast<void>(std::swprintf(when, std::size(when), L"%04u-%02u-%02u %02u:%02u:%02u",
                                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                  now.wSecond));
  AppendLogLine(state, std::wstring(L"———————— 新的安装 ") + when + L" UTC ————————");
}

// The failure box of a failed run, owned by the window as the success box is:
// the reason, what to do next, the saved log and a way to open it, and whether
// that log lacks records (the error of its failed write).
void ShowRunFailure(const WizardState& state) {
  FailureBoxText text = ComposeFailureBox(state.failure_reason, state.after_core_installer);
  if (state.saved_log.write_error != 0) {
    text.log_incomplete = WindowsErrorWords(state.saved_log.write_error,
                                            SystemErrorMessage(state.saved_log.write_error));
  }
  ShowFailureBox(state.window, state.dpi, text, state.saved_log.path);
}

void OnStartInstall(WizardState& state) {
  if (!ClaimBusy(state)) return;
  // The run lock first: the loser of a race changes nothing, not even a log file.
  UserRunLock lock = TakeUserRunLock();
  if (lock.status == RunLockStatus::kBusy) {
    const std::wstring reason = RunLockRefusal(lock);
    BeginRunLines(state);
    AppendLogLine(state, L"× 安装中止：" + reason);
    SendMessageW(state.progress, PBM_SETPOS, 0, 0);
    SetWindowTextW(state.status, kFailedStatus);
    ReleaseBusy(state);
    state.exit_code = ExitCode::kRunBusy;
    // Nothing went wrong: the other run is to be waited for.
    MessageBoxW(state.window, reason.c_str(), kBusyRefusalCaption, MB_ICONINFORMATION);
    return;
  }
  // Then the run's saved log, then the repair question, then the run.
  state.failure_reason.clear();
  state.after_core_installer.clear();
  state.saved_log = CreateSavedLog(LogStampNow());
  std::wstring log_failure;
  if (!state.saved_log.file) {
    log_failure = SavedLogFailureLine(state.saved_log, L"安装");
    state.saved_log.path.clear();
  }
  auto request = std::make_unique<InstallRequest>();
  request->base_setup_path = ReadControlText(state.base_setup_path);  // unchanged; may be empty
  request->skip_base = IsChecked(state.skip_base);
  request->no_integrate = IsChecked(state.no_integrate);
  state.question_open = true;
  const RepairDecision decision = PromptRepairIfCorrupt(state.window);
  state.question_open = false;
  if (state.close_after_question) {
    EndStart(state, ExitCode::kStopped, kClosedBeforeRunResult);
    ReleaseBusy(state);
    DestroyWindow(state.window);
    return;
  }
  if (!decision.proceed) {
    // Said in the window too, which is then ready for the next start.
    BeginRunLines(state);
    ShowLogLine(state, std::wstring(L"! ") + kRepairDeclinedResult);
    SendMessageW(state.progress, PBM_SETPOS, 0, 0);
    SetWindowTextW(state.status, kReadyPrompt);
    EndStart(state, ExitCode::kStopped, kRepairDeclinedResult);
    ReleaseBusy(state);
    return;
  }
  request->repair = decision.repair;
  BeginRunLines(state);
  if (!log_failure.empty()) AppendLogLine(state, log_failure);
  RunStart start{std::move(lock), state.saved_log.path, false};
  state.install_running = true;
  // The lambda owns the block and the lock; a thread that never starts frees
  // them with the lambda.
  if (!StartWorker(state, [request = std::move(request), start = std::move(start)]() mutable {
        InstallWorkerEntry(std::move(request), std::move(start));
      })) {
    EndStart(state, ExitCode::kRunFailed, ResultText(ExitCode::kRunFailed, std::wstring()));
  }
}

void OnExportDiagnostics(WizardState& state) {
  if (!ClaimBusy(state)) return;
  StartWorker(state, [] { ExportDiagnostics(); });
}

void OnGitGuide(HWND window) {
  const std::wstring text = std::wstring(
                                L"Velmora-Veridod 在宿主机收集代码提交时需要 Git for Windows。\n\n"
                                L"请在 PowerShell 或命令提示符中运行：\n"
                                L"  winget install --id Git.Git -e --source winget\n\n或前往 ") +
                            kGitDownloadPage + L" 下载官方安装程序。";
  MessageBoxW(window, text.c_str(), L"安装 Git for Windows", MB_ICONINFORMATION);
}

void HandleInstallDone(WizardState& state, InstallEnd end);

// The close box's own message box (the stop prompt or a wait box): while it
// is open, the run's done message waits for it (DismissCloseBox).
int ShowCloseBox(WizardState& state, const wchar_t* text, const wchar_t* caption, UINT type,
                 int dismiss) {
  state.close_box_caption = caption;
  state.close_box_dismiss = dismiss;
  return MessageBoxW(state.window, text, caption, type);
}

struct BoxSearch {
  HWND owner;
  const wchar_t* caption;
  HWND found;
};

BOOL CALLBACK FindCloseBox(HWND window, LPARAM lparam) {
  auto& search = *reinterpret_cast<BoxSearch*>(lparam);
  wchar_t class_name[16] = {};
  wchar_t caption[64] = {};
  GetClassNameW(window, class_name, static_cast<int>(std::size(class_name)));
  GetWindowTextW(window, caption, static_cast<int>(std::size(caption)));
  if (wcscmp(class_name, L"#32770") == 0 && GetWindow(window, GW_OWNER) == search.owner &&
      wcscmp(caption, search.caption) == 0) {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

// The run ended while the close box's message box is open: it is closed as
// its dismissing button would, and its answer no longer counts.
void DismissCloseBox(const WizardState& state) {
  BoxSearch search = {state.window, state.close_box_caption, nullptr};
  EnumThreadWindows(GetCurrentThreadId(), FindCloseBox, reinterpret_cast<LPARAM>(&search));
  if (search.found != nullptr) PostMessageW(search.found, WM_COMMAND, state.close_box_dismiss, 0);
}

// A stop asked for from the stop prompt: taken (the run's end closes the
// window), kept while a program that changes the machine runs (the wait box
// says which, and what follows), or nothing to stop (the run is ending).
void AskRunStop(WizardState& state) {
  switch (RequestRunStop()) {
    case StopAnswer::kTaken:
      state.close_when_done = true;
      break;
    case StopAnswer::kKeptForBaseSetup:
      state.close_when_done = true;
      ShowCloseBox(state, kStopKeptForBaseSetupText, kWaitCaption, MB_ICONINFORMATION, IDOK);
      break;
    case StopAnswer::kKeptForCoreInstaller:
      ShowCloseBox(state, kStopKeptForCoreInstallerText, kWaitCaption, MB_ICONINFORMATION, IDOK);
      break;
    case StopAnswer::kNoRun:
      break;
  }
}

// One box at a time: further WM_CLOSE that its message loop dispatches find
// it open. The close box, Alt+F4 and Esc all come here.
void OnClose(WizardState& state) {
  if (!state.busy.load()) {
    DestroyWindow(state.window);
    return;
  }
  if (state.question_open) {
    // The repair question is the box to answer; no run starts after it.
    state.close_after_question = true;
    return;
  }
  if (state.close_box_open || state.close_when_done) return;
  state.close_box_open = true;
  if (!state.install_running) {
    // A diagnostics export is never stopped.
    ShowCloseBox(state, kBusyCloseText, kWaitCaption, MB_ICONINFORMATION, IDOK);
  } else if (ShowCloseBox(state, kStopPromptText, kStopPromptCaption,
                          MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO) == IDYES &&
             !state.done_pending) {
    AskRunStop(state);
  }
  state.close_box_open = false;
  if (state.done_pending) {
    state.done_pending = false;
    HandleInstallDone(state, state.pending_end);  // may close the window
  }
}

void OnCommand(WizardState& state, int id) {
  switch (id) {
    case IDC_CHOOSE_BASE_SETUP:
      BrowseForFile(state.base_setup_path,
                    L"Windows Installer (*.exe)\0*.exe\0All Files (*.*)\0*.*\0\0",
                    L"选择本地 Velmora 安装程序");
      break;
    case IDC_START_INSTALL:
      OnStartInstall(state);
      break;
    case IDC_EXPORT_DIAGNOSTICS:
      OnExportDiagnostics(state);
      break;
    case IDC_GIT_GUIDE:
      OnGitGuide(state.window);
      break;
    case IDCANCEL:  // Esc, through the dialog keys of the message loop
      OnClose(state);
      break;
    default:
      break;
  }
}

// The lines after a run's last line of its own (the saved log's, for one)
// must not scroll it out of a short log field: its first row is kept in view.
void ScrollRunEndIntoView(WizardState& state) {
  if (state.run_end_line_at < 0) return;
  const auto row = static_cast<int>(
      SendMessageW(state.log, EM_LINEFROMCHAR, static_cast<WPARAM>(state.run_end_line_at), 0));
  const auto first = static_cast<int>(SendMessageW(state.log, EM_GETFIRSTVISIBLELINE, 0, 0));
  if (row < first) SendMessageW(state.log, EM_LINESCROLL, 0, row - first);
  state.run_end_line_at = -1;
}

// The run's end: the result in its saved log and the window's exit code,
// then the window closes (a stop asked for here), or the success or failure
// box; a run stopped otherwise shows its end in the log and status line.
void HandleInstallDone(WizardState& state, InstallEnd end) {
  ScrollRunEndIntoView(state);
  ReleaseBusy(state);
  const std::wstring reason = state.failure_reason;
  switch (end) {
    case InstallEnd::kInstalled:
      EndStart(state, ExitCode::kInstalled, ResultText(ExitCode::kInstalled, reason));
      break;
    case InstallEnd::kStopped:
      EndStart(state, ExitCode::kStopped, ResultText(ExitCode::kStopped, reason));
      break;
    case InstallEnd::kFailed:
      EndStart(state, ExitCode::kRunFailed, ResultText(ExitCode::kRunFailed, reason));
      break;
  }
  const bool close = state.close_when_done && end == InstallEnd::kStopped;
  state.close_when_done = false;
  if (close) {
    DestroyWindow(state.window);
  } else if (end == InstallEnd::kInstalled) {
    MessageBoxW(
        state.window,
        L"Velmora-Veridod 已完成验签并安装成功！\n请打开新 PowerShell / CMD 运行 vlm-mailbox-manual doctor（或在 Git Bash 运行 vlm-mailbox doctor）确认环境。",
        L"安装完成", MB_ICONINFORMATION);
  } else if (end == InstallEnd::kFailed) {
    ShowRunFailure(state);
  }
}

// While a worker runs, ask Windows to let it finish instead of ending the session.
LRESULT OnQueryEndSession(WizardState& state) {
  if (!state.busy.load()) return TRUE;
  if (!state.shutdown_blocked) {
    state.shutdown_blocked = ShutdownBlockReasonCreate(state.window, kShutdownBlockReason) != FALSE;
  }
  return FALSE;
}

LRESULT HandleMessage(WizardState& state, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND window = state.window;
  switch (message) {
    case WM_CREATE:
      OnCreate(state);
      return 0;
    case WM_COMMAND:
      OnCommand(state, LOWORD(wparam));
      return 0;
    case DM_GETDEFID:
      return DefaultButtonId(state);
    case WM_ACTIVATE:
      OnActivate(state, wparam);
      return 0;
    case WM_SETFOCUS:
      RestoreFocus(state);
      return 0;
    case WM_CTLCOLORSTATIC:
      return OnCtlColorStatic(state, wparam, lparam);
    case WM_DPICHANGED:
      OnDpiChanged(state, LOWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_APP_LOG:
      if (lparam != 0) ShowLogLine(state, TakePostedText(lparam));
      return 0;
    case WM_APP_PROGRESS: {
      SendMessageW(state.progress, PBM_SETPOS, wparam, 0);
      std::wstring status = std::to_wstring(wparam);
      if (lparam != 0) {
        const std::wstring text = TakePostedText(lparam);
        SetWindowTextW(state.status, text.c_str());
        status += L" " + text;
      }
      SaveRecord(state, kLogKindStatus, status);
      return 0;
    }
    case WM_APP_INSTALL_DONE:
      if (state.close_box_open) {
        // Shown once the close box's message box has returned.
        state.done_pending = true;
        state.pending_end = static_cast<InstallEnd>(wparam);
        DismissCloseBox(state);
        return 0;
      }
      HandleInstallDone(state, static_cast<InstallEnd>(wparam));
      return 0;
    case WM_APP_DIAG_DONE: {
      ReleaseBusy(state);
      const std::wstring failure =
          DiagnosticsDoneText(static_cast<DiagResult>(wparam), static_cast<std::uint32_t>(lparam));
      if (!failure.empty()) MessageBoxW(window, failure.c_str(), L"诊断日志", MB_ICONINFORMATION);
      return 0;
    }
    case WM_CLOSE:
      OnClose(state);
      return 0;
    case WM_QUERYENDSESSION:
      return OnQueryEndSession(state);
    case WM_ENDSESSION:
      // The session ends after all: a program the run may not stop outlives
      // the process instead of dying with it.
      if (wparam != FALSE && state.busy.load()) LetUnstoppableChildOutliveTheProcess();
      return 0;
    case WM_DESTROY:
      state.normal_font.reset();
      state.title_font.reset();
      PostQuitMessage(static_cast<int>(state.exit_code));
      return 0;
    case WM_NCDESTROY: {
      // The window's last message: the record goes with it.
      const std::unique_ptr<WizardState> owned(&state);
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) AttachState(window);
  WizardState* state = StateOf(window);
  // The sizing messages before WM_NCCREATE have no record yet.
  if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return HandleMessage(*state, message, wparam, lparam);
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
  // Dialog keys for the window's controls: Tab and Shift+Tab between them,
  // Enter for the default button, Esc for closing.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace vlm
