# Sourced by inner.sh, with its functions and variables, right after the
# first package is installed: the front's system account as the package made
# it. Defines running_front_checks, which inner.sh calls once the package
# with the TUN Core is installed: the front as it runs beside the monitor.

FRONT_ACCOUNT=_zorv-helper

account_entry=$(getent passwd $FRONT_ACCOUNT)
account_uid=$(printf '%s' "$account_entry" | cut -d: -f3)
account_gid=$(printf '%s' "$account_entry" | cut -d: -f4)
system_id() { [ -n "$1" ] && [ "$1" -ge 1 ] 2>/dev/null && [ "$1" -le 999 ]; }
check "the package made the front's account $FRONT_ACCOUNT ($account_entry)" test -n "$account_entry"
check "its uid is a system uid" system_id "$account_uid"
check "it has no home and no login shell" \
  same "$(printf '%s' "$account_entry" | cut -d: -f6-)" "/nonexistent:/usr/sbin/nologin"
check "its primary group is $FRONT_ACCOUNT, a system group" \
  same "$(getent group "${account_gid:-none}" | cut -d: -f1) $(system_id "$account_gid" && echo system)" \
  "$FRONT_ACCOUNT system"
check "it has no password" \
  same "$(getent shadow $FRONT_ACCOUNT | cut -d: -f2 | sed 's/^[!*].*/locked/')" locked

# The service's processes beside its main one: the children of MainPID.
children_of() { cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$'; }
uid_of() { sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null; }
status_field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
# The pipes and sockets a process holds, by inode, one a line.
channels_of() {
  for fd in /proc/"$1"/fd/*; do readlink "$fd"; done 2>/dev/null | grep -E '^(pipe|socket):' | sort -u
}

# The front: the one child of the service's main process that runs as the
# account, confined, holding nothing of the Core's. Checked with the TUN Core
# running, so that the Core's pipes and sockets exist to compare with. Without
# a front at all, one failure says so and the rest is not checked.
running_front_checks() {
  front_address=/tmp/ZorvSocket_4545.sock
  front_session=f00df00df00df00df00df00df00df00d
  as_owner $CLIENT listen $front_address >/tmp/front-listener.out 2>&1 &
  front_listener=$!
  check "owner's socket for the front checks listening" eventually grep -qx listening /tmp/front-listener.out
  check "a TUN Core runs for the front checks" start_core_at $front_address $front_session
  check "that Core is ready" eventually grep -qx "tun_core ready" /tmp/front-listener.out
  main=$(main_pid)
  fronts=
  for child in $(children_of "$main"); do
    [ "$(uid_of "$child")" != "$account_uid" ] || fronts="$fronts $child"
  done
  fronts=${fronts# }
  if [ -z "$fronts" ]; then
    check "the service's main process $main has a child running as $FRONT_ACCOUNT (uid $account_uid)" false
    echo "       the service runs no front process: none of the front's checks can run"
  else
    check "exactly one child of the main process runs as $FRONT_ACCOUNT" same "$fronts" "${fronts%% *}"
    front=${fronts%% *}
    all_four() { printf '%s\t%s\t%s\t%s' "$1" "$1" "$1" "$1"; }
    check "the front's uids are all the account's" same "$(status_field "$front" Uid)" "$(all_four "$account_uid")"
    check "the front's gids are all the account's group's" \
      same "$(status_field "$front" Gid)" "$(all_four "$account_gid")"
    check "the front has no supplementary groups" same "$(status_field "$front" Groups)" ""
    for capset in CapEff CapPrm CapBnd CapAmb; do
      check "the front's $capset is empty" same "$(status_field "$front" $capset)" 0000000000000000
    done
    check "the front has no_new_privs" same "$(status_field "$front" NoNewPrivs)" 1
    check "the front runs under a seccomp filter" same "$(status_field "$front" Seccomp)" 2
    check "the front's view of the files is confined (Landlock)" \
      same "$(journalctl --no-pager -q -o cat -u zorv-helper | grep -c 'whole file system in view')" 0
    # The service's standard streams (the journal's socket) are every one of
    # its processes', not the Core's.
    for fd in 0 1 2; do readlink "/proc/$main/fd/$fd"; done 2>/dev/null >/tmp/service-streams
    channels_of "${core_pid:-0}" | grep -Fvx -f /tmp/service-streams >/tmp/core-channels
    check "the Core holds pipes and sockets to compare with" test -s /tmp/core-channels
    check "the front holds pipes and sockets of its own" test -n "$(channels_of "$front")"
    check "the front holds no pipe or socket of the Core's" \
      same "$(channels_of "$front" | grep -Fx -f /tmp/core-channels | paste -sd' ' -)" ""
    check "the front does not hold the Core's TUN device" \
      same "$(for fd in /proc/"$front"/fd/*; do readlink "$fd"; done 2>/dev/null | grep -cx /dev/net/tun)" 0
  fi
  check "the front checks' Core stops" \
    same "$(request POST /stop "{\"sessionId\":\"$front_session\"}")" \
    "$(printf '200\n{"sessionId":"%s","stopped":true}' $front_session)"
  check "that Core is gone" eventually gone "${core_pid:-0}"
  kill $front_listener 2>/dev/null
  wait $front_listener 2>/dev/null
}
# start_core_at ADDRESS SESSION: a Core for the owner at that address; its pid in $core_pid.
start_core_at() {
  reply=$(request POST /start "{\"address\":\"$1\",\"sessionId\":\"$2\"}")
  core_pid=$(printf '%s' "$reply" | json_field pid)
  same "$reply" "$(printf '200\n{"sessionId":"%s","pid":%s}' "$2" "${core_pid:-?}")"
}
# The account as the first install made it: upgrades, reinstalls and purge keep it.
account_kept() {
  same "$(getent passwd $FRONT_ACCOUNT) / $(getent group $FRONT_ACCOUNT)" \
    "$account_entry / $(printf '%s:x:%s:' $FRONT_ACCOUNT "$account_gid")"
}
