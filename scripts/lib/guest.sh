# Sourced by scripts/test-guest: the virtual head unit, an emulated 32-bit ARM machine
# (qemu-system-arm -M virt, under TCG) running Debian's own armmp kernel, with an initramfs of
# our own and virtio disks. Everything goes under $GUEST (build-guest/); nothing is installed
# on the host but the packages below.

GUEST_PACKAGES=(qemu-system-arm device-tree-compiler kmod cpio gzip e2fsprogs f2fs-tools dosfstools mtools
                bubblewrap diffutils)
# The guest's own tools, from Debian's armhf packages (downloaded and unpacked, never installed):
# busybox for its shell, and each file system's mkfs and fsck with the libraries they load.
GUEST_ARMHF_DEBS=(busybox-static e2fsprogs libext2fs2 libcom-err2 libblkid1 libuuid1 f2fs-tools
                  libselinux1 libpcre2-8-0 dosfstools dmsetup libdevmapper1.02.1 libudev1 libc6 mtd-utils)
GUEST_TOOLS=(sbin/mke2fs sbin/e2fsck sbin/mkfs.f2fs sbin/fsck.f2fs sbin/mkfs.fat sbin/fsck.fat sbin/dmsetup
             usr/sbin/ubiformat usr/sbin/ubiattach usr/sbin/ubidetach usr/sbin/ubimkvol usr/sbin/flash_erase
             usr/sbin/nanddump usr/sbin/nandwrite)
# The modules the runs need, loaded with their dependencies in modules.dep order. UBIFS sets up
# each of its compressors when it loads, and fails without one.
GUEST_MODULES=(virtio_mmio virtio_blk loop crc32c_generic crc32_generic ext4 f2fs vfat nls_cp437 nls_ascii nls_utf8
               nls_iso8859-1 dm-log-writes deflate zstd ubi ubifs jffs2 mtdblock)
# Loaded by the flash media's scripts, with the simulated chip's geometry and partitions.
GUEST_LATER_MODULES=(nandsim)
# The machine: its device tree is dumped from these same settings, so they must not differ.
GUEST_MACHINE=(-M virt -cpu cortex-a15 -smp 2 -m 768 -nic none -nographic -no-reboot)

# Downloads the armhf packages $2... into $1 (kept for the next run) and prints their paths.
guest_download() {
    local dir=$1
    shift
    mkdir -p "$dir"
    local missing=()
    for pkg in "$@"; do
        compgen -G "$dir/${pkg}_*_armhf.deb" > /dev/null || missing+=("$pkg:armhf")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        # _apt cannot write into a root-owned build tree; the download is a plain fetch of .debs.
        (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "${missing[@]}" > /dev/null)
    fi
    for pkg in "$@"; do
        local deb
        deb=$(compgen -G "$dir/${pkg}_*_armhf.deb" | head -n 1)
        [ -n "$deb" ] || { echo "apt-get download $pkg:armhf gave nothing" >&2; return 1; }
        echo "$deb"
    done
}

# Debian's armmp kernel, unpacked into $GUEST/kernel; sets GUEST_KERNEL and GUEST_KVER.
guest_kernel() {
    local package
    package=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
    [ -n "$package" ] || { echo "apt-cache finds no kernel behind linux-image-armmp:armhf" >&2; return 1; }
    local deb
    deb=$(guest_download "$GUEST/debs" "$package")
    GUEST_KVER=${package#linux-image-}
    if [ ! -f "$GUEST/kernel/.from" ] || [ "$(cat "$GUEST/kernel/.from")" != "$deb" ]; then
        rm -rf "$GUEST/kernel"
        dpkg -x "$deb" "$GUEST/kernel"
        depmod -b "$GUEST/kernel" "$GUEST_KVER"
        echo "$deb" > "$GUEST/kernel/.from"
    fi
    GUEST_KERNEL=$GUEST/kernel/boot/vmlinuz-$GUEST_KVER
}

# The machine's own device tree, with the architected timer marked as not set up by firmware:
# the kernel then leaves the clock out of the vDSO (an old ARM kernel had no vDSO), so that
# glibc's clock_gettime is a system call that the launcher's filter sees. Sets GUEST_DTB.
guest_dtb() {
    GUEST_DTB=$GUEST/virt.dtb
    qemu-system-arm "${GUEST_MACHINE[@]}" -machine dumpdtb="$GUEST/qemu.dtb" > /dev/null 2>&1 || true
    [ -s "$GUEST/qemu.dtb" ] || { echo "qemu-system-arm dumped no device tree" >&2; return 1; }
    dtc -q -I dtb -O dts "$GUEST/qemu.dtb" |
        sed '/compatible = "arm,armv7-timer";/i\		arm,cpu-registers-not-fw-configured;' > "$GUEST/virt.dts"
    grep -q 'arm,cpu-registers-not-fw-configured' "$GUEST/virt.dts" ||
        { echo "the device tree has no armv7 timer to mark" >&2; return 1; }
    dtc -q -I dts -O dtb -o "$GUEST_DTB" "$GUEST/virt.dts"
}

# The modules $@ and their dependencies, each once, dependencies first.
guest_module_order() {
    local dep=$GUEST/kernel/lib/modules/$GUEST_KVER/modules.dep
    declare -A seen=()
    visit() {
        local path=$1 line
        [ -n "${seen[$path]:-}" ] && return 0
        seen[$path]=1
        line=$(grep -m 1 "^$path:" "$dep") || { echo "no $path in modules.dep" >&2; return 1; }
        for d in ${line#*:}; do visit "$d"; done
        echo "$path"
    }
    for m in "$@"; do
        local path
        path=$(grep -m 1 -E "/${m//-/[-_]}\.ko:" "$dep" | cut -d: -f1)
        [ -n "$path" ] || { echo "the kernel has no module $m" >&2; return 1; }
        visit "$path"
    done
}

# Copies the ELF file $1 of the packages unpacked in $2 into the initramfs $3, with every
# library it loads (and theirs); a library no package gave stops the build.
guest_copy_with_libraries() {
    local file=$1 from=$2 root=$3
    mkdir -p "$root/$(dirname "$file")"
    cp -L "$from/$file" "$root/$file"
    guest_copy_libraries_of "$root/$file" "$from" "$root"
}

guest_copy_libraries_of() {
    local file=$1 from=$2 root=$3 lib found
    mkdir -p "$root/lib"
    for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -e "$root/lib/$lib" ] && continue
        found=$(find "$from/lib" "$from/usr/lib" -name "$lib" \( -type f -o -type l \) | head -n 1)
        [ -n "$found" ] || { echo "no armhf package gave $lib, which $file loads" >&2; return 1; }
        cp -L "$found" "$root/lib/$lib"
        guest_copy_libraries_of "$root/lib/$lib" "$from" "$root"
    done
}

# Boots the machine with the initramfs $1 and the kernel arguments dorvale.config=$2 and
# dorvale.parts=$3, with blank disks under $4 (results, jci and data for the table; the data,
# log and start disks of the two power-cut recordings); prints the console into
# $4/console.txt and unpacks the results disk into $4/results. Fails when the guest did not
# say it was done.
guest_boot() {
    local initramfs=$1 config=$2 parts=$3 dir=$4 timeout=${GUEST_TIMEOUT:-2400}
    rm -rf "$dir"
    mkdir -p "$dir/results"
    local drives=() size
    for disk in results jci data pc-data pc-log pc-start pk-data pk-log pk-start; do
        case $disk in *-data | *-start) size=64M ;; *-log) size=512M ;; *) size=256M ;; esac
        truncate -s "$size" "$dir/$disk.img"
        drives+=(-drive "if=none,format=raw,cache=unsafe,file=$dir/$disk.img,id=$disk"
                 -device "virtio-blk-device,drive=$disk,serial=$disk")
    done
    timeout "$timeout" qemu-system-arm "${GUEST_MACHINE[@]}" -accel tcg,thread=multi \
        -kernel "$GUEST_KERNEL" -initrd "$initramfs" -dtb "$GUEST_DTB" \
        -append "console=ttyAMA0 panic=-1 quiet dorvale.config=$config dorvale.parts=$parts" "${drives[@]}" \
        < /dev/null > "$dir/console.txt" 2>&1 || true
    if ! grep -q "^GUEST DONE" "$dir/console.txt"; then
        echo "The virtual head unit ($config) did not finish; its console:" >&2
        tail -n 40 "$dir/console.txt" >&2
        return 1
    fi
    tar -xf "$dir/results.img" -C "$dir/results"
}
