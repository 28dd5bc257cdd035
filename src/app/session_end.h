// What a run tells Windows when the session is about to end: the wizard's
// window and the unattended run's report window hold it off with this reason
// while a run is live (WM_QUERYENDSESSION answered FALSE).
#pragma once

namespace vlm {

inline constexpr wchar_t kShutdownBlockReason[] = L"正在安装 Velmora-Veridod，请等待安装完成。";

}  // namespace vlm
