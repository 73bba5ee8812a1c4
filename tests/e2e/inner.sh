#!/bin/sh
# The end-to-end run inside a booted systemd container, as root: install the
# package, install the service for the owner, then play the owner's client
# against the service that systemd runs, and uninstall. scripts/test-e2e puts
# this directory at /e2e with the package, the client and the pinned digest.
set -u

OWNER_UID=1000
OWNER_GID=1000
OTHER_ID=1001
HELPER=/opt/velora/VeloraHelperService
CORE=/opt/velora/ZorvCore
UNIT=/etc/systemd/system/zorv-helper.service
SOCKET=/run/zorv/helper.sock
CLIENT=/usr/local/bin/e2e_client
ADDRESS=/tmp/ZorvSocket_4242.sock
PINNED=$(cat /e2e/pinned-digest)

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   - $what"; else failed=$((failed + 1)); echo "FAIL - $what"; fi
}
same() {
  [ "$1" = "$2" ] && return 0
  printf '       got:  %s\n       want: %s\n' "$1" "$2"
  return 1
}
# Polls for up to 10 s: systemd's exit codes say little about the service itself.
eventually() {
  i=0
  while [ $i -lt 100 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
    i=$((i + 1))
  done
  "$@"
}
as_owner() { setpriv --reuid=$OWNER_UID --regid=$OWNER_GID --clear-groups "$@"; }
request() { as_owner $CLIENT request $SOCKET "$@"; }
active() { [ "$(systemctl is-active zorv-helper)" = active ]; }
main_pid() { systemctl show -p MainPID --value zorv-helper; }
gone() { [ ! -e "/proc/$1" ] || [ "$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null)" = Z ]; }
ids_of() { awk '/^Uid:/{u=$2" "$3" "$4} /^Gid:/{g=$2" "$3" "$4} END{print u" / "g}' "/proc/$1/status"; }
logs_have() { request GET /logs | grep -qxF "$1"; }
# Host pids of programs running from a path, by their executable link.
running_from() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}
json_field() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }

listener=
finish() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  [ $failed -eq 0 ] || { echo "--- journal of zorv-helper"; journalctl --no-pager -u zorv-helper | tail -30; }
  echo "inner: $passed passed, $failed failed"
}
trap finish EXIT

# ---------------------------------------------------------------- package
dpkg_install() { dpkg -i /e2e/velora-helper.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; return 1; }; }
check "dpkg -i installs the package" dpkg_install
check "helper, Core and their directory are root-owned 0755" \
  same "$(stat -c '%a %u:%g' $HELPER $CORE /opt/velora | sort -u)" "755 0:0"
check "polkit action installed" test -f /usr/share/polkit-1/actions/org.velora.helper.policy
check "installed Core hashes to the pinned digest" same "$(sha256sum $CORE | cut -d' ' -f1)" "$PINNED"

groupadd -g $OWNER_GID owner && useradd -M -N -u $OWNER_UID -g $OWNER_GID -s /usr/sbin/nologin owner
install -m 0755 /e2e/e2e_client $CLIENT

# ---------------------------------------------------------------- install
out=$(SUDO_UID=$OWNER_UID $HELPER install 2>&1); rc=$?
check "install exits 0" same "$rc" 0
check "install prints only what systemctl says" same "$(printf '%s\n' "$out" | grep -v '^Created symlink ' || true)" ""
check "unit file is root-owned 0644" same "$(stat -c '%a %u:%g' $UNIT)" "644 0:0"
check "unit records the owner" grep -qx "Environment=ZORV_HELPER_OWNER_UID=$OWNER_UID" $UNIT
check "systemd-analyze verify is silent" same "$(systemd-analyze verify $UNIT 2>&1)" ""
check "service enabled" same "$(systemctl is-enabled zorv-helper)" enabled
check "service active" eventually active
check "control socket appears" eventually test -S $SOCKET
pid=$(main_pid)
check "service runs as root with the owner's group" same "$(ids_of "$pid")" "0 0 0 / $OWNER_GID $OWNER_GID $OWNER_GID"
check "service runs the installed helper" same "$(readlink /proc/"$pid"/exe)" $HELPER
check "/run/zorv made by systemd, 0755 root:owner" same "$(stat -c '%a %u:%g %F' /run/zorv)" "755 0:$OWNER_GID directory"
check "control socket 0660 root:owner" same "$(stat -c '%a %u:%g %F' $SOCKET)" "660 0:$OWNER_GID socket"

# ---------------------------------------------------------------- who may talk
check "ping with the pinned digest answers 200 with the helper's path" \
  same "$(request GET "/ping?coreSha256=$PINNED")" "$(printf '200\n%s' $HELPER)"
check "ping with another digest answers 409" same "$(request GET "/ping?coreSha256=00" | head -n 1)" 409
check "a user outside the owner's group cannot connect" same \
  "$(setpriv --reuid=$OTHER_ID --regid=$OTHER_ID --clear-groups $CLIENT request $SOCKET GET /logs 2>&1; echo "exit $?")" \
  "$(printf 'connect: Permission denied\nexit 2')"
check "another member of the owner's group gets no reply" same \
  "$(setpriv --reuid=$OTHER_ID --regid=$OWNER_GID --clear-groups $CLIENT request $SOCKET GET /logs >/dev/null 2>&1; echo $?)" 3

# ---------------------------------------------------------------- a Core
as_owner $CLIENT listen $ADDRESS >/tmp/listener.out 2>&1 &
listener=$!
check "owner's socket listening" eventually grep -qx listening /tmp/listener.out
session=0123456789abcdef0123456789abcdef
reply=$(request POST /start "{\"address\":\"$ADDRESS\",\"sessionId\":\"$session\"}")
core_pid=$(printf '%s' "$reply" | json_field pid)
check "start answers 200 with the session and a pid" \
  same "$reply" "$(printf '200\n{"sessionId":"%s","pid":%s}' $session "${core_pid:-?}")"
if [ -n "$core_pid" ]; then
  check "Core runs with the owner's real ids and root's effective ids" \
    same "$(ids_of "$core_pid")" "$OWNER_UID 0 0 / $OWNER_GID 0 0"
  check "Core's command line is its path and the address" \
    same "$(tr '\0' ' ' <"/proc/$core_pid/cmdline")" "$CORE $ADDRESS "
  check "Core's working directory is the helper's" same "$(readlink "/proc/$core_pid/cwd")" /opt/velora
fi
check "Core reached the owner's socket" eventually grep -qx "ZorvCore ready" /tmp/listener.out
check "Core's lines are in GET /logs" eventually logs_have "ZorvCore connected to $ADDRESS"

# ---------------------------------------------------------------- restart
check "systemctl restart exits 0" systemctl restart zorv-helper
check "the restart ended the Core" eventually gone "${core_pid:-0}"
check "service active again" eventually active
check "control socket back" eventually test -S $SOCKET
check "new main pid" test "$(main_pid)" != "$pid"

# ---------------------------------------------------------------- stop
session=fedcba9876543210fedcba9876543210
reply=$(request POST /start "{\"address\":\"$ADDRESS\",\"sessionId\":\"$session\"}")
core_pid=$(printf '%s' "$reply" | json_field pid)
check "a second Core starts" same "$(printf '%s' "$reply" | head -n 1)" 200
check "stop answers that it stopped" \
  same "$(request POST /stop "{\"sessionId\":\"$session\"}")" "$(printf '200\n{"sessionId":"%s","stopped":true}' $session)"
check "the stopped Core is gone" eventually gone "${core_pid:-0}"

# ---------------------------------------------------------------- systemd
. /e2e/systemd-checks.sh

# ---------------------------------------------------------------- the TUN Core
dpkg_install_next() { dpkg -i /e2e/velora-helper-next.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; return 1; }; }
check "dpkg -i upgrades to the package with the TUN Core" dpkg_install_next
check "the service restarts on the new package" systemctl restart zorv-helper
. /e2e/tun-checks.sh

# ---------------------------------------------------------------- uninstall
out=$($HELPER uninstall 2>&1); rc=$?
check "uninstall exits 0 and prints nothing" same "$rc:$out" "0:"
check "unit file removed" test ! -e $UNIT
check "systemd no longer knows the unit" same "$(systemctl show -p LoadState --value zorv-helper)" not-found
check "wants link removed" test ! -e /etc/systemd/system/multi-user.target.wants/zorv-helper.service
check "/run/zorv removed" eventually test ! -e /run/zorv
check "no helper process left" same "$(running_from $HELPER)" ""
check "no Core process left" same "$(running_from $CORE)" ""
check "no failed units" same "$(systemctl list-units --failed --plain --no-legend | wc -l)" 0

[ $failed -eq 0 ]
