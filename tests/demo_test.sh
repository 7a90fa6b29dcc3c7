#!/usr/bin/env bash
# The demo script on a tree of stand-ins: its own copy of the script beside a set-up and a cmake
# that do nothing, the real local cloud, and an uploader stand-in that says when it runs and then
# waits for the test's word, so that a second demo can be started beside a running one and a
# running one can be killed.
#   demo_test.sh <scripts/demo> <tessor-local-cloud>
set -euo pipefail
demo_src=$(realpath "$1")
cloud_bin=$(realpath "$2")
factor="${TESSOR_TEST_BOUND_FACTOR:-4}"
# A bound in whole seconds: its nominal value times the suite's factor, rounded up.
bound() { awk -v s="$1" -v f="$factor" 'BEGIN { b = s * f; printf "%d", (b == int(b)) ? b : int(b) + 1 }'; }

tmp=$(mktemp -d)
groups=()
cleanup() {
  local g
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

repo="$tmp/repo"
build="$tmp/build"
mkdir -p "$repo/scripts" "$tmp/bin" "$build/testing" "$build/app"
cp "$demo_src" "$repo/scripts/demo"
printf '#!/bin/sh\necho "setup: stand-in"\n' > "$repo/scripts/setup"
printf '#!/bin/sh\necho "$*" >> "%s/cmake-calls"\n' "$tmp" > "$tmp/bin/cmake"
chmod +x "$tmp/bin/cmake"
: > "$tmp/cmake-calls"
ln -s "$cloud_bin" "$build/testing/tessor-local-cloud"
mkfifo "$tmp/started" "$tmp/release"
cat > "$build/app/tessoruploader" <<EOF
#!/bin/sh
{ echo "HOME=\$HOME"; [ -f "\$TESSOR_SETTINGS" ] && echo "settings present"; } > "$tmp/uploader-env"
echo started > "$tmp/started"
read -r word < "$tmp/release"
exit 0
EOF
chmod +x "$build/app/tessoruploader"

# Starts a demo in a session of its own (so that the whole of it can be killed), its output in
# $tmp/NAME.out and .err; the demo's pid, its session's id too, is left in $demo_pid.
start_demo() {
  local name=$1
  shift
  setsid env -u DISPLAY -u WAYLAND_DISPLAY -u OSTREL_REMOTE_DEBUGGING_PORT PATH="$tmp/bin:$PATH" BUILD_DIR="$build" \
    "$@" bash "$repo/scripts/demo" > "$tmp/$name.out" 2> "$tmp/$name.err" &
  demo_pid=$!
  groups+=("$demo_pid")
}
wait_uploader() { timeout "$(bound 60)" cat "$tmp/started" > /dev/null || fail "$1: the uploader did not start"; }
release_uploader() {
  timeout "$(bound 60)" sh -c 'echo go > "$1"' _ "$tmp/release" || fail "$1: the uploader could not be released"
}
# The lock is free once every process that held it has ended.
wait_lock_free() { flock -w "$(bound 30)" "$build/demo.lock" true || fail "$1: the demo's lock is still held"; }
count() { grep -cF -- "$2" "$1" || true; }

# What the demo tells its user, by how the window can be reached. Each row: the environment, a line
# the demo prints, and how often it says how to sign in (never when nothing can be signed in to).
devtools_file="$build/demo-home/.config/Electron/ostrel-chromium/DevToolsActivePort"
modes=(
  "DISPLAY=:99|the window opens on your display (:99)|1"
  "-|start the demo with OSTREL_REMOTE_DEBUGGING_PORT=9222|0"
  "OSTREL_REMOTE_DEBUGGING_PORT=0|on the port written on the first line of $devtools_file|1"
  "OSTREL_REMOTE_DEBUGGING_PORT=9222|reachable over DevTools on 127.0.0.1:9222|1"
)
for row in "${modes[@]}"; do
  IFS='|' read -r assignment line signins <<< "$row"
  if [ "$assignment" = - ]; then start_demo mode; else start_demo mode "$assignment"; fi
  wait_uploader "$assignment"
  release_uploader "$assignment"
  status=0
  wait "$demo_pid" || status=$?
  out="$tmp/mode.out"
  [ "$status" = 0 ] || fail "$assignment: the demo ended with $status: $(cat "$out" "$tmp/mode.err")"
  [ "$(count "$out" "$line")" = 1 ] || fail "$assignment: no line '$line' in: $(cat "$out")"
  [ "$(count "$out" "sign in as demo@tessor.test")" = "$signins" ] ||
    fail "$assignment: not $signins line(s) saying how to sign in: $(cat "$out")"
  # The demo starts the uploader itself: the local cloud's hint to do so is not for its user.
  [ "$(count "$out" "start the uploader with")" = 0 ] || fail "$assignment: the local cloud's hint shown: $(cat "$out")"
  [ "$(count "$out" "the file cloud received 0 files")" = 1 ] || fail "$assignment: no account of what arrived: $(cat "$out")"
done
[ "$(cat "$tmp/uploader-env")" = "HOME=$build/demo-home
settings present" ] || fail "the uploader ran with: $(cat "$tmp/uploader-env")"

# A second demo beside a running one says so in one line and ends, deleting nothing of the first
# and building nothing.
start_demo first
wait_uploader "first demo"
touch "$build/demo-home/kept" "$build/local-cloud/kept"
calls_before=$(wc -l < "$tmp/cmake-calls")
status=0
timeout "$(bound 60)" env -u DISPLAY -u WAYLAND_DISPLAY PATH="$tmp/bin:$PATH" BUILD_DIR="$build" \
  bash "$repo/scripts/demo" > "$tmp/second.out" 2> "$tmp/second.err" || status=$?
[ -f "$build/demo-home/kept" ] && [ -f "$build/local-cloud/kept" ] && [ -f "$build/local-cloud/settings.json" ] ||
  fail "the second demo deleted the first one's data"
[ "$(wc -l < "$tmp/cmake-calls")" = "$calls_before" ] || fail "the second demo built"
[ ! -s "$tmp/second.out" ] || fail "the second demo went on: $(cat "$tmp/second.out")"
[ "$status" != 0 ] || fail "the second demo ended with status 0"
[ "$(wc -l < "$tmp/second.err")" = 1 ] && grep -q "another demo is running" "$tmp/second.err" ||
  fail "the second demo said: $(cat "$tmp/second.err")"
release_uploader "first demo"
status=0
wait "$demo_pid" || status=$?
[ "$status" = 0 ] || fail "the first demo ended with $status after a second was refused: $(cat "$tmp/first.err")"

# A demo told to end by a signal to its script alone ends what it started: no uploader or local
# cloud is left behind holding the lock, and the local cloud still gives its account.
start_demo terminated
wait_uploader "terminated demo"
kill -TERM "$demo_pid"
wait "$demo_pid" || true
wait_lock_free "terminated demo"
[ "$(count "$tmp/terminated.out" "the file cloud received 0 files")" = 1 ] ||
  fail "the terminated demo's local cloud gave no account: $(cat "$tmp/terminated.out")"

# A demo killed outright, every process of it, leaves a lock that holds nothing up: the next demo
# starts on fresh data.
start_demo killed
# Not a job of this shell's any more, so that bash notes nothing of its killing; the lock tells
# when every process of it has ended.
disown "$demo_pid"
wait_uploader "killed demo"
touch "$build/demo-home/stale"
kill -KILL -- "-$demo_pid"
wait_lock_free "killed demo"
start_demo after
wait_uploader "demo after a killed one"
[ ! -e "$build/demo-home/stale" ] || fail "the demo after a killed one kept its data"
release_uploader "demo after a killed one"
status=0
wait "$demo_pid" || status=$?
[ "$status" = 0 ] || fail "the demo after a killed one ended with $status: $(cat "$tmp/after.err")"
echo "demo script: all cases passed"
