// The offline kit: "--layout DIR" makes one (the steps of the run's layout
// table), "--install --from DIR" installs from it with no network request.
// The install checks every file it takes from the kit as the online run
// checks what it downloads: the base setup program against the pinned
// digest and size, the archive against its signature and the built-in keys,
// then the extractor's floor and anti-rollback gate. The kit's description
// is never read by an install. The kit is only read, never written, by it.
#pragma once

#include "install/run_state.h"

namespace vlm {

// The result line's text of a --layout that made its kit.
inline constexpr wchar_t kKitReadyText[] = L"离线安装包已就绪。";

// Install table, after the installed state: with --from DIR, checks that
// DIR is a folder and no link and names the kit's base setup program as the
// run's local one. Nothing without --from.
void StepOfflineKit(InstallRunState& state);

// The release metadata and download step with --from DIR: the kit's archive
// and signature copied into the workspace (within the download caps), with
// no request.
void TakeReleaseFromKit(InstallRunState& state);

// Layout table. The folder first, before anything is fetched: DIR is created
// when missing, and refused when it is a file, a link, or holds anything but
// the kit's own files (KitFolderEntry rules); temporaries an interrupted
// layout left are removed.
void StepLayoutFolder(InstallRunState& state);
// The base setup program, unless the kit's copy already has the pinned
// digest and size: the local file (--base-setup) or the pinned download,
// checked as the base product stage checks it, not run.
void StepLayoutBaseSetup(InstallRunState& state);
// The vendor API's offer; its archive and signature come from the kit when
// the kit's description names the offered version and the kit's files
// still have the digests it records, and are downloaded otherwise.
void StepLayoutRelease(InstallRunState& state);
// After the signature check: every file written under its temporary name,
// read back and checked, then renamed; a kit file that already has the
// right digest is left as it is. The description last. Sets succeeded.
void StepWriteKit(InstallRunState& state);

}  // namespace vlm
