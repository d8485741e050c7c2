; Tavoro POS installer for Windows, built by installer/pack-windows.sh with makensis (NSIS 3):
;   makensis -DVERSION=1.4.0 -DVERSION_NUMBERS=1.4.0.0 -DIDENTIFIER=com.tavoro.pos
;            -DPAYLOAD_FILES=files.nsh -DPAYLOAD_KB=90000 -DOUTPUT=setup.exe setup.nsi
; (files.nsh: the payload's CreateDirectory, SetOutPath and File lines for the version folder $0)
; It installs for the current user only, without administrator rights:
;   %LOCALAPPDATA%\Programs\Tavoro POS\<version>\   the program, beside the version it replaces;
;                                                  its file .complete is written last
;   HKCU\Software\Tavoro POS, value Current       the version in use, switched after the new
;                                                  version's folder is complete and flushed
;   the Start menu entry, the start at login (HKCU\...\Run), the Apps & features entry and
;   uninstall.exe, all naming the version in use.
;   update-failed                                  left by an installer that gave up: the version,
;                                                  then why (UTF-8); the program reads it at its
;                                                  next start and does not run that installer
;                                                  again at quit; removed by a successful switch
; The data folder (%APPDATA%\<identifier>: the till's database, backups and logs) is never touched.
; One installer or uninstaller works at a time (a mutex per user); the next one cleans up what an
; interrupted one left.
;
; Switches (besides NSIS's own /S, silent):
;   /P             no questions (a progress window only)
;   /UPDATE        wait up to 60 seconds for the running program to end (its single-instance mutex);
;                  when it is still ending then, give up but wait on (up to ten minutes) and start the
;                  version in use once it has ended
;   /R             start the program afterwards, with the arguments that follow /ARGS
;   /ARGS ...      the rest of the command line goes to the program
;   /NOAUTOSTART   do not start the till at login
; If anything fails before the switch, the version that was in use stays so and, for an update
; or with /R, is started again; so does a new version that does not come up after the switch.
; An older version is not installed over a newer one without asking (refused under /S and /UPDATE).
; Exit code 0: installed; 1: not installed (the log says why); 2: the installer file is damaged
; (NSIS's own check, before anything runs) or was cancelled.


!ifndef VERSION | VERSION_NUMBERS | IDENTIFIER | PAYLOAD_FILES | PAYLOAD_KB | OUTPUT
  !error "define VERSION, VERSION_NUMBERS, IDENTIFIER, PAYLOAD_FILES, PAYLOAD_KB and OUTPUT (see installer/pack-windows.sh)"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
; The stub checks the whole file before any of this script runs; /NCRC cannot turn it off.
CRCCheck force
; Not solid: each file is unpacked straight to its place, never the whole payload into %TEMP% first.
SetCompressor lzma

!define PRODUCT "Tavoro POS"
!define PROGRAM "tavoro_pos_desktop.exe"
; In each version folder; the installer copies it to the top as ${PROGRAM}.
!define LAUNCHER "tavoro_launcher.exe"
!define STATE_KEY "Software\Tavoro POS"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavoro POS"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The Evergreen WebView2 Runtime's client id, under which its installers register its version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WAIT_SECONDS 60
; How long a new version has to claim its single instance after it was started.
!define START_SECONDS 30
; Written last into a version folder: a folder without it was never finished.
!define COMPLETE_MARK ".complete"
; Free space wanted beyond the payload: the log, the uninstaller, the file system's own needs.
!define SPACE_MARGIN_KB 65536

!ifdef SIGN_SCRIPT
  ; Signed as it is written; the uninstaller before it is put into the installer.
  !finalize 'sh "${SIGN_SCRIPT}" "%1"' = 0
  !uninstfinalize 'sh "${SIGN_SCRIPT}" "%1"' = 0
!endif

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTPUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update goes where the first installation went (its /D=).
InstallDirRegKey HKCU "${STATE_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Tavoro"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include nsDialogs.nsh

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif

Var Quiet          ; 1 with /P or /S: no questions, no message boxes
Var Update         ; 1 with /UPDATE
Var RunAfter       ; 1 with /R
Var ProgramArgs    ; what follows /ARGS
Var Autostart      ; 1: start at login
Var Previous       ; the version in use before this installer, or empty
Var Writing        ; 1 while the new version's folder is written (it is removed on giving up)
Var MovedAside     ; 1 when the same version's old copy was moved to .old-<version>
Var AutostartBox
Var WaitSeconds    ; how long /UPDATE waits for the running program, and for another installer
Var StartSeconds   ; how long a started new version has to claim its single instance
Var LockBusy       ; 1 when another installer kept the lock (it leaves its own outcome)
Var SplitNumbers   ; SplitVersion's results
Var SplitPre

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

!macro HELPER_FUNCTIONS un
; Writes the text (pushed after the handle) as UTF-8 to the open file or stream handle; sets
; the error flag when it was not written whole.
Function ${un}WriteUtf8
  Exch $R0
  Exch
  Exch $R1
  Push $R2
  Push $R3
  Push $R4
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w R0, i -1, p 0, i 0, p 0, p 0) i .R2'
  ${If} $R2 > 1
    System::Alloc $R2
    Pop $R3
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w R0, i -1, p R3, i R2, p 0, p 0)'
    IntOp $R2 $R2 - 1
    System::Call 'kernel32::WriteFile(p R1, p R3, i R2, *i .R4, p 0) i .R0'
    System::Free $R3
    ${If} $R0 = 0
    ${OrIf} $R4 <> $R2
      SetErrors
    ${EndIf}
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Appends "HH:MM:SS text" (UTC) to installer.log (UTF-8) when the installation folder exists,
; shows it in the details, and writes it to the standard error stream when there is one (a
; silent run from a console or a script).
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
      Push $R1
      Push "$R2:$R3:$R4 $R0$\r$\n"
      Call ${un}WriteUtf8
      FileClose $R1
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::GetStdHandle(i -12) p .R1'
  ${If} $R1 P<> 0
  ${AndIf} $R1 P<> -1
    Push $R1
    Push "$R0$\n"
    Call ${un}WriteUtf8
  ${EndIf}
  ClearErrors
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Pushes the user's SID as text (empty when it cannot be read).
Function ${un}UserSid
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $7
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
  StrCpy $0 $7
  Pop $7
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushes the name of the program's single-instance mutex:
; "Local\tavoro-instance-{user SID}-{FNV-1a 64 of the lower-cased lock file path, 16 hex digits}",
; the lock file being %APPDATA%\<identifier>\<identifier>.lock, as the program makes it.
Function ${un}InstanceMutexName
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Call ${un}UserSid
  Pop $7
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

; Sets $WaitSeconds: TAVORO_INSTALLER_WAIT (seconds) shortens the waits for the tests.
Function ${un}ReadWaitSeconds
  Push $0
  ReadEnvStr $WaitSeconds TAVORO_INSTALLER_WAIT
  IntOp $0 $WaitSeconds + 0
  ${If} $0 <= 0
    StrCpy $WaitSeconds ${WAIT_SECONDS}
  ${Else}
    StrCpy $WaitSeconds $0
  ${EndIf}
  Pop $0
FunctionEnd

; Waits up to $WaitSeconds until no other installer or uninstaller of this user works, then
; holds the lock (a mutex per user) until this process ends. Pushes 1 when it holds it.
Function ${un}TakeInstallerLock
  Push $0
  Push $1
  Push $2
  Call ${un}UserSid
  Pop $1
  StrCpy $1 "Local\tavoro-installer-$1"
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w r1) p .r0'
  StrCpy $2 0
  ${If} $0 P<> 0
    ; WAIT_OBJECT_0, or WAIT_ABANDONED when an installer ended without letting go.
    IntOp $1 $WaitSeconds * 1000
    System::Call 'kernel32::WaitForSingleObject(p r0, i r1) i .r1'
    ${If} $1 = 0
    ${OrIf} $1 = 0x80
      StrCpy $2 1
    ${Else}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
  ${EndIf}
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro HELPER_FUNCTIONS ""
!insertmacro HELPER_FUNCTIONS "un."

; Waits up to the pushed number of seconds for the running program to let go of its mutex.
; Pushes 1 when it has ended (or was not running), 0 when it still runs.
Function WaitForProgramToEnd
  Exch $3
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
    IntOp $2 $3 * 1000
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
  StrCpy $3 $2
  Pop $2
  Pop $1
  Pop $0
  Exch $3
FunctionEnd

; Waits up to $StartSeconds for a started program to claim its single instance. Pushes 1 when
; it has, else 0.
Function WaitForProgramToStart
  Push $0
  Push $1
  IntOp $1 $StartSeconds * 4
  ${Do}
    Call ProgramRunning
    Pop $0
    ${If} $0 = 1
    ${OrIf} $1 <= 0
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $1 $1 - 1
  ${Loop}
  Pop $1
  Exch $0
FunctionEnd

; Starts the version in use with the arguments that followed /ARGS.
Function StartProgram
  Exch $0  ; the version
  SetOutPath "$INSTDIR\$0"
  Push "starting ${PRODUCT} $0"
  Call Say
  Exec '"$INSTDIR\$0\${PROGRAM}" $ProgramArgs'
  Pop $0
FunctionEnd

; Leaves update-failed for the program: this version, then the pushed reason, as UTF-8,
; through a temporary file renamed over it once it is written whole.
Function LeaveOutcome
  Exch $0
  Push $1
  Push $2
  Push $3
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $2 "$INSTDIR\update-failed.tmp"
    StrCpy $3 "$INSTDIR\update-failed"
    ClearErrors
    FileOpen $1 $2 w
    ${IfNot} ${Errors}
      Push $1
      Push "${VERSION}$\n$0$\n"
      Call WriteUtf8
      ${IfNot} ${Errors}
        System::Call 'kernel32::FlushFileBuffers(p r1) i .r0'
        ${If} $0 = 0
          SetErrors
        ${EndIf}
      ${EndIf}
      FileClose $1
    ${EndIf}
    ${IfNot} ${Errors}
      ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
      System::Call 'kernel32::MoveFileExW(w r2, w r3, i 9) i .r0'
      ${If} $0 = 0
        SetErrors
      ${EndIf}
    ${EndIf}
    ${If} ${Errors}
      Delete $2
      Push "the outcome could not be left in $3"
      Call Say
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Everything before the switch ends here: the version that was in use stays so and, for an
; update or with /R, is started again. The reason goes to installer.log, the standard error
; stream and update-failed; a message box only when someone answers it (neither /P nor /S).
Function GiveUp
  Exch $0  ; the reason
  Push "installing ${PRODUCT} ${VERSION} failed: $0"
  Call Say
  ${If} $Writing = 1
    SetOutPath "$INSTDIR"
    RMDir /r "$INSTDIR\${VERSION}"
    StrCpy $Writing 0
  ${EndIf}
  ${If} $MovedAside = 1
    Rename "$INSTDIR\.old-${VERSION}" "$INSTDIR\${VERSION}"
    StrCpy $MovedAside 0
  ${EndIf}
  ; Another installer that kept the lock leaves its own outcome.
  ${If} $LockBusy != 1
    Push "installing ${PRODUCT} ${VERSION} failed: $0"
    Call LeaveOutcome
  ${EndIf}
  ${If} $Previous != ""
    ${If} $Update = 1
    ${OrIf} $RunAfter = 1
      Push $Previous
      Call StartProgram
    ${EndIf}
  ${EndIf}
  ${If} $Quiet = 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} ${VERSION} could not be installed: $0"
  ${EndIf}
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

; Splits the pushed version "1.2.3-rc.1+build" into $SplitNumbers ("1.2.3") and $SplitPre
; ("rc.1"; empty for a release).
Function SplitVersion
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $SplitPre ""
  StrCpy $1 0
  StrLen $2 $0
  ${DoWhile} $1 < $2
    StrCpy $3 $0 1 $1
    ${If} $3 == "+"
      StrCpy $0 $0 $1
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $1 0
  StrLen $2 $0
  ${DoWhile} $1 < $2
    StrCpy $3 $0 1 $1
    ${If} $3 == "-"
      IntOp $2 $1 + 1
      StrCpy $SplitPre $0 "" $2
      StrCpy $0 $0 $1
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $SplitNumbers $0
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Pushes 1 when this installer's version is older than the version in use ($Previous).
Function OlderThanPrevious
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push ${VERSION}
  Call SplitVersion
  StrCpy $0 $SplitNumbers
  StrCpy $1 $SplitPre
  Push $Previous
  Call SplitVersion
  StrCpy $2 $SplitNumbers
  StrCpy $3 $SplitPre
  ${VersionCompare} $0 $2 $4
  ${If} $4 = 2
    StrCpy $0 1
  ${ElseIf} $4 = 1
    StrCpy $0 0
  ${ElseIf} $1 != ""
  ${AndIf} $3 == ""
    ; A pre-release of the version that is installed.
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Sets $Previous to the version in use, empty when there is none (or its program is gone).
Function ReadPrevious
  ReadRegStr $Previous HKCU "${STATE_KEY}" "Current"
  ${If} $Previous != ""
  ${AndIfNot} ${FileExists} "$INSTDIR\$Previous\${PROGRAM}"
    StrCpy $Previous ""
  ${EndIf}
FunctionEnd

; Pushes 1 when the pushed folder name is a version's (they start with a digit).
Function IsVersionName
  Exch $0
  Push $1
  StrCpy $0 $0 1
  IntOp $1 $0 + 0
  ${If} $0 == "0"
  ${OrIf} $1 <> 0
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; Clears what an interrupted installer left, before anything looks at the versions: the
; .staging-<version> folders older installers wrote into, the old copy of a version that was
; being replaced (.old-<version>: removed when its replacement is complete, else put back), and
; version folders that were never finished (no .complete), except the version in use.
Function CleanLeftovers
  Push $0
  Push $1
  Push $2
  Push $3
  Delete "$INSTDIR\.launcher.new"
  FindFirst $0 $1 "$INSTDIR\.staging-*"
  ${DoWhile} $1 != ""
    RMDir /r "$INSTDIR\$1"
    FindNext $0 $1
  ${Loop}
  FindClose $0
  FindFirst $0 $1 "$INSTDIR\.old-*"
  ${DoWhile} $1 != ""
    StrCpy $2 $1 "" 5
    ${If} ${FileExists} "$INSTDIR\$2\${COMPLETE_MARK}"
      RMDir /r "$INSTDIR\$1"
    ${Else}
      RMDir /r "$INSTDIR\$2"
      Rename "$INSTDIR\$1" "$INSTDIR\$2"
      Push "the copy of ${PRODUCT} $2 that an interrupted installer had moved aside was put back"
      Call Say
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  ReadRegStr $3 HKCU "${STATE_KEY}" "Current"
  FindFirst $0 $1 "$INSTDIR\*"
  ${DoWhile} $1 != ""
    Push $1
    Call IsVersionName
    Pop $2
    ${If} $2 = 1
    ${AndIf} $1 != $3
    ${AndIf} ${FileExists} "$INSTDIR\$1\*.*"
    ${AndIfNot} ${FileExists} "$INSTDIR\$1\${COMPLETE_MARK}"
      RMDir /r "$INSTDIR\$1"
      ${If} ${FileExists} "$INSTDIR\$1\*.*"
        Push "the unfinished folder of ${PRODUCT} $1 could not be removed whole"
      ${Else}
        Push "the unfinished folder of ${PRODUCT} $1 was removed"
      ${EndIf}
      Call Say
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Gives up unless the installation folder's drive has room for the program and a margin.
Function CheckSpace
  Push $0
  Push $1
  Push $2
  Push $3
  ${GetRoot} "$INSTDIR" $0
  StrCpy $0 "$0\"
  System::Call 'kernel32::GetDiskFreeSpaceExW(w r0, *l .r1, p 0, p 0) i .r2'
  ; Where the drive does not say, the writing itself tells.
  ${If} $2 <> 0
    System::Int64Op $1 / 1024
    Pop $1
    IntOp $3 ${PAYLOAD_KB} + ${SPACE_MARGIN_KB}
    System::Int64Op $1 < $3
    Pop $2
    ${If} $2 = 1
      IntOp $3 $3 / 1024
      IntOp $3 $3 + 1
      System::Int64Op $1 / 1024
      Pop $1
      Push "there is not enough free space on $0: ${PRODUCT} ${VERSION} needs $3 MB there and $1 MB are free. \
        Nothing was changed."
      Call GiveUp
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Var FlushFailed
; ${Locate}'s callback: writes the file $R9 through to the disk.
Function FlushFile
  System::Call 'kernel32::CreateFileW(w R9, i 0x40000000, i 3, p 0, i 3, i 0, p 0) p .R0'
  ${If} $R0 P<> -1
    System::Call 'kernel32::FlushFileBuffers(p R0) i .R1'
    System::Call 'kernel32::CloseHandle(p R0)'
    ${If} $R1 = 0
      StrCpy $FlushFailed $R9
    ${EndIf}
  ${Else}
    StrCpy $FlushFailed $R9
  ${EndIf}
  Push ""
FunctionEnd

; Writes the pushed text into the pushed file (text on top), through to the disk; sets the
; error flag when it could not.
Function WriteFileThrough
  Exch $0  ; the text
  Exch
  Exch $1  ; the file
  Push $2
  Push $3
  ClearErrors
  FileOpen $2 $1 w
  ${IfNot} ${Errors}
    Push $2
    Push $0
    Call WriteUtf8
    ${IfNot} ${Errors}
      System::Call 'kernel32::FlushFileBuffers(p r2) i .r3'
      ${If} $3 = 0
        SetErrors
      ${EndIf}
    ${EndIf}
    FileClose $2
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Writes the program's AppUserModelID (the identifier, as the program sets it for itself) into
; the pushed shortcut, so that the taskbar files the program's windows under it and a pin starts
; the launcher it names. Sets the error flag when it could not.
Function GiveShortcutTheIdentity
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $6 0
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, \
    g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r5'
  ${If} $5 = 0
    ; IPersistFile: Load (5) and Save (6); IPropertyStore: SetValue (6) and Commit (7).
    System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r2) i .r5'
    ${If} $5 = 0
      System::Call '$2->5(w r0, i 2) i .r5'
      ${If} $5 = 0
        System::Call '$1->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r3) i .r5'
        ${If} $5 = 0
          ; PKEY_AppUserModel_ID, and a PROPVARIANT of type VT_LPWSTR (31) naming the identifier.
          System::Call '*(g "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r4'
          System::Call '*(&w64 "${IDENTIFIER}") p .r5'
          System::Call '*(i 31, i 0, p r5, p 0) p .r0'
          System::Call '$3->6(p r4, p r0) i .r6'
          ${If} $6 = 0
            System::Call '$3->7() i .r6'
          ${EndIf}
          System::Free $0
          System::Free $5
          System::Free $4
          System::Call '$3->2()'
          ${If} $6 = 0
            System::Call '$2->6(p 0, i 1) i .r6'
          ${EndIf}
        ${Else}
          StrCpy $6 $5
        ${EndIf}
      ${Else}
        StrCpy $6 $5
      ${EndIf}
      System::Call '$2->2()'
    ${Else}
      StrCpy $6 $5
    ${EndIf}
    System::Call '$1->2()'
  ${Else}
    StrCpy $6 $5
  ${EndIf}
  ${If} $6 <> 0
    SetErrors
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The Start menu entry, the start at login and the Apps & features entry (which names the pushed
; version); sets the error flag when one could not be written.
Function WriteEntries
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  ; The launcher, which starts the version in use, carrying the program's icon.
  StrCpy $1 "$INSTDIR\${PROGRAM}"
  StrCpy $2 "$INSTDIR\${PROGRAM}"
  ClearErrors
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$1" "" "$2" 0 SW_SHOWNORMAL "" "Tavoro POS till"
  Push "$SMPROGRAMS\${PRODUCT}.lnk"
  Call GiveShortcutTheIdentity
  ${If} $Autostart = 1
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$1"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "$0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tavoro"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$2"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; An uninstaller run from its folder hands over to a copy of itself in %TEMP% and ends at once
  ; with 0; the quiet command runs such a copy itself, so that it waits and returns its code.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" 'cmd.exe /c copy /y "$INSTDIR\uninstall.exe" \
    "%TEMP%\tavoro-pos-uninstall.exe" >nul && "%TEMP%\tavoro-pos-uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function .onInit
  SetShellVarContext current
  StrCpy $Writing 0
  StrCpy $MovedAside 0
  StrCpy $LockBusy 0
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
  Call ReadWaitSeconds
  ; TAVORO_INSTALLER_START_WAIT (seconds) shortens the wait for a new version for the tests.
  ReadEnvStr $StartSeconds TAVORO_INSTALLER_START_WAIT
  IntOp $4 $StartSeconds + 0
  ${If} $4 <= 0
    StrCpy $StartSeconds ${START_SECONDS}
  ${Else}
    StrCpy $StartSeconds $4
  ${EndIf}

  ; One installer at a time; the version in use as it was, to start it again should this one
  ; not get its turn.
  Call ReadPrevious
  Call TakeInstallerLock
  Pop $4
  ${If} $4 = 0
    StrCpy $LockBusy 1
    Push "another installer kept $INSTDIR for $WaitSeconds seconds"
    Call GiveUp
  ${EndIf}
  Call CleanLeftovers
  ; The other installer may have switched meanwhile.
  Call ReadPrevious
  Push "installing ${PRODUCT} ${VERSION} into $INSTDIR (previous: $Previous)"
  Call Say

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

  ; A newer version may have changed the till's database in ways an older one cannot read.
  ${If} $Previous != ""
    Call OlderThanPrevious
    Pop $4
    ${If} $4 = 1
      ${If} $Quiet = 1
      ${OrIf} $Update = 1
        Push "${PRODUCT} $Previous is installed, which is newer than ${VERSION}; an older version is only \
          installed over it when someone says so (run this installer without /S or /P). Nothing was changed."
        Call GiveUp
      ${EndIf}
      MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "${PRODUCT} $Previous is installed, which is newer \
        than ${VERSION}. The newer version may have changed the till's database in ways ${VERSION} cannot \
        read.$\r$\n$\r$\nInstall the older version ${VERSION} anyway?" IDYES older_confirmed
      Push "${PRODUCT} ${VERSION} was not installed: ${PRODUCT} $Previous, which is newer, stays in use"
      Call Say
      SetErrorLevel 1
      Quit
      older_confirmed:
      Push "installing the older ${PRODUCT} ${VERSION} over $Previous, as confirmed"
      Call Say
    ${EndIf}
  ${EndIf}

  ${If} $Update = 1
    Push "waiting for ${PRODUCT} to end"
    Call Say
    Push $WaitSeconds
    Call WaitForProgramToEnd
    Pop $4
    ${If} $4 = 0
      ; Still ending (a till server slow to stop): nothing changes, but the till comes back once
      ; the program has ended.
      StrCpy $5 "${PRODUCT} $Previous did not end within $WaitSeconds seconds"
      Push "installing ${PRODUCT} ${VERSION} failed: $5"
      Call Say
      Push "installing ${PRODUCT} ${VERSION} failed: $5"
      Call LeaveOutcome
      IntOp $6 $WaitSeconds * 10
      Push "waiting up to $6 seconds more for ${PRODUCT} $Previous to end, to start it again"
      Call Say
      Push $6
      Call WaitForProgramToEnd
      Pop $4
      ${If} $4 = 1
      ${AndIf} $Previous != ""
        Push $Previous
        Call StartProgram
      ${Else}
        Push "${PRODUCT} $Previous is still running; it is left as it is"
        Call Say
      ${EndIf}
      SetErrorLevel 1
      Quit
    ${EndIf}
  ${Else}
    Call ProgramRunning
    Pop $4
    ${If} $4 = 1
      ${If} $Quiet = 0
        MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} is running; quit it first, then run this installer again."
      ${EndIf}
      Push "${PRODUCT} is running; quit it first"
      Call Say
      SetErrorLevel 1
      Quit
    ${EndIf}
  ${EndIf}

  Call WebView2Version
  Pop $4
!ifdef WEBVIEW2_BOOTSTRAPPER
  ; The runtime's own bootstrapper, carried by this release, installs it for this user without
  ; administrator rights (it downloads the runtime).
  ${If} $4 == ""
    Push "installing the Microsoft Edge WebView2 Runtime for this user"
    Call Say
    InitPluginsDir
    File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${WEBVIEW2_BOOTSTRAPPER}"
    ClearErrors
    ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $5
    ${If} ${Errors}
      StrCpy $5 "it could not be started"
    ${EndIf}
    Call WebView2Version
    Pop $4
    ${If} $4 == ""
      Push "the Microsoft Edge WebView2 Runtime's installer ended with $5 and the runtime is not installed"
      Call Say
    ${EndIf}
  ${EndIf}
!endif
  ${If} $4 == ""
    ${If} $Update = 1
      Push "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. \
        Install it from https://developer.microsoft.com/microsoft-edge/webview2/; until then ${PRODUCT} \
        $Previous stays in use. Nothing was changed."
    ${Else}
      Push "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. \
        Install it from https://developer.microsoft.com/microsoft-edge/webview2/ and run this installer again. \
        Nothing was changed."
    ${EndIf}
    Call GiveUp
  ${EndIf}
  Call CheckSpace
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
  StrCpy $0 "$INSTDIR\${VERSION}"
  SetOutPath "$INSTDIR"
  ${If} ${FileExists} "$0\*.*"
    ${If} ${FileExists} "$0\${COMPLETE_MARK}"
    ${OrIf} $Previous == "${VERSION}"
      ; The same version again: the old copy is put back should the new one not be finished,
      ; and until the new one is marked complete the launcher starts the old copy.
      RMDir /r "$INSTDIR\.old-${VERSION}"
      ClearErrors
      Rename "$0" "$INSTDIR\.old-${VERSION}"
      ${If} ${Errors}
        Push "cannot move the old $0 aside"
        Call GiveUp
      ${EndIf}
      StrCpy $MovedAside 1
    ${Else}
      RMDir /r "$0"
    ${EndIf}
  ${EndIf}

  ; The new version is written straight into its own folder, which nothing names before the
  ; switch (no folder to rename afterwards, which a virus scanner or the indexer holding a fresh
  ; file would refuse), written through to the disk, and marked complete last.
  StrCpy $Writing 1
  ClearErrors
  CreateDirectory "$0"
  SetOverwrite on
  SetOutPath "$0"
  ; The payload's folders and files in name order (made by pack-windows.sh).
  !include "${PAYLOAD_FILES}"
  ${If} ${Errors}
    Push "cannot write the program into $0"
    Call GiveUp
  ${EndIf}
  ${IfNot} ${FileExists} "$0\${PROGRAM}"
    Push "the installer holds no ${PROGRAM}"
    Call GiveUp
  ${EndIf}
  ; The launcher at the top, which every entry names: a copy renamed over the one there.
  StrCpy $1 "$0\${LAUNCHER}"
  StrCpy $2 "$INSTDIR\.launcher.new"
  StrCpy $3 "$INSTDIR\${PROGRAM}"
  System::Call 'kernel32::CopyFileW(w r1, w r2, i 0) i .r4'
  ${If} $4 <> 0
    StrCpy $FlushFailed ""
    StrCpy $R9 $2
    Call FlushFile
    Pop $4
    StrCpy $4 0
    ${If} $FlushFailed == ""
      System::Call 'kernel32::MoveFileExW(w r2, w r3, i 9) i .r4'
    ${EndIf}
  ${EndIf}
  ${If} $4 = 0
    Delete $2
    Push "cannot write the launcher $3"
    Call GiveUp
  ${EndIf}
  StrCpy $FlushFailed ""
  ${Locate} "$0" "/L=F" "FlushFile"
  ${If} $FlushFailed != ""
    Push "cannot write $FlushFailed through to the disk"
    Call GiveUp
  ${EndIf}
  Push "$0\${COMPLETE_MARK}"
  Push "${VERSION}$\n"
  Call WriteFileThrough
  ${If} ${Errors}
    Push "cannot write $0\${COMPLETE_MARK}"
    Call GiveUp
  ${EndIf}
  StrCpy $Writing 0
  StrCpy $MovedAside 0
  SetOutPath "$INSTDIR"

  ; The switch: from here on the new version is the one in use.
  ClearErrors
  WriteRegStr HKCU "${STATE_KEY}" "Current" "${VERSION}"
  ${If} ${Errors}
    Push "cannot record ${VERSION} as the version in use"
    Call GiveUp
  ${EndIf}
  WriteRegStr HKCU "${STATE_KEY}" "InstallLocation" "$INSTDIR"
  System::Call 'advapi32::RegFlushKey(p 0x80000001)'
  RMDir /r "$INSTDIR\.old-${VERSION}"
  Delete "$INSTDIR\update-failed"
  Push "${PRODUCT} ${VERSION} is current"
  Call Say

  Push "${VERSION}"
  Call WriteEntries
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    Push "the Start menu, login and Apps & features entries could not all be written"
    Call Say
  ${EndIf}

  ; Only the version in use and the one before it stay.
  FindFirst $2 $3 "$INSTDIR\*"
  ${DoWhile} $3 != ""
    Push $3
    Call IsVersionName
    Pop $4
    ${If} $4 = 1
    ${AndIf} ${FileExists} "$INSTDIR\$3\*.*"
    ${AndIf} $3 != "${VERSION}"
    ${AndIf} $3 != $Previous
      RMDir /r "$INSTDIR\$3"
    ${EndIf}
    FindNext $2 $3
  ${Loop}
  FindClose $2
  ${GetSize} "$INSTDIR" "/S=0K" $2 $3 $4
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $2

  Push "${PRODUCT} ${VERSION} is installed"
  Call Say
  ${If} $RunAfter = 1
    Push "${VERSION}"
    Call StartProgram
    StrCpy $2 1
    ${If} $Previous != ""
    ${AndIf} $Previous != "${VERSION}"
      Call WaitForProgramToStart
      Pop $2
    ${EndIf}
    ${If} $2 = 0
      ; A version that does not come up gives the till back to the one before it.
      StrCpy $2 "${PRODUCT} ${VERSION} did not start within $StartSeconds seconds"
      WriteRegStr HKCU "${STATE_KEY}" "Current" "$Previous"
      System::Call 'advapi32::RegFlushKey(p 0x80000001)'
      Push "$Previous"
      Call WriteEntries
      Push "installing ${PRODUCT} ${VERSION} failed: $2; ${PRODUCT} $Previous is in use again"
      Call Say
      Push "installing ${PRODUCT} ${VERSION} failed: $2; ${PRODUCT} $Previous is in use again"
      Call LeaveOutcome
      Push $Previous
      Call StartProgram
      SetErrorLevel 1
      Quit
    ${EndIf}
  ${EndIf}
  SetAutoClose true
SectionEnd

; --- the uninstaller ---------------------------------------------------------------------

Function un.onInit
  SetShellVarContext current
  Call un.ReadWaitSeconds
  Call un.TakeInstallerLock
  Pop $0
  ${If} $0 = 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "An installer of ${PRODUCT} is working; try again when it has ended." /SD IDOK
    Push "${PRODUCT} cannot be removed now: another installer kept $INSTDIR for $WaitSeconds seconds"
    Call un.Say
    SetErrorLevel 1
    Quit
  ${EndIf}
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
