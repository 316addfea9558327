#!/bin/sh
# Runs a Windows executable under Wine, quietly and without prompts.
#
#   wine-run.sh DLL_DIRS PROGRAM [ARGUMENTS...]
#
# DLL_DIRS: host directories, separated by ':', where Wine also looks for
# DLLs (the compiler's runtime). A WINEPREFIX of the caller is kept; without
# one Wine uses ~/.wine, creating it on first use.
set -e
dll_dirs=$1
shift
winepath=
old_ifs=$IFS
IFS=:
for dir in $dll_dirs; do
  winepath="${winepath:+$winepath;}Z:$dir"
done
IFS=$old_ifs
WINEPATH="$winepath${WINEPATH:+;$WINEPATH}"
# No Mono or Gecko installer when a prefix is created; no debug channels.
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
WINEDEBUG="${WINEDEBUG:--all}"
export WINEPATH WINEDLLOVERRIDES WINEDEBUG
exec wine "$@"
