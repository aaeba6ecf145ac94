# Sourced by the scripts: installs the Debian packages that are missing, and nothing else.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(cmake g++ make libtinyxml2-dev libeasyloggingpp-dev libcli11-dev libdtl-dev libgtest-dev nettle-dev
                libexpat1-dev bubblewrap patch libxml2-dev)
# The XML corpus the XML rows are tried on (tests/corpus/manifest.tsv names each file's package).
CORPUS_PACKAGES=(dbus-session-bus-common dbus-system-bus-common fontconfig-config gdb gsettings-desktop-schemas
                 iso-codes libxml-libxml-perl libxmlsec1-dev polkitd shared-mime-info systemd systemd-timesyncd)
# Fault injection (strace), fuzzing and the sanitizer build (clang with its runtimes).
FAULT_PACKAGES=(strace clang libclang-rt-14-dev)
# scripts/release: the armhf cross build (no tests, no emulator) and git for the commit's files.
# nettle-dev:armhf and libexpat1-dev:armhf need the armhf architecture (ensure_armhf_architecture
# in lib/armhf.sh).
RELEASE_PACKAGES=(cmake make git file dpkg-dev xz-utils crossbuild-essential-armhf libeasyloggingpp-dev
                  nettle-dev:armhf libexpat1-dev:armhf)
# scripts/test-release: the bundle's programs run under qemu-arm in the sandbox.
# strace kills a run of the older release and of this one at each call that changes the disk.
RELEASE_TEST_PACKAGES=(git file diffutils qemu-user-static bubblewrap strace)
# The benchmark (scripts/bench runs it; scripts/test builds it), and the peers it runs beside
# the programs (crudini, python's configparser, xmlstarlet).
BENCH_PACKAGES=(libbenchmark-dev libsimpleini-dev libinih-dev pkg-config crudini python3 xmlstarlet)
# scripts/peak-memory: the programs' peaks (GNU time) in the sandbox, the ARM build's under qemu.
PEAK_MEMORY_PACKAGES=(bubblewrap time bc python3 qemu-user-static)
