#!/usr/bin/env bash
# Checks the formatting of every C++ source and runs clang-tidy over them,
# against the default build's compile commands. Fails on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
# Only what this build compiles: the Windows side of the platform layer and
# its tests have no compile command here (their check is the cross build).
# clang-tidy reads g++'s commands without the flags that clang does not
# know (the library's TLS dialect, which changes no source's meaning).
mkdir -p build/tidy
python3 - <<'PY'
import json
commands = json.load(open("build/compile_commands.json"))
for entry in commands:
    entry["command"] = entry["command"].replace(" -mtls-dialect=gnu2", "")
json.dump(commands, open("build/tidy/compile_commands.json", "w"))
PY
git ls-files '*.cpp' ':!examples/*' | sed "s|^|$root/|" |
  grep -Fxf <(python3 -c 'import json; [print(e["file"]) for e in json.load(open("build/tidy/compile_commands.json"))]') |
  xargs -P "$(nproc)" -n 1 clang-tidy -p build/tidy --quiet 2>/dev/null
echo "tidy: formatting and clang-tidy clean"
