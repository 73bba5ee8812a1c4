# Debian trees of one release each, made once with debootstrap from the
# mirror apt uses and kept in a cache, then only read: the build of the
# checkout on a release other than the machine's, with that release's
# compiler, CMake and libraries. Sourced by the scripts that use them; each
# function prints nothing on success but what its step reports.

# The Debian mirror apt already uses.
release_mirror() {
  { cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
    awk '/^(URIs:|deb )/ { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/ && $i ~ /\/debian\/?$/) { print $i; exit } }'
}

# debootstrap mounts /proc and others inside a tree while it works.
release_umount_under() {
  local m
  for m in $(findmnt -rno TARGET | grep "^$1/" | sort -r); do umount -l "$m" 2>/dev/null || true; done
}

# release_in_tree TREE SOURCE COMMAND...: runs COMMAND in TREE as root, with
# /dev, /proc and SOURCE at /src mounted in a mount namespace of its own,
# which takes them away when it ends.
release_in_tree() {
  local dir=$1 src=$2; shift 2
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  mkdir -p "$dir/src"
  unshare --mount --propagation private --pid --fork sh -ec '
    dir=$1 src=$2; shift 2
    mount --bind "$dir" "$dir"
    mount --rbind /dev "$dir/dev"
    mount -t proc proc "$dir/proc"
    mount --bind "$src" "$dir/src"
    exec chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"' - "$dir" "$src" "$@"
}

# release_build_tree SUITE SOURCE CACHE: the path of SUITE's build tree in
# CACHE, made on the first call: debootstrap, then SOURCE's
# scripts/install-deps --build inside it, so that the tree has what that
# script installs on that release. Keyed by the suite and that script, so an
# edit of the script makes a new tree. One maker at a time; the others wait.
release_build_tree() {
  local suite=$1 src=$2 cache=$3 key tree url t
  key=$(printf '%s\n' "$suite" | cat - "$src/scripts/install-deps" | sha256sum | cut -c1-16)
  tree=$cache/build-$suite-$key
  mkdir -p "$cache"
  (
    flock -w 1800 9 || { echo "the lock of $tree stayed taken for 30 minutes" >&2; exit 1; }
    [ "$(cat "$tree.ok" 2>/dev/null)" = "$key" ] && [ -x "$tree/usr/bin/cmake" ] && exit 0
    rm -f "$tree.ok"
    url=${VELORA_RELEASE_MIRROR:-$(release_mirror)}
    [ -n "$url" ] || { echo "no Debian mirror in apt's sources; set VELORA_RELEASE_MIRROR" >&2; exit 1; }
    release_umount_under "$tree.new"
    rm -rf --one-file-system "$tree.new"
    t=$(date +%s)
    echo "debootstrap $suite from $url, then scripts/install-deps --build inside" >&2
    if ! timeout 900 debootstrap --variant=minbase "$suite" "$tree.new" "$url" >"$cache/debootstrap-$suite.log" 2>&1 9<&-; then
      tail -n 20 "$cache/debootstrap-$suite.log" >&2
      release_umount_under "$tree.new"
      exit 1
    fi
    # The checkout's install-deps, from a copy: the tree keeps no mount.
    mkdir -p "$tree.new/root/deps/scripts"
    cp "$src/scripts/install-deps" "$tree.new/root/deps/scripts/"
    release_in_tree "$tree.new" "$src" sh -ec '
      /root/deps/scripts/install-deps --build
      apt-get clean
      rm -rf /var/lib/apt/lists/*_* /root/deps' >"$cache/install-deps-$suite.log" 2>&1 9<&- ||
      { tail -n 30 "$cache/install-deps-$suite.log" >&2; exit 1; }
    rm -rf --one-file-system "$tree"
    mv "$tree.new" "$tree"
    # Trees of this suite made from an earlier install-deps.
    local old
    for old in "$cache/build-$suite"-*; do
      case $old in "$tree" | "$tree".* | *.new) ;; *) [ ! -d "$old" ] || rm -rf --one-file-system "$old" "$old".* ;; esac
    done
    echo "$key" >"$tree.ok"
    echo "tree of $suite made in $(( $(date +%s) - t )) s" >&2
  ) 9>"$tree.lock" || return 1
  echo "$tree"
}
