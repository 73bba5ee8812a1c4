#!/bin/sh
# The end-to-end run inside a booted systemd container, as root: install the
# package, install the service for the owner, then play the owner's client
# against the service that systemd runs, and uninstall; then the package's
# life cycle with the service installed again and a Core running: the helper
# killed, the upgrade to a later package that ships another Core, removal,
# installing again and purge. scripts/test-e2e puts this directory at /e2e
# with both packages, the client, the pinned digests and the fragments of
# checks sourced below.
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
NEXT_PINNED=$(cat /e2e/next-pinned-digest)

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
# Polls for up to 30 s, time enough on a loaded machine: systemd's exit
# codes say little about the service itself.
eventually() {
  i=0
  while [ $i -lt 300 ]; do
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
# Pids of programs running from a path, by their executable link; a program
# whose file the package manager has removed still counts.
running_from() {
  for p in /proc/[0-9]*; do
    case $(readlink "$p/exe" 2>/dev/null) in "$1" | "$1 (deleted)") echo "${p#/proc/}" ;; esac
  done
  return 0
}
now_ms() { date +%s%3N; }
package_version() { dpkg-query -W -f='${Version}' velora-helper 2>/dev/null; }
package_state() { dpkg-query -W -f='${db:Status-Status}' velora-helper 2>/dev/null || echo not-installed; }
failed_units() { systemctl list-units --failed --plain --no-legend | wc -l; }
# start_core SESSION: a Core for the owner; its pid in $core_pid.
start_core() {
  reply=$(request POST /start "{\"address\":\"$ADDRESS\",\"sessionId\":\"$1\"}")
  core_pid=$(printf '%s' "$reply" | json_field pid)
  same "$reply" "$(printf '200\n{"sessionId":"%s","pid":%s}' "$1" "${core_pid:-?}")"
}
running() { [ -n "${1:-}" ] && ! gone "$1"; }
# For eventually, which runs its command again on each try: a "$(...)" in
# its arguments would be read once only.
ping_answers() { [ "$(request GET "/ping?coreSha256=$1" 2>/dev/null | head -n 1)" = 200 ]; }
main_pid_differs() { [ "$(main_pid)" != "$1" ]; }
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
# The front's account as the package made it.
[ ! -f /e2e/account-checks.sh ] || . /e2e/account-checks.sh

groupadd -g $OWNER_GID owner && useradd -M -N -u $OWNER_UID -g $OWNER_GID -s /usr/sbin/nologin owner
install -m 0755 /e2e/e2e_client $CLIENT

# ---------------------------------------------------------------- install
out=$(SUDO_UID=$OWNER_UID $HELPER install 2>&1); rc=$?
check "install exits 0" same "$rc" 0
[ "$rc" = 0 ] || { echo "--- journal of zorv-helper after the failed install"; journalctl --no-pager -u zorv-helper | tail -40; }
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
pid=$(main_pid)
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
# Entered and left with the unit installed, the service active, the owner's
# listener up and no Core running.
[ ! -f /e2e/systemd-checks.sh ] || . /e2e/systemd-checks.sh

# ---------------------------------------------------------------- uninstall
out=$($HELPER uninstall 2>&1); rc=$?
check "uninstall exits 0 and prints nothing" same "$rc:$out" "0:"
check "unit file removed" test ! -e $UNIT
check "systemd no longer knows the unit" same "$(systemctl show -p LoadState --value zorv-helper)" not-found
check "wants link removed" test ! -e /etc/systemd/system/multi-user.target.wants/zorv-helper.service
check "/run/zorv removed" eventually test ! -e /run/zorv
check "no helper process left" same "$(running_from $HELPER)" ""
check "no Core process left" same "$(running_from $CORE)" ""
check "no failed units" same "$(failed_units)" 0

# ---------------------------------------------------------------- installed again, with a Core
out=$(SUDO_UID=$OWNER_UID $HELPER install 2>&1); rc=$?
check "install again exits 0" same "$rc" 0
check "service active again after install" eventually active
check "control socket back after install" eventually test -S $SOCKET
check "a Core starts under the installed service" start_core 00000000000000000000000000000001

# ---------------------------------------------------------------- kill -9
# systemd restarts the helper 5 s after it died, once everything else in the
# service's control group, the Core included, has been stopped: not before
# those 5 s, and within 30 s however loaded the machine (a unit without
# Restart= never comes back).
killed=$(main_pid)
back_in=
killed_at=$(now_ms)
kill -KILL "$killed"
while [ $(( $(now_ms) - killed_at )) -lt 30000 ]; do
  pid=$(main_pid)
  if [ "$pid" != 0 ] && [ "$pid" != "$killed" ] && active && [ -S $SOCKET ] &&
      [ "$(request GET "/ping?coreSha256=$PINNED" 2>/dev/null | head -n 1)" = 200 ]; then
    back_in=$(( $(now_ms) - killed_at ))
    break
  fi
  sleep 0.05
done
check "systemd brings a killed helper back within 30 s (back after ${back_in:-more than 30000} ms)" test -n "$back_in"
check "systemd waits its 5 s before it restarts the helper (back after ${back_in:-0} ms)" test "${back_in:-0}" -ge 5000
check "the Core the killed helper ran does not survive it" eventually gone "${core_pid:-0}"
check "no Core runs under the restarted helper" same "$(running_from $CORE)" ""
check "the restarted helper serves" same "$(request POST /stop '{"sessionId":"00000000000000000000000000000001"}')" \
  "$(printf '200\n{"sessionId":"00000000000000000000000000000001","stopped":false,"reason":"notRunning"}')"

# ---------------------------------------------------------------- upgrade
check "a Core runs before the upgrade" start_core 00000000000000000000000000000002
old_core=$core_pid
before=$(main_pid)
old_version=$(package_version)
cp $UNIT /tmp/unit-before-upgrade
dpkg_upgrade() { dpkg -i /e2e/velora-helper-next.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; return 1; }; }
check "dpkg -i of the next package upgrades it" dpkg_upgrade
check "the installed version is newer ($old_version to $(package_version))" \
  dpkg --compare-versions "$(package_version)" gt "$old_version"
check "the upgrade leaves the unit as install wrote it" cmp -s /tmp/unit-before-upgrade $UNIT
check "installed Core hashes to the next package's pinned digest" \
  same "$(sha256sum $CORE | cut -d' ' -f1)" "$NEXT_PINNED"
check "the upgrade restarted the helper" eventually main_pid_differs "$before"
check "service active after the upgrade" eventually active
check "the running helper is the upgraded file" same "$(readlink "/proc/$(main_pid)/exe")" $HELPER
check "ping with the new digest answers 200" eventually ping_answers "$NEXT_PINNED"
check "ping with the old digest answers 409 coreSha256Mismatch" \
  same "$(request GET "/ping?coreSha256=$PINNED")" "$(printf '409\n{"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"}')"
check "the old Core is gone" eventually gone "${old_core:-0}"
check "no process runs the old files" same "$(running_from "$HELPER (deleted)")$(running_from "$CORE (deleted)")" ""
! command -v account_kept >/dev/null || check "the upgrade keeps the front's account as it was" account_kept
# Entered and left with the upgraded package, the service active and no Core running.
[ ! -f /e2e/tun-checks.sh ] || . /e2e/tun-checks.sh
# The running front, with a TUN Core beside it; the same state after.
! command -v running_front_checks >/dev/null || running_front_checks
# Upgrades that stop half way with the helper dying in between; the same state after.
[ ! -f /e2e/upgrade-checks.sh ] || . /e2e/upgrade-checks.sh

# ---------------------------------------------------------------- dpkg -r
check "the new Core starts" start_core 00000000000000000000000000000003
check "the new Core is running" running "${core_pid:-}"
dpkg_remove() { dpkg -r velora-helper >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; return 1; }; }
check "dpkg -r removes the package" dpkg_remove
check "package removed, its configuration kept" same "$(package_state)" config-files
check "no helper process left" same "$(running_from $HELPER)" ""
check "no Core process left" same "$(running_from $CORE)" ""
check "the unit is disabled" same "$(systemctl is-enabled zorv-helper 2>&1)" disabled
check "the unit is inactive" same "$(systemctl is-active zorv-helper 2>&1)" inactive
check "wants link removed" test ! -e /etc/systemd/system/multi-user.target.wants/zorv-helper.service
check "the package's drop-in is gone" test ! -e /usr/lib/systemd/system/zorv-helper.service.d
check "no failed units after removal" same "$(failed_units)" 0

# ---------------------------------------------------------------- dpkg -i after dpkg -r
# As Debian's own services do, the service comes back as it was: enabled and running.
check "dpkg -i after the removal installs the package again" dpkg_upgrade
check "the service is enabled again" same "$(systemctl is-enabled zorv-helper 2>&1)" enabled
check "the service runs again" eventually active
check "the service serves again" eventually ping_answers "$NEXT_PINNED"
check "the note that it was enabled is gone" test ! -e /var/lib/velora-helper
! command -v account_kept >/dev/null || check "installing again keeps the front's account as it was" account_kept
check "dpkg -r removes the package again" dpkg_remove
check "the removal notes that the service was enabled" test -f /var/lib/velora-helper/zorv-helper.service.was-enabled

# ---------------------------------------------------------------- dpkg --purge
dpkg_purge() { dpkg --purge velora-helper >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; return 1; }; }
check "dpkg --purge purges the package" dpkg_purge
check "package purged" same "$(package_state)" not-installed
check "unit file removed by the purge" test ! -e $UNIT
check "systemd no longer knows the unit" same "$(systemctl show -p LoadState --value zorv-helper)" not-found
check "no failed units after the purge" same "$(failed_units)" 0
check "the purge deletes what the removal noted" test ! -e /var/lib/velora-helper
check "/opt stays after the purge" test -d /opt
check "/opt/velora is gone with the purge" test ! -e /opt/velora
! command -v account_kept >/dev/null || check "the front's account stays after the purge" account_kept

[ $failed -eq 0 ]
