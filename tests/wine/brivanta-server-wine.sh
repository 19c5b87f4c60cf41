#!/usr/bin/env bash
# Stands in for brivanta-server in the integration tests: runs the Windows build
# ($BRIVANTA_WIN_SERVER) under Wine ($BRIVANTA_WINE, else wine64) with the same arguments
# and working folder. The working folder is the data folder, as for the Linux server,
# unless BRIVANTA_WIN_DEFAULT_DATA_DIR asks for the Windows default (a later --data-dir
# among the arguments wins as well).
data_dir=(--data-dir .)
[[ -n "${BRIVANTA_WIN_DEFAULT_DATA_DIR:-}" ]] && data_dir=()
exec "${BRIVANTA_WINE:-wine64}" "$BRIVANTA_WIN_SERVER" "${data_dir[@]}" "$@"
