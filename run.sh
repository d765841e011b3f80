#!/usr/bin/env bash
# Installs what the build needs, builds every program into build/bin and
# starts the mailer application.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./tools/install-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x build/bin/KvMailer ]; then
  exec build/bin/KvMailer "$@"
fi
echo "Built everything into build/bin. The mailer application is not part of this build yet."
ls build/bin
