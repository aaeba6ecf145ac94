# Sourced by scripts/test-armhf and scripts/release: what the head unit's static ARM build
# needs besides packages.

ARMHF_PACKAGES=(cmake make file dpkg-dev crossbuild-essential-armhf qemu-user-static
                libeasyloggingpp-dev libcli11-dev libdtl-dev libgtest-dev:armhf nettle-dev:armhf libexpat1-dev:armhf
                bubblewrap patch)

# libgtest-dev:armhf, nettle-dev:armhf and libexpat1-dev:armhf are only installable once dpkg knows the architecture.
ensure_armhf_architecture() {
    dpkg --print-foreign-architectures | grep -qx armhf && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Adding the armhf architecture to dpkg"
    "${sudo[@]}" dpkg --add-architecture armhf
    # The lists fetched so far hold no armhf packages.
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
}

# Prints a one-line "deb-src" entry for each Debian "deb" entry this machine's apt uses, read
# from sources.list (one-line form) and sources.list.d (one-line .list and deb822 .sources).
# Entries signed by another keyring than Debian's are left out: a third-party repository
# usually publishes no sources, and its failing update would stop the whole fetch.
debian_source_entries() {
    local etc=/etc/apt
    {
        if [ -f "$etc/sources.list" ]; then cat "$etc/sources.list"; fi
        for f in "$etc"/sources.list.d/*.list; do if [ -f "$f" ]; then cat "$f"; fi; done
    } | awk '$1 == "deb" {
            $1 = "deb-src"
            if ($2 ~ /^\[/ && $0 !~ /debian-archive-keyring/ && $0 ~ /signed-by=/) next
            print
        }'
    for f in "$etc"/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'function flush(   i, j, n, m, u, s, opt) {
                 if (types ~ /(^| )deb( |$)/ && enabled != "no" &&
                     (signed == "" || signed ~ /debian-archive-keyring/)) {
                     opt = signed == "" ? "" : "[signed-by=" signed "] "
                     n = split(uris, u, " "); m = split(suites, s, " ")
                     for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                         print "deb-src " opt u[i] " " s[j] " " comps
                 }
                 types = uris = suites = comps = signed = enabled = ""
             }
             /^[ \t]*#/ { next }
             /^[ \t]*$/ { flush(); next }
             { key = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
             key == "types:" { types = $0 } key == "uris:" { uris = $0 }
             key == "suites:" { suites = $0 } key == "components:" { comps = $0 }
             key == "signed-by:" { signed = $0 } key == "enabled:" { enabled = tolower($0) }
             END { flush() }' "$f"
    done
}

# Fetches Debian's source package of tinyxml2 into $1/src through a private apt state, so the
# machine's own sources, lists and caches stay as they are.
fetch_tinyxml2_source() {
    local top
    top=$(realpath -m "$1")
    local apt_dir=$top/apt
    rm -rf "$apt_dir" "$top/src" "$top/download"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$top/download"
    debian_source_entries > "$apt_dir/sources.list"
    if [ ! -s "$apt_dir/sources.list" ]; then
        echo "No Debian entry in /etc/apt to derive a deb-src entry from" >&2
        return 1
    fi
    local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                    -o APT::Sandbox::User=root)
    apt-get "${apt_opts[@]}" update -qq
    (cd "$top/download" && apt-get "${apt_opts[@]}" source -qq tinyxml2)
    local unpacked
    unpacked=$(find "$top/download" -mindepth 1 -maxdepth 1 -type d -name 'tinyxml2-*' | head -n 1)
    [ -n "$unpacked" ] || { echo "apt-get source tinyxml2 unpacked nothing" >&2; return 1; }
    mv "$unpacked" "$top/src"
}

# Builds tinyxml2 as a static armhf library with its CMake package config, installed into
# $1/prefix (what the armhf preset's CMAKE_PREFIX_PATH names), its licence beside the library.
# No path of $1 is in the library, so a program linking it builds the same wherever $1 is.
# Skipped when that prefix was completed with the same toolchain file and this script.
ensure_tinyxml2_armhf() {
    local top toolchain=$2 stamp
    top=$(realpath -m "$1")
    local prefix=$top/prefix
    stamp=$(cat "$toolchain" "${BASH_SOURCE[0]}" | sha256sum | cut -d' ' -f1)
    if [ -f "$prefix/.built" ] && [ "$(cat "$prefix/.built")" = "$stamp" ]; then
        return 0
    fi
    echo "Building tinyxml2 for armhf from Debian's source package"
    rm -rf "$prefix" "$top/build"
    fetch_tinyxml2_source "$top"
    cmake -S "$top/src" -B "$top/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -Dtinyxml2_BUILD_TESTING=OFF \
        -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$top/=" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib > "$top/configure.log"
    cmake --build "$top/build" -j "$(nproc)" > "$top/build.log"
    cmake --install "$top/build" > "$top/install.log"
    cp "$top/src/debian/copyright" "$prefix/lib/tinyxml2-copyright"
    cp "$top/src/LICENSE.txt" "$prefix/lib/tinyxml2-LICENSE.txt"
    echo "$stamp" > "$prefix/.built"
}

HEAD_UNIT_PROGRAMS=(dorvale-installer dorvale-uninstaller)

# The release's compile step, shared by scripts/release (from the commit) and the virtual head
# unit (from the working tree, so that a change under test reaches the guest): configures the
# source tree $1 for armhf in $2 against the tinyxml2 prefix $3 and builds the programs, with
# the logs in $4. The optimisation the armhf tests run (RelWithDebInfo's -O2), without debug
# information: the objects in the relink kit carry nothing of the build machine.
build_head_unit_programs() {
    local source=$1 build=$2 tinyxml2_prefix=$3 logs=$4
    cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/armhf-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DDORVALE_TESTS=OFF \
        -DCMAKE_PREFIX_PATH="$tinyxml2_prefix" > "$logs/configure.log"
    cmake --build "$build" -j "$(nproc)" --target "${HEAD_UNIT_PROGRAMS[@]}" > "$logs/build.log"
}
