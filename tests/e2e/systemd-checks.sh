# Sourced by inner.sh, with its functions and variables: what systemd makes
# of the service. Readiness (the socket accepts every connect as soon as
# `install` or `systemctl restart` returns), `install` through pkexec as the
# owner, the status line, an unstartable helper failing `install`, and the log
# lines in the journal with their priorities and fields.
# Entered and left with the unit installed, the service active and no Core.

STATUS_SERVING="Serving on $SOCKET"
POLKIT_RULE=/etc/polkit-1/rules.d/49-velora-e2e.rules
UNUSABLE_DROPIN=/etc/systemd/system/zorv-helper.service.d/unusable.conf

# 50 connects at once, each a whole request; prints how many failed.
burst_failures() {
  rm -rf /tmp/burst && mkdir /tmp/burst
  n=0 pids=
  while [ $n -lt 50 ]; do
    (request GET /logs >/dev/null 2>&1; echo $? >/tmp/burst/$n) &
    pids="$pids $!"
    n=$((n + 1))
  done
  wait $pids
  cat /tmp/burst/* | grep -cvx 0
}
status_text() { systemctl show -p StatusText --value zorv-helper; }
status_is() { same "$(status_text)" "$1"; }
# Lines of the helper's journal from the cursor on that match every FIELD=VALUE
# given. The cursor's own entry is one of the checks' past, and matches none of
# them; --after-cursor would skip the first match when it does not match.
journal_since() {  # CURSOR FIELD=VALUE...
  c=$1; shift
  journalctl --no-pager -q -o cat -u zorv-helper --cursor="$c" "$@"
}
journal_cursor() { journalctl --no-pager -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
journal_has() {  # CURSOR LINE FIELD=VALUE...
  c=$1 line=$2; shift 2
  journal_since "$c" "$@" | grep -qxF "$line"
}
journal_is() {  # CURSOR LINES FIELD=VALUE...
  c=$1 lines=$2; shift 2
  same "$(journal_since "$c" "$@")" "$lines"
}
environ_has() { tr '\0' '\n' <"/proc/$1/environ" | grep -q "^$2="; }
lacks() { ! "$@"; }

# Starts earlier in this run count against StartLimitBurst=5 in 60 s.
systemctl reset-failed zorv-helper

check "the drop-in makes the service Type=notify" same "$(systemctl show -p Type --value zorv-helper)" notify
check "the drop-in is loaded from the package" \
  same "$(systemctl show -p DropInPaths --value zorv-helper)" /usr/lib/systemd/system/zorv-helper.service.d/sandbox.conf
check "status line says the service serves" status_is "$STATUS_SERVING"

# ---------------------------------------------------------------- install through pkexec
out=$($HELPER uninstall 2>&1); rc=$?
check "uninstall before the pkexec install" same "$rc:$out" "0:"
cat >$POLKIT_RULE <<'EOF'
polkit.addRule(function(action, subject) {
  if (action.id == "org.velora.helper.install" && subject.user == "owner") return polkit.Result.YES;
});
EOF
chmod 0644 $POLKIT_RULE
out=$(as_owner pkexec $HELPER install 2>&1); rc=$?
failures=$(burst_failures)
check "pkexec install as the owner exits 0" same "$rc" 0
check "pkexec install prints only what systemctl says" \
  same "$(printf '%s\n' "$out" | grep -v '^Created symlink ' || true)" ""
check "50 connects right after install: none fails" same "$failures" 0
check "the unit records the owner who ran pkexec" grep -qx "Environment=ZORV_HELPER_OWNER_UID=$OWNER_UID" $UNIT
check "service active after the pkexec install" active

# ---------------------------------------------------------------- restart
old_pid=$(main_pid)
systemctl restart zorv-helper; rc=$?
failures=$(burst_failures)
check "systemctl restart exits 0" same "$rc" 0
check "50 connects right after systemctl restart: none fails" same "$failures" 0
check "restart gave a new main pid" test "$(main_pid)" != "$old_pid"

# ---------------------------------------------------------------- status and environment
pid=$(main_pid)
check "the service has the notification socket" environ_has "$pid" NOTIFY_SOCKET
session=00112233445566778899aabbccddeeff
cursor=$(journal_cursor)
reply=$(request POST /start "{\"address\":\"$ADDRESS\",\"sessionId\":\"$session\"}")
core_pid=$(printf '%s' "$reply" | json_field pid)
check "a Core starts" same "$(printf '%s' "$reply" | head -n 1)" 200
if [ -n "$core_pid" ]; then
  check "status line names the running Core" status_is "$STATUS_SERVING; Core running with pid $core_pid"
  check "the Core does not get the notification socket" lacks environ_has "$core_pid" NOTIFY_SOCKET
fi

# ---------------------------------------------------------------- journal
check "the Core's lines reach the journal as they are, as info, with its pid" eventually \
  journal_is "$cursor" "$(printf 'ZorvCore starting (pid %s)\nZorvCore connected to %s' "${core_pid:-?}" $ADDRESS)" \
  ZORV_SOURCE=core ZORV_CORE_PID="${core_pid:-0}" PRIORITY=6 SYSLOG_IDENTIFIER=ZorvCore SYSLOG_PID="${core_pid:-0}"
kill -KILL "${core_pid:-0}"
check "a Core that died is gone" eventually gone "${core_pid:-0}"
check "its end is a warning with its pid" eventually journal_has "$cursor" \
  "Core exited on its own: signal: 9 (SIGKILL)" ZORV_SOURCE=helper ZORV_CORE_PID="${core_pid:-0}" PRIORITY=4
check "status line back to serving once the Core has gone" eventually status_is "$STATUS_SERVING"

check "ping with another digest answers 409" same "$(request GET "/ping?coreSha256=00" | head -n 1)" 409
# The ping runs in the front: its line is the front's, marked as such.
check "the ping's refusal is a warning of the front" eventually journal_has "$cursor" \
  "Helper ping rejected a Core SHA256 mismatch" ZORV_SOURCE=front PRIORITY=4 SYSLOG_IDENTIFIER=VeloraHelperService
check "a helper line without a Core has no Core pid" same "$(journalctl --no-pager -q -o export -u zorv-helper \
  --cursor="$cursor" MESSAGE='Helper ping rejected a Core SHA256 mismatch' | grep -e '^MESSAGE=' -e '^ZORV_CORE_PID=')" \
  "MESSAGE=Helper ping rejected a Core SHA256 mismatch"

chmod 0644 $CORE
check "a Core that cannot be executed fails the start" \
  same "$(request POST /start "{\"address\":\"$ADDRESS\",\"sessionId\":\"$session\"}" | head -n 1)" 500
chmod 0755 $CORE
check "the launch failure is an error of the helper, named as one" eventually journal_has "$cursor" \
  "Helper could not launch the Core: Permission denied (os error 13)" ZORV_SOURCE=helper PRIORITY=3
check "GET /logs keeps the lines without prefixes" logs_have "Helper ping rejected a Core SHA256 mismatch"
check "GET /logs keeps the Core's lines as they are" logs_have "ZorvCore connected to $ADDRESS"

# ---------------------------------------------------------------- an unstartable helper
# Its socket directory read-only: the helper fails before it is ready.
mkdir -p "${UNUSABLE_DROPIN%/*}"
printf '[Service]\nReadOnlyPaths=/run/zorv\n' >$UNUSABLE_DROPIN
cursor=$(journal_cursor)
out=$(SUDO_UID=$OWNER_UID $HELPER install 2>&1); rc=$?
check "install of a helper that cannot start exits 1" same "$rc" 1
check "install passes on systemctl's report" \
  eval 'printf "%s\n" "$out" | grep -q "^Job for zorv-helper.service failed"'
check "install names the failed restart" \
  eval 'printf "%s\n" "$out" | grep -qxF "Error: systemctl restart zorv-helper failed with exit status: 1"'
check "the helper's own report is in the journal" eventually \
  journal_has "$cursor" "Error: bind $SOCKET"
rm -f $UNUSABLE_DROPIN
rmdir "${UNUSABLE_DROPIN%/*}" 2>/dev/null
systemctl reset-failed zorv-helper
out=$(SUDO_UID=$OWNER_UID $HELPER install 2>&1); rc=$?
check "install succeeds again with the directory usable" same "$rc" 0
check "service active again" active
check "no Core left by these checks" same "$(running_from $CORE)" ""
