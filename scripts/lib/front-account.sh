# shellcheck shell=bash
# The front's system account for a helper run outside the package, made as
# the test sandbox makes it (tests/support/sandbox.cpp): private copies of
# /etc/passwd and /etc/group, and of /etc/shadow and /etc/gshadow where they
# exist, that hold the account, bind-mounted over the originals. The host's
# files are read, never written.
#
#   . scripts/lib/front-account.sh
#   add_front_account SEED [OWNER_UID OWNER_GID]
#
# Call it as root inside a private mount namespace and a PID namespace of the
# caller's own (unshare --mount --propagation private --pid --fork), once,
# before the helper starts. SEED is the host pid of a process that lives as
# long as the namespace (the unshare, or the script that runs it). The
# account's uid and gid are one number, 2000000000 + SEED, stepped by the
# kernel's largest pid past the owner's ids and every id of the host's account
# files: namespaces alive at once never share it, since their seeds differ,
# and the kernel counts a uid's threads across the whole machine. The number
# is left in FRONT_ACCOUNT_ID.
#
# FRONT_ACCOUNT_HOST_PIDS=1 lets a caller that must share the host's pids
# (the demo's --keep, whose clients run on the host) do without the PID
# namespace; it then ends its helper before SEED's process ends.
add_front_account() {
  local seed=$1 owner_uid=${2:-} owner_gid=${3:-}
  local name=_zorv-helper file id taken line copies
  [[ $seed =~ ^[0-9]+$ ]] || { echo "add_front_account: the seed must be a pid, not '$seed'" >&2; return 2; }
  # In the host's own namespaces the mounts would be the host's.
  if [ "$(findmnt -n -o PROPAGATION -T /etc/passwd)" != private ] ||
      { [ "$(readlink /proc/self/ns/pid)" = "pid:[4026531836]" ] && [ "${FRONT_ACCOUNT_HOST_PIDS:-}" != 1 ]; }; then
    echo "add_front_account: run it in a private mount namespace and a PID namespace of its own" >&2
    return 2
  fi
  taken=$(cut -d: -f3 /etc/passwd /etc/group; echo "$owner_uid"; echo "$owner_gid")
  for ((id = 2000000000 + seed; id < 4294967295; id += 4194304)); do
    grep -qx "$id" <<<"$taken" || break
  done
  [ "$id" -lt 4294967295 ] || { echo "add_front_account: no free id for $name" >&2; return 1; }
  # The copies lie on a tmpfs of their own that only the bind mounts hold
  # once it is detached: nothing of them shows anywhere else.
  copies=$(mktemp -d /run/front-account.XXXXXX)
  mount -t tmpfs -o mode=0700 tmpfs "$copies"
  for file in passwd group shadow gshadow; do
    [ -e "/etc/$file" ] || continue
    case $file in
      passwd) line="$name:x:$id:$id:Velora helper front:/nonexistent:/usr/sbin/nologin" ;;
      group) line="$name:x:$id:" ;;
      shadow) line="$name:!*:::::::" ;;
      gshadow) line="$name:!*::" ;;
    esac
    { grep -v "^$name:" "/etc/$file" || true; echo "$line"; } >"$copies/$file"
    # The original's mode and owner: shadow stays unreadable to the front.
    chmod --reference="/etc/$file" "$copies/$file"
    chown --reference="/etc/$file" "$copies/$file"
    mount --bind "$copies/$file" "/etc/$file"
  done
  umount -l "$copies"
  rmdir "$copies"
  # shellcheck disable=SC2034 # for the caller
  FRONT_ACCOUNT_ID=$id
}
