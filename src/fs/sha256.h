// SHA-256 of bytes and of files, for the record of the backup copies: it tells later, exactly,
// whether a copy is still the one that was made. From Nettle (Debian's nettle-dev), which
// cannot fail and adds some 50 KB to a static ARM program.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "fs/file_ops.h"

namespace file_ops {

// The SHA-256 of bytes given a piece at a time, such as the pieces of a file as they are
// written: they need not be read again, from memory or from the medium, to be hashed.
class sha256_stream {
public:
    sha256_stream();
    void add(std::string_view bytes);
    // The hash of every piece added, as sha256_hex gives it. Once: the stream is spent then.
    std::string hex();

private:
    // Nettle's context, kept here without its header (sha256.cpp checks that it fits).
    alignas(8) unsigned char context_[128];
};

// The SHA-256 of `bytes`, as sha256sum writes it: 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of the regular file `path` (links followed) into `hex`, read a piece at a time
// so that a large file is not held: read_pieces with read_kind::regular_file, failing as it
// does ("stat <path>", "open <path>", "read <path>" EINVAL for anything but a regular file,
// never blocking), with `hex` empty. `status`, when given, gets the opened file's status: its
// size and mode, read from the very file that was hashed.
[[nodiscard]] fs_result sha256_file(const std::string& path, std::string& hex, struct stat* status = nullptr);

}  // namespace file_ops
