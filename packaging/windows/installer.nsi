; The Windows installer of V-POD Uploader, made by scripts/windows-package with Debian's NSIS:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DSTAGE=<folder with the programs and their DLLs>
;            -DOUTFILE=<setup.exe> -DICON=<m9ico.ico> installer.nsi
; The files come from the staged folder as they are; the list of them is kept in the generated
; files.nsh (install) and unfiles.nsh (uninstall), written beside STAGE by the same script.
;
; Silent use, as a workshop's deployment runs it:
;   setup.exe /S [/NOPATH] [/D=folder]     /NOPATH: leave the install folder off the user's PATH
;   uninstall.exe /S [/REMOVESETTINGS]     /REMOVESETTINGS: remove the settings and run logs too
; Both end with status 2, changing nothing, while a program runs from the install folder.

Unicode true
; A 64-bit installer: the programs are 64-bit, and so Program Files is the 64-bit one.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "WinMessages.nsh"

!define NAME "V-POD Uploader"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VPOD-Uploader"
; Where the window keeps its settings (Qt's QSettings of "Corvane", "Update Tool") and its run logs.
!define SETTINGS_KEY "Software\Corvane\Update Tool"
!define DATA_FOLDER "Corvane\Update Tool"
; The user's own PATH, which Windows puts behind the system's.
!define ENVIRONMENT_KEY "Environment"
; What RegGetValueW is asked for: REG_SZ or REG_EXPAND_SZ, unexpanded.
!define RRF_PATH_TYPES 0x10000006
; HKEY_CURRENT_USER as the 64-bit handle value that advapi32 expects (sign-extended).
!define HKCU_HANDLE -2147483647
!define ERROR_SHARING_VIOLATION 32

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
Icon "${ICON}"
UninstallIcon "${ICON}"

; The first is the default; the installer speaks the language of the user's Windows when it has it.
LoadLanguageFile "${NSISDIR}\Contrib\Language files\English.nlf"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"

LangString ProgramSection ${LANG_ENGLISH} "${NAME} (the window and vpod-upload)"
LangString ProgramSection ${LANG_SIMPCHINESE} "V-POD 升级工具（窗口与 vpod-upload）"
LangString PathSection ${LANG_ENGLISH} "Add to PATH (run vpod-upload in any console)"
LangString PathSection ${LANG_SIMPCHINESE} "添加到 PATH（在任意控制台中运行 vpod-upload）"
LangString SettingsSection ${LANG_ENGLISH} "Also remove my settings and run logs"
LangString SettingsSection ${LANG_SIMPCHINESE} "同时删除我的设置和运行日志"
LangString Running ${LANG_ENGLISH} "$R0 is running from $INSTDIR.$\r$\n$\r$\nClose the V-POD Uploader window and any console in which vpod-upload runs, then press Retry. Cancel stops here and changes nothing."
LangString Running ${LANG_SIMPCHINESE} "$R0 正在从 $INSTDIR 运行。$\r$\n$\r$\n请关闭 V-POD 升级工具窗口以及正在运行 vpod-upload 的控制台，然后点击“重试”。点击“取消”将停止，不做任何更改。"
LangString PathTooLong ${LANG_ENGLISH} "Your PATH is too long for this installer to change safely, so it was left as it is. To run vpod-upload in any console, add $INSTDIR to it in Settings, under 'Edit environment variables for your account'."
LangString PathTooLong ${LANG_SIMPCHINESE} "您的 PATH 太长，安装程序无法安全地修改它，因此保持不变。如需在任意控制台中运行 vpod-upload，请在“设置”的“编辑帐户的环境变量”中添加 $INSTDIR。"
LangString PathNotCleaned ${LANG_ENGLISH} "Your PATH is too long for the uninstaller to change safely, so it was left as it is. Remove $INSTDIR from it in Settings, under 'Edit environment variables for your account'."
LangString PathNotCleaned ${LANG_SIMPCHINESE} "您的 PATH 太长，卸载程序无法安全地修改它，因此保持不变。请在“设置”的“编辑帐户的环境变量”中删除 $INSTDIR。"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "Corvane"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 Corvane"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

; The user's PATH as read by ReadUserPath, and what PathWithout leaves of it.
Var PathValue
Var PathType      ; 0 no PATH of the user's own, 1 REG_SZ, 2 REG_EXPAND_SZ
Var PathReadable  ; 0 when it is there but cannot be read whole
Var PathKept
Var PathRemoved

; Functions that both the installer and the uninstaller use; the uninstaller's carry the prefix "un.".
!macro SHARED_FUNCTIONS un

; Refuses, until the user closes them or gives up, while the window or vpod-upload runs from $INSTDIR:
; Windows keeps a running program's file from being written, so its old files would stay behind a
; reported success. In silent mode it gives up at once, with status 2.
Function ${un}RefuseWhileRunning
  again:
  StrCpy $R0 ""
  ${ForEach} $R1 0 1 + 1
    ${If} $R1 = 0
      StrCpy $R2 "vpod-uploader.exe"
    ${Else}
      StrCpy $R2 "vpod-upload.exe"
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\$R2"
      System::Call 'kernel32::CreateFileW(w "$INSTDIR\$R2", i 0x40000000, i 7, p 0, i 3, i 0x80, p 0) p .r3 ?e'
      Pop $R3
      ${If} $3 P<> -1
        System::Call 'kernel32::CloseHandle(p r3)'
      ${ElseIf} $R3 = ${ERROR_SHARING_VIOLATION}
        ${If} $R0 == ""
          StrCpy $R0 $R2
        ${Else}
          StrCpy $R0 "$R0, $R2"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${Next}
  ${If} $R0 != ""
    DetailPrint "$(Running)"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Running)" /SD IDCANCEL IDRETRY again
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; Reads the user's PATH into $PathValue, its kind into $PathType, and whether it could be read whole into
; $PathReadable: NSIS holds at most ${NSIS_MAX_STRLEN} characters in a string, and a PATH cut short
; must never be written back.
Function ${un}ReadUserPath
  StrCpy $PathValue ""
  StrCpy $PathType 0
  StrCpy $PathReadable 1
  System::Call 'advapi32::RegGetValueW(p ${HKCU_HANDLE}, w "${ENVIRONMENT_KEY}", w "Path", i ${RRF_PATH_TYPES}, *i .r1, p 0, *i .r2) i .r0'
  ${If} $0 = 2 ; ERROR_FILE_NOT_FOUND: the user has no PATH of their own
    Return
  ${ElseIf} $0 <> 0
    StrCpy $PathReadable 0
    Return
  ${EndIf}
  ; Bytes, with the closing null, and room left for one more entry.
  IntOp $2 $2 / 2
  StrLen $3 "$INSTDIR"
  IntOp $2 $2 + $3
  ${If} $2 >= ${NSIS_MAX_STRLEN}
    StrCpy $PathReadable 0
    Return
  ${EndIf}
  StrCpy $PathType 1
  ${If} $1 = 2 ; REG_EXPAND_SZ, as Windows makes it: %USERPROFILE% and the like stay unexpanded
    StrCpy $PathType 2
  ${EndIf}
  ClearErrors
  ReadRegStr $PathValue HKCU "${ENVIRONMENT_KEY}" "Path"
  ${If} ${Errors}
    StrCpy $PathReadable 0
  ${EndIf}
FunctionEnd

; $PathValue without its entries that name $INSTDIR (in any case, with or without a closing
; backslash) into $PathKept, the others unchanged and in their order; their number into $PathRemoved.
Function ${un}PathWithout
  StrCpy $PathKept ""
  StrCpy $PathRemoved 0
  StrLen $R3 $PathValue
  StrCpy $R4 0 ; entries kept
  StrCpy $R5 0 ; where the entry begins
  StrCpy $R6 0 ; where the scan is
  ${Do}
    StrCpy $R7 $PathValue 1 $R6
    ${If} $R7 == ";"
    ${OrIf} $R6 >= $R3
      IntOp $R8 $R6 - $R5
      StrCpy $R9 $PathValue $R8 $R5
      ${If} $R9 == "$INSTDIR"
      ${OrIf} $R9 == "$INSTDIR\"
        IntOp $PathRemoved $PathRemoved + 1
      ${ElseIf} $R4 = 0
        StrCpy $PathKept $R9
        IntOp $R4 $R4 + 1
      ${Else}
        StrCpy $PathKept "$PathKept;$R9"
        IntOp $R4 $R4 + 1
      ${EndIf}
      ${If} $R6 >= $R3
        ${ExitDo}
      ${EndIf}
      IntOp $R5 $R6 + 1
    ${EndIf}
    IntOp $R6 $R6 + 1
  ${Loop}
FunctionEnd

; Writes $R9 as the user's PATH, of the kind it had, and tells the running programs (Explorer, and
; the consoles it starts from now on).
Function ${un}WriteUserPath
  ${If} $R9 == ""
    DeleteRegValue HKCU "${ENVIRONMENT_KEY}" "Path"
  ${ElseIf} $PathType = 1
    WriteRegStr HKCU "${ENVIRONMENT_KEY}" "Path" $R9
  ${Else}
    WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" $R9
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd

; Takes $INSTDIR off the user's PATH, where it is on it.
Function ${un}RemoveFromPath
  Call ${un}ReadUserPath
  ${If} $PathReadable = 0
    DetailPrint "$(PathNotCleaned)"
    MessageBox MB_OK|MB_ICONINFORMATION "$(PathNotCleaned)" /SD IDOK
    Return
  ${EndIf}
  Call ${un}PathWithout
  ${If} $PathRemoved > 0
    StrCpy $R9 $PathKept
    Call ${un}WriteUserPath
  ${EndIf}
FunctionEnd

!macroend
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; Puts $INSTDIR last on the user's PATH, unless it is on it already.
Function AddToPath
  Call ReadUserPath
  ${If} $PathReadable = 0
    DetailPrint "$(PathTooLong)"
    MessageBox MB_OK|MB_ICONINFORMATION "$(PathTooLong)" /SD IDOK
    Return
  ${EndIf}
  Call PathWithout
  ${If} $PathRemoved > 0
    Return
  ${EndIf}
  StrCpy $R0 $PathValue 1 -1
  ${If} $PathValue == ""
    StrCpy $R9 "$INSTDIR"
  ${ElseIf} $R0 == ";"
    StrCpy $R9 "$PathValue$INSTDIR"
  ${Else}
    StrCpy $R9 "$PathValue;$INSTDIR"
  ${EndIf}
  ${If} $PathType = 0
    StrCpy $PathType 2
  ${EndIf}
  Call WriteUserPath
FunctionEnd

Section "$(ProgramSection)" SecProgram
  SectionIn RO
  SetShellVarContext all
  Call RefuseWhileRunning
  SetOutPath "$INSTDIR"
  !include "${STAGE}.files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${NAME}"
  CreateShortcut "$SMPROGRAMS\${NAME}\${NAME}.lnk" "$INSTDIR\vpod-uploader.exe" "" "$INSTDIR\vpod-uploader.exe" 0
  CreateShortcut "$SMPROGRAMS\${NAME}\Uninstall ${NAME}.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Corvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vpod-uploader.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "$(PathSection)" SecPath
  Call AddToPath
SectionEnd

; A reinstall without the PATH option takes the folder off the PATH again. A PATH too long to read
; whole cannot show whether the folder is on it: nobody is asked about a change that may not be wanted.
Section "-PathLeftOff"
  ${IfNot} ${SectionIsSelected} ${SecPath}
    Call ReadUserPath
    ${If} $PathReadable = 1
      Call RemoveFromPath
    ${EndIf}
  ${EndIf}
SectionEnd

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOPATH" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecPath}
  ${EndIf}
FunctionEnd

Section "un.$(ProgramSection)" SecUnProgram
  SectionIn RO
  SetShellVarContext all
  Delete "$SMPROGRAMS\${NAME}\${NAME}.lnk"
  Delete "$SMPROGRAMS\${NAME}\Uninstall ${NAME}.lnk"
  RMDir "$SMPROGRAMS\${NAME}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Call un.RemoveFromPath
SectionEnd

; Off unless asked for: a reinstall or an update finds the user's settings (the last folder, the record
; file) where they were.
Section /o "un.$(SettingsSection)" SecUnSettings
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Corvane"
  SetShellVarContext current
  ${If} $APPDATA != ""
    RMDir /r "$APPDATA\${DATA_FOLDER}\logs"
    RMDir "$APPDATA\${DATA_FOLDER}"
    RMDir "$APPDATA\Corvane"
  ${EndIf}
SectionEnd

; The folder goes last: whoever waits for it to vanish (a deployment script, the package check) knows
; that the uninstaller has done everything else.
Section "-un.Files"
  !include "${STAGE}.unfiles.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  Call un.RefuseWhileRunning
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecUnSettings}
  ${EndIf}
FunctionEnd
