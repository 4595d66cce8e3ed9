; The Windows installer: for the user alone or for everyone on the machine,
; a Start-menu entry for the dialog, nosk.exe on the PATH when asked for, an
; entry in "Apps and features", and a silent mode.
;
; Built by the `setup` target of the Windows build (scripts/build-windows.sh),
; in two steps: first the uninstall.exe that the setup puts beside the
; programs, then the setup itself:
;   makensis -DVERSION=1.0.0 -DUNINSTALL_EXE -DICON=<nosk.ico>
;            -DOUTFILE=<uninstall.exe> installer.nsi
;   makensis -DVERSION=1.0.0 -DFILES=<folder with the programs and README.txt>
;            -DUNINSTALLER=<that uninstall.exe> -DICON=<nosk.ico>
;            -DOUTFILE=<setup.exe> installer.nsi
;
; Silent use: setup.exe /S [/CurrentUser | /AllUsers] [/PATH] [/D=FOLDER]
; (/D last, unquoted); then "uninstall.exe /S" removes it again, as the
; QuietUninstallString in the registry says, and returns once it is gone.
; A setup finds an earlier install, wherever it is, and removes it first.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define APP "Ambrel_Nosk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define USER_ENVIRONMENT "Environment"
!define MACHINE_ENVIRONMENT "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${APP}"
OutFile "${OUTFILE}"
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
!ifdef UNINSTALL_EXE
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} ${VERSION} uninstaller"
!else
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} ${VERSION} setup"
!endif
VIAddVersionKey /LANG=1033 "CompanyName" "${APP} maintainers"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright ${APP} maintainers"

; Administrators choose, others install for themselves; the folder is
; Program Files or the user's own programs folder.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "${APP}"
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "UninstallString"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC

!ifndef UNINSTALL_EXE
!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\Ambrel_Nosk.exe"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH
!else
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!endif

!insertmacro MUI_LANGUAGE "English"

!ifndef UNINSTALL_EXE
Var GivenFolder  ; /D=FOLDER, which the choice of users would otherwise replace
!endif

; --- PATH -------------------------------------------------------------------
; The PATH value of the user or of the machine, whichever the install is
; for, holds the folder as an entry of its own. NSIS strings hold 1,024
; characters: a longer PATH is left alone, and the user told, rather than
; cut short.

; The environment key of this install: $R0 its root (HKEY_LOCAL_MACHINE or
; HKEY_CURRENT_USER, sign-extended as a 64-bit handle), $R1 its name.
!macro EnvironmentKey
  ${If} $MultiUser.InstallMode == "AllUsers"
    StrCpy $R0 -2147483646
    StrCpy $R1 "${MACHINE_ENVIRONMENT}"
  ${Else}
    StrCpy $R0 -2147483647
    StrCpy $R1 "${USER_ENVIRONMENT}"
  ${EndIf}
!macroend

; Reads PATH into $R2; $R3 is "ok", "none" (no such value) or "long".
!macro ReadPath
  ; The size in bytes, without reading the value into a short buffer.
  System::Call 'advapi32::RegGetValueW(p R0, w R1, w "Path", i 0x1000ffff, p 0, p 0, *i 0 r4) i .r5'
  StrCpy $R2 ""
  ${If} $5 = 2
    StrCpy $R3 "none"
  ${ElseIf} $5 <> 0
  ${OrIf} $4 > 1600
    StrCpy $R3 "long"
  ${Else}
    StrCpy $R3 "ok"
    ${If} $MultiUser.InstallMode == "AllUsers"
      ReadRegStr $R2 HKLM "${MACHINE_ENVIRONMENT}" "Path"
    ${Else}
      ReadRegStr $R2 HKCU "${USER_ENVIRONMENT}" "Path"
    ${EndIf}
  ${EndIf}
!macroend

; Writes $R2 as PATH; an empty one goes, as it was before the install.
!macro WritePath
  ${If} $MultiUser.InstallMode == "AllUsers"
    ${If} $R2 == ""
      DeleteRegValue HKLM "${MACHINE_ENVIRONMENT}" "Path"
    ${Else}
      WriteRegExpandStr HKLM "${MACHINE_ENVIRONMENT}" "Path" $R2
    ${EndIf}
  ${ElseIf} $R2 == ""
    DeleteRegValue HKCU "${USER_ENVIRONMENT}" "Path"
  ${Else}
    WriteRegExpandStr HKCU "${USER_ENVIRONMENT}" "Path" $R2
  ${EndIf}
  ; Programs started from now on see it.
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
!macroend

; $R2 without its entries naming $INSTDIR (with or without a backslash at
; its end; case does not matter), left in $R5; $R6 is 1 when one was found.
!macro WithoutInstallFolder UN
  Function ${UN}WithoutInstallFolder
    StrCpy $R5 ""
    StrCpy $R6 0
    StrCpy $0 $R2
    ${Do}
      ${If} $0 == ""
        ${Break}
      ${EndIf}
      StrCpy $1 0
      ${Do}
        StrCpy $2 $0 1 $1
        ${If} $2 == ""
        ${OrIf} $2 == ";"
          ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
      ${Loop}
      StrCpy $3 $0 $1
      IntOp $1 $1 + 1
      StrCpy $0 $0 "" $1
      ${If} $3 == $INSTDIR
      ${OrIf} $3 == "$INSTDIR\"
        StrCpy $R6 1
      ${ElseIf} $3 != ""
        ${If} $R5 == ""
          StrCpy $R5 $3
        ${Else}
          StrCpy $R5 "$R5;$3"
        ${EndIf}
      ${EndIf}
    ${Loop}
  FunctionEnd
!macroend
!ifdef UNINSTALL_EXE
!insertmacro WithoutInstallFolder "un."
!else
!insertmacro WithoutInstallFolder ""
!endif

!ifndef UNINSTALL_EXE
; --- installing ---------------------------------------------------------------

; An earlier install under the uninstall key of ROOT, in any folder, is
; removed by its own uninstaller, which is waited for; one that stays is
; told with its folder, and nothing is installed.
!macro RemoveEarlierInstall ROOT MODE
  ReadRegStr $R7 ${ROOT} "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $R8 ${ROOT} "${UNINSTALL_KEY}" "UninstallString"
  ${If} $R8 != ""
    DetailPrint "Removing the earlier install in $R7"
    ; _?= runs an uninstaller in place and so makes even an old one wait.
    ; Its folder must not be the working folder while it goes.
    SetOutPath "$TEMP"
    StrCpy $R9 "can"
    !if "${MODE}" == "AllUsers"
      ; Only an administrator can: leave it to the refusal below.
      ${If} $MultiUser.Privileges != "Admin"
      ${AndIf} $MultiUser.Privileges != "Power"
        StrCpy $R9 "cannot"
      ${EndIf}
    !endif
    ${If} $R9 == "can"
    ${AndIfNot} ${FileExists} "$R7\uninstall.exe"
      ; Its folder went by hand: only the entry is left.
      DeleteRegKey ${ROOT} "${UNINSTALL_KEY}"
    ${ElseIf} $R9 == "can"
      ExecWait '"$R7\uninstall.exe" /${MODE} /S _?=$R7' $R9
      Delete "$R7\uninstall.exe"
      RMDir "$R7"
    ${EndIf}
    ClearErrors
    ReadRegStr $R8 ${ROOT} "${UNINSTALL_KEY}" "UninstallString"
    ${IfNot} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "${APP} is already installed in $R7 and could not be removed.$\r$\nUninstall it first, then run this setup again." /SD IDOK
      DetailPrint "${APP} is already installed in $R7; uninstall it first."
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
!macroend

Section "${APP}: the dialog and nosk.exe" SecMain
  SectionIn RO
  !insertmacro RemoveEarlierInstall HKLM AllUsers
  !insertmacro RemoveEarlierInstall HKCU CurrentUser
  SetOutPath "$INSTDIR"
  File "${FILES}\Ambrel_Nosk.exe"
  File "${FILES}\nosk.exe"
  File "${FILES}\README.txt"
  File "/oname=uninstall.exe" "${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Ambrel_Nosk.exe" "" "$INSTDIR\Ambrel_Nosk.exe" 0

  ; "Apps and features"; SHCTX is HKLM or HKCU, as the install is.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${APP} maintainers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Ambrel_Nosk.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; Short enough for the components list; the description says the rest.
Section /o "Put nosk.exe on the PATH" SecPath
  !insertmacro EnvironmentKey
  !insertmacro ReadPath
  ${If} $R3 == "long"
    DetailPrint "PATH is too long to change here; add $INSTDIR to it by hand."
    MessageBox MB_OK|MB_ICONEXCLAMATION "PATH is too long for the installer to change safely.$\r$\nAdd $INSTDIR to it by hand to run nosk.exe from any command prompt." /SD IDOK
  ${Else}
    Call WithoutInstallFolder
    ${If} $R6 = 0
      ${If} $R2 == ""
        StrCpy $R2 "$INSTDIR"
      ${Else}
        StrCpy $R2 "$R2;$INSTDIR"
      ${EndIf}
      !insertmacro WritePath
      WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "AddedToPath" 1
      DetailPrint "Added $INSTDIR to PATH"
    ${EndIf}
  ${EndIf}
SectionEnd

Function .onInit
  StrCpy $GivenFolder $INSTDIR
  !insertmacro MULTIUSER_INIT
  ${If} $GivenFolder != ""
    StrCpy $INSTDIR $GivenFolder
  ${EndIf}
  ; /PATH chooses the PATH entry in a silent install.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PATH" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecPath}
  ${EndIf}
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "The dialog, the nosk command, a Start-menu entry and the uninstaller."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "Run nosk.exe from any command prompt."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

!else
; --- uninstalling -------------------------------------------------------------
; uninstall.exe is a program of its own that runs the uninstaller and waits
; for it: an uninstaller started as it stands copies itself to the temporary
; folder, starts the copy and returns at once, before anything is removed.
; Run from here with _?= it works in place and is waited for. Last this
; program itself goes: Windows lets a running program be moved out of its
; folder (not deleted), and the folder goes with it; where that is refused
; (another drive; wine), a copy of it in the temporary folder waits for it to
; end and then removes it and the folder.

Section "-nothing to install"
SectionEnd

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/CLEANUP=" $1
  ${IfNot} ${Errors}
    ; The copy: $1 the process to outlive, $INSTDIR (/D=) its folder.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i $1) p .r2'
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 60000) i'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
    SetOutPath "$TEMP"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete /REBOOTOK "$EXEPATH"
    Quit
  ${EndIf}
  InitPluginsDir
  WriteUninstaller "$PLUGINSDIR\uninstall.exe"
  ; Not in the folder that is to go.
  SetOutPath "$PLUGINSDIR"
  ClearErrors
  ExecWait '"$PLUGINSDIR\uninstall.exe" $0 _?=$EXEDIR' $1
  ${If} ${Errors}
    StrCpy $1 2
  ${ElseIf} $1 = 0
  ${AndIfNot} ${FileExists} "$EXEDIR\nosk.exe"
    ClearErrors
    Rename "$EXEDIR\uninstall.exe" "$PLUGINSDIR\uninstall-started.exe"
    ${IfNot} ${Errors}
      Delete /REBOOTOK "$PLUGINSDIR\uninstall-started.exe"
      RMDir "$EXEDIR"
    ${Else}
      GetTempFileName $2
      ClearErrors
      CopyFiles /SILENT "$EXEPATH" "$2"
      System::Call 'kernel32::GetCurrentProcessId() i .r3'
      SetOutPath "$TEMP"
      ${IfNot} ${Errors}
        Exec '"$2" /CLEANUP=$3 /D=$EXEDIR'
      ${EndIf}
    ${EndIf}
  ${EndIf}
  SetErrorLevel $1
  Quit
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "AddedToPath"
  ${If} $0 = 1
    !insertmacro EnvironmentKey
    !insertmacro ReadPath
    ${If} $R3 == "ok"
      Call un.WithoutInstallFolder
      ${If} $R6 = 1
        StrCpy $R2 $R5
        !insertmacro WritePath
      ${EndIf}
    ${ElseIf} $R3 == "long"
      DetailPrint "PATH is too long to change here; take $INSTDIR out of it by hand."
    ${EndIf}
  ${EndIf}
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$INSTDIR\Ambrel_Nosk.exe"
  Delete "$INSTDIR\nosk.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files of the user's own stay.
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd
!endif
