# shellcheck shell=bash
# Sourced by the benchmark scripts: what they need installed, a work directory outside the
# repository, a network namespace of their own, a private Xorg and session bus, medians.
# Everything started through `started` is ended at exit, and nothing else.

# Each run says which display it uses.
unset DISPLAY WAYLAND_DISPLAY
bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The benchmarks' tools, without the test toolchain (no npm): the peers and the proxy among them.
bench_deps() { # [PACKAGE...]
  "$bench_top/scripts/install-deps" xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils \
    dbus-daemon dbus-bin python3-dbus python3-gi faketime iproute2 util-linux time "$@" >/dev/null
}

# Re-runs the calling script in a network namespace of its own, with only the loopback
# interface up. The program's single-instance name (an abstract socket), its session bus and
# its fixed port are machine-wide otherwise: another copy running anywhere on the machine
# would make the one started here give way at once.
private_network() { # "$@" of the script
  if [ -z "${ZELVANE_BENCH_NETWORK:-}" ]; then
    export ZELVANE_BENCH_NETWORK=1
    if [ "$(id -u)" = 0 ]; then exec unshare -n -- "$0" "$@"; fi
    exec unshare -rn -- "$0" "$@"
  fi
  ip link set lo up
}

# The work directory, $work, removed at exit with whatever was started through `started`.
bench_work() {
  work=$(mktemp -d /tmp/zelvane-bench.XXXXXX)
  pids=()
  trap bench_cleanup EXIT
}
started() { pids+=("$@"); }
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Waits up to ten seconds for a condition (a command); false if it never held.
await() {
  local _
  for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
  return 1
}

# A private Xorg with the dummy driver (its ramps are real per CRTC); sets $display. Each on a
# number of its own: Xorg names its compiled keymap after the display, so servers that all
# take -displayfd's first pick remove each other's keymaps. A number in use is refused at once.
start_xorg() {
  local number first=$((100 + ($$ + RANDOM) % 800)) pid
  for ((number = first; number < first + 20; number++)); do
    exec 3> "$work/xorg-$number.ready"
    Xorg ":$number" -displayfd 3 -config "$bench_top/Tests/Xorg/dummy.conf" -nolisten tcp \
      -noreset -novtswitch -logfile "$work/xorg-$number.log" >/dev/null 2>&1 &
    pid=$!
    exec 3>&-
    if await eval "[ -s '$work/xorg-$number.ready' ] || ! kill -0 $pid 2>/dev/null" &&
      [ -s "$work/xorg-$number.ready" ]; then
      started "$pid"
      display=":$number"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "the private Xorg did not start (xserver-xorg-video-dummy?)" >&2
  exit 1
}

# A private session bus with a stand-in panel (a StatusNotifierWatcher and its host), so that
# the program exports its tray as on a desktop.
start_session_bus() {
  dbus-daemon --config-file "$bench_top/Tests/DBus/bus.conf" --nofork --print-address=4 \
    4> "$work/bus" 2>/dev/null &
  started $!
  await test -s "$work/bus" || { echo "the private session bus did not start" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  /usr/bin/python3 "$bench_top/Tests/DBus/fake_tray.py" --watcher &
  started $!
  await eval 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.zelvane.TrayTest 2>/dev/null | grep -q true' ||
    { echo "the stand-in panel did not start" >&2; exit 1; }
}

# A night at a steady level for every program alike: a running fake clock from 02:00 in Madrid
# (monotonic time is real), with the peers' place set to Madrid too (wlsunset's differs, below).
faketime_library=/usr/lib/$(gcc -print-multiarch)/faketime/libfaketime.so.1
night=(env TZ=Europe/Madrid LD_PRELOAD="$faketime_library" FAKETIME="@2026-10-18 02:00:00"
  FAKETIME_DONT_FAKE_MONOTONIC=1)
madrid=40.4:-3.7

# The programs compared: the application and its peers in their continuous modes (fades on),
# all at the same place; a name ending in -wayland is the same program on Wayland. `label_of`
# is the name shown, the command without its empty configuration file.
command_of() {
  case ${1%-wayland} in
    zelvane) echo "$build/zelvane" ;;
    redshift | gammastep) echo "$1 -c /dev/null -m randr -l $madrid" ;;
    # On the real clock, with a night that began four hours ago: under libfaketime its timer
    # fires again at once, and it spins.
    wlsunset) echo "env -u LD_PRELOAD -u FAKETIME wlsunset" \
      "-s $(TZ=Europe/Madrid date -d '-4 hours' +%H:%M) -S $(TZ=Europe/Madrid date -d '+4 hours' +%H:%M)" \
      "-d 1800" ;;
  esac
}
label_of() {
  command_of "${1%-wayland}" | sed "s| -c /dev/null||; s|^$build/||; s|^env .* wlsunset|wlsunset|"
}

# A process's children (any of its threads may have forked), and all its descendants.
children() { cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . || true; }
descendants() { local c; for c in $(children "$1"); do echo "$c"; descendants "$c"; done; }

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 }
    END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
# a / b with two decimals, or "-" when either is missing or b is zero.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'
}
multiple() { local r; r=$(ratio "$@"); [ "$r" = - ] && echo - || echo "${r}x"; } # as "2.61x"
