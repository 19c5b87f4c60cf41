#!/usr/bin/env bash
# Stands in for brivanta-server in the integration tests: runs the Windows build
# ($BRIVANTA_WIN_SERVER) under Wine ($BRIVANTA_WINE, else wine64) with the same arguments
# and working folder.
exec "${BRIVANTA_WINE:-wine64}" "$BRIVANTA_WIN_SERVER" "$@"
