/*
 * Builds a modal error dialog in memory, without a resource template. ShowFailureBox keeps the
 * inputs in a stack BoxContext and passes its address to FailureBoxProc, which stores it in the
 * dialog and has LayOutBox create the controls. Layout runs from top to bottom, measuring each
 * text in the box's font before placing it, and PlaceBox sizes the window once the total height is
 * known. An empty saved log path leaves out the path field and both log buttons; with a path,
 * those buttons lead to OpenSavedLog, which reports its own failures in a message box.
 */
#include "app/failure_box.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "app/read_only_field.h"
#include "app/window_frame.h"
#include "platform/handles.h"

namespace vlm {
namespace {

constexpr UINT kDesignDpi = 96;
// Goes into both the dialog template and the frame calculation; if the two differed, the client
// area would not come out at the size the layout worked out. DS_SETFONT is absent, so the template
// carries no font fields after its title.
constexpr DWORD kBoxStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
constexpr int kMessageId = 0xFFFF;  // as a message box's text

// Design pixels at 96 DPI.
constexpr int kMargin = 16;
constexpr int kGap = 10;
constexpr int kIconSize = 32;
constexpr int kTextWidth = 460;
constexpr int kButtonHeight = 30;
constexpr int kOutsideLinesShown = 5;

// Deletes what CreateFontW made; the stock fallback font in LayOutBox never enters a UniqueFont.
struct FontCloser {
  void operator()(HFONT font) const { ::DeleteObject(font); }
};
using UniqueFont = UniqueResource<HFONT, nullptr, FontCloser>;

// Borrows the text and the log path from ShowFailureBox's caller and owns the font. Controls do
// not take ownership of a font set with WM_SETFONT, so it has to outlive them; it does, because
// the context is destroyed after the modal call returns.
struct BoxContext {
  HWND owner;
  UINT dpi;
  const FailureBoxText* text;
  const std::wstring* saved_log;
  UniqueFont font;
};

// MulDiv rounds to the nearest pixel: 15 at 120 DPI is 18.75 and gives 19.
int Scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), kDesignDpi); }

// CR LF for each LF: what a multi-line edit field shows as line breaks.
std::wstring WithCrLf(const std::wstring& text) {
  std::wstring out;
  for (wchar_t unit : text) {
    // Expects bare LF in the input: an existing CR LF would come out as CR CR LF.
    if (unit == L'\n') out.push_back(L'\r');
    out.push_back(unit);
  }
  return out;
}

// The height `text` takes at `width` in the box's font, wrapped as a static
// control wraps it.
int TextHeight(HWND box, HFONT font, const std::wstring& text, int width) {
  HDC dc = GetDC(box);
  // A fresh device context has the system font selected, so without this the heights would belong
  // to another font. The old font goes back before the context is released.
  const HGDIOBJ old = SelectObject(dc, font);
  RECT rect = {0, 0, width, 0};
  // DT_CALCRECT draws nothing and only extends the rectangle's bottom. DT_NOPREFIX matches
  // SS_NOPREFIX on the labels, so an "&" is measured as the character shown.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
            DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(box, dc);
  // Empty text measures less than a line, so one line's height is the minimum.
  return std::max<int>(rect.bottom, metrics.tmHeight);
}

int LineHeight(HWND box, HFONT font) { return TextHeight(box, font, L"0", 100); }

HWND AddControl(HWND box, const wchar_t* class_name, const std::wstring& text, DWORD style,
                DWORD ex_style, int id, RECT rect, HFONT font) {
  // For a child window the menu parameter carries the control's identifier, which GetDlgItem and
  // WM_COMMAND use later. The rectangle holds edges, so width and height are differences.
  HWND control =
      CreateWindowExW(ex_style, class_name, text.c_str(), WS_CHILD | WS_VISIBLE | style, rect.left,
                      rect.top, rect.right - rect.left, rect.bottom - rect.top, box,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  // Needed for each control, since the template names no font for them to inherit.
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return control;
}

// A read-only multi-line field whose text can be selected and copied.
void AddReadOnlyField(HWND box, const std::wstring& text, DWORD style, int id, RECT rect,
                      HFONT font) {
  HWND field = AddControl(box, L"EDIT", text, WS_TABSTOP | ES_MULTILINE | ES_READONLY | style,
                          WS_EX_CLIENTEDGE, id, rect, font);
  LeaveDialogKeysToWindow(field);
}

RECT FrameAt(UINT dpi) { return WindowFrameAt(dpi, kBoxStyle, WS_EX_DLGMODALFRAME); }

// The box's client size given, centred over its owner and kept on the
// owner's work area.
void PlaceBox(HWND box, HWND owner, UINT dpi, int client_width, int client_height) {
  const RECT frame = FrameAt(dpi);
  const int width = client_width + (frame.right - frame.left);
  const int height = client_height + (frame.bottom - frame.top);
  RECT over = {};
  GetWindowRect(owner, &over);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  // The owner's middle less half the box: an owner from 100 to 900 and a box 600 wide give (100 +
  // 900 - 600) / 2 = 200.
  int left = (over.left + over.right - width) / 2;
  int top = (over.top + over.bottom - height) / 2;
  // The lower bound is applied last, so a box larger than the work area keeps its left and top
  // edges, and with them the caption, in view. With a work area of 0 to 1000 and a width of 1200,
  // min gives at most -200 and max brings it back to 0.
  left = std::max<int>(work.left, std::min<int>(left, work.right - width));
  top = std::max<int>(work.top, std::min<int>(top, work.bottom - height));
  SetWindowPos(box, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

std::wstring MessageText(const FailureBoxText& text, bool has_log) {
  std::wstring message = L"安装未完成：" + text.reason;
  if (!text.advice.empty()) message += L"\n\n" + text.advice;
  // With a log, the message ends in a colon because the path field follows directly below it. The
  // reason for an incomplete log is left out when there is no path to show.
  if (has_log && !text.log_incomplete.empty()) {
    message += L"\n\n本次安装日志不完整（" + text.log_incomplete + L"），已写入的部分在：";
  } else if (has_log) {
    message += L"\n\n本次安装日志已保存：";
  }
  return message;
}

void LayOutBox(HWND box, BoxContext& context) {
  const UINT dpi = context.dpi;
  // A negative height asks for the character height rather than the cell height, which includes
  // internal leading.
  context.font.reset(CreateFontW(-Scaled(15, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                 CLEARTYPE_QUALITY, 0, L"Microsoft YaHei UI"));
  HFONT font = context.font.get() != nullptr ? context.font.get()
                                             : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  const FailureBoxText& text = *context.text;
  const bool has_log = !context.saved_log->empty();
  const int margin = Scaled(kMargin, dpi);
  const int gap = Scaled(kGap, dpi);
  const int icon = Scaled(kIconSize, dpi);
  const int left = margin + icon + margin;
  const int width = Scaled(kTextWidth, dpi);
  const int line = LineHeight(box, font);

  HWND icon_control = AddControl(box, L"STATIC", L"", SS_ICON, 0, 0,
                                 {margin, margin, margin + icon, margin + icon}, font);
  // LR_SHARED leaves the icon with the system, so nothing here has to destroy it.
  SendMessageW(
      icon_control, STM_SETICON,
      reinterpret_cast<WPARAM>(LoadImageW(nullptr, IDI_ERROR, IMAGE_ICON, icon, icon, LR_SHARED)),
      0);

  int y = margin;
  // Converted before measuring, so the height is that of the exact text the control receives.
  const std::wstring message = WithCrLf(MessageText(text, has_log));
  const int message_height = TextHeight(box, font, message, width);
  AddControl(box, L"STATIC", message, SS_LEFT | SS_NOPREFIX, 0, kMessageId,
             {left, y, left + width, y + message_height}, font);
  y += message_height;
  if (has_log) {
    // Whole, selectable and copyable; read-only, so it stays what the run wrote.
    const int inner = width - Scaled(8, dpi);
    // Measured 8 design pixels narrower than the field and made 8 taller, to leave room for the
    // edit control's border and inner margins.
    const int field = TextHeight(box, font, *context.saved_log, inner) + Scaled(8, dpi);
    AddReadOnlyField(box, *context.saved_log, 0, IDC_FAILURE_LOG_PATH,
                     {left, y + gap / 2, left + width, y + gap / 2 + field}, font);
    y += gap / 2 + field;
  }
  if (!text.outside.empty()) {
    y += gap;
    const int heading = TextHeight(box, font, text.outside_heading, width);
    AddControl(box, L"STATIC", text.outside_heading, SS_LEFT | SS_NOPREFIX, 0,
               IDC_FAILURE_OUTSIDE_HEADING, {left, y, left + width, y + heading}, font);
    y += heading + gap / 2;
    const std::wstring outside = WithCrLf(text.outside);
    // Counts line breaks, not wrapped lines. Two lines get a field two lines high; twelve get
    // kOutsideLinesShown, and the rest is reached by scrolling, as are lines added by wrapping.
    const int lines = static_cast<int>(std::count(outside.begin(), outside.end(), L'\n')) + 1;
    const int field = line * std::min(lines, kOutsideLinesShown) + Scaled(8, dpi);
    AddReadOnlyField(box, outside, WS_VSCROLL | ES_AUTOVSCROLL, IDC_FAILURE_OUTSIDE,
                     {left, y, left + width, y + field}, font);
    y += field;
  }
  // A short message must not pull the buttons up beside the icon: at 96 DPI a text ending at 36 is
  // raised to 48, and the buttons start at 64.
  y = std::max(y, margin + icon) + margin;

  // The buttons, right-aligned: open the log, open its folder, close.
  struct Button {
    const wchar_t* label;
    int id;
    int design_width;
  };
  std::vector<Button> buttons;
  if (has_log) {
    buttons.push_back({L"打开日志", IDC_FAILURE_OPEN_LOG, 100});
    buttons.push_back({L"打开所在文件夹", IDC_FAILURE_OPEN_FOLDER, 130});
  }
  buttons.push_back({L"关闭", IDOK, 90});
  const int client_width = left + width + margin;
  const int button_height = Scaled(kButtonHeight, dpi);
  int x = client_width - margin;
  // Walks the list backwards because x moves left from the right margin. At 96 DPI the client
  // width is 64 + 460 + 16 = 540, so Close spans 434 to 524, the folder button 294 to 424 and the
  // log button 184 to 284.
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    const int button_width = Scaled(it->design_width, dpi);
    x -= button_width;
    AddControl(box, L"BUTTON", it->label,
               WS_TABSTOP | (it->id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), 0, it->id,
               {x, y, x + button_width, y + button_height}, font);
    x -= gap;
  }
  PlaceBox(box, context.owner, dpi, client_width, y + button_height + margin);
}

// The system's own programs, by full path: a program of that name beside the
// installer (a downloads folder) is never the one started.
std::wstring SystemProgram(bool windows_folder, const wchar_t* name) {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = windows_folder ? GetWindowsDirectoryW(folder, MAX_PATH)
                                     : GetSystemDirectoryW(folder, MAX_PATH);
  // Zero means failure, and a value of MAX_PATH or more is the size the buffer would have needed.
  // The empty result makes OpenWithSystemProgram return null, which OpenSavedLog reports as error
  // 0.
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(folder, length) + L"\\" + name;
}

HINSTANCE OpenWithSystemProgram(HWND box, bool windows_folder, const wchar_t* name,
                                const std::wstring& arguments) {
  const std::wstring program = SystemProgram(windows_folder, name);
  if (program.empty()) return nullptr;
  return ShellExecuteW(box, L"open", program.c_str(), arguments.c_str(), nullptr, SW_SHOWNORMAL);
}

// The log in the program its kind opens with, or in Notepad when no program
// is registered for it; its folder in Explorer, with the log selected.
void OpenSavedLog(HWND box, const std::wstring& saved_log, bool folder) {
  // The quotes keep a path with spaces together as one argument; the direct ShellExecuteW call
  // below takes the path as a file name and needs none.
  const std::wstring quoted = L"\"" + saved_log + L"\"";
  HINSTANCE result = nullptr;
  if (folder) {
    result = OpenWithSystemProgram(box, true, L"explorer.exe", L"/select," + quoted);
  } else {
    result = ShellExecuteW(box, L"open", saved_log.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(result) == SE_ERR_NOASSOC) {
      result = OpenWithSystemProgram(box, false, L"notepad.exe", quoted);
    }
  }
  // ShellExecuteW returns a value above 32 on success; anything lower is an error code, not a real
  // instance handle.
  if (reinterpret_cast<INT_PTR>(result) <= 32) {
    const std::wstring text = std::wstring(folder ? L"无法打开日志所在的文件夹" : L"无法打开日志") +
                              L"（错误 " + std::to_wstring(reinterpret_cast<INT_PTR>(result)) +
                              L"）；请按上面的路径自行打开：\n" + saved_log;
    MessageBoxW(box, text.c_str(), kFailureCaption, MB_ICONWARNING);
  }
}

INT_PTR CALLBACK FailureBoxProc(HWND box, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* context = reinterpret_cast<BoxContext*>(lparam);
      // WM_COMMAND does not carry the context, so the pointer is kept in the dialog's own storage
      // for it.
      SetWindowLongPtrW(box, DWLP_USER, lparam);
      SetWindowTextW(box, kFailureCaption);
      LayOutBox(box, *context);
      // Has to follow LayOutBox, which creates the button.
      SetFocus(GetDlgItem(box, IDOK));
      return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
      const auto* context = reinterpret_cast<const BoxContext*>(GetWindowLongPtrW(box, DWLP_USER));
      switch (LOWORD(wparam)) {
        case IDOK:
        // Esc and the caption's close button arrive as IDCANCEL, although no control has that
        // identifier.
        case IDCANCEL:
          EndDialog(box, IDOK);
          return TRUE;
        case IDC_FAILURE_OPEN_LOG:
          OpenSavedLog(box, *context->saved_log, false);
          return TRUE;
        case IDC_FAILURE_OPEN_FOLDER:
          OpenSavedLog(box, *context->saved_log, true);
          return TRUE;
        default:
          return FALSE;
      }
    }
    default:
      return FALSE;
  }
}

}  // namespace

void ShowFailureBox(HWND owner, UINT dpi, const FailureBoxText& text,
                    const std::wstring& saved_log) {
  // A template with no controls (they are laid out in pixels for the DPI):
  // the header, then empty menu, class and title.
  struct alignas(DWORD) Template {
    DLGTEMPLATE header;
    WORD menu;
    WORD window_class;
    WORD title;
  };
  // Zeroed fields give a control count of 0 and mark the menu, class and title as absent.
  Template box_template = {};
  box_template.header.style = kBoxStyle;
  box_template.header.dwExtendedStyle = WS_EX_DLGMODALFRAME;
  BoxContext context = {owner, dpi, &text, &saved_log, UniqueFont()};
  // Returns once the box is closed, so the stack context and the caller's strings stay valid for
  // every message that reads them.
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &box_template.header, owner, FailureBoxProc,
                          reinterpret_cast<LPARAM>(&context));
}

}  // namespace vlm
