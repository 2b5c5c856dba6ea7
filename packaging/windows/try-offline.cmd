@echo off
rem Tries the bot without Telegram: starts tgemu (a local stand-in for the
rem Bot API, with a chat page) and the bot against it, and opens the chat page
rem in the default browser. The token is made up for this run and lives only
rem in this window's environment, never in the site or in botdesk\.env.
rem Ctrl+C stops both (answer Y to "Terminate batch job"), as does closing
rem the window.
rem
rem   TGEMU_PORT=N         tgemu's port (default: any free one)
rem   CORVEL_NO_BROWSER=1  opens no browser, e.g. for a test
rem
rem ASCII only: cmd.exe reads this file in the console's code page, whatever
rem it is; paths with blanks or Chinese come from %~dp0 and stay quoted.
setlocal EnableExtensions DisableDelayedExpansion
set "site=%~dp0"
set "bot=%site%botdesk\corvelbot.exe"
set "emu=%site%tools\tgemu.exe"
if not exist "%bot%" (
  echo corvelbot.exe is missing: "%bot%"
  exit /b 1
)
if not exist "%emu%" (
  echo tgemu.exe is missing: "%emu%"
  exit /b 1
)
call :seed

set "chat_id=10001"
set "token=%RANDOM%%RANDOM%:offline-%RANDOM%%RANDOM%%RANDOM%%RANDOM%"
rem tgemu's output lives beside it, not in %TEMP%: Ctrl+C may end this script
rem before it tidies up, and the next run starts by clearing what is left.
rem Files still open there mean a trial is running on this folder already.
set "work=%site%tools\offline"
if not exist "%work%\" mkdir "%work%"
del /q "%work%\tgemu.out" >nul 2>&1
if exist "%work%\tgemu.out" (
  echo try-offline.cmd is running on this folder already.
  exit /b 1
)
del /q "%work%\tgemu.log" "%work%\tgemu.pid" >nul 2>&1
set "port=0"
if defined TGEMU_PORT set "port=%TGEMU_PORT%"

start "" /b "%emu%" --token "%token%" --host 127.0.0.1 --port "%port%" --chat-id %chat_id% --pid-file "%work%\tgemu.pid" >"%work%\tgemu.out" 2>"%work%\tgemu.log"
rem tgemu's one output line says where it listens; it ends before printing
rem it when it cannot bind, and says so in its log. About 30 s at most.
set "addr="
set "tries=0"
:wait_ready
for /f "usebackq tokens=1-4" %%a in ("%work%\tgemu.out") do if "%%a %%b %%c"=="tgemu listening on" set "addr=%%d"
if defined addr goto ready
for /f "usebackq tokens=1-3" %%a in ("%work%\tgemu.log") do (
  if "%%a %%b %%c"=="tgemu: cannot bind" goto emu_failed
  if "%%a"=="usage:" goto emu_failed
)
set /a tries+=1
if %tries% geq 30 goto emu_failed
rem A one-second pause that works without a console too (timeout.exe needs one).
ping -n 2 127.0.0.1 >nul
goto wait_ready

:emu_failed
echo tgemu did not start:
type "%work%\tgemu.log"
call :stop_emu
exit /b 1

:ready
echo offline mode: tgemu (local Bot API emulator) on %addr%, one chat with id %chat_id%
echo chat page: http://%addr%/
if not defined CORVEL_NO_BROWSER call :open_browser "http://%addr%/"
set "TG_BOT_TOKEN=%token%"
set "TG_API_BASE=http://%addr%"
set "TG_ALLOWED_CHAT_IDS=%chat_id%"
pushd "%site%botdesk"
"%bot%"
set "status=%ERRORLEVEL%"
popd
call :stop_emu
exit /b %status%

:open_browser
rem The browser is started without the token in its environment.
setlocal
set "token="
start "" "%~1"
endlocal
exit /b 0

:stop_emu
rem tgemu removes its pid file when it stops by itself (Ctrl+C), so a stale
rem id never reaches another program.
set "emu_pid="
if exist "%work%\tgemu.pid" for /f "usebackq" %%p in ("%work%\tgemu.pid") do set "emu_pid=%%p"
if defined emu_pid taskkill /f /pid %emu_pid% >nul 2>&1
if defined emu_pid del /q "%work%\tgemu.pid" >nul 2>&1
exit /b 0

:seed
rem A folder without a Hugo config gets the site template, as an installed
rem site is seeded; no file already there is replaced.
for %%f in (hugo.toml hugo.yaml hugo.json config.toml config.yaml config.json) do if exist "%site%%%f" exit /b 0
if not exist "%site%site-template\hugo.toml" exit /b 0
echo No Hugo config in this folder: copying site-template into it (files already there are kept).
set "tpl=%site%site-template\"
for /d /r "%site%site-template" %%d in (*) do call :seed_one "%%d" dir
for /r "%site%site-template" %%f in (*) do call :seed_one "%%f" file
exit /b 0

:seed_one
set "src=%~1"
call set "rel=%%src:%tpl%=%%"
if "%~2"=="dir" (
  if not exist "%site%%rel%\" mkdir "%site%%rel%"
  exit /b 0
)
if not exist "%site%%rel%" copy /y "%src%" "%site%%rel%" >nul
exit /b 0
