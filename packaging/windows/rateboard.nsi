; The rateboard installer for 64-bit Windows (make windows: makensis -DVERSION=...
; -DSTAGE=<the staged program folder> -DOUTFILE=<...-setup.exe>).
;
; It copies the program folder into Program Files\rateboard, makes the office's data folder
; (the public Documents\rateboard, which every user of the PC may write) with the example
; names when it has none, puts Start menu shortcuts that start the editors in that folder,
; and writes an uninstaller and its entry under Apps. It changes nothing else: no PATH, no
; other registry key, no service, no driver. The uninstaller removes what it installed and
; leaves the data folder, which holds the office's rates.
; A 64-bit installer for the 64-bit programs (it runs where they run).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!ifndef VERSION
  !error "VERSION (the program version) is not given"
!endif
!ifndef STAGE
  !error "STAGE (the staged program folder) is not given"
!endif
!ifndef OUTFILE
  !define OUTFILE "rateboard-${VERSION}-win64-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\rateboard"

Name "rateboard ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\rateboard"
ShowInstDetails show
ShowUninstDetails show

LicenseData "${STAGE}\LICENSE.txt"
Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "rateboard"
VIAddVersionKey "FileDescription" "rateboard installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "MIT License, the rateboard developers"

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "rateboard"
  SetOutPath "$INSTDIR"
  File "${STAGE}\rateedit1.exe"
  File "${STAGE}\rateedit2.exe"
  File "${STAGE}\rateedit3.exe"
  File "${STAGE}\rateedit4.exe"
  File "${STAGE}\boardcmd.exe"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\README.md"
  SetOutPath "$INSTDIR\docs"
  File /r "${STAGE}\docs\*.*"
  SetOutPath "$INSTDIR\examples"
  File /r "${STAGE}\examples\*.*"

  ; The office's data folder: the editors read and write kursy.txt and kursy.dat there.
  CreateDirectory "$DOCUMENTS\rateboard"
  IfFileExists "$DOCUMENTS\rateboard\kursy.txt" names_there
    CopyFiles /SILENT "$INSTDIR\examples\kursy.txt" "$DOCUMENTS\rateboard\kursy.txt"
  names_there:

  ; Shortcuts that start each editor in the data folder.
  CreateDirectory "$SMPROGRAMS\rateboard"
  SetOutPath "$DOCUMENTS\rateboard"
  CreateShortcut "$SMPROGRAMS\rateboard\rateedit1 (COM1).lnk" "$INSTDIR\rateedit1.exe"
  CreateShortcut "$SMPROGRAMS\rateboard\rateedit2 (COM2).lnk" "$INSTDIR\rateedit2.exe"
  CreateShortcut "$SMPROGRAMS\rateboard\rateedit3 (COM3).lnk" "$INSTDIR\rateedit3.exe"
  CreateShortcut "$SMPROGRAMS\rateboard\rateedit4 (COM4).lnk" "$INSTDIR\rateedit4.exe"
  CreateShortcut "$SMPROGRAMS\rateboard\Dane kursów.lnk" "$DOCUMENTS\rateboard"
  CreateShortcut "$SMPROGRAMS\rateboard\Windows.lnk" "$INSTDIR\docs\WINDOWS.md"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "rateboard ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the rateboard developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\rateedit1.exe"
  Delete "$INSTDIR\rateedit2.exe"
  Delete "$INSTDIR\rateedit3.exe"
  Delete "$INSTDIR\rateedit4.exe"
  Delete "$INSTDIR\boardcmd.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\README.md"
  RMDir /r "$INSTDIR\docs"
  RMDir /r "$INSTDIR\examples"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir /r "$SMPROGRAMS\rateboard"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The data folder ($DOCUMENTS\rateboard) stays: it holds the office's rates.
SectionEnd
