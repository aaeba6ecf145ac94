# Sourced: one head unit's life (tests/guest/run-case) run in a bubblewrap sandbox whose /jci
# and /mnt are fresh tmpfs mounts, as the end-to-end tests run the programs.
#   run_case_in_sandbox CASE OUT INSTALLER UNINSTALLER
# CASE holds jci/ and mnt/data_persist/; OUT gets run-case's files. Run from the repository.
run_case_in_sandbox() {
    local sandbox=(bwrap --die-with-parent --unshare-pid --unshare-net --ro-bind /usr /usr) top
    for top in /bin /sbin /lib /lib32 /lib64 /libx32; do
        if [ -L "$top" ]; then sandbox+=(--symlink "$(readlink "$top")" "$top")
        elif [ -d "$top" ]; then sandbox+=(--ro-bind "$top" "$top"); fi
    done
    mkdir -p "$2"
    "${sandbox[@]}" --proc /proc --dev /dev --tmpfs /tmp --tmpfs /jci --tmpfs /mnt --dir /mnt/data_persist \
        --ro-bind "$1" /case --ro-bind "$PWD/tests/guest" /guest --bind "$2" /out \
        --ro-bind "$3" /opt/dorvale-installer --ro-bind "$4" /opt/dorvale-uninstaller \
        --setenv INSTALLER /opt/dorvale-installer --setenv UNINSTALLER /opt/dorvale-uninstaller \
        --setenv LAUNCH "" --setenv COPY "cp -a" /guest/run-case /case /out
}
