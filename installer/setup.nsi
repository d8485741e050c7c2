; Tavoro POS installer for Windows, built by installer/pack-windows.sh with makensis (NSIS 3):
;   makensis -DVERSION=1.4.0 -DIDENTIFIER=com.tavoro.pos -DPAYLOAD=folder -DOUTPUT=setup.exe setup.nsi
; It installs for the current user only, without administrator rights:
;   %LOCALAPPDATA%\Programs\Tavoro POS\<version>\   the program, beside the version it replaces
;   HKCU\Software\Tavoro POS, value Current       the version in use, switched after the new
;                                                  version's folder is complete
;   the Start menu entry, the start at login (HKCU\...\Run), the Apps & features entry and
;   uninstall.exe, all naming the version in use.
; The data folder (%APPDATA%\<identifier>: the till's database, backups and logs) is never touched.
;
; Switches (besides NSIS's own /S, silent):
;   /P             no questions (a progress window only)
;   /UPDATE        wait up to 60 seconds for the running program to end (its single-instance mutex)
;   /R             start the program afterwards, with the arguments that follow /ARGS
;   /ARGS ...      the rest of the command line goes to the program
;   /NOAUTOSTART   do not start the till at login
; If anything fails before the switch, the version that was in use stays so and, for an update
; or with /R, is started again. Exit code 0: installed; 1: not installed (the log says why);
; 2: the installer file is damaged (NSIS's own check, before anything runs) or was cancelled.

!ifndef VERSION | IDENTIFIER | PAYLOAD | OUTPUT
  !error "define VERSION, IDENTIFIER, PAYLOAD and OUTPUT (see installer/pack-windows.sh)"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
; The stub checks the whole file before any of this script runs; /NCRC cannot turn it off.
CRCCheck force
SetCompressor /SOLID lzma

!define PRODUCT "Tavoro POS"
!define PROGRAM "tavoro_pos_desktop.exe"
!define STATE_KEY "Software\Tavoro POS"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavoro POS"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The Evergreen WebView2 Runtime's client id, under which its installers register its version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WAIT_SECONDS 60

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTPUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "0.0.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Tavoro"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif

Var Quiet          ; 1 with /P or /S: no questions
Var Update         ; 1 with /UPDATE
Var RunAfter       ; 1 with /R
Var ProgramArgs    ; what follows /ARGS
Var Autostart      ; 1: start at login
Var Previous       ; the version in use before this installer, or empty
Var Staging        ; the folder the new version is written into before it gets its name
Var AutostartBox
Var WaitSeconds    ; how long /UPDATE waits for the running program

; --- pages -------------------------------------------------------------------------------
Page custom OptionsPage OptionsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenQuiet
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartFromFinishPage
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be removed from your computer. The till's data in \
  $APPDATA\${IDENTIFIER} (database, backups and logs) is kept."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; --- shared helpers (the installer and the uninstaller each get their copy) ---------------

; Appends "HH:MM:SS text" (UTC) to installer.log when the installation folder exists, shows it
; in the details, and writes it to the standard error stream when there is one (a silent run
; from a console or a script).
!macro SAY_FUNCTION un
Function ${un}Say
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  DetailPrint $R0
  ${If} ${FileExists} "$INSTDIR\*.*"
    System::Call '*(&i2, &i2, &i2, &i2, &i2, &i2, &i2, &i2) p .R1'
    System::Call 'kernel32::GetSystemTime(p R1)'
    System::Call '*$R1(&i2, &i2, &i2, &i2, &i2 .R2, &i2 .R3, &i2 .R4, &i2)'
    System::Free $R1
    IntFmt $R2 "%02d" $R2
    IntFmt $R3 "%02d" $R3
    IntFmt $R4 "%02d" $R4
    ClearErrors
    FileOpen $R1 "$INSTDIR\installer.log" a
    ${IfNot} ${Errors}
      FileSeek $R1 0 END
      FileWrite $R1 "$R2:$R3:$R4 $R0$\r$\n"
      FileClose $R1
    ${EndIf}
  ${EndIf}
  ; Written as UTF-8.
  System::Call 'kernel32::GetStdHandle(i -12) p .R1'
  ${If} $R1 P<> 0
  ${AndIf} $R1 P<> -1
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w "$R0$\n", i -1, p 0, i 0, p 0, p 0) i .R3'
    ${If} $R3 > 1
      System::Alloc $R3
      Pop $R4
      System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w "$R0$\n", i -1, p R4, i R3, p 0, p 0)'
      IntOp $R3 $R3 - 1
      System::Call 'kernel32::WriteFile(p R1, p R4, i R3, *i, p 0)'
      System::Free $R4
    ${EndIf}
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro SAY_FUNCTION ""
!insertmacro SAY_FUNCTION "un."

; Pushes the name of the program's single-instance mutex:
; "Local\tavoro-instance-{user SID}-{FNV-1a 64 of the lower-cased lock file path, 16 hex digits}",
; the lock file being %APPDATA%\<identifier>\<identifier>.lock, as the program makes it.
!macro MUTEX_NAME_FUNCTION un
Function ${un}InstanceMutexName
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  ; The user's SID as text.
  StrCpy $7 ""
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r1) i .r0'
  ${If} $0 <> 0
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p 0, i 0, *i .r2)'
    System::Alloc $2
    Pop $3
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r3, i r2, *i .r2) i .r0'
    ${If} $0 <> 0
      System::Call '*$3(p .r4)'
      System::Call 'advapi32::ConvertSidToStringSidW(p r4, *p .r5) i .r0'
      ${If} $0 <> 0
        System::Call 'kernel32::lstrcpynW(w .r7, p r5, i ${NSIS_MAX_STRLEN})'
        System::Call 'kernel32::LocalFree(p r5)'
      ${EndIf}
    ${EndIf}
    System::Free $3
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ; The digest of the lock file's path, lower-cased as the system does, over its UTF-16 units.
  StrCpy $0 "$APPDATA\${IDENTIFIER}\${IDENTIFIER}.lock"
  System::Call 'user32::CharLowerW(w r0 r0)'
  StrLen $1 $0
  System::Call '*(&w${NSIS_MAX_STRLEN} r0) p .r2'
  StrCpy $5 "-3750763034362895579"  ; 0xcbf29ce484222325
  StrCpy $3 0
  ${DoWhile} $3 < $1
    IntOp $4 $3 * 2
    IntPtrOp $4 $2 + $4
    System::Call '*$4(&i2 .r4)'
    IntOp $4 $4 & 0xFFFF
    System::Int64Op $5 ^ $4
    Pop $5
    System::Int64Op $5 * 1099511628211  ; 0x100000001b3
    Pop $5
    IntOp $3 $3 + 1
  ${Loop}
  System::Free $2
  StrCpy $6 ""
  StrCpy $3 60
  ${DoWhile} $3 >= 0
    System::Int64Op $5 >> $3
    Pop $4
    System::Int64Op $4 & 15
    Pop $4
    StrCpy $4 "0123456789abcdef" 1 $4
    StrCpy $6 "$6$4"
    IntOp $3 $3 - 4
  ${Loop}
  StrCpy $0 "Local\tavoro-instance-$7-$6"
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushes 1 when the program runs for this user, else 0.
Function ${un}ProgramRunning
  Push $0
  Push $1
  Call ${un}InstanceMutexName
  Pop $1
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r1) p .r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro MUTEX_NAME_FUNCTION ""
!insertmacro MUTEX_NAME_FUNCTION "un."

; Waits up to $WaitSeconds for the running program to let go of its mutex. Pushes 1 when it
; has ended (or was not running), 0 when it still runs.
Function WaitForProgramToEnd
  Push $0
  Push $1
  Push $2
  Call InstanceMutexName
  Pop $1
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r1) p .r0'
  ${If} $0 P= 0
    StrCpy $2 1
  ${Else}
    ; WAIT_OBJECT_0, or WAIT_ABANDONED when the program ended without letting go.
    IntOp $2 $WaitSeconds * 1000
    System::Call 'kernel32::WaitForSingleObject(p r0, i r2) i .r2'
    ${If} $2 = 0
    ${OrIf} $2 = 0x80
      System::Call 'kernel32::ReleaseMutex(p r0)'
      StrCpy $2 1
    ${Else}
      StrCpy $2 0
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; --- the installer -----------------------------------------------------------------------

; Starts the version in use with the arguments that followed /ARGS.
Function StartProgram
  Exch $0  ; the version
  SetOutPath "$INSTDIR\$0"
  Push "starting ${PRODUCT} $0"
  Call Say
  Exec '"$INSTDIR\$0\${PROGRAM}" $ProgramArgs'
  Pop $0
FunctionEnd

; Everything before the switch ends here: the version that was in use stays so and, for an
; update or with /R, is started again.
Function GiveUp
  Exch $0  ; the reason
  Push "installing ${PRODUCT} ${VERSION} failed: $0"
  Call Say
  ${If} $Staging != ""
    SetOutPath "$INSTDIR"
    RMDir /r "$Staging"
  ${EndIf}
  ${If} $Previous != ""
    ${If} $Update = 1
    ${OrIf} $RunAfter = 1
      Push $Previous
      Call StartProgram
    ${EndIf}
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} ${VERSION} could not be installed: $0" /SD IDOK
  SetErrorLevel 1
  Quit
FunctionEnd

; Pushes the installed WebView2 Runtime version, or empty when there is none (its installers
; register a version other than 0.0.0.0 per machine or per user).
Function WebView2Version
  Push $0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
  Exch $0
FunctionEnd

Function .onInit
  SetShellVarContext current
  StrCpy $Staging ""
  ${GetParameters} $0
  ; The switches are the words before /ARGS; what follows it is the program's.
  StrCpy $1 ""
  StrCpy $ProgramArgs ""
  StrLen $3 $0
  StrCpy $2 0
  ${DoWhile} $2 < $3
    StrCpy $4 $0 5 $2
    ${If} $4 == "/ARGS"
      IntOp $5 $2 + 5
      StrCpy $6 $0 1 $5
      IntOp $7 $2 - 1
      ${If} $2 = 0
        StrCpy $7 " "
      ${Else}
        StrCpy $7 $0 1 $7
      ${EndIf}
      ${If} $7 == " "
        ${If} $6 == ""
        ${OrIf} $6 == " "
          StrCpy $1 $0 $2
          IntOp $5 $5 + 1
          StrCpy $ProgramArgs $0 "" $5
          ${Break}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  ${If} $2 >= $3
    StrCpy $1 $0
  ${EndIf}

  StrCpy $Quiet 0
  ${If} ${Silent}
    StrCpy $Quiet 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $1 "/P" $4
  ${IfNot} ${Errors}
    StrCpy $Quiet 1
  ${EndIf}
  StrCpy $Update 0
  ClearErrors
  ${GetOptions} $1 "/UPDATE" $4
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  StrCpy $RunAfter 0
  ClearErrors
  ${GetOptions} $1 "/R" $4
  ${IfNot} ${Errors}
    StrCpy $RunAfter 1
  ${EndIf}
  StrCpy $Autostart 1
  ClearErrors
  ${GetOptions} $1 "/NOAUTOSTART" $4
  ${IfNot} ${Errors}
    StrCpy $Autostart 0
  ${EndIf}

  ReadRegStr $Previous HKCU "${STATE_KEY}" "Current"
  ${If} $Previous != ""
  ${AndIfNot} ${FileExists} "$INSTDIR\$Previous\${PROGRAM}"
    StrCpy $Previous ""
  ${EndIf}
  ; An update keeps the choice made at installation, which is also the question's default.
  ${If} $Previous != ""
    ${If} $Update = 1
    ${OrIf} $Quiet = 0
      ReadRegStr $4 HKCU "${RUN_KEY}" "${PRODUCT}"
      ${If} $4 == ""
        StrCpy $Autostart 0
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ; TAVORO_INSTALLER_WAIT (seconds) shortens the wait for the tests.
  ReadEnvStr $WaitSeconds TAVORO_INSTALLER_WAIT
  IntOp $4 $WaitSeconds + 0
  ${If} $4 <= 0
    StrCpy $WaitSeconds ${WAIT_SECONDS}
  ${Else}
    StrCpy $WaitSeconds $4
  ${EndIf}

  ${If} $Update = 1
    Push "installing ${PRODUCT} ${VERSION} (previous: $Previous); waiting for ${PRODUCT} to end"
    Call Say
    Call WaitForProgramToEnd
    Pop $4
    ${If} $4 = 0
      ; Still running: it stays as it is, nothing to start again.
      Push "${PRODUCT} $Previous did not end within $WaitSeconds seconds"
      StrCpy $Previous ""
      Call GiveUp
    ${EndIf}
  ${Else}
    Call ProgramRunning
    Pop $4
    ${If} $4 = 1
      MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} is running; quit it first, then run this installer again." \
        /SD IDOK
      Push "${PRODUCT} is running; quit it first"
      Call Say
      SetErrorLevel 1
      Quit
    ${EndIf}
  ${EndIf}

  Call WebView2Version
  Pop $4
  ${If} $4 == ""
    Push "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. \
      Install it from https://developer.microsoft.com/microsoft-edge/webview2/ and run this installer again. \
      Nothing was changed."
    Call GiveUp
  ${EndIf}
FunctionEnd

; A file that could not be written and the user chose to stop: as any other failure.
Function .onInstFailed
  Push "the installation was stopped"
  Call GiveUp
FunctionEnd

Function SkipWhenQuiet
  ${If} $Quiet = 1
    Abort
  ${EndIf}
FunctionEnd

Function OptionsPage
  ${If} $Quiet = 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Install ${PRODUCT} ${VERSION}" "For you only; no administrator rights are needed."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 48u "${PRODUCT} ${VERSION} will be installed in $INSTDIR.$\r$\n$\r$\n\
    The till's data in $APPDATA\${IDENTIFIER} (database, backups and logs) is kept as it is."
  Pop $0
  ${NSD_CreateCheckbox} 0 60u 100% 12u "Start ${PRODUCT} when I log in"
  Pop $AutostartBox
  ${If} $Autostart = 1
    ${NSD_Check} $AutostartBox
  ${EndIf}
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:&Install"
  nsDialogs::Show
FunctionEnd

Function OptionsPageLeave
  ${NSD_GetState} $AutostartBox $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $Autostart 1
  ${Else}
    StrCpy $Autostart 0
  ${EndIf}
FunctionEnd

Function StartFromFinishPage
  Push "${VERSION}"
  Call StartProgram
FunctionEnd

Section "Install"
  SetDetailsPrint both
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${If} ${Errors}
    Push "cannot create $INSTDIR"
    Call GiveUp
  ${EndIf}
  ${If} $Update = 0
    Push "installing ${PRODUCT} ${VERSION} (previous: $Previous)"
    Call Say
  ${EndIf}

  ; The new version is written under a name of its own and gets its version's name only when
  ; it is complete.
  StrCpy $Staging "$INSTDIR\.staging-${VERSION}"
  RMDir /r "$Staging"
  ClearErrors
  CreateDirectory "$Staging"
  ${If} ${Errors}
    Push "cannot create $Staging"
    Call GiveUp
  ${EndIf}
  SetOverwrite on
  ClearErrors
  SetOutPath "$Staging"
  File /r "${PAYLOAD}\*.*"
  ${If} ${Errors}
    Push "cannot write the program into $Staging"
    Call GiveUp
  ${EndIf}
  ${IfNot} ${FileExists} "$Staging\${PROGRAM}"
    Push "the installer holds no ${PROGRAM}"
    Call GiveUp
  ${EndIf}

  SetOutPath "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\${VERSION}\*.*"
    ; The same version again: the new copy replaces the old one.
    RMDir /r "$INSTDIR\.old-${VERSION}"
    ClearErrors
    Rename "$INSTDIR\${VERSION}" "$INSTDIR\.old-${VERSION}"
    ${If} ${Errors}
      Push "cannot move the old $INSTDIR\${VERSION} aside"
      Call GiveUp
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$Staging" "$INSTDIR\${VERSION}"
  ${If} ${Errors}
    Rename "$INSTDIR\.old-${VERSION}" "$INSTDIR\${VERSION}"
    Push "cannot move the program into $INSTDIR\${VERSION}"
    Call GiveUp
  ${EndIf}
  StrCpy $Staging ""
  RMDir /r "$INSTDIR\.old-${VERSION}"

  ; The switch: from here on the new version is the one in use.
  ClearErrors
  WriteRegStr HKCU "${STATE_KEY}" "Current" "${VERSION}"
  ${If} ${Errors}
    Push "cannot record ${VERSION} as the version in use"
    Call GiveUp
  ${EndIf}
  Push "${PRODUCT} ${VERSION} is current"
  Call Say

  ; The entries name the version in use.
  StrCpy $0 "$INSTDIR\${VERSION}\${PROGRAM}"
  StrCpy $1 "$INSTDIR\${VERSION}\icons\tavoro-pos.ico"
  ClearErrors
  SetOutPath "$INSTDIR\${VERSION}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$0" "" "$1" 0 SW_SHOWNORMAL "" "Tavoro POS till"
  ${If} $Autostart = 1
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$0"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tavoro"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$1"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR\${VERSION}" "/S=0K" $2 $3 $4
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $2
  ${If} ${Errors}
    Push "the Start menu, login and Apps & features entries could not all be written"
    Call Say
  ${EndIf}

  ; Only the version in use and the one before it stay.
  FindFirst $2 $3 "$INSTDIR\*"
  ${DoWhile} $3 != ""
    ; Version folders start with a digit.
    StrCpy $4 $3 1
    IntOp $5 $4 + 0
    ${If} ${FileExists} "$INSTDIR\$3\*.*"
    ${AndIf} $3 != "${VERSION}"
    ${AndIf} $3 != $Previous
      ${If} $4 == "0"
      ${OrIf} $5 <> 0
        RMDir /r "$INSTDIR\$3"
      ${EndIf}
    ${EndIf}
    FindNext $2 $3
  ${Loop}
  FindClose $2

  Push "${PRODUCT} ${VERSION} is installed"
  Call Say
  ${If} $RunAfter = 1
    Push "${VERSION}"
    Call StartProgram
  ${EndIf}
  SetAutoClose true
SectionEnd

; --- the uninstaller ---------------------------------------------------------------------

Function un.onInit
  SetShellVarContext current
  Call un.ProgramRunning
  Pop $0
  ${If} $0 = 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} is running; quit it first." /SD IDOK
    Push "${PRODUCT} is running; quit it first"
    Call un.Say
    SetErrorLevel 1
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${STATE_KEY}"
  SetOutPath "$TEMP"
  ; Only a folder this installer made is removed whole, never one the uninstaller was copied to.
  ${GetFileName} "$INSTDIR" $0
  ${If} $0 == "${PRODUCT}"
  ${AndIf} ${FileExists} "$INSTDIR\installer.log"
    RMDir /r "$INSTDIR"
  ${EndIf}
  Push "${PRODUCT} was removed. The data folder $APPDATA\${IDENTIFIER} was left in place (the till's \
    database, backups and logs); delete it yourself only if that data is no longer needed."
  Call un.Say
SectionEnd
