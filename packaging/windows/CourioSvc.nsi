; The Windows installer (NSIS), built by scripts/build-windows.sh:
;   makensis -DBUILD_DIR=... -DSOURCE_DIR=... -DSQLITE_LICENSE=... -DVERSION=... -DOUT_FILE=... CourioSvc.nsi
; Installs CourioSvc.exe, courio-settings.exe and the console's files (HTTP\)
; into Program Files\Courio, which is also the service's home folder (store,
; log, Logs\), and registers the service CourioService (started automatically
; at boot). The uninstaller stops and removes the service and the program
; files, and keeps the store and the logs. /S runs either silently.
; A 64-bit installer: the service is a 64-bit program.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define PRODUCT "Courio Plinth Integration"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CourioService"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Courio"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "CourioService"
  SetOutPath "$INSTDIR"
  ; An earlier installation's service is stopped and removed before its
  ; program is replaced; its store and logs stay.
  IfFileExists "$INSTDIR\CourioSvc.exe" 0 +2
    ExecWait '"$INSTDIR\CourioSvc.exe" uninstall'
  File "${BUILD_DIR}/CourioSvc.exe"
  File "${BUILD_DIR}/courio-settings.exe"
  File "/oname=SQLite-LICENSE.md" "${SQLITE_LICENSE}"
  SetOutPath "$INSTDIR\HTTP"
  File /r "${SOURCE_DIR}/HTTP/*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Courio"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; A registration left by an earlier installation is updated.
  ExecWait '"$INSTDIR\CourioSvc.exe" install' $0
  StrCmp $0 "0" registered
    DetailPrint "CourioSvc.exe install failed ($0): the service is not registered"
    SetErrorLevel 2
    Abort
  registered:
SectionEnd

Section "Uninstall"
  ExecWait '"$INSTDIR\CourioSvc.exe" uninstall'
  Delete "$INSTDIR\CourioSvc.exe"
  Delete "$INSTDIR\courio-settings.exe"
  Delete "$INSTDIR\SQLite-LICENSE.md"
  RMDir /r "$INSTDIR\HTTP"
  Delete "$INSTDIR\Uninstall.exe"
  ; Kept: CourioSvc.db3 (the store), the log files and Logs\. The folder goes
  ; only when nothing is left in it.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
