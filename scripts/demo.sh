#!/usr/bin/env bash
# Builds the module and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh >&2
python examples/demo.py "$@"
