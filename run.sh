#!/usr/bin/env bash
# Installs what the build and the programs need (the Access database driver
# among them, so the mailer's start-up notice about it does not show), builds
# every program into build/bin and starts the mailer application.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset): the mailer needs a graphical session." >&2
  exit 1
fi
./tools/install-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/bin/KvMailer "$@"
