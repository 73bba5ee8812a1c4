# Sourced by inner.sh, with its functions and variables, once the package
# with the TUN Core is installed: upgrades that stop half way, with the
# helper dying in between, as happens when it crashes or is killed while
# dpkg works. Entered and left with that package installed, the service
# active, no Core, and the front's account as the first install made it.

FRONT=_zorv-helper
# The account files as they are, without the front's account: what a build
# before the account left on a system.
drop_account() {
  for file in passwd group shadow gshadow; do
    grep -v "^$FRONT:" /etc/$file >/tmp/$file.without || true
    cat /tmp/$file.without >/etc/$file
  done
}
has_account() { getent passwd $FRONT >/dev/null && getent group $FRONT >/dev/null; }
unit_state() { systemctl show -p ActiveState --value zorv-helper; }
# Waits up to 60 s: five restarts 5 s apart are what systemd allows before it gives up.
failed_within_a_minute() {
  i=0
  while [ $i -lt 600 ]; do
    [ "$(unit_state)" = failed ] && return 0
    sleep 0.1
    i=$((i + 1))
  done
  unit_state
  return 1
}
dpkg_step() { dpkg "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; return 1; }; }
# Kills the main process; true once another one runs the upgraded helper and serves.
killed_and_back() {
  killed=$(main_pid)
  kill -KILL "$killed"
  i=0
  while [ $i -lt 120 ]; do
    pid=$(main_pid)
    if [ "$pid" != 0 ] && [ "$pid" != "$killed" ] && active &&
        [ "$(request GET "/ping?coreSha256=$NEXT_PINNED" 2>/dev/null | head -n 1)" = 200 ]; then
      return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  journalctl --no-pager -q -o cat -u zorv-helper | tail -n 5
  return 1
}

systemctl reset-failed zorv-helper

# ---------------------------------------------------------------- unpacked over a build without the account
# The new files are unpacked while the service runs; the helper dies before
# configure. preinst made the account first, so the restarted helper runs.
drop_account
check "without the account, for the unpack over an older build" eval '! has_account'
check "dpkg --unpack over the running service" dpkg_step --unpack /e2e/velora-helper-next.deb
check "the unpack made the front's account before the new files" has_account
check "a helper killed after the unpack is back on the new files, serving" killed_and_back
check "the restarted helper has its front" eventually test -n "$(children_of "$(main_pid)")"
check "dpkg --configure finishes the upgrade" dpkg_step --configure velora-helper
check "the service runs after configure" eventually active
check "the account is the one the first install made" account_kept

# ---------------------------------------------------------------- failed before configure
# The helper dies after the unpack and cannot start again (its account gone
# behind the package's back): systemd gives up and the unit is failed.
# configure makes the account and starts the enabled service again.
check "dpkg --unpack again over the running service" dpkg_step --unpack /e2e/velora-helper-next.deb
drop_account
kill -KILL "$(main_pid)"
check "the helper restarted without its account fails for good" failed_within_a_minute
check "its start names the missing account" eventually \
  eval 'journalctl --no-pager -q -o cat -u zorv-helper | grep -qxF "Error: system account $FRONT does not exist"'
check "dpkg --configure of the failed service" dpkg_step --configure velora-helper
check "configure made the account again" has_account
check "configure started the failed, enabled service" eventually active
check "and it serves" eventually test "$(request GET "/ping?coreSha256=$NEXT_PINNED" | head -n 1)" = 200
check "no failed units once configured" same "$(failed_units)" 0
systemctl reset-failed zorv-helper
