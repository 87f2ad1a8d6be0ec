#!/usr/bin/env bash
# The Autobahn|Testsuite fuzzing client against a server serving tests/e2e/apps/ws_echo.py,
# sharded over parallel wstest processes, with a summary table per case group.
#   tools/autobahn.sh                       velmor, both modes, permessage-deflate expected
#   tools/autobahn.sh --server uvicorn      the harness against uvicorn's websockets
#   tools/autobahn.sh --help                every option (shards, modes, cases, report folder)
# It installs the Python 2.7 fuzzing client into build/autobahn on first use.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-$root/.venv/bin/python}"
if [ ! -x "$python" ]; then
	echo "autobahn: $python not found; run 'make setup' first (or set PYTHON)" >&2
	exit 2
fi
exec "$python" "$root/tests/autobahn/driver.py" "$@"
