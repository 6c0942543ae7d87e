; The Windows installer: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Kestrava with a Start-menu shortcut, an entry in "Apps & features"
; and an uninstaller. The uninstaller keeps the user's data folder
; (%LOCALAPPDATA%\<identifier>: config.json and the web view's storage) unless the
; user ticks the box that removes it. Both first ask a copy of the program that runs to quit,
; which stops its engine and puts the system proxy back, and wait until it has ended: its
; files can then be replaced or removed. The uninstaller then has the program end an engine
; that a copy which did not get to its clean-up left running, and put the proxy settings back;
; when that fails it stops and removes nothing.
;
;   makensis -DVERSION=<x.y.z> -DPUBLISHER=<name> -DHOMEPAGE=<address> -DPROGRAM=<kestrava.exe>
;            -DIDENTIFIER=<the program's identifier, product.json>
;            -DENGINE=<sing-box.exe, carried when it exists> -DICON=<icon.ico>
;            -DOUTFILE=<kestrava-setup-x.y.z.exe> kestrava.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Kestrava"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; The WebView2 Runtime's client id in Microsoft Edge Update.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kestrava"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\kestrava.exe"
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!define MUI_PAGE_HEADER_TEXT "Uninstall ${PRODUCT}"
!define MUI_PAGE_HEADER_SUBTEXT "Your settings and sign-in are kept unless you tick the box."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; $0: the version of the WebView2 Runtime found, or "" when there is none. Looks where
; Microsoft documents the runtime's version (per machine, then per user) and where the
; program's own loader finds the runtime folder.
Function FindWebView2
  SetRegView 32
  ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
  ${If} $0 == ""
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
    ${If} $0 == "0.0.0.0"
      StrCpy $0 ""
    ${EndIf}
  ${EndIf}
  ${If} $0 == ""
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\ClientState\${WEBVIEW2_CLIENT}" "EBWebView"
  ${EndIf}
  ${If} $0 == ""
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\ClientState\${WEBVIEW2_CLIENT}" "EBWebView"
  ${EndIf}
  SetRegView 64
FunctionEnd

Function .onInit
  SetShellVarContext current
  SetRegView 64
  Call FindWebView2
  ${If} $0 == ""
    ; This installer cannot download the runtime: it says what to install instead.
    MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} shows its window with the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall the Evergreen WebView2 Runtime from Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/), then start ${PRODUCT}." /SD IDOK
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  ; The new program asks, whichever version runs: a later launch with --quit hands the wish
  ; to the running copy of this user's session and returns once that copy has ended.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\kestrava.exe" "${PROGRAM}"
  ExecWait '"$PLUGINSDIR\kestrava.exe" --quit'
  SetOutPath "$INSTDIR"
  File "/oname=kestrava.exe" "${PROGRAM}"
  ; The host looks for its engine here first; a packager's sing-box.exe is carried in it.
  CreateDirectory "$INSTDIR\binaries"
!if /FileExists "${ENGINE}"
  SetOutPath "$INSTDIR\binaries"
  File "/oname=sing-box.exe" "${ENGINE}"
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\kestrava.exe" "" "$INSTDIR\kestrava.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrava.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${HOMEPAGE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext current
  SetRegView 64
FunctionEnd

; Runs the program's own clean-up before anything is removed. When it fails, the uninstall
; stops, and says so, rather than go on without it: removing the program would leave the
; settings pointing at a listener that no longer exists, with the log-in entry naming a deleted
; program, and would take with it the only thing that can put them back (the record of the
; user's settings is kept in the data folder, which "remove my data" would delete too). The user
; can retry at once, and is told how to get past a failure that keeps coming back: settings
; the user has set again are no longer the program's, and the clean-up then leaves them alone.
; A silent uninstall stops the same way, without the box. The message stays short enough for
; the installer tests to read it whole from Wine's trace of message boxes.
Function un.BeforeUninstall
  retry:
  ClearErrors
  ExecWait '"$INSTDIR\kestrava.exe" --before-uninstall' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} could not put your proxy settings back, so it has not been uninstalled: without it they would point at nothing.$\r$\n$\r$\nChoose Retry to try again. If it keeps failing, set your proxy in Windows Settings (Network & Internet > Proxy), then Retry." /SD IDCANCEL IDRETRY retry
    Abort "${PRODUCT} has not been uninstalled: your proxy settings could not be put back."
  ${EndIf}
FunctionEnd

Section "un.${PRODUCT}" UnSecProgram
  SectionIn RO
  ; A copy that runs quits. Then, before the program that kept the user's proxy settings is
  ; gone, it mends what a copy that ended without its clean-up left: an engine still running
  ; from it ends (its file could not be removed otherwise), the settings go back to the
  ; user's own, and the log-in entries that would run the removed program (the put-back's
  ; RunOnce value, the Run value of the start at log-in) go.
  ExecWait '"$INSTDIR\kestrava.exe" --quit'
  ${If} ${FileExists} "$INSTDIR\kestrava.exe"
    Call un.BeforeUninstall
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\kestrava.exe"
  Delete "$INSTDIR\binaries\sing-box.exe"
  RMDir "$INSTDIR\binaries"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Remove my settings and sign-in data" UnSecData
  RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
SectionEnd
